// The steps of a forecasting or anomaly pipeline, fitted on look-back windows and asked for
// forecasts.
#pragma once

#include <pybind11/pybind11.h>

namespace tessil::pipeline {

namespace py = pybind11;

// Fits a scikit-learn Pipeline of clones of `self.steps` on the windows W and their paired rows Y
// (None, or (count, targets)), stores it as `self.model_` and returns it.
py::object fit_steps(py::handle self, py::handle W, py::handle Y);

// `self.model_`'s predictions for the windows W as a (count, ntargets) float array.
py::object predict_steps(py::handle self, py::handle W, py::ssize_t ntargets);

}  // namespace tessil::pipeline
