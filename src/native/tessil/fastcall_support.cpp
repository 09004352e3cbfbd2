/*
 * Builds class methods from CPython builtin functions that use the METH_FASTCALL | METH_KEYWORDS
 * calling convention. fast_classmethod allocates a FastFunction holding the parameter table,
 * interned names, body and PyMethodDef. It hands that object to a capsule that becomes the
 * builtin's self, so the capsule's destructor frees it together with the function. Every call goes
 * through `call`. It binds positional and keyword arguments into a fixed array in table order,
 * fills defaults, and raises TypeErrors worded like the interpreter's. It then runs the body with
 * the class and that array.
 */
#include "tessil/fastcall_support.hpp"

#include <sstream>
#include <stdexcept>

namespace tessil {

namespace {

// def and doc sit in this heap object because the builtin keeps pointers into them for its whole
// life.
struct FastFunction {
    std::string qualname;
    std::vector<FastParam> params;
    std::vector<py::object> names;  // interned parameter names, for keyword matching
    FastImpl impl;
    PyMethodDef def;
    std::string doc;
};

// Bound arguments live in a stack array of this size, so fast_classmethod refuses longer parameter
// tables.
constexpr std::size_t kMaxParams = 8;

[[noreturn]] void type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

// `capsule` is the self given to PyCFunction_NewEx. args[0] is the class that classmethod
// supplies, and keyword values follow the positional ones in args.
PyObject* call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* fn = static_cast<FastFunction*>(PyCapsule_GetPointer(capsule, "tessil.fastcall"));
    if (fn == nullptr) return nullptr;
    try {
        const std::size_t n = fn->params.size();
        if (nargs < 1) type_error(fn->qualname + "() needs the class as its first argument");
        py::handle bound[kMaxParams] = {};
        // given excludes the class, while the messages below count it, as the interpreter does.
        const std::size_t given = static_cast<std::size_t>(nargs - 1);
        if (given > n) {
            std::size_t required = 0;
            for (const auto& p : fn->params) required += p.default_value ? 0 : 1;
            std::ostringstream msg;
            msg << fn->qualname << "() takes ";
            // Example: with 2 parameters, one defaulted, and 4 arguments including the class, the
            // text reads "takes from 2 to 3 positional arguments but 4 were given".
            if (required != n) msg << "from " << required + 1 << " to ";
            msg << n + 1 << " positional arguments but " << given + 1 << " were given";
            type_error(msg.str());
        }
        for (std::size_t i = 0; i < given; ++i) bound[i] = args[i + 1];
        const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t i = 0;
            // An identity check against the interned names matches without string comparison. The
            // equality loop below catches keys that are equal but not the same object.
            for (; i < n; ++i) {
                if (key == fn->names[i].ptr()) break;
            }
            if (i == n) {
                for (i = 0; i < n; ++i) {
                    const int same = PyObject_RichCompareBool(key, fn->names[i].ptr(), Py_EQ);
                    if (same < 0) throw py::error_already_set();
                    if (same == 1) break;
                }
            }
            const std::string name = py::str(key);
            if (i == n) {
                type_error(fn->qualname + "() got an unexpected keyword argument '" + name + "'");
            }
            // A keyword naming a parameter already filled, positionally or by an earlier keyword,
            // is rejected.
            if (bound[i]) {
                type_error(fn->qualname + "() got multiple values for argument '" + name + "'");
            }
            // Keyword values follow the nargs entries in args, in kwnames order.
            bound[i] = args[nargs + k];
        }
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < n; ++i) {
            if (bound[i]) continue;
            // Defaults are borrowed from the table, which lives as long as the function.
            if (fn->params[i].default_value) {
                bound[i] = fn->params[i].default_value;
            } else {
                missing.push_back("'" + fn->params[i].name + "'");
            }
        }
        if (!missing.empty()) {
            std::ostringstream msg;
            msg << fn->qualname << "() missing " << missing.size()
                << " required positional argument" << (missing.size() == 1 ? "" : "s") << ": ";
            for (std::size_t i = 0; i < missing.size(); ++i) {
                // Example: three missing names are joined as "'a', 'b' and 'c'".
                if (i > 0) msg << (i + 1 == missing.size() ? " and " : ", ");
                msg << missing[i];
            }
            type_error(msg.str());
        }
        py::object result = fn->impl(args[0], bound);
        // release hands the new reference to the interpreter as the call's result.
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        // Each handler leaves a Python error set, and the nullptr returned below tells the
        // interpreter to raise it.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        // Any other C++ exception becomes a RuntimeError carrying its message.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

std::string text_signature(const std::string& name, const char* self_name,
                           const std::vector<FastParam>& params) {
    std::string sig = name + "(" + self_name;
    for (const auto& p : params) {
        sig += ", " + p.name;
        if (p.default_value) sig += "=" + std::string(py::repr(p.default_value));
    }
    // CPython reads "name(params)\n--\n\n" at the start of a docstring as __text_signature__, e.g.
    // "f(cls, x, y=None)\n--\n\n".
    return sig + ")\n--\n\n";
}

}  // namespace

py::object fast_classmethod(const std::string& module_name, const std::string& qualname,
                            const char* self_name, std::vector<FastParam> params, FastImpl impl,
                            const std::string& doc) {
    // The check comes before allocation, so a too-long table leaves nothing to free.
    if (params.size() > kMaxParams) throw std::invalid_argument("too many parameters");
    // Lives as long as the function object (freed with its capsule).
    auto* fn = new FastFunction{qualname, std::move(params), {}, impl, {}, {}};
    for (const auto& p : fn->params) {
        PyObject* name = PyUnicode_InternFromString(p.name.c_str());
        // names is filled in table order, so index i of names matches params[i] in call.
        if (name == nullptr) throw py::error_already_set();
        fn->names.push_back(py::reinterpret_steal<py::object>(name));
    }
    const auto dot = qualname.rfind('.');
    const std::string short_name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    fn->doc = text_signature(short_name, self_name, fn->params) + doc;
    // The cast passes through a generic function-pointer type; the ml_flags below tell the
    // interpreter call's real signature.
    fn->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
    fn->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    fn->def.ml_doc = fn->doc.c_str();
    // From here the capsule owns fn. Its destructor deletes fn when the last reference to the
    // capsule goes.
    py::capsule holder(fn, "tessil.fastcall", [](PyObject* c) {
        delete static_cast<FastFunction*>(PyCapsule_GetPointer(c, "tessil.fastcall"));
    });
    // The name points into the definition's own text, which lives as long as the function.
    fn->def.ml_name = fn->qualname.c_str() + (dot == std::string::npos ? 0 : dot + 1);
    // The new builtin holds a reference to the capsule as its self, so fn stays alive as long as
    // the function. module_name becomes its __module__.
    PyObject* raw = PyCFunction_NewEx(&fn->def, holder.ptr(), py::str(module_name).ptr());
    if (raw == nullptr) throw py::error_already_set();
    py::object builtin = py::reinterpret_steal<py::object>(raw);
    // Wrapping the builtin in classmethod makes calls through the class or an instance pass the
    // class as args[0].
    return py::module_::import("builtins").attr("classmethod")(builtin);
}

}  // namespace tessil
