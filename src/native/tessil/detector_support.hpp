// Binding-level helpers shared by the small anomaly detectors: per-row score vectors, the
// training-score fence that turns scores into labels, and the fitted-learner lookup.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "tessil/module.hpp"

namespace tessil {

namespace py = pybind11;

// The output of a scoring method as a fresh 1-D float64 vector of one value per row: a (n,)
// or (n, 1) result is accepted, anything else is a ValueError naming `what`.
py::array_t<double> row_scores(py::handle output, py::ssize_t rows, const std::string& what);

// Upper Tukey fence of training scores, Q3 + 1.5 * (Q3 - Q1), ignoring NaN: scores above it
// are labelled anomalous.
double upper_fence(const py::array_t<double>& scores);

// Labels -1.0 where a score is above `threshold`, 1.0 elsewhere (NaN scores count as normal).
py::array_t<double> labels_above(const py::array_t<double>& scores, double threshold);

// `self.<attr>` of a fitted detector, or scikit-learn's NotFittedError naming the class.
py::object fitted_attr(py::handle self, const char* attr);

// Scores of the rows of X by a fitted detector (larger is more anomalous).
using RowScorer = std::function<py::array_t<double>(py::handle self, py::handle X)>;

// Adds `anomaly_score(X)` and `decision_function(X)` giving scorer(self, X), `predict(X)`
// labelling -1 the scores above `threshold_` (see upper_fence), and `__sklearn_is_fitted__`
// true once the attribute `fitted` is set.
ClassBuilder& scoring_methods(ClassBuilder& b, RowScorer scorer, const char* fitted);

}  // namespace tessil
