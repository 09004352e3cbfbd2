#include "tessil/forecast_support.hpp"

#include "tessil/convert.hpp"
#include "tessil/module.hpp"

namespace tessil {

py::array_t<double, py::array::c_style> float64_array(py::handle obj) {
    return as_f64(numpy().attr("asarray")(obj, py::arg("dtype") = "float64"));
}

}  // namespace tessil
