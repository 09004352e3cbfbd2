// Binding-level helpers of the feature-construction modules: type hints on native methods,
// plain Python functions around native calculators, and tuple unpacking with the
// interpreter's messages.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tessil {

namespace py = pybind11;

// Sets a callable's type hints, in `__annotations__` and in its `__signature__`.
void annotate(py::object fn, py::dict hints);

// A plain Python function (`inspect.isfunction` holds) named `name` in module `module_name`,
// with docstring `doc`, that forwards every call to `impl` and shows `impl`'s signature.
py::object plain_function(const std::string& module_name, const std::string& name, py::object impl,
                          const std::string& doc);

// The items of an iterable that must hold exactly `n` of them, with the interpreter's
// ValueError texts for too many or too few.
std::vector<py::object> unpack_exact(py::handle iterable, std::size_t n);

}  // namespace tessil
