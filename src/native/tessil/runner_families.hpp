// The run driver's pipeline families: each fits a pipeline on the training table, scores the
// rows asked for and returns a family result (timestamps, scores, thresholds, labels, the
// look-back window, a model summary and the numbers of pipelines explored and finished).
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// `get_sklearn_str_repr(sk_pipeline)`: the pipeline's steps as one text without white space.
py::object pipeline_summary(Args& a);

// Prediction-based family: a search over forecasting pipelines, then one PredAD (or a DeepAD
// ensemble of the best ones).
py::object run_prediction_family(Args& a);

// Window-, relationship- and reconstruction-based families: one pipeline from a collection,
// fitted and scored on the feature columns.
py::object run_window_family(Args& a);
py::object run_relationship_family(Args& a);
py::object run_reconstruction_family(Args& a);

}  // namespace tessil::runner
