// Forecast errors of the prediction-based anomaly pipeline (PredAD): its steps forecast the
// change of the targets from each window's last row, and rows far out of line are repaired in
// the windows after them so that one anomaly does not spoil the forecasts of its successors.
#pragma once

#include <pybind11/pybind11.h>

namespace tessil::pipeline {

namespace py = pybind11;

// Fits the steps of `self` on the windows W and their paired rows Y, without the rows that are
// out of line.
py::object fit_forecaster(py::handle self, py::handle W, py::handle Y);

// Y minus the forecasts of the rows paired with windows W, out-of-line rows repaired.
py::object forecast_residuals(py::handle self, py::handle W, py::handle Y);

}  // namespace tessil::pipeline
