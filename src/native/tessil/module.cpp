/*
 * Turns C++ parameter tables and lambdas into Python functions and classes that behave like ones
 * written in Python. A `Callable` object binds each call's arguments against its table into an
 * `Args` and then runs its `Impl`. Module functions and class members are all made through
 * `make_callable`. `ClassBuilder` collects members in a namespace dict and makes the class with
 * `type()` when `finish` is called. `run_module_body` points `current_module` at the module while
 * a body runs, because the first `make_callable` needs a running module to create the `_Callable`
 * type in. It also turns C++ exceptions into a set Python error and a return of -1.
 */
#include "tessil/module.hpp"

#include <sstream>

namespace tessil {

namespace {

// The module whose body is running; the Callable type is bound into it on first use, so modules
// with no functions carry no helper attribute at all.
py::module_* current_module = nullptr;

// This extension file's Callable type, made by the first body that needs it and never released.
// pybind11 registers a module-local type in this file's own table, but when the type is freed,
// the metaclass erases it from the table of whichever extension file made the metaclass: a freed
// type would leave this file a dangling registration.  A body that fails after making a function
// and is run again (a retried import) therefore reuses the type instead of making another.
PyObject* callable_type = nullptr;

// Joins the names as a quoted English list: ["a"] gives 'a', ["a","b"] gives 'a' and 'b', and
// ["a","b","c"] gives 'a', 'b', and 'c'. An empty vector gives an empty string.
std::string quote_list(const std::vector<std::string>& names) {
    std::ostringstream out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator comes before every name except the first, and "and" comes only before the
        // last name; the comma before "and" is added only when there are three or more names.
        if (i > 0) out << (i + 1 == names.size() ? (names.size() > 2 ? ", and " : " and ") : ", ");
        out << "'" << names[i] << "'";
    }
    return out.str();
}

// Because it is [[noreturn]], the callers in `Callable::call` need no return after a failed check.
[[noreturn]] void type_error(const std::string& text) { raise(PyExc_TypeError, text); }

// `module_local` keeps the type out of the registry that other pybind11 extensions share.
// `dynamic_attr` gives instances a `__dict__`, so `make_callable` can set `__name__`, `__doc__`,
// `__signature__` and similar attributes on each instance.
py::object define_callable_type(py::module_& m) {
    return py::class_<Callable>(m, "_Callable", py::module_local(), py::dynamic_attr())
        // Instances are made by the module bodies only: one made from Python would carry no
        // function to call.
        .def_static("__new__",
                    [](const py::args&, const py::kwargs&) -> py::object {
                        // Every attempt to construct the type from Python raises `TypeError`,
                        // whatever the arguments.
                        raise(PyExc_TypeError, "cannot create '_Callable' instances");
                    })
        .def("__call__", &Callable::call)
        .def(
            "__get__",
            [](py::object self, py::object obj, py::object /*type*/) -> py::object {
                // Looked up on the class, with no instance, the descriptor returns the callable
                // itself. Looked up on an instance, it wraps the callable in `types.MethodType`,
                // which passes the instance as the first argument; that is why method tables begin
                // with "self".
                if (obj.is_none()) return self;
                return py::module_::import("types").attr("MethodType")(self, obj);
            },
            py::arg("obj"), py::arg("type") = py::none())
        // Pickled by reference: the module and qualified name find the same object again.
        .def("__reduce__", [](py::object self) { return self.attr("__qualname__"); })
        .def("__repr__", [](py::object self) {
            // Gives a repr shaped like a Python function's, such as `<function mod.Est.fit>`, but
            // without an address.
            return py::str("<function {}.{}>")
                .format(self.attr("__module__"), self.attr("__qualname__"));
        });
}

// The first call creates the type inside the running module and keeps it for good. Later calls
// only bind the existing type as `_Callable` when a re-run body's module lacks that attribute. If
// the first call happens outside a module body, it throws `runtime_error`, which `run_module_body`
// reports as `ImportError`.
void ensure_callable_type() {
    if (callable_type == nullptr) {
        if (current_module == nullptr) {
            throw std::runtime_error("tessil: functions can only be made while a module body runs");
        }
        // `release()` hands the owned reference over to the raw pointer, so the type's reference
        // count never falls back to zero.
        callable_type = define_callable_type(*current_module).release().ptr();
    } else if (current_module != nullptr && !py::hasattr(*current_module, "_Callable")) {
        // A body run again after a failed one binds the type the first run made.
        current_module->attr("_Callable") = py::handle(callable_type);
    }
}

// Each `Param` becomes an `inspect.Parameter`, and required parameters get `Parameter.empty` as
// their default. `inspect.Signature` checks the order of kinds and of defaults, so a badly ordered
// table raises `ValueError` here, when the function is made.
py::object build_signature(const ParamList& params) {
    auto inspect = py::module_::import("inspect");
    auto parameter = inspect.attr("Parameter");
    py::list items;
    for (const auto& p : params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Kind::KeywordOnly:
                kind = "KEYWORD_ONLY";
                break;
            case Kind::VarPositional:
                kind = "VAR_POSITIONAL";
                break;
            case Kind::VarKeyword:
                kind = "VAR_KEYWORD";
                break;
            default:
                break;
        }
        // A null `default_value` means the parameter is required.
        py::object def = p.required() ? parameter.attr("empty") : p.default_value;
        items.append(parameter(p.name, parameter.attr(kind), py::arg("default") = def));
    }
    return inspect.attr("Signature")(items);
}

}  // namespace

Param kwonly(const char* name, py::object default_value) {
    return Param(name, std::move(default_value), Kind::KeywordOnly);
}
// These three kinds carry no default, yet `call` always fills the `*args` and `**kwargs` slots
// with a tuple or a dict, so they are never reported missing.
Param kwonly_required(const char* name) { return Param(name, Required{}, Kind::KeywordOnly); }
Param varargs(const char* name) { return Param(name, Required{}, Kind::VarPositional); }
Param varkw(const char* name) { return Param(name, Required{}, Kind::VarKeyword); }

// Scans the table in order and returns the slot of the first matching name, or throws
// `out_of_range` for an unknown name. It returns a reference, so an `Impl` can replace a bound
// value in place.
py::object& Args::operator[](std::string_view name) {
    for (std::size_t i = 0; i < params_->size(); ++i) {
        if ((*params_)[i].name == name) return values_[i];
    }
    throw std::out_of_range("no parameter named " + std::string(name));
}

bool Args::has(std::string_view name) const {
    for (const auto& p : *params_) {
        if (p.name == name) return true;
    }
    return false;
}

// Binds positional and keyword arguments to the parameter table the way the interpreter binds
// them for a Python function, with the interpreter's error texts.
py::object Callable::call(py::args args, py::kwargs kwargs) const {
    // The first pass counts the positional-or-keyword parameters (and the required ones among
    // them) and records the `*args` and `**kwargs` slots. Positional values are later stored at
    // indices 0..n_positional-1, so all positional-or-keyword entries must come first in the
    // table.
    const std::size_t n = params.size();
    std::vector<py::object> values(n);
    std::size_t n_positional = 0, n_positional_required = 0;
    std::ptrdiff_t var_pos = -1, var_kw = -1;
    for (std::size_t i = 0; i < n; ++i) {
        switch (params[i].kind) {
            case Kind::PositionalOrKeyword:
                ++n_positional;
                if (params[i].required()) ++n_positional_required;
                break;
            case Kind::VarPositional:
                var_pos = static_cast<std::ptrdiff_t>(i);
                break;
            case Kind::VarKeyword:
                var_kw = static_cast<std::ptrdiff_t>(i);
                break;
            default:
                break;
        }
    }

    const std::size_t given = args.size();
    // Example: for parameters (a, b=1) called with 3 positional arguments and no `*args`, the
    // message is "f() takes from 1 to 2 positional arguments but 3 were given".
    if (given > n_positional && var_pos < 0) {
        std::ostringstream msg;
        msg << display_name << "() takes ";
        if (n_positional_required != n_positional) {
            msg << "from " << n_positional_required << " to ";
        }
        msg << n_positional << " positional argument" << (n_positional == 1 ? "" : "s") << " but "
            << given << (given == 1 ? " was" : " were") << " given";
        type_error(msg.str());
    }
    // Fills the leading slots in order; any slot left null is filled later by keyword, by default,
    // or reported missing.
    for (std::size_t i = 0; i < std::min(given, n_positional); ++i) {
        values[i] = args[i];
    }
    if (var_pos >= 0) {
        // Extra positionals beyond the named ones go into the tuple; with none, `*args` binds to
        // an empty tuple.
        py::tuple rest(given > n_positional ? given - n_positional : 0);
        for (std::size_t i = n_positional; i < given; ++i) rest[i - n_positional] = args[i];
        values[var_pos] = rest;
    }

    // Keywords are matched by name, but only against positional-or-keyword and keyword-only slots.
    // A key naming the `*args` or `**kwargs` slot is treated as unmatched, so it lands in
    // `**kwargs` or raises "unexpected keyword argument", as in Python.
    py::dict extra;
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        bool matched = false;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& p = params[i];
            if (p.name != key) continue;
            if (p.kind != Kind::PositionalOrKeyword && p.kind != Kind::KeywordOnly) break;
            // The kwargs dict has no duplicate keys, so a slot that is already filled means the
            // same argument was also given positionally.
            if (values[i]) {
                type_error(display_name + "() got multiple values for argument '" + key + "'");
            }
            values[i] = py::reinterpret_borrow<py::object>(item.second);
            matched = true;
            break;
        }
        if (matched) continue;
        if (var_kw < 0) {
            type_error(display_name + "() got an unexpected keyword argument '" + key + "'");
        }
        extra[item.first] = item.second;
    }
    if (var_kw >= 0) values[var_kw] = extra;

    // Slots still empty take their default, and required ones are collected by kind. Positional
    // ones are checked first and `type_error` does not return, so only one error is raised.
    // Example: f(a, b, *, c) called with no arguments reports "missing 2 required positional
    // arguments: 'a' and 'b'".
    std::vector<std::string> missing_pos, missing_kw;
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i]) continue;
        if (params[i].required()) {
            (params[i].kind == Kind::KeywordOnly ? missing_kw : missing_pos)
                .push_back(params[i].name);
        } else {
            values[i] = params[i].default_value;
        }
    }
    for (auto* missing : {&missing_pos, &missing_kw}) {
        if (missing->empty()) continue;
        const bool kw = missing == &missing_kw;
        std::ostringstream msg;
        msg << display_name << "() missing " << missing->size() << " required "
            << (kw ? "keyword-only" : "positional") << " argument"
            << (missing->size() == 1 ? "" : "s") << ": " << quote_list(*missing);
        type_error(msg.str());
    }

    // `Args` keeps a pointer to this callable's table, valid for the whole call. If `impl` returns
    // a null object, the call returns None.
    Args bound(&params, std::move(values));
    py::object result = impl(bound);
    return result ? result : py::none();
}

py::object make_callable(const std::string& module_name, const std::string& qualname,
                         ParamList params, Impl impl, const std::string& doc) {
    // On first use this needs a module body to be running. The signature is built before `params`
    // is moved into the `Callable`.
    ensure_callable_type();
    py::object signature = build_signature(params);
    py::object fn = py::cast(Callable{qualname, std::move(params), std::move(impl)});
    if (!fn) throw py::error_already_set();
    auto dot = qualname.rfind('.');
    // `__name__` is the last dotted component, so "Est.fit" gives "fit".
    fn.attr("__name__") = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    fn.attr("__qualname__") = qualname;
    fn.attr("__module__") = module_name;
    // An empty doc string becomes `__doc__ = None`.
    fn.attr("__doc__") = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    fn.attr("__signature__") = signature;
    return fn;
}

py::object def_function(py::module_& m, const std::string& name, ParamList params, Impl impl,
                        const std::string& doc) {
    // The function's qualname is its bare name, and it is bound under that name on the module. The
    // string that `__reduce__` returns then leads pickle back to this same object.
    const std::string module_name = py::str(m.attr("__name__"));
    py::object fn = make_callable(module_name, name, std::move(params), std::move(impl), doc);
    m.attr(name.c_str()) = fn;
    return fn;
}

// ---------------------------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::module_& m, std::string name)
    : module_(m), name_(std::move(name)), module_name_(py::str(m.attr("__name__"))) {
    // The namespace carries the module name and the class name, so the class made by `type()`
    // reports these as its `__module__` and `__qualname__`.
    namespace_["__module__"] = module_name_;
    namespace_["__qualname__"] = name_;
}

ClassBuilder& ClassBuilder::bases(std::initializer_list<const char*> dotted) {
    // Each dotted path is resolved at once through `import`, and bases keep the order given.
    for (const char* path : dotted) bases_.append(import(path));
    return *this;
}

ClassBuilder& ClassBuilder::bases(std::vector<py::object> objects) {
    for (auto& o : objects) bases_.append(o);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const std::string& text) {
    namespace_["__doc__"] = text;
    return *this;
}

// Example: member "fit" of class "Est" becomes "Est.fit", which is also the name shown in argument
// errors.
std::string ClassBuilder::qualname(const std::string& member) const { return name_ + "." + member; }

namespace {
ParamList with_self(ParamList params) {
    // Adds a required "self" in front, so `init` tables never list it themselves.
    params.insert(params.begin(), Param("self"));
    return params;
}
}  // namespace

ClassBuilder& ClassBuilder::init(ParamList params, std::function<void(Args&)> after) {
    // Index 0 is the "self" that `with_self` added, so stored attributes start at 1. Example:
    // `.init({{"alpha", py::float_(0.5)}})` with `Est(alpha=2)` sets `self.alpha = 2`. `after`
    // runs only once every attribute is set.
    return init_custom(std::move(params), [after](Args& a) {
        const auto& table = a.params();
        for (std::size_t i = 1; i < table.size(); ++i) {
            const auto kind = table[i].kind;
            if (kind == Kind::PositionalOrKeyword || kind == Kind::KeywordOnly) {
                py::setattr(a.self(), table[i].name.c_str(), a[i]);
            }
        }
        if (after) after(a);
    });
}

ClassBuilder& ClassBuilder::init_custom(ParamList params, std::function<void(Args&)> body) {
    // The inner function is a plain Callable named after the Python method it implements;
    // pybind11 never sees a function called `__init__`.
    namespace_["__init__"] =
        make_callable(module_name_, qualname("__init__"), with_self(std::move(params)),
                      [body](Args& a) -> py::object {
                          // `__init__` must return None, so the body's own outcome is dropped.
                          body(a);
                          return py::none();
                      });
    return *this;
}

ClassBuilder& ClassBuilder::method(const std::string& name, ParamList params, Impl impl,
                                   const std::string& doc) {
    // The table is used unchanged, so it must start with the parameter that receives the instance.
    // A later member of the same name replaces an earlier one in the namespace.
    namespace_[name.c_str()] =
        make_callable(module_name_, qualname(name), std::move(params), std::move(impl), doc);
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(const std::string& name, ParamList params, Impl impl,
                                        const std::string& doc) {
    auto fn = make_callable(module_name_, qualname(name), std::move(params), std::move(impl), doc);
    // `builtins.classmethod` passes the class as the first argument, so the table's first
    // parameter receives the class.
    namespace_[name.c_str()] = py::module_::import("builtins").attr("classmethod")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const std::string& name, ParamList params, Impl impl,
                                         const std::string& doc) {
    auto fn = make_callable(module_name_, qualname(name), std::move(params), std::move(impl), doc);
    // `builtins.staticmethod` adds no implicit first argument, so the table lists only the
    // caller's arguments.
    namespace_[name.c_str()] = py::module_::import("builtins").attr("staticmethod")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, Impl getter,
                                     std::function<void(Args&)> setter, const std::string& doc) {
    // The getter and the setter share the property's qualname. Without a setter, `fset` stays None
    // and the property is read-only.
    py::object fget = make_callable(module_name_, qualname(name), {"self"}, std::move(getter));
    py::object fset = py::none();
    if (setter) {
        fset = make_callable(module_name_, qualname(name), {"self", "value"},
                             [setter](Args& a) -> py::object {
                                 setter(a);
                                 return py::none();
                             });
    }
    py::object d = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    namespace_[name.c_str()] =
        py::module_::import("builtins").attr("property")(fget, fset, py::none(), d);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    // Stored as a plain class attribute; the value replaces any member set earlier under the same
    // name.
    namespace_[name.c_str()] = std::move(value);
    return *this;
}

py::object ClassBuilder::finish() {
    // `__doc__` is always present in the namespace, and is None when `doc()` was never called.
    if (!namespace_.contains("__doc__")) namespace_["__doc__"] = py::none();
    auto type = py::module_::import("builtins").attr("type");
    py::object cls = type(name_, py::tuple(bases_), namespace_);
    // Binding the class on the module under its own name lets the class's qualname be looked up
    // from the module.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------

py::object import(const std::string& dotted) {
    // First tries the whole path as a module. On `ImportError` it imports everything before the
    // last dot and takes the last part as an attribute: "sklearn.base.BaseEstimator" imports
    // `sklearn.base` and returns `BaseEstimator`. Other errors, and paths with no dot, are
    // rethrown, and only one trailing attribute is resolved.
    try {
        return py::module_::import(dotted.c_str());
    } catch (py::error_already_set& e) {
        auto dot = dotted.rfind('.');
        if (dot == std::string::npos || !e.matches(PyExc_ImportError)) throw;
        return py::module_::import(dotted.substr(0, dot).c_str())
            .attr(dotted.substr(dot + 1).c_str());
    }
}

void raise(py::handle type, const std::string& message) { raise(type, py::str(message)); }

void raise(py::handle type, py::object message) {
    // Builds the exception instance by calling the type with the message, sets it as the current
    // Python error, and throws `error_already_set` to carry that error through C++.
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

py::object getattr_or(py::handle obj, const char* name, py::object fallback) {
    if (py::hasattr(obj, name)) return obj.attr(name);
    return fallback;
}

// `initialised` is set only after a body succeeds, so a failed import can be retried while a
// successful one cannot run twice. `current_module` points at the local `m` and is cleared on
// every exit from the body, so functions cannot be made after the body ends. Returns 0 on success,
// or -1 with a Python error set.
int run_module_body(PyObject* module, bool& initialised, void (*body)(py::module_&)) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (initialised) {
            const std::string name = py::str(m.attr("__name__"));
            PyErr_SetString(
                PyExc_ImportError,
                ("module " + name + " cannot be initialised a second time in one process").c_str());
            return -1;
        }
        current_module = &m;
        try {
            body(m);
        } catch (...) {
            current_module = nullptr;
            throw;
        }
        current_module = nullptr;
        initialised = true;
        return 0;
    } catch (py::error_already_set& e) {
        // A Python error, a pybind11 builtin exception, or any other `std::exception` is turned
        // into a set Python error; the last kind becomes an `ImportError` carrying its `what()`
        // text.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace tessil
