// `fit` of the anomaly pipelines: the steps are fitted on the look-back windows of the training
// rows, and the residuals of a held-out tail calibrate the scoring.
#pragma once

#include <pybind11/pybind11.h>

#include "tessil/module.hpp"

namespace tessil::pipeline {

namespace py = pybind11;

py::object anomaly_fit(Args& a);

}  // namespace tessil::pipeline
