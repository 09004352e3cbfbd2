// DeepAD: an ensemble of PredAD members, scored by the mean of their scores.
#pragma once

#include <pybind11/pybind11.h>

#include "tessil/module.hpp"

namespace tessil::pipeline {

namespace py = pybind11;

// The `lookback_win` property: the first member's, and set on every member.
py::object deepad_lookback(Args& a);
void deepad_set_lookback(Args& a);

// The methods `fit`, `anomaly_score`, `predict` and `set_anomaly_scoring_params`.
py::object deepad_fit(Args& a);
py::object deepad_anomaly_score(Args& a);
py::object deepad_predict(Args& a);
py::object deepad_set_scoring(Args& a);

}  // namespace tessil::pipeline
