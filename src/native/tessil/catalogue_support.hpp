// Helpers of the modules that build catalogues of pipeline stages and bind imported names.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "tessil/module.hpp"

namespace tessil {

namespace py = pybind11;

// Binds `source.<name>` as the module attribute `name`, for each name, in order.
void bind_names(py::module_& m, const char* source, std::initializer_list<const char*> names);

// A step of a catalogue stage: the pair (name, estimator).
py::tuple step(const char* name, py::object estimator);

// `cls(random_state=seed)`.
py::object seeded(py::handle cls, py::object seed);

// `cls(random_state=42)`, the seed of the regression catalogues.
py::object seeded42(py::handle cls);

// `import <library>` binding whether it imported.  Only an ImportError means the library is
// absent: `absent_message` is then logged at error level.  Any other failure is logged at error
// level with its traceback (naming `who`), and the library is treated as absent too.
bool probe_library(py::handle logger, const std::string& who, const std::string& library,
                   const std::string& absent_message, py::object& module_out);

}  // namespace tessil
