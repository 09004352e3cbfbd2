// The ARIMA family (ARIMA, ARMA, regression with ARIMA errors), fitted with statsmodels.
#include "tessil/quelt_arima_models.hpp"

#include <cmath>
#include <string>
#include <tuple>

#include "tessil/quelt_model_support.hpp"

namespace tessil::quelt {

namespace {

// Runs `body` with statsmodels' fitting warnings silenced and one BLAS thread: the state-space
// matrices are tiny, and more threads only contend.
template <typename F>
py::object quietly(F body) {
    // Both context managers are created first, then entered warnings first and thread limits
    // second; leave() exits them in the reverse order on both the normal and the exception path.
    py::object warned = py::module_::import("warnings").attr("catch_warnings")();
    py::object threads =
        py::module_::import("threadpoolctl").attr("threadpool_limits")(py::arg("limits") = 1);
    warned.attr("__enter__")();
    threads.attr("__enter__")();
    // The ignore filter is installed inside catch_warnings, so leaving that context restores the
    // earlier filters.
    py::module_::import("warnings").attr("simplefilter")("ignore");
    py::object result;
    auto leave = [&] {
        threads.attr("__exit__")(py::none(), py::none(), py::none());
        warned.attr("__exit__")(py::none(), py::none(), py::none());
    };
    try {
        result = body();
    } catch (...) {
        leave();
        throw;
    }
    leave();
    return result;
}

py::object exog_block(py::handle exogenous, py::ssize_t rows) {
    if (exogenous.is_none()) return py::none();
    auto e = tessil::f64_copy(exogenous);
    // A 1-D exogenous input becomes one column. Anything else must be 2-D with exactly `rows`
    // rows; for example, a 5-step forecast needs 5 rows.
    if (e.ndim() == 1) e = tessil::as_f64(e.attr("reshape")(-1, 1));
    if (e.ndim() != 2 || e.shape(0) != rows) {
        tessil::raise(PyExc_ValueError, "exogenous must be a table with one row per value (" +
                                            std::to_string(rows) + " rows)");
    }
    return e;
}

// The differencing order: the model's own `d`, 0 when differencing is disabled, otherwise 1
// when the series is close to a random walk (lag-1 autocorrelation above `eta`).
int difference_order(py::handle self, const py::array_t<double, py::array::c_style>& x) {
    py::object d = py::getattr(self, "d", py::none());
    // An explicit d overrides every other setting; count_or truncates a float d, and a NaN d gives
    // 0.
    if (!d.is_none()) return static_cast<int>(count_or(d, 0));
    if (py::bool_(py::getattr(self, "disable_difference", py::bool_(false)))) return 0;
    if (!py::bool_(py::getattr(self, "_may_difference", py::bool_(true)))) return 0;
    double eta = 0.95;
    py::object given = py::getattr(self, "diff_eta", py::bool_(false));
    // A diff_eta that is False, None or outside (0, 1) keeps the default of 0.95.
    if (!given.equal(py::bool_(false)) && !given.is_none()) {
        const double v = to_double(given);
        if (v > 0.0 && v < 1.0) eta = v;
    }
    // This is reached only after train_arima has checked for at least kMinSamples values, so n is
    // never 0. Example: x = 1, 2, 3, 4 has mean 2.5, c0 = 5 and c1 = 1.25, a ratio of 0.25, so d
    // stays 0.
    const py::ssize_t n = x.shape(0);
    double mean = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) mean += x.data()[i];
    mean /= static_cast<double>(n);
    double c0 = 0.0, c1 = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) c0 += (x.data()[i] - mean) * (x.data()[i] - mean);
    for (py::ssize_t i = 1; i < n; ++i) c1 += (x.data()[i] - mean) * (x.data()[i - 1] - mean);
    // A constant series has c0 equal to 0 and is never differenced.
    return c0 > 0.0 && c1 / c0 > eta ? 1 : 0;
}

void train_arima(py::handle self, py::handle exogenous) {
    auto x = series(self.attr("_history"));
    const py::ssize_t n = x.shape(0);
    const py::ssize_t needed =
        std::max(kMinSamples, count_or(py::getattr(self, "min_training_data", py::none()), 0));
    // needed is stored before the early return, so require_initialized can name it while the model
    // waits for more data.
    self.attr("_needed_samples") = needed;
    if (n < needed) return;
    // The most recent samples are enough to fit the coefficients.
    const py::ssize_t keep = std::min<py::ssize_t>(n, 500);
    py::object endog = x[py::slice(n - keep, n, 1)];
    py::object exog = py::none();
    if (!exogenous.is_none()) {
        py::object e = self.attr("_exog_history");
        exog = e[py::slice(n - keep, n, 1)];
    }
    const int d = difference_order(self, x);
    const py::ssize_t p_lo = count_or(py::getattr(self, "p_min", py::none()), 0);
    // p defaults to 0..2 and q to 0..0. A max below its min is lifted to the min, so each range
    // holds at least one order.
    const py::ssize_t p_hi = std::max(p_lo, count_or(py::getattr(self, "p_max", py::none()), 2));
    const py::ssize_t q_lo = count_or(py::getattr(self, "q_min", py::none()), 0);
    const py::ssize_t q_hi = std::max(q_lo, count_or(py::getattr(self, "q_max", py::none()), 0));
    // Orders beyond a few lags take minutes to fit and are never what a short series needs.
    for (auto [what, low, high] : {std::tuple{"p", p_lo, p_hi}, std::tuple{"q", q_lo, q_hi}}) {
        if (low < 0 || high > 10) {
            tessil::raise(PyExc_ValueError, std::string(what) + "_min and " + what +
                                                "_max must lie between 0 and 10, got " +
                                                std::to_string(low) + " and " +
                                                std::to_string(high));
        }
    }
    py::object sarimax = py::module_::import("statsmodels.tsa.statespace.sarimax").attr("SARIMAX");
    py::object best = quietly([&]() -> py::object {
        py::object chosen = py::none();
        double best_aic = INFINITY;
        // Every (p, q) pair is fitted, three fits with the defaults, and the lowest AIC wins; on a
        // tie the earlier order stays.
        for (py::ssize_t p = p_lo; p <= p_hi; ++p) {
            for (py::ssize_t q = q_lo; q <= q_hi; ++q) {
                py::object fitted;
                try {
                    py::object model = sarimax(endog, py::arg("exog") = exog,
                                               py::arg("order") = py::make_tuple(p, d, q),
                                               py::arg("trend") = d == 0 ? "c" : "n");
                    fitted = model.attr("fit")(py::arg("disp") = false, py::arg("maxiter") = 50);
                } catch (py::error_already_set& e) {
                    // Only exceptions derived from Exception skip an order; others, such as
                    // KeyboardInterrupt, propagate.
                    if (!e.matches(PyExc_Exception)) throw;
                    continue;
                }
                const double aic = fitted.attr("aic").cast<double>();
                // The first successful fit is taken even if its AIC is NaN; a NaN AIC never
                // replaces an earlier choice.
                if (chosen.is_none() || aic < best_aic) {
                    best_aic = aic;
                    chosen = fitted;
                }
            }
        }
        return chosen;
    });
    if (best.is_none()) {
        tessil::raise(PyExc_ValueError, "No ARIMA order could be fitted to the series");
    }
    self.attr("_results") = best;
    self.attr("order_") = best.attr("model").attr("order");
    self.attr("_initialized") = true;
    // The history is cleared after fitting, because later values are carried by the results'
    // extend instead.
    self.attr("_history") = tessil::numpy().attr("empty")(0);
    self.attr("_exog_history") = py::none();
}

void keep_history(py::handle self, const py::array_t<double, py::array::c_style>& x,
                  py::handle exogenous) {
    self.attr("_history") = concat(self.attr("_history"), x);
    // The exogenous rows are checked against this batch's length and appended alongside the
    // values.
    py::object e = exog_block(exogenous, x.shape(0));
    if (!e.is_none()) {
        py::object old = self.attr("_exog_history");
        self.attr("_exog_history") = old.is_none() ? e : concat(old, e);
    }
}

}  // namespace

py::object arima_fit(Args& a) {
    py::object self = a.self();
    auto x = series(a["values"]);
    // fit resets all bookkeeping, so values from earlier calls are dropped before the new ones are
    // kept.
    init_bookkeeping(self);
    note_times(self, a["timestamps"], x.shape(0));
    keep_history(self, x, a["exogenous"]);
    train_arima(self, a["exogenous"]);
    return self;
}

namespace {

py::object extended(py::handle self, const py::array_t<double, py::array::c_style>& x,
                    py::handle exogenous) {
    py::object exog = exog_block(exogenous, x.shape(0));
    return quietly([&]() -> py::object {
        // statsmodels' extend returns new results that keep the fitted parameters and carry the
        // state over the new values; callers store them.
        return self.attr("_results").attr("extend")(x, py::arg("exog") = exog);
    });
}

}  // namespace

py::object arima_update(Args& a) {
    py::object self = a.self();
    auto x = series(a["values"]);
    // An object that was never fitted starts its bookkeeping here instead of failing.
    if (!py::hasattr(self, "_time_count")) init_bookkeeping(self);
    note_times(self, a["timestamps"], x.shape(0));
    if (!initialized(self)) {
        keep_history(self, x, a["exogenous"]);
        train_arima(self, a["exogenous"]);
    } else if (x.shape(0) > 0) {
        self.attr("_results") = extended(self, x, a["exogenous"]);
    }
    return self;
}

namespace {

py::object arima_forecast(Args& a) {
    py::object self = a.self();
    require_initialized(self);
    const py::ssize_t steps = tessil::count_of(a["horizon"], "horizon");
    // A forecast needs one exogenous row per step.
    py::object exog = exog_block(a["exogenous"], steps);
    return self.attr("_results").attr("get_forecast")(steps, py::arg("exog") = exog);
}

}  // namespace

py::object arima_predict(Args& a) {
    return tessil::numpy().attr("asarray")(arima_forecast(a).attr("predicted_mean"), "float64");
}

py::object arima_predict_interval(Args& a) {
    const double conf = to_double(a["conf_interval"]);
    // z_value is called only to raise ValueError unless the level lies strictly between 0 and 1;
    // statsmodels takes alpha instead.
    z_value(a["conf_interval"]);
    // A level of 0.95 gives alpha 0.05; conf_int returns a lower and an upper column for each
    // step.
    return tessil::numpy().attr("asarray")(
        arima_forecast(a).attr("conf_int")(py::arg("alpha") = 1.0 - conf), "float64");
}

py::object arima_one_step(Args& a) {
    py::object self = a.self();
    require_initialized(self);
    auto x = series(a["values"]);
    const double conf = to_double(a["conf_interval"]);
    z_value(a["conf_interval"]);
    note_times(self, a["timestamps"], x.shape(0));
    // An empty batch returns a 0×2 array without touching the results, although its timestamps
    // were already noted.
    if (x.shape(0) == 0) return tessil::new_f64(0, 2);
    py::object next = extended(self, x, a["exogenous"]);
    py::object intervals = quietly([&]() -> py::object {
        // The extended results hold only the new values, so each row is the one-step interval of
        // one new value.
        return next.attr("get_prediction")().attr("conf_int")(py::arg("alpha") = 1.0 - conf);
    });
    // The results advance only after the intervals succeed, so an error leaves the previous
    // results in place.
    self.attr("_results") = next;
    return tessil::numpy().attr("asarray")(intervals, "float64");
}

}  // namespace tessil::quelt
