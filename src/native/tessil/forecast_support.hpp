// Binding-level helpers of the trend-to-residual forecasters.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tessil {

namespace py = pybind11;

// A C-contiguous float64 array of `obj`, converted by numpy.asarray so that what cannot be
// converted (text, objects) raises numpy's own error; sparse matrices raise a TypeError.
py::array_t<double, py::array::c_style> float64_array(py::handle obj);

}  // namespace tessil
