// Conversions between Python values and the forms the modules' C++ code works with.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>

namespace tessil {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// float64 arrays

// A C-contiguous float64 array (converted or copied only when needed).  What numpy cannot turn
// into float64 (text, objects, missing values of a nullable column) raises numpy's own
// ValueError or TypeError.
py::array_t<double, py::array::c_style> as_f64(py::handle obj);
// The same, but always a fresh array the caller may write into.
py::array_t<double, py::array::c_style> f64_copy(py::handle obj);

// A 2-D view of a float64 array: 1-D inputs become a single column.
struct Matrix {
    const double* data;
    py::ssize_t rows;
    py::ssize_t cols;
    double at(py::ssize_t r, py::ssize_t c) const { return data[r * cols + c]; }
};
Matrix matrix_view(const py::array_t<double, py::array::c_style>& a);

// A fresh (rows, cols) float64 array.
py::array_t<double> new_f64(py::ssize_t rows, py::ssize_t cols);
py::array_t<double> new_f64(py::ssize_t n);

// ---------------------------------------------------------------------------------------------
// Python values

// The numpy and pandas modules (a sys.modules lookup after the first import).
py::object numpy();
py::object pandas();

// `operator.index(value)`: the value as an integer, with the interpreter's TypeError or
// OverflowError for what is not one.
py::ssize_t index_of(py::handle value);

// The value as an integer when it is one by `operator.index`, otherwise nothing (no error set).
std::optional<long long> maybe_index(py::handle value);

// The value as a float by `float(value)`; what is not a real number raises a TypeError that
// names the parameter `name` and shows the value.
double float_of(py::handle value, const char* name);

// A pandas DataFrame becomes its `.values`; anything else is returned unchanged.  pandas is only
// consulted when it is already loaded (no DataFrame can exist otherwise).
py::object frame_values(py::object X);

// A 2-D C-contiguous float64 table from anything numpy can convert; a 1-D input becomes one
// column, other dimensions raise ValueError.
py::array_t<double, py::array::c_style> table_2d(py::handle X);

}  // namespace tessil
