/*
 * Defines ARMA-style forecasting estimator classes whose numerical work runs in the kernels
 * functions. For each target column, fit gets the lag orders from the caller's orders_of, checks
 * the series length, and fits coefficients with kernels::fit_arma on the differenced series. It
 * stores coefficients, lags, target positions and a copy of the training table as instance
 * attributes. predict reads and validates those attributes and may append new rows of X to the
 * stored history. For each target it differences the series, forecasts with kernels::arma_forecast
 * and integrates back to levels. The two methods share state only through these attributes.
 */
#include "tessil/forecast_model_support.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/pipeline_support.hpp"

namespace tessil {

namespace {

using kernels::Lags;
using kernels::Series;

// Lags are stored as plain Python lists in the fitted attributes.
py::list lags_list(const Lags& lags) {
    py::list out;
    for (auto l : lags) out.append(l);
    return out;
}

// Lags of fitted state: positive integers (they index back into the series).
Lags lags_of(py::handle list) {
    Lags out;
    // Fitted attributes can be changed after fit, so each lag is validated again when read back.
    for (auto v : list) {
        const py::ssize_t lag = integer_of(v, "a fitted lag");
        if (lag < 1) raise(PyExc_ValueError, "Fitted lags must be positive integers");
        out.push_back(lag);
    }
    return out;
}

// c must lie in [0, cols); targets_of and predict's position check are what supply it. Example: a
// (3, 2) table with c = 1 reads data[1], data[3] and data[5].
Series column(const py::array_t<double, py::array::c_style>& table, std::int64_t c) {
    const py::ssize_t rows = table.shape(0), cols = table.shape(1);
    Series y(static_cast<std::size_t>(rows));
    for (py::ssize_t r = 0; r < rows; ++r) y[r] = table.data()[r * cols + c];
    for (double v : y) {
        // NaN and infinities are rejected before any kernel sees the column.
        if (!std::isfinite(v)) {
            raise(PyExc_ValueError, "The target columns must hold finite numbers only");
        }
    }
    return y;
}

Positions targets_of(py::handle self, py::ssize_t ncols) {
    PositionRules rules;
    rules.reject_text = true;
    rules.reject_empty = true;
    return column_positions(self.attr("target_columns"), ncols, "target_columns", {0}, rules);
}

// The length of the long autoregression that estimates the innovations, following the data.
std::ptrdiff_t long_order_of(const ArmaOrders& orders, std::ptrdiff_t n) {
    // Without MA terms there are no innovations to estimate, so no long autoregression is used.
    if (orders.ma.empty()) return 0;
    const std::ptrdiff_t lag = std::max(kernels::max_lag(orders.ar), kernels::max_lag(orders.ma));
    // Example: longest lag 3 and n = 100 give max(10, 6) = 10 and min(10, 25) = 10. With n = 20
    // the result is min(10, 5) = 5.
    return std::min<std::ptrdiff_t>(std::max<std::ptrdiff_t>(10, 2 * lag), n / 4);
}

// ValueError unless y is long enough for the model's lags and differences.
void check_length(const Series& y, const ArmaOrders& orders, const std::string& name) {
    std::ptrdiff_t differenced = 0;
    // Each difference at lag d uses up d leading values.
    for (auto d : orders.diffs) differenced += d;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(y.size()) - differenced;
    const std::ptrdiff_t lag = std::max(kernels::max_lag(orders.ar), kernels::max_lag(orders.ma));
    // k counts the coefficients: a constant plus one per AR and one per MA lag, the same count
    // predict checks.
    const std::ptrdiff_t k = 1 + static_cast<std::ptrdiff_t>(orders.ar.size() + orders.ma.size());
    // n is clamped at 0, so a series shorter than its differences gets long order 0 and is
    // rejected below.
    const std::ptrdiff_t long_order = long_order_of(orders, std::max<std::ptrdiff_t>(n, 0));
    const std::ptrdiff_t needed = differenced + lag + long_order + k + 2;
    // With MA terms, fewer than 4 differenced values give n / 4 = 0, which is rejected too.
    if (static_cast<std::ptrdiff_t>(y.size()) < needed || (!orders.ma.empty() && long_order < 1)) {
        // The reported minimum is never below 8. Example: AR {1}, no MA, diffs {1} need 1 + 1 + 0
        // + 2 + 2 = 6 rows, so 5 rows fail, but the text says "at least 8".
        raise(PyExc_ValueError, name + " needs at least " +
                                    std::to_string(std::max<std::ptrdiff_t>(needed, 8)) +
                                    " rows for its orders; got " + std::to_string(y.size()));
    }
}

}  // namespace

kernels::Lags first_lags(long n) {
    kernels::Lags out;
    // Example: n = 3 gives {1, 2, 3}; n ≤ 0 gives an empty list.
    for (long l = 1; l <= n; ++l) out.push_back(l);
    return out;
}

std::array<long, 3> order_of(py::handle self) {
    py::object order = self.attr("order");
    // A string has a length but is refused as a triple; anything else must have exactly three
    // items.
    if (py::isinstance<py::str>(order) || !py::hasattr(order, "__len__") || py::len(order) != 3) {
        raise(PyExc_ValueError, "order must be a (p, d, q) triple");
    }
    std::array<long, 3> out{};
    const char* names[] = {"p", "d", "q"};
    for (int i = 0; i < 3; ++i) {
        py::object value = order[py::int_(i)];
        const auto v = maybe_index(value);
        // maybe_index refuses floats such as 1.0 but accepts True and False, which are integers.
        // Each value must fall in 0..100.
        if (!v || *v < 0 || *v > 100) {
            raise(PyExc_ValueError, std::string(names[i]) +
                                        " must be a whole number from 0 to 100; got " +
                                        py::repr(value).cast<std::string>());
        }
        out[i] = static_cast<long>(*v);
    }
    return out;
}

py::object define_arma_model(py::module_& m, const char* name, const std::string& doc,
                             ParamList params, ArmaOrdersOf orders_of) {
    const std::string label = name;
    auto fit = [orders_of, label](Args& a) -> py::object {
        py::object self = a.self();
        auto table = float64_table(a["X"]);
        auto targets = targets_of(self, table.shape(1));
        py::list coefs, ar, ma, diffs;
        for (auto t : targets) {
            Series y = column(table, t);
            // orders_of receives the column itself, so the orders may differ from one target to
            // the next.
            ArmaOrders orders = orders_of(self, y);
            // The length check raises while the lock is still held; the kernel block below works
            // on C++ data only.
            check_length(y, orders, label);
            Series beta;
            {
                py::gil_scoped_release release;
                auto levels = kernels::difference_levels(y, orders.diffs);
                // The last level is the series after every difference has been applied.
                const Series& z = levels.back();
                beta =
                    kernels::fit_arma(z, orders.ar, orders.ma,
                                      long_order_of(orders, static_cast<std::ptrdiff_t>(z.size())));
            }
            coefs.append(py::cast(beta));
            ar.append(lags_list(orders.ar));
            ma.append(lags_list(orders.ma));
            diffs.append(lags_list(orders.diffs));
        }
        py::list cols;
        for (auto t : targets) cols.append(t);
        // These attributes are set only after every target has fitted, so a failure on any target
        // leaves the previous fitted state untouched.
        self.attr("coefficients_") = coefs;
        self.attr("ar_lags_") = ar;
        self.attr("ma_lags_") = ma;
        self.attr("difference_lags_") = diffs;
        self.attr("target_positions_") = cols;
        self.attr("n_features_in_") = table.shape(1);
        // A copy of the training table is kept, so later changes to the caller's X do not alter
        // the forecast history.
        self.attr("history_") = f64_copy(table);
        return self;
    };

    auto predict = [label](Args& a) -> py::object {
        py::object self = a.self();
        require_fitted(self, "coefficients_",
                       "This " + label + " instance is not fitted yet. Call 'fit' first.");
        if (!a["prediction_type"].equal(py::str("forecast"))) {
            raise(PyExc_ValueError, label + " supports prediction_type 'forecast' only; got " +
                                        py::repr(a["prediction_type"]).cast<std::string>());
        }
        // count_of lets 0 through, and the next line refuses it.
        const py::ssize_t steps = count_of(self.attr("pred_win"), "pred_win");
        if (steps < 1) raise(PyExc_ValueError, "pred_win must be at least 1");
        auto history = as_f64(self.attr("history_"));
        // New rows continue the training rows: the forecast starts after the last of them.
        if (!a["X"].is_none()) {
            auto more = float64_table(a["X"]);
            // Widths must match before the new rows are stacked under the history.
            if (more.shape(1) != history.shape(1)) {
                raise(PyExc_ValueError, "X has " + std::to_string(more.shape(1)) +
                                            " columns, but " + label + " was fitted on " +
                                            std::to_string(history.shape(1)) + " columns");
            }
            py::list parts;
            parts.append(history);
            parts.append(more);
            history = as_f64(numpy().attr("vstack")(parts));
        }
        py::list coefs = self.attr("coefficients_");
        const py::ssize_t nt = static_cast<py::ssize_t>(py::len(coefs));
        // The output is one row of steps * targets values. Example: 2 targets and pred_win 3 give
        // shape (1, 6), with the value of target i at step h at h * 2 + i.
        auto out = new_f64(1, steps * nt);
        double* dst = out.mutable_data();
        py::ssize_t i = 0;
        for (auto t : self.attr("target_positions_")) {
            const py::ssize_t position = integer_of(t, "a fitted target position");
            if (position < 0 || position >= history.shape(1)) {
                raise(PyExc_ValueError, label + ": a fitted target position is outside the table");
            }
            Series y = column(history, position);
            Series beta;
            try {
                // A coefs entry that does not convert to a float vector ends as the ValueError
                // below.
                beta = as_f64(coefs[i]).cast<Series>();
            } catch (const py::cast_error&) {
                raise(PyExc_ValueError, label + ": the fitted coefficients are not numbers");
            }
            Lags ar = lags_of(self.attr("ar_lags_")[py::int_(i)]);
            Lags ma = lags_of(self.attr("ma_lags_")[py::int_(i)]);
            Lags diffs = lags_of(self.attr("difference_lags_")[py::int_(i)]);
            // A constant plus one coefficient per AR and MA lag, the same count check_length
            // assumed when fitting.
            if (beta.size() != 1 + ar.size() + ma.size()) {
                raise(PyExc_ValueError, label + ": the fitted coefficients do not match the lags");
            }
            // Each difference needs that many earlier values, and the model its longest lag.
            std::ptrdiff_t remaining = static_cast<std::ptrdiff_t>(y.size());
            for (auto l : diffs) remaining -= l;
            // Example: 20 values with diffs {1, 12} leave 7, so a longest lag of 7 fails and 6
            // passes.
            if (remaining <= std::max(kernels::max_lag(ar), kernels::max_lag(ma))) {
                raise(PyExc_ValueError, label + ": the series is too short for the fitted lags");
            }
            {
                py::gil_scoped_release release;
                auto levels = kernels::difference_levels(y, diffs);
                auto future = kernels::arma_forecast(levels.back(), ar, ma, beta, steps);
                future = kernels::integrate_levels(levels, diffs, future);
                // Step-major: all targets of step 1, then of step 2, ...
                for (py::ssize_t h = 0; h < steps; ++h) dst[h * nt + i] = future[h];
            }
            ++i;
        }
        return out;
    };

    // Both bases are resolved by dotted name. __sklearn_is_fitted__ becomes true once fit has set
    // coefficients_.
    return ClassBuilder(m, name)
        .bases({"tessil_ts_libs.deps.brenk.time_series.models.base.StateSpaceEstimator",
                "sklearn.base.BaseEstimator"})
        .doc(doc)
        .init(std::move(params))
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method("predict", {"self", {"X", py::none()}, {"prediction_type", py::str("forecast")}},
                predict,
                "Forecasts the next `pred_win` rows of the target columns after the training rows\n"
                "(and after the rows of X, which continue them, when X is given): one row of\n"
                "pred_win * targets values, all targets of the first step first.")
        .method("__sklearn_is_fitted__", {"self"}, fitted_when_set("coefficients_"))
        .finish();
}

}  // namespace tessil
