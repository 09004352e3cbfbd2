// Library threads of a pipeline's fit.
#pragma once

#include <pybind11/pybind11.h>

#include "tessil/pipeline_support.hpp"

namespace tessil::pipeline {

namespace py = pybind11;

// `body()` (a fit on `data`, an array) with its libraries' thread pools bounded.
py::object bounded_threads(py::handle data, const tessil::Body& body);

}  // namespace tessil::pipeline
