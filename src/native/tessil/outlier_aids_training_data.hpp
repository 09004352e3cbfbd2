// Per-target training data and models of a forecaster-based detector.
#pragma once

#include "tessil/module.hpp"

namespace tessil::outlier_aids {

// `get_anomaly_fill_val(cls, vals, labels)`: the mean of the values not labelled ANOMALY.
py::object anomaly_fill_val(py::handle cls, py::handle vals, py::handle labels);

// `populate_data(caller_self, X, ts_col, vals_df_array, labels)`: appends each target column,
// its anomalies filled in.
py::object populate_data(Args& a);

// `generate_ad_models(caller_self, X, ts_col, vals_df_array, labels)`: the same, and one model
// (and scaler) per target column, sized by the column's season.
py::object generate_ad_models(Args& a);

}  // namespace tessil::outlier_aids
