// Scoring of the anomaly pipelines: residuals of new rows turned into anomaly scores, thresholds
// and labels by the scoring methods of kernels/residual_scoring.hpp, with the calibration that
// `fit` leaves on the pipeline.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tessil/kernels/residual_scoring.hpp"
#include "tessil/module.hpp"

namespace tessil::pipeline {

namespace py = pybind11;

using tessil::kernels::ScoringMethod;

// The scoring method named by an enumeration member, its value or its name; ValueError for
// anything else.
ScoringMethod scoring_method_of(py::handle v);

// The residuals `r` as a (rows, columns) float array; ValueError unless one row per window.
py::array_t<double> as_residuals(py::handle r, py::ssize_t rows);

// Scores and thresholds of the scored rows: (rows, columns) each.
struct Scored {
    py::array_t<double> scores;
    py::array_t<double> thresholds;
};

// Scores and thresholds of the rows that `prediction_type` chooses (of X, or of the training rows
// when X is None).
Scored score_rows(py::handle self, py::handle X, py::handle prediction_type);

// -1 where a score exceeds its threshold, +1 elsewhere.
py::array_t<double> labels_of(const Scored& s);

// `anomaly_score`'s value: the scores, with their thresholds when `return_threshold` is true.
py::object scores_result(const Scored& s, py::handle return_threshold);

// The methods `anomaly_score`, `predict` and `set_anomaly_scoring_params` of the pipelines.
py::object anomaly_score(Args& a);
py::object anomaly_predict(Args& a);
py::object set_scoring(Args& a);

// What the scoring methods and prediction types mean, for the classes' docstrings.
extern const char* const kScoringDoc;

}  // namespace tessil::pipeline
