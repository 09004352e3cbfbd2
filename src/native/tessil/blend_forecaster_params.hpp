// The 22 constructor parameters, with their defaults, of the blending forecaster and of the
// operator that wraps it.
#pragma once

#include "tessil/module.hpp"

namespace tessil {

// `look_ahead` is the list every instance built without look_ahead_fcolumns shares.
inline ParamList blend_forecaster_params(py::list look_ahead) {
    return {"feature_columns",
            "target_columns",
            "lookback_win",
            "pred_win",
            {"time_column", py::int_(-1)},
            {"init_time_optimization", py::bool_(false)},
            {"data_transformation_scheme", py::none()},
            {"total_execution_time", py::int_(2)},
            {"execution_time_per_pipeline", py::int_(1)},
            {"dag_granularity", py::str("default")},
            {"execution_platform", py::str("spark_node_random_search")},
            {"n_leaders_for_ensemble", py::int_(5)},
            {"n_estimators_for_pred_interval", py::int_(30)},
            {"max_samples_for_pred_interval", py::float_(1.0)},
            {"multistep_prediction_strategy", py::none()},
            {"multistep_prediction_win", py::int_(1)},
            {"ensemble_type", py::str("voting")},
            {"multivariate_column_encoding", py::bool_(false)},
            {"store_lookback_history", py::bool_(false)},
            {"n_jobs", py::int_(-1)},
            {"look_ahead_fcolumns", std::move(look_ahead)},
            {"estimator", py::none()}};
}

}  // namespace tessil
