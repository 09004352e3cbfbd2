// Python sequence idioms written from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace tessil {

namespace py = pybind11;

// `a, b, ... = value` for `count` names: the items of any iterable, with the interpreter's
// ValueError texts when there are too many or too few.
std::vector<py::object> unpack(py::handle value, std::size_t count);

}  // namespace tessil
