// Shared building blocks of every tessil_ts_libs extension module.
//
// A module source reads like a declaration list:
//
//   TESSIL_MODULE(m) {
//       auto np = tessil::import("numpy");
//       tessil::ClassBuilder(m, "MyEstimator")
//           .bases({"sklearn.base.BaseEstimator"})
//           .doc("...")
//           .init({{"alpha", py::float_(0.5)}})
//           .method("fit", {"self", "X", {"y", py::none()}}, [](tessil::Args& a) { ... })
//           .finish();
//   }
//
// Classes are real Python classes (made with `type(name, bases, namespace)`), so they can have
// Python bases such as scikit-learn's BaseEstimator or Exception.  Methods are `Callable`
// objects: a small native callable type that binds its arguments like a Python function,
// carries an `inspect.Signature`, acts as a descriptor and pickles by reference.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The float64 converters (as_f64, f64_copy, matrix_view, new_f64, ...) live in convert.hpp and
// are reachable through this header.
#include "tessil/convert.hpp"

namespace tessil {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Parameters and argument binding

enum class Kind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

// Marks a parameter without a default.
struct Required {};

struct Param {
    std::string name;
    py::object default_value;  // null handle: required
    Kind kind = Kind::PositionalOrKeyword;

    Param(const char* n) : name(n) {}             // NOLINT: implicit by design
    Param(std::string n) : name(std::move(n)) {}  // NOLINT
    Param(const char* n, py::object d, Kind k = Kind::PositionalOrKeyword)
        : name(n), default_value(std::move(d)), kind(k) {}
    Param(const char* n, Required, Kind k) : name(n), kind(k) {}

    bool required() const { return !default_value; }
};

// Parameter table helpers for the less common kinds.
Param kwonly(const char* name, py::object default_value);
Param kwonly_required(const char* name);
Param varargs(const char* name);  // *name
Param varkw(const char* name);    // **name

using ParamList = std::vector<Param>;

// The bound arguments of one call, in parameter-table order.  `*args` binds to a tuple and
// `**kwargs` to a dict.
class Args {
   public:
    Args(const ParamList* params, std::vector<py::object> values)
        : params_(params), values_(std::move(values)) {}

    py::object& operator[](std::size_t i) { return values_.at(i); }
    py::object& operator[](std::string_view name);
    bool has(std::string_view name) const;

    // The first argument of a method.
    py::object& self() { return values_.at(0); }

    template <typename T>
    T get(std::string_view name) {
        return (*this)[name].template cast<T>();
    }
    std::size_t size() const { return values_.size(); }
    const ParamList& params() const { return *params_; }

   private:
    const ParamList* params_;
    std::vector<py::object> values_;
};

using Impl = std::function<py::object(Args&)>;

// ---------------------------------------------------------------------------------------------
// Callable: the native function object behind every method and module function.

struct Callable {
    std::string display_name;  // used in TypeError texts, like a function's __qualname__
    ParamList params;
    Impl impl;

    py::object call(py::args args, py::kwargs kwargs) const;
};

// Builds a Callable object with `__name__`, `__qualname__`, `__module__`, `__doc__` and
// `__signature__` set.
py::object make_callable(const std::string& module_name, const std::string& qualname,
                         ParamList params, Impl impl, const std::string& doc = "");

// Defines a module-level function (picklable by reference, accepts functools.wraps).
py::object def_function(py::module_& m, const std::string& name, ParamList params, Impl impl,
                        const std::string& doc = "");

// ---------------------------------------------------------------------------------------------
// Classes

class ClassBuilder {
   public:
    ClassBuilder(py::module_& m, std::string name);

    // Bases by dotted path ("sklearn.base.BaseEstimator") or as objects.
    ClassBuilder& bases(std::initializer_list<const char*> dotted);
    ClassBuilder& bases(std::vector<py::object> objects);
    ClassBuilder& doc(const std::string& text);

    // `__init__(self, <params>)`: stores every named parameter (not `*args`/`**kwargs`) as an
    // attribute of the same name, then runs `after` (if given) for the rest of the set-up.
    ClassBuilder& init(ParamList params, std::function<void(Args&)> after = {});
    // `__init__` with a body of its own (nothing stored automatically).
    ClassBuilder& init_custom(ParamList params, std::function<void(Args&)> body);

    // `params` includes "self".
    ClassBuilder& method(const std::string& name, ParamList params, Impl impl,
                         const std::string& doc = "");
    ClassBuilder& classmethod(const std::string& name, ParamList params, Impl impl,
                              const std::string& doc = "");
    ClassBuilder& staticmethod(const std::string& name, ParamList params, Impl impl,
                               const std::string& doc = "");
    ClassBuilder& property(const std::string& name, Impl getter,
                           std::function<void(Args&)> setter = {}, const std::string& doc = "");
    ClassBuilder& attr(const std::string& name, py::object value);

    // Creates the class, binds it as a module attribute and returns it.
    py::object finish();

   private:
    std::string qualname(const std::string& member) const;

    py::module_& module_;
    std::string name_;
    std::string module_name_;
    py::list bases_;
    py::dict namespace_;
};

// ---------------------------------------------------------------------------------------------
// Python interop helpers

// Imports a module, or the attribute named by the last component of a dotted path when the
// full path is not a module ("sklearn.base.BaseEstimator").
py::object import(const std::string& dotted);

// Raises `type(message)`; never returns.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, py::object message);

// The instance attribute `name`, or `fallback` when it is missing.
py::object getattr_or(py::handle obj, const char* name, py::object fallback);

// Module exec-slot driver used by TESSIL_MODULE: refuses a second initialisation in the same
// process (the classes of a module exist once per process) and turns C++ exceptions into
// Python exceptions.
int run_module_body(PyObject* module, bool& initialised, void (*body)(py::module_&));

#ifdef TESSIL_MODULE_DOTTED
// A name bound in this module's namespace, looked up at call time (so a name rebound on the
// module, as tests do with monkeypatch, is what the module's functions see).
inline py::object global(const char* name) {
    return py::module_::import(TESSIL_MODULE_DOTTED).attr(name);
}
#endif

}  // namespace tessil

// TESSIL_MODULE_NAME (the last component of the import name) is set by the build from the
// module's path.
#define TESSIL_CONCAT_EXPANDED(a, b) PYBIND11_CONCAT(a, b)

#define TESSIL_MODULE(variable)                                                                    \
    PYBIND11_MODULE_PYINIT(TESSIL_MODULE_NAME, ::pybind11::multiple_interpreters::not_supported()) \
    static bool tessil_module_initialised = false;                                                 \
    static void tessil_module_body(::pybind11::module_&);                                          \
    int TESSIL_CONCAT_EXPANDED(pybind11_exec_, TESSIL_MODULE_NAME)(PyObject * pm) {                \
        return ::tessil::run_module_body(pm, tessil_module_initialised, &tessil_module_body);      \
    }                                                                                              \
    static void tessil_module_body(::pybind11::module_& variable)
