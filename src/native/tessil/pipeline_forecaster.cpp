#include "tessil/pipeline_forecaster.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/pipeline_steps.hpp"
#include "tessil/pipeline_support.hpp"
#include "tessil/pipeline_windows.hpp"

namespace tessil::pipeline {

namespace {

// Steps that keep no level (step differences, values relative to the window) cannot tell the
// level of the row to forecast: with such a step the forecaster learns and forecasts the change
// from the last row of the window instead.
bool level_free_steps(py::handle self) {
    py::object steps = self.attr("steps");
    if (steps.is_none()) return false;
    for (auto s : steps) {
        if (!py::isinstance<py::tuple>(s) && !py::isinstance<py::list>(s)) continue;
        py::sequence pair = py::reinterpret_borrow<py::sequence>(s);
        if (pair.size() < 2) continue;
        if (py::bool_(tessil::getattr_or(pair[1], "_level_free", py::bool_(false)))) return true;
    }
    return false;
}

// The targets' values in the last row of every window: (count, targets).
py::object last_target_rows(py::handle W, const Layout& lay) {
    return last_rows(W, target_channels(lay));
}

// The look-back of a forecaster without `lookback_win` whose steps keep no level, and so see
// nothing in a window of one row: the project's look-back estimate over the training rows (the
// dominant cycle of the series, or where their partial autocorrelations end), at least 2 rows.
long estimated_lookback(py::handle self, const Table& A) {
    constexpr long kFewestRows = 2;
    py::object estimate = tessil::import(
        "tessil_ts_libs.deps.brenk.time_series.utils.lookback.intelligent_lookback_window")(
        A, py::arg("feature_columns") = self.attr("feature_columns"),
        py::arg("target_columns") = self.attr("target_columns"));
    const double rows = py::float_(estimate);  // NaN for series too short or flat to tell
    return std::isfinite(rows) ? std::max(kFewestRows, static_cast<long>(rows)) : kFewestRows;
}

}  // namespace

py::object forecaster_fit(Args& a) {
    py::object self = a.self();
    Table A = tessil::float64_table(a["X"]);
    Layout lay = layout_of(self, A.shape(1));
    const bool relative = level_free_steps(self);
    if (relative && self.attr("lookback_win").is_none()) lay.length = estimated_lookback(self, A);
    training_windows(A, lay, 1);
    auto [W, Y] = windows(A, lay);
    fit_steps(self, W,
              relative ? py::object(Y.attr("__sub__")(last_target_rows(W, lay))) : py::object(Y));
    self.attr("relative_to_last_row_") = py::bool_(relative);
    self.attr("lookback_") = lay.length;
    self.attr("n_features_in_") = A.shape(1);
    const bool keep = py::bool_(self.attr("store_lookback_history"));
    self.attr("history_") = stored_history(A, lay, keep);
    return self;
}

py::object forecaster_predict(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "model_",
                           "This Forecaster instance is not fitted yet. Call 'fit' first.");
    Table B = tessil::float64_table(a["X"]);
    if (B.shape(1) != tessil::integer_of(self.attr("n_features_in_"), "n_features_in_")) {
        tessil::raise(PyExc_ValueError,
                      "X has " + std::to_string(B.shape(1)) +
                          " columns, but the forecaster was fitted on " +
                          py::str(self.attr("n_features_in_")).cast<std::string>() + " columns");
    }
    Layout lay = layout_of(self, B.shape(1));
    // The windows the steps were fitted on (forecasters pickled before it was kept: as set).
    lay.length = tessil::integer_of(tessil::getattr_or(self, "lookback_", py::int_(lay.length)),
                                    "lookback_");
    py::object history = self.attr("history_");
    Table C = history.is_none() ? B : below_history(history, B);
    auto [W, Y] = windows(C, lay);
    const py::ssize_t nt = static_cast<py::ssize_t>(lay.targets.size());
    if (W.shape(0) == 0) return tessil::new_f64(0, nt);
    py::object forecasts = predict_steps(self, W, nt);
    if (py::bool_(tessil::getattr_or(self, "relative_to_last_row_", py::bool_(false)))) {
        forecasts = forecasts.attr("__add__")(last_target_rows(W, lay));
    }
    return forecasts;
}

}  // namespace tessil::pipeline
