/*
 * Builds the JSON-Schema dictionaries that operator wrapper modules describe themselves with,
 * keeping insertion order. It assembles the combined description from the module's own
 * `_<key>_schema` attributes and registers each operator through the operator library. It also
 * makes method bodies that forward to `self._wrapped_model`. `import_operator_library` must run
 * before `register_operator`, because registration reads `m.mivo`. `_combined_schemas` must
 * already be bound on the module.
 */
#include "tessil/schema_support.hpp"

namespace tessil {

namespace {

// Neutral addresses within the project for the package page and the operator documentation.
constexpr const char* kPackagePage = "https://tessil-ts-libs.example/project/tessil_ts_libs/";
// `operator_documentation_url` joins this root, the module leaf and ".html".
constexpr const char* kDocumentationRoot = "https://tessil-ts-libs.example/docs/mivo/";

// Stored under "$schema" so that the description names JSON Schema draft 4.
constexpr const char* kDraft04 = "http://json-schema.org/draft-04/schema#";

constexpr const char* kHyperparamsText =
    "This first object lists all constructor arguments with their types, but omits constraints "
    "for conditional hyperparameters.";

}  // namespace

// A key repeated in `entries` keeps its first position, with the later value.
py::dict dict_of(std::initializer_list<Entry> entries) {
    py::dict d;
    for (const auto& [key, value] : entries) d[key] = value;
    return d;
}

py::list list_of(std::initializer_list<py::object> items) {
    py::list l;
    for (const auto& item : items) l.append(item);
    return l;
}

py::list str_list(const std::vector<std::string>& items) {
    py::list l;
    for (const auto& item : items) l.append(py::str(item));
    return l;
}

py::dict mivo_type(const char* kind) { return dict_of({{"mivoType", py::str(kind)}}); }

py::dict array_of_any_schema() {
    return dict_of({{"type", py::str("array")}, {"items", mivo_type("Any")}});
}

py::dict array_of_arrays_schema() {
    return dict_of({{"type", py::str("array")}, {"items", array_of_any_schema()}});
}

// Each branch is built by a fresh call, so the two alternatives share no objects with other
// schemas.
py::dict data_schema() {
    return dict_of({{"anyOf", list_of({array_of_any_schema(), array_of_arrays_schema()})}});
}

py::dict features_output_schema() {
    return dict_of({{"description", py::str("Features; the outer array is over samples.")},
                    {"anyOf", list_of({array_of_any_schema(), array_of_arrays_schema()})}});
}

// With `additional` false, the schema rejects any argument not named in `properties`; "required"
// keeps the order of the initializer list.
py::dict method_input_schema(std::initializer_list<const char*> required, bool additional,
                             py::dict properties) {
    py::list names;
    for (const char* name : required) names.append(py::str(name));
    return dict_of({{"type", py::str("object")},
                    {"required", names},
                    {"additionalProperties", py::bool_(additional)},
                    {"properties", properties}});
}

py::dict hyperparams_schema(py::dict properties) {
    py::list required;
    // Every property key is listed, in the dict's insertion order, so each hyperparameter is
    // required.
    for (auto item : properties) required.append(item.first);
    py::dict body = dict_of({{"description", py::str(kHyperparamsText)},
                             {"type", py::str("object")},
                             {"additionalProperties", py::bool_(false)},
                             {"required", required},
                             {"relevantToOptimizer", py::list()},
                             {"properties", properties}});
    return dict_of({{"allOf", list_of({body})}});
}

std::string operator_description(bool blank_line) {
    // With `blank_line` true the text is the line "Operator from `tessil_ts_libs`_.", an empty
    // line, then the reStructuredText link target; with false the target directly follows the
    // first line.
    return std::string("Operator from `tessil_ts_libs`_.\n") + (blank_line ? "\n" : "") +
           ".. _`tessil_ts_libs`: " + kPackagePage;
}

std::string operator_documentation_url(const std::string& module_leaf) {
    return std::string(kDocumentationRoot) + module_leaf + ".html";
}

// Each key is read as an attribute, so with properties {"hyperparams"} the module must already
// hold `_hyperparams_schema`, or an AttributeError is raised. The "pre" and "post" tag lists are
// always empty.
py::dict combined_schemas(py::module_& m, bool blank_line, const std::string& module_leaf,
                          const char* import_from, const std::vector<std::string>& op_tags,
                          const std::vector<std::string>& properties) {
    py::dict props;
    for (const auto& key : properties) {
        props[py::str(key)] = m.attr(("_" + key + "_schema").c_str());
    }
    py::dict tags = dict_of({{"pre", py::list()}, {"op", str_list(op_tags)}, {"post", py::list()}});
    return dict_of({{"$schema", py::str(kDraft04)},
                    {"description", py::str(operator_description(blank_line))},
                    {"documentation_url", py::str(operator_documentation_url(module_leaf))},
                    {"import_from", py::str(import_from)},
                    {"type", py::str("object")},
                    {"tags", tags},
                    {"properties", props}});
}

py::object import_from(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    py::object file = py::getattr(mod, "__file__", py::none());
    const std::string where =
        file.is_none() ? std::string("unknown location") : std::string(py::str(file));
    const std::string text =
        std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")";
    // The ImportError carries the module as its `name` and its file, or None, as `path`. It is set
    // as the current Python error, and the throw fetches it from there.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        text, py::arg("name") = module, py::arg("path") = file);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

void import_operator_library(py::module_& m) {
    // Importing both submodules first makes them reachable as attributes of the top-level module
    // bound on `m`.
    py::module_::import("mivo.docstrings");
    py::module_::import("mivo.operators");
    m.attr("mivo") = py::module_::import("mivo");
}

void register_operator(py::module_& m, const char* name, py::handle impl) {
    // Requires `m.mivo` from `import_operator_library` and `m._combined_schemas`; a missing one
    // raises AttributeError.
    py::object made =
        m.attr("mivo").attr("operators").attr("make_operator")(impl, m.attr("_combined_schemas"));
    m.attr(name) = made;
    // The operator lives here: its class says so, and the operator pickles by reference to it.
    py::type::of(made).attr("__module__") = m.attr("__name__");
    m.attr("mivo").attr("docstrings").attr("set_docstrings")(m.attr(name));
}

Impl forward_to_wrapped(std::string method, std::vector<std::string> positional,
                        std::string keywords, bool return_self) {
    // The names are captured by value, so the body owns copies. For example, ("fit", {"X", "y"},
    // "kwargs", true) calls self._wrapped_model.fit(X, y, **kwargs) and returns self; an empty
    // `keywords` passes no keywords.
    return [method = std::move(method), positional = std::move(positional),
            keywords = std::move(keywords), return_self](Args& a) -> py::object {
        py::tuple args(positional.size());
        for (std::size_t i = 0; i < positional.size(); ++i) args[i] = a[positional[i]];
        py::dict kwargs;
        if (!keywords.empty()) kwargs = a[keywords];
        py::object result = a.self().attr("_wrapped_model").attr(method.c_str())(*args, **kwargs);
        return return_self ? a.self() : result;
    };
}

}  // namespace tessil
