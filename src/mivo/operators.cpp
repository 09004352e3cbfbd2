// Stand-in: provides mivo.operators.make_operator that the delivered modules call.
//
// `make_operator(impl, schemas)` checks the combined description (a JSON Schema draft-04
// document whose "properties" hold "hyperparams" and the "input_<method>" / "output_<method>"
// schemas), then returns a planned operator: an instance of a class made for this operator.
//
//   op = make_operator(Impl, schemas)      # planned: no hyperparameters set
//   configured = op(alpha=0.5)             # hyperparameters checked against the schema
//   trained = configured.fit(X, y)         # builds Impl(alpha=0.5) and fits it
//   trained.predict(X)                     # forwarded to the fitted Impl instance
//
// Configuring and fitting return new operators; the operator a module binds never changes.
// Operators pickle under every protocol.  The operator that the module named by its class's
// __module__ binds under the operator's name pickles by reference to it; operators derived from
// it pickle as that operator with their hyperparameters and trained instance; an operator that
// no module binds, as the class and description to make it from again.
// The mivoType keyword admits "Any" (every value) and "operator" (an operator or an estimator
// instance); "integer" and "number" also admit numpy scalars.
#include <string>
#include <vector>

#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr const char* kDraft04 = "http://json-schema.org/draft-04/schema#";

// Methods forwarded whenever the implementation has them, besides those the schemas name.
const std::vector<std::string> kForwarded = {"predict", "predict_proba", "transform",
                                             "anomaly_score", "decision_function"};

py::object builtins() { return py::module_::import("builtins"); }

py::object jsonschema() { return py::module_::import("jsonschema"); }

std::string operator_name(py::handle impl) {
    std::string name = py::str(impl.attr("__name__"));
    std::size_t start = name.find_first_not_of('_');
    if (start == std::string::npos) start = 0;
    name = name.substr(start);
    const std::string suffix = "Impl";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
    }
    return name;
}

py::object validation_error(const std::string& message) {
    return jsonschema().attr("exceptions").attr("ValidationError")(message);
}

// mivoType: "Any" admits everything, "operator" an operator or an estimator instance.
py::object check_mivo_type(Args& a) {
    py::list errors;
    const std::string kind = py::str(a["value"]);
    py::object instance = a["instance"];
    if (kind == "operator") {
        const bool is_operator =
            py::isinstance(instance, tessil::global("Operator")) ||
            (!py::isinstance<py::type>(instance) && py::hasattr(instance, "fit") &&
             PyCallable_Check(instance.attr("fit").ptr()));
        if (!is_operator) {
            errors.append(validation_error(std::string(py::repr(instance)) +
                                           " is not an operator or estimator instance"));
        }
    } else if (kind != "Any") {
        errors.append(validation_error("unknown mivoType " + std::string(py::repr(a["value"]))));
    }
    return errors;
}

py::object is_integer(Args& a) {
    py::object numbers = py::module_::import("numbers");
    py::handle x = a["instance"];
    return py::bool_(py::isinstance(x, numbers.attr("Integral")) && !py::isinstance<py::bool_>(x));
}

py::object is_number(Args& a) {
    py::object numbers = py::module_::import("numbers");
    py::handle x = a["instance"];
    return py::bool_(py::isinstance(x, numbers.attr("Real")) && !py::isinstance<py::bool_>(x));
}

// Draft-04 validation with the operator library's own keyword, made once per process.
py::object validator_class() {
    py::module_ self = py::module_::import(TESSIL_MODULE_DOTTED);
    if (py::hasattr(self, "_Validator")) return self.attr("_Validator");
    py::object draft4 = jsonschema().attr("Draft4Validator");
    py::dict checks;
    checks["integer"] = tessil::make_callable(TESSIL_MODULE_DOTTED, "_is_integer",
                                              {"checker", "instance"}, is_integer);
    checks["number"] = tessil::make_callable(TESSIL_MODULE_DOTTED, "_is_number",
                                             {"checker", "instance"}, is_number);
    py::dict keywords;
    keywords["mivoType"] =
        tessil::make_callable(TESSIL_MODULE_DOTTED, "_check_mivo_type",
                              {"validator", "value", "instance", "schema"}, check_mivo_type);
    py::object cls =
        jsonschema()
            .attr("validators")
            .attr("extend")(draft4, keywords,
                            py::arg("type_checker") =
                                draft4.attr("TYPE_CHECKER").attr("redefine_many")(checks));
    self.attr("_Validator") = cls;
    return cls;
}

// "hyperparameter 'x': <reason>" for the most relevant error, or an empty text.
std::string first_error(py::iterable errors, bool skip_required) {
    py::list kept;
    for (py::handle e : errors) {
        if (skip_required && std::string(py::str(e.attr("validator"))) == "required") continue;
        kept.append(e);
    }
    if (kept.empty()) return {};
    py::object best = jsonschema().attr("exceptions").attr("best_match")(kept);
    std::string text = py::str(best.attr("message"));
    py::list path = builtins().attr("list")(best.attr("path"));
    if (!path.empty()) text = "hyperparameter " + std::string(py::repr(path[0])) + ": " + text;
    return text;
}

// The defaults a hyperparameter schema states (top level and inside "allOf"), with the schema
// of each property that states one.
void collect_defaults(py::handle schema, py::dict& defaults, py::dict& owners) {
    if (!py::isinstance<py::dict>(schema)) return;
    py::dict s = py::reinterpret_borrow<py::dict>(schema);
    if (s.contains("properties") && py::isinstance<py::dict>(s["properties"])) {
        for (auto item : py::reinterpret_borrow<py::dict>(s["properties"])) {
            if (py::isinstance<py::dict>(item.second) &&
                py::reinterpret_borrow<py::dict>(item.second).contains("default")) {
                defaults[item.first] = item.second["default"];
                owners[item.first] = item.second;
            }
        }
    }
    if (s.contains("allOf")) {
        for (py::handle sub : s["allOf"]) collect_defaults(sub, defaults, owners);
    }
}

// Every mivoType value in a schema document must be one this library knows.
void check_mivo_types(py::handle node, const std::string& name) {
    if (py::isinstance<py::dict>(node)) {
        for (auto item : py::reinterpret_borrow<py::dict>(node)) {
            if (py::str(item.first).equal(py::str("mivoType"))) {
                const bool known =
                    item.second.equal(py::str("Any")) || item.second.equal(py::str("operator"));
                if (!known) {
                    tessil::raise(PyExc_ValueError, "The schemas of " + name +
                                                        " use an unknown mivoType " +
                                                        std::string(py::repr(item.second)) + ".");
                }
            } else {
                check_mivo_types(item.second, name);
            }
        }
    } else if (py::isinstance<py::list>(node)) {
        for (py::handle item : node) check_mivo_types(item, name);
    }
}

py::dict hyperparams_of(py::handle op) { return builtins().attr("dict")(op.attr("_hyperparams")); }

// Checks `given` (over the schema's defaults) and raises ValueError with the first problem.
void validate(py::handle op, py::dict given, bool complete) {
    py::dict full = builtins().attr("dict")(op.attr("_defaults"));
    full.attr("update")(given);
    const std::string problem =
        first_error(op.attr("_validator").attr("iter_errors")(full), !complete);
    if (!problem.empty()) {
        tessil::raise(PyExc_ValueError, "Invalid hyperparameters for " +
                                            std::string(py::str(op.attr("_name"))) + ": " +
                                            problem + ".");
    }
}

// A new operator of the same class holding `given` and `impl_instance`.
py::object derived(py::handle op, py::dict given, py::object impl_instance) {
    py::object cls = py::type::of(op);
    py::object made = builtins().attr("object").attr("__new__")(cls);
    made.attr("_hyperparams") = given;
    made.attr("_impl_instance") = impl_instance;
    return made;
}

// The planned operator that the module named by the class's __module__ binds under the
// operator's name, when that is one of this class; else None.
py::object home_operator(py::handle cls) {
    py::dict modules = py::module_::import("sys").attr("modules");
    py::object module_name = cls.attr("__module__");
    if (!modules.contains(module_name)) return py::none();
    py::object planned = py::getattr(modules[module_name], cls.attr("__qualname__"), py::none());
    if (planned.is_none() || !py::type::of(planned).is(cls)) return py::none();
    return planned;
}

py::object reduce(Args& a) {
    py::object self = a.self();
    py::object cls = py::type::of(self);
    py::object planned = home_operator(cls);
    // The module's own operator pickles by reference, as a class or function does.
    if (planned.is(self)) return cls.attr("__qualname__");
    py::tuple state = py::make_tuple(hyperparams_of(self), self.attr("_impl_instance"));
    if (!planned.is_none()) {
        return py::make_tuple(tessil::global("_operator_like"), py::make_tuple(planned) + state);
    }
    return py::make_tuple(tessil::global("_operator_from"),
                          py::make_tuple(self.attr("_impl"), self.attr("_schemas")) + state);
}

py::object init(Args& a) {
    if (!py::hasattr(a.self(), "_impl")) {
        tessil::raise(PyExc_TypeError, "Operators are made by make_operator().");
    }
    py::dict given = builtins().attr("dict")(a["hyperparams"]);
    validate(a.self(), given, false);
    a.self().attr("_hyperparams") = given;
    a.self().attr("_impl_instance") = py::none();
    return py::none();
}

py::object configure(Args& a) {
    py::dict given = hyperparams_of(a.self());
    given.attr("update")(a["hyperparams"]);
    validate(a.self(), given, false);
    return derived(a.self(), given, py::none());
}

py::object fit(Args& a) {
    py::dict given = hyperparams_of(a.self());
    validate(a.self(), given, true);
    py::object instance = a.self().attr("_impl")(**given);
    instance.attr("fit")(*py::tuple(a["args"]), **py::dict(a["kwargs"]));
    return derived(a.self(), given, instance);
}

tessil::Impl forward(std::string method) {
    return [method](Args& a) -> py::object {
        py::object instance = a.self().attr("_impl_instance");
        if (instance.is_none()) {
            tessil::raise(py::module_::import("sklearn.exceptions").attr("NotFittedError"),
                          "This " + std::string(py::str(a.self().attr("_name"))) +
                              " operator is not trained yet: call fit and use the operator it "
                              "returns.");
        }
        return instance.attr(method.c_str())(*py::tuple(a["args"]), **py::dict(a["kwargs"]));
    };
}

py::object repr(Args& a) {
    std::string text = std::string(py::str(a.self().attr("_name"))) + "(";
    bool first = true;
    for (auto item : hyperparams_of(a.self())) {
        if (!first) text += ", ";
        first = false;
        text += std::string(py::str(item.first)) + "=" + std::string(py::repr(item.second));
    }
    return py::str(text + ")");
}

bool has_method(py::handle impl, const std::string& method) {
    py::object fn = py::getattr(impl, method.c_str(), py::none());
    return !fn.is_none() && PyCallable_Check(fn.ptr());
}

// An operator of the planned operator's class holding the given hyperparameters and instance.
py::object operator_like(Args& a) {
    return derived(a["planned"], builtins().attr("dict")(a["hyperparams"]), a["impl_instance"]);
}

// The same, for an operator that no module binds: its class is made again.
py::object operator_from(Args& a) {
    py::object planned = tessil::global("make_operator")(a["impl"], a["schemas"]);
    return derived(planned, builtins().attr("dict")(a["hyperparams"]), a["impl_instance"]);
}

py::object make_operator(Args& a) {
    py::object impl = a["impl"];
    py::object schemas = a["schemas"];
    if (!py::isinstance<py::type>(impl)) {
        tessil::raise(PyExc_TypeError,
                      "make_operator() expects a class, got " + std::string(py::repr(impl)) + ".");
    }
    const std::string name = operator_name(impl);
    if (!py::isinstance<py::dict>(schemas)) {
        tessil::raise(PyExc_TypeError, "The schemas of " + name + " must be a dict, got " +
                                           std::string(py::repr(py::type::of(schemas))) + ".");
    }
    py::dict doc = py::reinterpret_borrow<py::dict>(schemas);
    if (!doc.contains("$schema") || !py::object(doc["$schema"]).equal(py::str(kDraft04))) {
        tessil::raise(PyExc_ValueError, "The schemas of " + name + " must declare \"$schema\": \"" +
                                            kDraft04 + "\".");
    }
    py::object draft4 = jsonschema().attr("Draft4Validator");
    py::object problem =
        jsonschema()
            .attr("exceptions")
            .attr("best_match")(draft4(draft4.attr("META_SCHEMA")).attr("iter_errors")(doc));
    if (!problem.is_none()) {
        tessil::raise(PyExc_ValueError, "The schemas of " + name +
                                            " are not a valid draft-04 JSON Schema: " +
                                            std::string(py::str(problem.attr("message"))) + ".");
    }
    check_mivo_types(doc, name);
    if (!doc.contains("properties") || !py::isinstance<py::dict>(doc["properties"]) ||
        !py::reinterpret_borrow<py::dict>(doc["properties"]).contains("hyperparams")) {
        tessil::raise(PyExc_ValueError,
                      "The schemas of " + name + " must hold \"properties\" with \"hyperparams\".");
    }
    py::dict properties = doc["properties"];

    // Methods the description names must exist on the class; they are forwarded.
    std::vector<std::string> methods;
    for (auto item : properties) {
        const std::string key = py::str(item.first);
        std::string method;
        if (key.rfind("input_", 0) == 0) method = key.substr(6);
        if (key.rfind("output_", 0) == 0) method = key.substr(7);
        if (method.empty()) continue;
        if (!has_method(impl, method)) {
            tessil::raise(PyExc_ValueError, "The schemas of " + name + " describe \"" + key +
                                                "\" but " + std::string(py::repr(impl)) +
                                                " has no method " + method + ".");
        }
        methods.push_back(method);
    }
    for (const auto& method : kForwarded) {
        if (has_method(impl, method)) methods.push_back(method);
    }

    py::object validator = validator_class()(properties["hyperparams"]);
    py::dict defaults, owners;
    collect_defaults(properties["hyperparams"], defaults, owners);
    // Each stated default must satisfy its own property schema.
    for (auto item : defaults) {
        const std::string bad = first_error(
            validator_class()(owners[item.first]).attr("iter_errors")(item.second), false);
        if (!bad.empty()) {
            tessil::raise(PyExc_ValueError, "The schemas of " + name + " give hyperparameter '" +
                                                std::string(py::str(item.first)) +
                                                "' a default that does not validate: " + bad + ".");
        }
    }

    py::dict ns;
    // Where the operator usually lives: beside its implementation class.
    ns["__module__"] = impl.attr("__module__");
    ns["__qualname__"] = name;
    ns["__doc__"] = py::none();
    ns["_name"] = name;
    ns["_impl"] = impl;
    ns["_schemas"] = doc;
    ns["_defaults"] = defaults;
    ns["_validator"] = validator;
    py::list done;
    for (const auto& method : methods) {
        if (method == "fit" || done.contains(py::str(method))) continue;
        done.append(py::str(method));
        ns[method.c_str()] = tessil::make_callable(
            TESSIL_MODULE_DOTTED, name + "." + method,
            {"self", tessil::varargs("args"), tessil::varkw("kwargs")}, forward(method),
            "Forwards to " + method + " of the trained " + name + ".");
    }
    py::object cls = builtins().attr("type")(name, py::make_tuple(tessil::global("Operator")), ns);
    return cls();
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Operators made from estimator classes and their JSON-Schema descriptions.";
    tessil::ClassBuilder(m, "Operator")
        .doc("An estimator class together with its JSON-Schema description.")
        .init_custom({tessil::varkw("hyperparams")}, [](Args& a) { init(a); })
        .method("__call__", {"self", tessil::varkw("hyperparams")}, configure,
                "A new operator with these hyperparameters added, checked against the schema.")
        .method("fit", {"self", tessil::varargs("args"), tessil::varkw("kwargs")}, fit,
                "Builds the implementation with the hyperparameters, fits it with the given "
                "arguments and returns a new, trained operator.")
        .method(
            "hyperparams", {"self"}, [](Args& a) -> py::object { return hyperparams_of(a.self()); },
            "The hyperparameters set on this operator.")
        .property(
            "name", [](Args& a) -> py::object { return a.self().attr("_name"); }, {},
            "The operator's name.")
        .property(
            "impl", [](Args& a) -> py::object { return a.self().attr("_impl"); }, {},
            "The implementation class.")
        .property(
            "schemas", [](Args& a) -> py::object { return a.self().attr("_schemas"); }, {},
            "The combined JSON-Schema description.")
        .property(
            "impl_instance", [](Args& a) -> py::object { return a.self().attr("_impl_instance"); },
            {}, "The fitted implementation instance of a trained operator, else None.")
        .method("__repr__", {"self"}, repr)
        .method("__reduce__", {"self"}, reduce)
        .finish();
    tessil::def_function(m, "make_operator", {"impl", "schemas"}, make_operator,
                         "Makes an operator from an implementation class and its combined "
                         "JSON-Schema description.");
    tessil::def_function(m, "_operator_like", {"planned", "hyperparams", "impl_instance"},
                         operator_like,
                         "Unpickles an operator of a module-bound operator's class.");
    tessil::def_function(m, "_operator_from", {"impl", "schemas", "hyperparams", "impl_instance"},
                         operator_from, "Unpickles an operator that no module binds.");
}
