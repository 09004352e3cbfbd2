// Python operators that pybind11's object API lacks: matrix product and comparisons that keep
// numpy's and pandas' element-wise results (pybind11's `<`, `>` give one truth value).
#pragma once

#include <pybind11/pybind11.h>

namespace tessil {

namespace py = pybind11;

// `a @ b`.
inline py::object matmul(py::handle a, py::handle b) {
    PyObject* out = PyNumber_MatrixMultiply(a.ptr(), b.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// `a > b`, as Python evaluates it (an array for arrays).
inline py::object greater(py::handle a, py::handle b) {
    PyObject* out = PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace tessil
