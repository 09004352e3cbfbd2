/*
 * Converts a Python object to a C-contiguous float64 array, rejecting scipy sparse matrices first.
 */
#include "tessil/forecast_support.hpp"

#include "tessil/convert.hpp"
#include "tessil/module.hpp"

namespace tessil {

py::array_t<double, py::array::c_style> float64_array(py::handle obj) {
    // Consulting sys.modules avoids importing scipy: if scipy.sparse was never loaded, obj cannot
    // be a sparse matrix.
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("scipy.sparse") &&
        py::bool_(modules["scipy.sparse"].attr("issparse")(obj))) {
        raise(PyExc_TypeError, "Sparse input is not supported; pass a dense array.");
    }
    return as_f64(numpy().attr("asarray")(obj, py::arg("dtype") = "float64"));
}

}  // namespace tessil
