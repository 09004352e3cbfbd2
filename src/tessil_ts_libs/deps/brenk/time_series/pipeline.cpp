// Stand-in: provides the forecasting and anomaly pipelines that the delivered modules call.
// Forecasting and anomaly pipelines over look-back windows.
//
// An anomaly pipeline cuts its training table into look-back windows, fits its steps on them,
// and measures a residual for every window: a forecast error (PredAD), or whatever a
// subclass defines (detector scores, reconstruction errors).  Residuals on a held-out tail of
// the training windows calibrate the scoring; new rows are then scored by one of the scoring
// methods (see kernels/residual_scoring.hpp) and labelled -1 (anomaly) or +1.
//
// The stages live in tessil/pipeline_*.cpp (windows, steps, forecast errors, calibration,
// scoring, the forecaster and the ensemble); this module registers the classes.
#include <string>

#include "tessil/estimator.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_calibration.hpp"
#include "tessil/pipeline_ensemble.hpp"
#include "tessil/pipeline_forecast_errors.hpp"
#include "tessil/pipeline_forecaster.hpp"
#include "tessil/pipeline_scoring.hpp"

namespace py = pybind11;
using tessil::Args;
namespace pipeline = tessil::pipeline;

namespace {

using pipeline::kScoringDoc;

// The hooks of the anomaly pipelines: the base class leaves them to subclasses; PredAD's forecast.
py::object hook_missing_fit(Args&) {
    // Registered as AnomalyPipeline._fit_model. The base class has no model of its own, so
    // reaching it raises NotImplementedError until a subclass such as PredAD replaces the method.
    tessil::raise(PyExc_NotImplementedError, "subclasses define _fit_model");
}

// The _residuals counterpart of the hook above; PredAD replaces it with forecast errors.
py::object hook_missing_residuals(Args&) {
    tessil::raise(PyExc_NotImplementedError, "subclasses define _residuals");
}

// PredAD's model is the forecaster fitted on the windows W and their paired rows Y.
py::object predad_fit_model(Args& a) { return pipeline::fit_forecaster(a.self(), a["W"], a["Y"]); }

// PredAD's residuals are the forecast errors of W against Y.
py::object predad_residuals(Args& a) {
    return pipeline::forecast_residuals(a.self(), a["W"], a["Y"]);
}

// The scoring parameters of the anomaly pipelines and of DeepAD.
const tessil::ParamList& scoring_params() {
    // The list is built once, on the first call, and then reused. set_anomaly_scoring_params of
    // AnomalyPipeline and of DeepAD both register with it, so their signatures stay identical.
    // Every scoring parameter defaults to None.
    static const tessil::ParamList params = {"self",
                                             {"scoring_method", py::none()},
                                             {"scoring_threshold", py::none()},
                                             {"observation_window", py::none()}};
    return params;
}

// The anomaly_score parameters shared by AnomalyPipeline and DeepAD: X defaults to None,
// prediction_type to "recent" and return_threshold to True.
const tessil::ParamList& score_params() {
    static const tessil::ParamList params = {"self",
                                             {"X", py::none()},
                                             {"prediction_type", py::str("recent")},
                                             {"return_threshold", py::bool_(true)}};
    return params;
}

// The predict parameters: those of score_params without return_threshold, shared in the same way.
const tessil::ParamList& predict_params() {
    static const tessil::ParamList params = {
        "self", {"X", py::none()}, {"prediction_type", py::str("recent")}};
    return params;
}

// Adds the five public anomaly methods to a builder and returns the same builder. The caller can
// then chain further methods, as AnomalyPipeline does with its hooks. An instance counts as fitted
// once train_residuals_ is set.
tessil::ClassBuilder& anomaly_methods(tessil::ClassBuilder& b) {
    return b
        .method("fit", {"self", "X", {"y", py::none()}}, pipeline::anomaly_fit,
                "Fits the steps on the look-back windows of X and calibrates the scoring.")
        .method("predict", predict_params(), pipeline::anomaly_predict,
                "Anomaly labels (-1 anomaly, +1 normal), one row per scored row.")
        .method("anomaly_score", score_params(), pipeline::anomaly_score,
                "Anomaly scores (larger is more anomalous), with their thresholds when "
                "return_threshold is true: a pair of (rows, columns) arrays.")
        .method("set_anomaly_scoring_params", scoring_params(), pipeline::set_scoring,
                "Sets the scoring used by the next anomaly_score and predict.")
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("train_residuals_"));
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Forecasting and anomaly pipelines over look-back windows.";
    // One None object serves as the default of many parameters below.
    py::object none = py::none();

    // The forecasting pipeline does not get the anomaly methods. Unlike the anomaly pipelines, its
    // store_lookback_history defaults to False.
    tessil::ClassBuilder(m, "Forecaster")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Forecasting pipeline over look-back windows.\n\n"
            "`fit` cuts the table into windows of `lookback_win` rows of the feature and target\n"
            "columns (positions; None: all columns), pairs each with the target row `pred_win`\n"
            "rows after it, and fits the steps (for instance Flatten, then a regressor) on the\n"
            "(n, L, c) windows.  `predict(X)` forecasts the targets of every row of X that has a\n"
            "full window, using the last training rows as history when `store_lookback_history`\n"
            "is set.  When a step keeps no level (step differences, values relative to the\n"
            "window), the steps learn the change from the window's last row, which the forecasts\n"
            "add back.  Without `lookback_win` a window is one row, or, when a step keeps no\n"
            "level, as many rows as the look-back estimate of the training rows gives (their\n"
            "dominant cycle or partial-autocorrelation cut-off, 2 to 50 rows); `lookback_` holds\n"
            "the rows used.  `time_column`, `id_column` and `scoring` are kept for callers.")
        .init({{"steps", none},
               {"feature_columns", none},
               {"target_columns", none},
               {"time_column", none},
               {"id_column", none},
               {"lookback_win", none},
               {"pred_win", py::int_(1)},
               {"store_lookback_history", py::bool_(false)},
               {"scoring", none}})
        .method("fit", {"self", "X", {"y", none}}, pipeline::forecaster_fit)
        .method("predict", {"self", "X"}, pipeline::forecaster_predict,
                "Forecasts, one row per row of X with a full look-back window.")
        .finish();

    // The finished class object is kept so PredAD can name it as a base directly. The two hooks
    // join the same chained builder after anomaly_methods.
    py::object base =
        anomaly_methods(
            tessil::ClassBuilder(m, "AnomalyPipeline")
                .bases({"sklearn.base.BaseEstimator"})
                .doc(std::string("Base of the window-based anomaly pipelines.\n\nSubclasses "
                                 "define _fit_model(W, Y) and _residuals(W, Y) over (n, L, c) "
                                 "windows W and their paired rows Y.\n\n") +
                     kScoringDoc)
                .init({{"steps", none},
                       {"feature_columns", none},
                       {"target_columns", none},
                       {"time_column", none},
                       {"lookback_win", none},
                       {"pred_win", py::int_(1)},
                       {"store_lookback_history", py::bool_(true)},
                       {"observation_window", py::int_(10)},
                       {"scoring_method", py::str("chisquare")},
                       {"scoring_threshold", py::int_(10)}})
                .method("_fit_model", {"self", "W", "Y"}, hook_missing_fit)
                .method("_residuals", {"self", "W", "Y"}, hook_missing_residuals))
            .finish();

    // PredAD takes the same ten constructor parameters and defaults as AnomalyPipeline, but in a
    // different order, so positional arguments bind to different names in the two classes. The
    // four flags are class attributes, which every instance and subclass sees unless it overrides
    // them. The hooks replace the base's NotImplementedError ones.
    tessil::ClassBuilder(m, "PredAD")
        .bases({base})
        .doc(std::string(
                 "Prediction-based anomaly pipeline.\n\nThe steps forecast the target "
                 "columns from the previous `lookback_win` rows, as their levels or, "
                 "when the most recent training rows leave the range of the earlier "
                 "ones and changes forecast them clearly better, as their change from "
                 "the last of those rows; the forecast errors are scored.  A row whose error is "
                 "beyond 4 robust standard deviations is replaced by its forecast in the "
                 "windows of the rows after it, so that one anomaly does not make its "
                 "successors look anomalous too.  Forecast errors are often heavier-tailed "
                 "than normal: the scores measure them against their robust scale widened by "
                 "`tail_factor_`, how far the 95th percentile of the held-out errors within 4 "
                 "robust standard deviations reaches beyond a normal's (at least 1; 1 when fewer "
                 "than 20 held-out errors are within them).  The errors of the training rows, "
                 "which batch scoring scores, are repaired against their own robust scale, "
                 "widened alike by how far their tail reaches and by `tail_factor_`.  The errors "
                 "are held out of the "
                 "fit: those of the last fifth of the windows or, below 50 windows, those of "
                 "each of five contiguous blocks forecast by the steps fitted on the other four "
                 "(the steps keep their fit on every window).  The last fifth's errors are "
                 "taken per column from its windows as observed or, where their robust scale is "
                 "under half of those, from the windows repaired as above against the errors of "
                 "every window, so that anomalies echoing through the windows after them do not "
                 "widen the scale.\n\n") +
             kScoringDoc)
        .init({{"steps", none},
               {"lookback_win", none},
               {"feature_columns", none},
               {"target_columns", none},
               {"time_column", none},
               {"store_lookback_history", py::bool_(true)},
               {"pred_win", py::int_(1)},
               {"observation_window", py::int_(10)},
               {"scoring_method", py::str("chisquare")},
               {"scoring_threshold", py::int_(10)}})
        .attr("_heavy_tailed_residuals", py::bool_(true))
        .attr("_calibrate_out_of_fold", py::bool_(true))
        .attr("_residuals_echo_through_windows", py::bool_(true))
        .attr("_heavy_tailed_training_repairs", py::bool_(true))
        .method("_fit_model", {"self", "W", "Y"}, predad_fit_model)
        .method("_residuals", {"self", "W", "Y"}, predad_residuals)
        .finish();

    // DeepAD does not derive from AnomalyPipeline; it registers its own fit, scoring and predict
    // functions on the shared parameter lists. lookback_win is a property with a getter and
    // setter, not a constructor parameter. An instance counts as fitted once n_members_ is set.
    tessil::ClassBuilder(m, "DeepAD")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Ensemble of PredAD pipelines: every member is fitted on the same rows with the\n"
            "ensemble's scoring settings, and the ensemble's scores and thresholds are the\n"
            "means of the members' (aligned on the most recent rows).  With four members or\n"
            "more, each row's mean leaves out the member of its largest score, so that no\n"
            "member alone labels a row.")
        .init({{"steps", none},
               {"observation_window", py::int_(10)},
               {"scoring_method", py::str("chisquare")},
               {"scoring_threshold", py::int_(10)}})
        .property("lookback_win", pipeline::deepad_lookback, pipeline::deepad_set_lookback,
                  "Look-back window of the members.")
        .method("fit", {"self", "X", {"y", none}}, pipeline::deepad_fit)
        .method("anomaly_score", score_params(), pipeline::deepad_anomaly_score)
        .method("predict", predict_params(), pipeline::deepad_predict)
        .method("set_anomaly_scoring_params", scoring_params(), pipeline::deepad_set_scoring)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("n_members_"))
        .finish();
}
