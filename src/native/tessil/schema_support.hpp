// Helpers shared by the operator-wrapper modules of tessil_ts_libs.mivo: ordered dictionary and
// list builders for the JSON-Schema descriptions, the sub-schemas they repeat (each call returns
// a fresh object), and the registration calls into the operator library.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tessil/module.hpp"

namespace tessil {

namespace py = pybind11;

using Entry = std::pair<const char*, py::object>;

// A dict with the entries in the given order.
py::dict dict_of(std::initializer_list<Entry> entries);
// A list of the given items.
py::list list_of(std::initializer_list<py::object> items);
py::list str_list(const std::vector<std::string>& items);

// {"mivoType": kind}
py::dict mivo_type(const char* kind);
// {"type": "array", "items": {"mivoType": "Any"}}
py::dict array_of_any_schema();
// {"type": "array", "items": {"type": "array", "items": {"mivoType": "Any"}}}
py::dict array_of_arrays_schema();
// {"anyOf": [array of any, array of arrays]}
py::dict data_schema();
// The schema every method result of the operators shares.
py::dict features_output_schema();

// A method's input schema: {"type": "object", "required": [...], "additionalProperties": ...,
// "properties": {...}}, in this order.
py::dict method_input_schema(std::initializer_list<const char*> required, bool additional,
                             py::dict properties);

// {"allOf": [{description, type, additionalProperties, required, relevantToOptimizer,
// properties}]}; "required" lists the property names in order.
py::dict hyperparams_schema(py::dict properties);

// The operator description text; `blank_line` puts an empty line between its two lines.
std::string operator_description(bool blank_line);

// The documentation page of one operator module (a neutral address within the project).
std::string operator_documentation_url(const std::string& module_leaf);

// The combined description handed to the operator library.  Each key of `properties`
// ("hyperparams", "input_fit", ...) holds the module-level dictionary `_<key>_schema` of `m`
// itself, looked up now.
py::dict combined_schemas(py::module_& m, bool blank_line, const std::string& module_leaf,
                          const char* import_from, const std::vector<std::string>& op_tags,
                          const std::vector<std::string>& properties);

// `from <module> import <name>`, with the interpreter's "cannot import name" ImportError when
// the module lacks the name.
py::object import_from(const char* module, const char* name);

// `import mivo.docstrings`, `import mivo.operators`, binding the top-level `mivo` on `m`.
void import_operator_library(py::module_& m);

// Binds `name` on `m` to `mivo.operators.make_operator(impl, m._combined_schemas)`, names `m` as
// the module of the operator's class (so that the operator pickles by reference to it), then
// calls `mivo.docstrings.set_docstrings` with it.  Both chains are looked up through `m.mivo`.
void register_operator(py::module_& m, const char* name, py::handle impl);

// A method body of an implementation class: calls `self._wrapped_model.<method>` with the
// arguments named in `positional`, passed by position, and the entries of the `**` parameter
// `keywords` (when named) as keywords.  Returns the wrapped result, or self when `return_self`.
Impl forward_to_wrapped(std::string method, std::vector<std::string> positional,
                        std::string keywords = "", bool return_self = false);

}  // namespace tessil
