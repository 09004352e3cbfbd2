// `fit` and `predict` of the forecasting pipeline (Forecaster) over look-back windows.
#pragma once

#include <pybind11/pybind11.h>

#include "tessil/module.hpp"

namespace tessil::pipeline {

namespace py = pybind11;

py::object forecaster_fit(Args& a);
py::object forecaster_predict(Args& a);

}  // namespace tessil::pipeline
