// Stand-in: provides the forecasting models and season selector that the delivered modules call.
//
// Every model learns from a series given with its time stamps and forecasts with prediction
// intervals:
//   fit(timestamps, values, exogenous=None)    learn from a history (kept until it is long enough)
//   update(timestamps, values, exogenous=None) absorb newer observations
//   predict(horizon=1, exogenous=None)         point forecasts of the next `horizon` steps
//   predict_interval(horizon=1, conf_interval=0.95, exogenous=None)   (horizon, 2) [low, high]
//   one_step_intervals(timestamps, values, conf_interval=0.95, exogenous=None)
//       the interval of each new value made before it is seen, absorbing the values in turn
//   is_initialized(), last_time_updated, average_interval
// Holt-Winters (`hws`) and BATS-style smoothing (`bats`) run on a native smoothing recursion;
// the ARIMA family (`arima`, `arma`, the `arimax` names) is fitted with statsmodels; `auto`
// picks the better of smoothing and ARMA on held-out one-step errors.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tessil/estimator.hpp"
#include "tessil/kernels/season_lengths.hpp"
#include "tessil/kernels/seasonal_smoothing_intervals.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;
namespace k = tessil::kernels;

namespace {

// The shortest history any model trains on.
constexpr py::ssize_t kMinSamples = 8;
// Counts beyond any series length (they make a model wait for ever, and never overflow).
constexpr py::ssize_t kHuge = 1000000000000000;

py::object np() { return py::module_::import("numpy"); }

double to_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

bool truthy(py::handle v) {
    const int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A 1-D float64 copy of a series (list, array or one column).
py::array_t<double, py::array::c_style> series(py::handle values) {
    auto arr = tessil::f64_copy(values);
    if (arr.ndim() == 2 && arr.shape(1) == 1) arr = tessil::as_f64(arr.attr("reshape")(-1));
    if (arr.ndim() != 1) {
        tessil::raise(PyExc_ValueError, "values must be a one-dimensional series, got " +
                                            std::to_string(arr.ndim()) + " dimensions");
    }
    return arr;
}

py::ssize_t count_or(py::handle v, py::ssize_t fallback) {
    if (v.is_none()) return fallback;
    const double d = to_double(v);
    if (!std::isnan(d) && std::fabs(d) > 1e15) return d > 0 ? kHuge : -kHuge;
    if (!std::isfinite(d)) return fallback;
    return static_cast<py::ssize_t>(d);
}

double z_value(py::handle conf) {
    const double c = to_double(conf);
    if (!(c > 0.0 && c < 1.0)) {
        tessil::raise(PyExc_ValueError,
                      "conf_interval must lie between 0 and 1, got " + std::string(py::str(conf)));
    }
    return py::module_::import("scipy.special").attr("ndtri")((1.0 + c) / 2.0).cast<double>();
}

bool initialized(py::handle self) {
    return truthy(py::getattr(self, "_initialized", py::bool_(false)));
}

void require_initialized(py::handle self) {
    if (!initialized(self)) {
        tessil::raise(PyExc_ValueError,
                      "The model has not seen enough data to forecast yet; it needs " +
                          std::string(py::str(self.attr("_needed_samples"))) + " samples.");
    }
}

// Time bookkeeping shared by every model: the last stamp seen and the mean step between them.
void note_times(py::handle self, py::handle timestamps, py::ssize_t n_values) {
    auto t = tessil::f64_copy(timestamps);
    if (t.ndim() != 1 || t.shape(0) != n_values) {
        tessil::raise(PyExc_ValueError, "timestamps and values must have the same length (" +
                                            std::to_string(t.size()) + " and " +
                                            std::to_string(n_values) + ")");
    }
    if (n_values == 0) return;
    const double first_new = t.data()[0];
    const double last = t.data()[n_values - 1];
    py::ssize_t count = self.attr("_time_count").cast<py::ssize_t>();
    double first = count == 0 ? first_new : self.attr("_first_time").cast<double>();
    count += n_values;
    self.attr("_first_time") = first;
    self.attr("_time_count") = count;
    self.attr("last_time_updated") = timestamps[py::int_(-1)];
    self.attr("average_interval") =
        count > 1 ? (last - first) / static_cast<double>(count - 1) : -1.0;
}

// The learning state of a model, set when it first sees data (the constructor stores only the
// settings).
void init_bookkeeping(py::handle self) {
    self.attr("_initialized") = false;
    self.attr("_lambda") = py::none();
    self.attr("_exog_history") = py::none();
    self.attr("_stamps") = np().attr("empty")(0);
    self.attr("_time_count") = 0;
    self.attr("_first_time") = 0.0;
    self.attr("_history") = np().attr("empty")(0);
    self.attr("_needed_samples") = kMinSamples;
    self.attr("last_time_updated") = -1;
    self.attr("average_interval") = -1;
}

py::object concat(py::handle a, py::handle b) {
    return np().attr("concatenate")(py::make_tuple(a, b));
}

// ---------------------------------------------------------------------------------------------
// Season selector

std::vector<py::ssize_t> seasons_of(const py::array_t<double, py::array::c_style>& x,
                                    py::ssize_t max_seasons, double tolerance) {
    std::vector<std::ptrdiff_t> found;
    const double* data = x.data();
    const py::ssize_t n = x.shape(0);
    {
        py::gil_scoped_release release;
        found = k::season_lengths(data, n, max_seasons, tolerance);
    }
    return {found.begin(), found.end()};
}

py::object get_multi_season_length(Args& a) {
    auto x = series(a["X"]);
    const py::ssize_t wanted = tessil::count_of(a["max_num_seasons"], "max_num_seasons");
    const double tolerance = a["self"].attr("sub_season_percent_delta").cast<double>();
    py::list out;
    for (py::ssize_t s : seasons_of(x, wanted, tolerance)) out.append(s);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Smoothing models (hws, bats)

k::SeasonalState state_of(py::handle self) {
    k::SeasonalState s;
    s.level = self.attr("_level").cast<double>();
    s.trend = self.attr("_trend").cast<double>();
    auto season = tessil::as_f64(self.attr("_season"));
    s.season.assign(season.data(), season.data() + season.shape(0));
    s.position = self.attr("_position").cast<std::ptrdiff_t>();
    s.multiplicative = self.attr("_multiplicative").cast<bool>();
    return s;
}

void store_state(py::handle self, const k::SeasonalState& s) {
    self.attr("_level") = s.level;
    self.attr("_trend") = s.trend;
    auto season = tessil::new_f64(static_cast<py::ssize_t>(s.season.size()));
    std::copy(s.season.begin(), s.season.end(), season.mutable_data());
    self.attr("_season") = season;
    self.attr("_position") = s.position;
    self.attr("_multiplicative") = s.multiplicative;
}

k::SeasonalFactors factors_of(py::handle self) {
    return {self.attr("_alpha").cast<double>(), self.attr("_beta").cast<double>(),
            self.attr("_gamma").cast<double>()};
}

// Box-Cox transform with exponent lam (NaN: none) and its inverse.
double box_cox(double x, double lam) {
    if (std::isnan(lam)) return x;
    x = std::max(x, 1e-12);
    return lam == 0.0 ? std::log(x) : (std::pow(x, lam) - 1.0) / lam;
}
// Beyond -1/lam the transform has no inverse: past its lower limit for a positive exponent (the
// value 0), past its upper limit for a negative one (values without bound).
double box_cox_inverse(double y, double lam) {
    if (std::isnan(lam)) return y;
    if (lam == 0.0) return std::exp(y);
    const double base = lam * y + 1.0;
    if (base > 0.0) return std::pow(base, 1.0 / lam);
    return lam > 0.0 ? 0.0 : INFINITY;
}

double lambda_of(py::handle self) {
    py::object lam = self.attr("_lambda");
    return lam.is_none() ? std::nan("") : lam.cast<double>();
}

// The Box-Cox exponent that makes a positive series most nearly normal, searched within the
// usual range of exponents, from the reciprocal (-1) to the square (2).  scipy's own search
// starts from (-2, 2) and walks downhill without bound: where normality keeps improving
// outwards (a level far from zero with a narrow relative range, as monthly CO2, or two or
// three seasons of a growing series) it never closes its bracket and fails, and on a short
// history it may settle on an exponent so extreme that the forecast intervals lose all width.
py::object box_cox_exponent(const py::array_t<double, py::array::c_style>& positive) {
    py::object bounded = py::module_::import("functools")
                             .attr("partial")(tessil::import("scipy.optimize.minimize_scalar"),
                                              py::arg("bounds") = py::make_tuple(-1.0, 2.0),
                                              py::arg("method") = "bounded");
    py::object lam = py::module_::import("scipy.stats")
                         .attr("boxcox_normmax")(positive, py::arg("optimizer") = bounded);
    // A constant series leaves the exponent undetermined.
    return std::isfinite(to_double(lam)) ? lam : py::none();
}

// The season length and the count of samples a smoothing model needs before it can train.
struct SmoothingPlan {
    py::ssize_t season = 1;
    py::ssize_t needed = kMinSamples;
};

SmoothingPlan plan_smoothing(py::handle self, const py::array_t<double, py::array::c_style>& x) {
    SmoothingPlan plan;
    const py::ssize_t n = x.shape(0);
    py::object given = self.attr("samples_per_season");
    const bool detect = !truthy(self.attr("is_season_length")) || given.is_none() ||
                        truthy(self.attr("compute_seasonality"));
    const py::ssize_t at_least = std::max(kMinSamples, count_or(self.attr("number_of_samples"), 0));
    if (detect) {
        if (n < at_least) {
            plan.needed = at_least;
            return plan;
        }
        auto found = seasons_of(x, 1, 0.0);
        plan.season = found.empty() ? 1 : found.front();
    } else {
        plan.season = std::max<py::ssize_t>(1, count_or(given, 1));
    }
    const py::ssize_t seasons =
        std::max<py::ssize_t>(2, count_or(self.attr("initial_training_seasons"), 2));
    // The initial block of whole seasons, then at least one more season (and a few values) to
    // choose the smoothing factors on.
    const double blocks = (static_cast<double>(seasons) + 1.0) * static_cast<double>(plan.season);
    plan.needed = std::max(
        at_least, blocks < static_cast<double>(kHuge) ? static_cast<py::ssize_t>(blocks) : kHuge);
    plan.needed = std::max(plan.needed, plan.season + kMinSamples);
    return plan;
}

void train_smoothing(py::handle self) {
    auto raw = series(self.attr("_history"));
    for (py::ssize_t i = 0; i < raw.shape(0); ++i) {
        if (!std::isfinite(raw.data()[i])) {
            tessil::raise(PyExc_ValueError, "values to learn from must be finite numbers; value " +
                                                std::to_string(i) + " is " +
                                                std::to_string(raw.data()[i]));
        }
    }
    SmoothingPlan plan = plan_smoothing(self, raw);
    self.attr("_needed_samples") = plan.needed;
    const py::ssize_t n = raw.shape(0);
    if (n < plan.needed) return;
    // Box-Cox exponent for the BATS-style model: chosen on the history when every value is
    // positive.
    py::object lam = py::none();
    if (py::hasattr(self, "box_cox_transform") &&
        !py::object(self.attr("box_cox_transform")).equal(py::bool_(false))) {
        bool positive = true;
        for (py::ssize_t i = 0; i < n; ++i) positive = positive && raw.data()[i] > 0.0;
        if (positive) lam = box_cox_exponent(raw);
    }
    self.attr("_lambda") = lam.is_none() ? lam : py::object(py::float_(to_double(lam)));
    const double l = lambda_of(self);
    std::vector<double> x(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) x[i] = box_cox(raw.data()[i], l);
    const std::string kind = py::str(self.attr("algorithm_type")).cast<std::string>();
    const bool multiplicative = kind == "multiplicative";
    const py::ssize_t m = plan.season;
    const py::ssize_t whole = n / m;
    const py::ssize_t seasons = std::clamp<py::ssize_t>(
        count_or(self.attr("initial_training_seasons"), 2), 1, std::max<py::ssize_t>(1, whole - 1));
    // Scale of the one-step errors: the recent ones only when an error history length is set.
    py::ssize_t history = count_or(py::getattr(self, "error_history_length", py::none()), 0);
    if (truthy(py::getattr(self, "use_full_error_history", py::bool_(false)))) history = 0;
    k::SeasonalFactors f;
    k::SeasonalState s;
    double scale = 0.0;
    {
        py::gil_scoped_release release;
        f = k::seasonal_best_factors(x.data(), n, m, seasons, multiplicative);
        s = k::seasonal_initial_state(x.data(), m, seasons, multiplicative);
        const std::ptrdiff_t skip = m * seasons;
        std::vector<double> err(static_cast<std::size_t>(n - skip));
        k::seasonal_run(s, f, x.data() + skip, n - skip, 0.0, err.data());
        std::ptrdiff_t used = static_cast<std::ptrdiff_t>(err.size());
        if (history > 2 && history < used) used = history;
        scale = k::robust_error_scale(err.data() + err.size() - used, used);
    }
    store_state(self, s);
    self.attr("_alpha") = f.alpha;
    self.attr("_beta") = f.beta;
    self.attr("_gamma") = f.gamma;
    self.attr("_scale") = scale;
    self.attr("season_length_") = m;
    self.attr("_initialized") = true;
    self.attr("_history") = np().attr("empty")(0);
}

// Absorbs values into a trained smoothing state; with `lower`/`upper` given, writes the
// one-step interval of each value first.
void absorb_smoothing(py::handle self, const py::array_t<double, py::array::c_style>& raw, double z,
                      double* lower, double* upper) {
    k::SeasonalState s = state_of(self);
    const k::SeasonalFactors f = factors_of(self);
    const double scale = self.attr("_scale").cast<double>();
    const double l = lambda_of(self);
    const py::ssize_t n = raw.shape(0);
    const double* src = raw.data();
    {
        py::gil_scoped_release release;
        // A wild value moves the state no further than four error scales.
        const double limit = 4.0 * scale;
        std::vector<double> x(static_cast<std::size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) x[i] = box_cox(src[i], l);
        if (lower != nullptr) {
            k::seasonal_one_step_intervals(s, f, x.data(), n, z, scale, limit, lower, upper);
            for (py::ssize_t i = 0; i < n; ++i) {
                lower[i] = box_cox_inverse(lower[i], l);
                upper[i] = box_cox_inverse(upper[i], l);
            }
        } else {
            for (py::ssize_t i = 0; i < n; ++i) k::seasonal_absorb(s, f, x[i], limit);
        }
    }
    store_state(self, s);
}

py::object smoothing_fit(Args& a) {
    py::object self = a.self();
    auto x = series(a["values"]);
    init_bookkeeping(self);
    note_times(self, a["timestamps"], x.shape(0));
    self.attr("_history") = x;
    train_smoothing(self);
    return self;
}

py::object smoothing_update(Args& a) {
    py::object self = a.self();
    auto x = series(a["values"]);
    if (!py::hasattr(self, "_time_count")) init_bookkeeping(self);
    note_times(self, a["timestamps"], x.shape(0));
    if (!initialized(self)) {
        self.attr("_history") = concat(self.attr("_history"), x);
        train_smoothing(self);
    } else {
        absorb_smoothing(self, x, 0.0, nullptr, nullptr);
    }
    return self;
}

// Forecast means and interval half-widths (on the transformed scale) for `steps` horizons.
void smoothing_forecast(py::handle self, py::ssize_t steps, double z, std::vector<double>& mean,
                        std::vector<double>& half) {
    require_initialized(self);
    mean.resize(static_cast<std::size_t>(steps));
    half.resize(static_cast<std::size_t>(steps));
    const k::SeasonalState s = state_of(self);
    k::seasonal_forecast(s, factors_of(self), steps, z, self.attr("_scale").cast<double>(),
                         mean.data(), half.data());
}

py::object smoothing_predict(Args& a) {
    const py::ssize_t steps = tessil::count_of(a["horizon"], "horizon");
    std::vector<double> mean, half;
    smoothing_forecast(a.self(), steps, 0.0, mean, half);
    const double l = lambda_of(a.self());
    auto out = tessil::new_f64(steps);
    for (py::ssize_t i = 0; i < steps; ++i) out.mutable_data()[i] = box_cox_inverse(mean[i], l);
    return out;
}

py::object smoothing_predict_interval(Args& a) {
    const py::ssize_t steps = tessil::count_of(a["horizon"], "horizon");
    std::vector<double> mean, half;
    smoothing_forecast(a.self(), steps, z_value(a["conf_interval"]), mean, half);
    const double l = lambda_of(a.self());
    auto out = tessil::new_f64(steps, 2);
    double* d = out.mutable_data();
    for (py::ssize_t i = 0; i < steps; ++i) {
        d[2 * i] = box_cox_inverse(mean[i] - half[i], l);
        d[2 * i + 1] = box_cox_inverse(mean[i] + half[i], l);
    }
    return out;
}

py::object smoothing_one_step(Args& a) {
    py::object self = a.self();
    require_initialized(self);
    auto x = series(a["values"]);
    const double z = z_value(a["conf_interval"]);
    note_times(self, a["timestamps"], x.shape(0));
    const py::ssize_t n = x.shape(0);
    std::vector<double> lower(static_cast<std::size_t>(n)), upper(static_cast<std::size_t>(n));
    absorb_smoothing(self, x, z, lower.data(), upper.data());
    auto out = tessil::new_f64(n, 2);
    double* d = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        d[2 * i] = lower[i];
        d[2 * i + 1] = upper[i];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// ARIMA family (statsmodels)

// Runs `body` with statsmodels' fitting warnings silenced and one BLAS thread: the state-space
// matrices are tiny, and more threads only contend.
template <typename F>
py::object quietly(F body) {
    py::object warned = py::module_::import("warnings").attr("catch_warnings")();
    py::object threads =
        py::module_::import("threadpoolctl").attr("threadpool_limits")(py::arg("limits") = 1);
    warned.attr("__enter__")();
    threads.attr("__enter__")();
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
    if (!d.is_none()) return static_cast<int>(count_or(d, 0));
    if (truthy(py::getattr(self, "disable_difference", py::bool_(false)))) return 0;
    if (!truthy(py::getattr(self, "_may_difference", py::bool_(true)))) return 0;
    double eta = 0.95;
    py::object given = py::getattr(self, "diff_eta", py::bool_(false));
    if (!given.equal(py::bool_(false)) && !given.is_none()) {
        const double v = to_double(given);
        if (v > 0.0 && v < 1.0) eta = v;
    }
    const py::ssize_t n = x.shape(0);
    double mean = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) mean += x.data()[i];
    mean /= static_cast<double>(n);
    double c0 = 0.0, c1 = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) c0 += (x.data()[i] - mean) * (x.data()[i] - mean);
    for (py::ssize_t i = 1; i < n; ++i) c1 += (x.data()[i] - mean) * (x.data()[i - 1] - mean);
    return c0 > 0.0 && c1 / c0 > eta ? 1 : 0;
}

void train_arima(py::handle self, py::handle exogenous) {
    auto x = series(self.attr("_history"));
    const py::ssize_t n = x.shape(0);
    const py::ssize_t needed =
        std::max(kMinSamples, count_or(py::getattr(self, "min_training_data", py::none()), 0));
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
        for (py::ssize_t p = p_lo; p <= p_hi; ++p) {
            for (py::ssize_t q = q_lo; q <= q_hi; ++q) {
                py::object fitted;
                try {
                    py::object model = sarimax(endog, py::arg("exog") = exog,
                                               py::arg("order") = py::make_tuple(p, d, q),
                                               py::arg("trend") = d == 0 ? "c" : "n");
                    fitted = model.attr("fit")(py::arg("disp") = false, py::arg("maxiter") = 50);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    continue;
                }
                const double aic = fitted.attr("aic").cast<double>();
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
    self.attr("_history") = np().attr("empty")(0);
    self.attr("_exog_history") = py::none();
}

void keep_history(py::handle self, const py::array_t<double, py::array::c_style>& x,
                  py::handle exogenous) {
    self.attr("_history") = concat(self.attr("_history"), x);
    py::object e = exog_block(exogenous, x.shape(0));
    if (!e.is_none()) {
        py::object old = self.attr("_exog_history");
        self.attr("_exog_history") = old.is_none() ? e : concat(old, e);
    }
}

py::object arima_fit(Args& a) {
    py::object self = a.self();
    auto x = series(a["values"]);
    init_bookkeeping(self);
    note_times(self, a["timestamps"], x.shape(0));
    keep_history(self, x, a["exogenous"]);
    train_arima(self, a["exogenous"]);
    return self;
}

py::object extended(py::handle self, const py::array_t<double, py::array::c_style>& x,
                    py::handle exogenous) {
    py::object exog = exog_block(exogenous, x.shape(0));
    return quietly([&]() -> py::object {
        return self.attr("_results").attr("extend")(x, py::arg("exog") = exog);
    });
}

py::object arima_update(Args& a) {
    py::object self = a.self();
    auto x = series(a["values"]);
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

py::object arima_forecast(Args& a) {
    py::object self = a.self();
    require_initialized(self);
    const py::ssize_t steps = tessil::count_of(a["horizon"], "horizon");
    py::object exog = exog_block(a["exogenous"], steps);
    return self.attr("_results").attr("get_forecast")(steps, py::arg("exog") = exog);
}

py::object arima_predict(Args& a) {
    return np().attr("asarray")(arima_forecast(a).attr("predicted_mean"), "float64");
}

py::object arima_predict_interval(Args& a) {
    const double conf = to_double(a["conf_interval"]);
    z_value(a["conf_interval"]);
    return np().attr("asarray")(arima_forecast(a).attr("conf_int")(py::arg("alpha") = 1.0 - conf),
                                "float64");
}

py::object arima_one_step(Args& a) {
    py::object self = a.self();
    require_initialized(self);
    auto x = series(a["values"]);
    const double conf = to_double(a["conf_interval"]);
    z_value(a["conf_interval"]);
    note_times(self, a["timestamps"], x.shape(0));
    if (x.shape(0) == 0) return tessil::new_f64(0, 2);
    py::object next = extended(self, x, a["exogenous"]);
    py::object intervals = quietly([&]() -> py::object {
        return next.attr("get_prediction")().attr("conf_int")(py::arg("alpha") = 1.0 - conf);
    });
    self.attr("_results") = next;
    return np().attr("asarray")(intervals, "float64");
}

// ---------------------------------------------------------------------------------------------
// Automatic choice

py::object auto_fit(Args& a) {
    py::object self = a.self();
    auto x = series(a["values"]);
    init_bookkeeping(self);
    note_times(self, a["timestamps"], x.shape(0));
    self.attr("_history") = x;
    self.attr("_stamps") = np().attr("asarray")(a["timestamps"]);
    py::object module = py::module_::import(TESSIL_MODULE_DOTTED);
    const py::ssize_t n = x.shape(0);
    const py::ssize_t needed = std::max(kMinSamples, count_or(self.attr("min_training_data"), 0));
    self.attr("_needed_samples") = needed;
    if (n < needed) return self;
    py::object stamps = self.attr("_stamps");
    // Each candidate learns on the first four fifths and is judged by its one-step errors on
    // the rest.  Its own minimum is bounded by those four fifths: a history just long enough
    // for this model must still leave the candidates enough to learn from.
    const py::ssize_t cut = n - std::max<py::ssize_t>(1, n / 5);
    auto make = [&](int which, py::ssize_t samples) -> py::object {
        if (which == 0) {
            return module.attr("hws")(
                py::arg("is_season_length") = false, py::arg("number_of_samples") = samples,
                py::arg("error_history_length") = self.attr("error_history_length"));
        }
        return module.attr("arma")(py::arg("min_training_data") = samples);
    };
    std::vector<std::pair<double, int>> judged;
    for (int which = 0; which < 2; ++which) {
        py::object candidate = make(which, std::min(needed, cut));
        try {
            candidate.attr("fit")(stamps[py::slice(0, cut, 1)], x[py::slice(0, cut, 1)]);
            if (!truthy(candidate.attr("is_initialized")())) continue;
            py::object held_x = x[py::slice(cut, n, 1)];
            auto iv = tessil::as_f64(
                candidate.attr("one_step_intervals")(stamps[py::slice(cut, n, 1)], held_x));
            auto held = tessil::as_f64(held_x);
            double total = 0.0;
            for (py::ssize_t i = 0; i < held.shape(0); ++i) {
                const double mid = (iv.data()[2 * i] + iv.data()[2 * i + 1]) / 2.0;
                total += (held.data()[i] - mid) * (held.data()[i] - mid);
            }
            if (std::isfinite(total)) judged.emplace_back(total, which);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // The best judged candidate learns on everything.  A season found in the whole history may
    // ask for more of it than the four fifths did, so should the winner not take, the next
    // one does, and candidates that could not be judged come last.
    std::stable_sort(judged.begin(), judged.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    std::vector<int> order;
    for (const auto& j : judged) order.push_back(j.second);
    for (int which = 0; which < 2; ++which) {
        if (std::find(order.begin(), order.end(), which) == order.end()) order.push_back(which);
    }
    std::optional<py::error_already_set> failure;
    for (int which : order) {
        py::object model = make(which, needed);
        try {
            model.attr("fit")(stamps, x);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!failure) failure = e;
            continue;
        }
        if (truthy(model.attr("is_initialized")())) {
            self.attr("chosen_model_") = model;
            self.attr("_initialized") = true;
            return self;
        }
    }
    if (failure) throw *failure;
    return self;
}

py::object auto_update(Args& a) {
    py::object self = a.self();
    if (!py::hasattr(self, "_time_count")) return self.attr("fit")(a["timestamps"], a["values"]);
    if (!initialized(self)) {
        py::object stamps = concat(self.attr("_stamps"), np().attr("asarray")(a["timestamps"]));
        py::object values = concat(self.attr("_history"), series(a["values"]));
        return self.attr("fit")(stamps, values);
    }
    auto x = series(a["values"]);
    note_times(self, a["timestamps"], x.shape(0));
    self.attr("chosen_model_").attr("update")(a["timestamps"], x);
    return self;
}

tessil::Impl delegate(const char* method, std::vector<const char*> names) {
    return [method, names](Args& a) -> py::object {
        require_initialized(a.self());
        py::dict kwargs;
        for (const char* n : names) kwargs[n] = a[n];
        if (std::string(method) == "one_step_intervals") {
            note_times(a.self(), a["timestamps"], series(a["values"]).shape(0));
        }
        return a.self().attr("chosen_model_").attr(method)(**kwargs);
    };
}

}  // namespace

TESSIL_MODULE(m) {
    const py::none none;
    const py::bool_ no(false), yes(true);
    auto is_initialized = [](Args& a) -> py::object { return py::bool_(initialized(a.self())); };
    const tessil::ParamList fit_params = {"self", "timestamps", "values", {"exogenous", none}};
    const tessil::ParamList predict_params = {
        "self", {"horizon", py::int_(1)}, {"exogenous", none}};
    const tessil::ParamList interval_params = {
        "self", {"horizon", py::int_(1)}, {"conf_interval", py::float_(0.95)}, {"exogenous", none}};
    const tessil::ParamList one_step_params = {
        "self", "timestamps", "values", {"conf_interval", py::float_(0.95)}, {"exogenous", none}};

    tessil::ClassBuilder(m, "SeasonSelector")
        .doc("Finds season lengths from the peaks of a series' autocorrelation.")
        .init({{"sub_season_percent_delta", py::float_(0.0)}})
        .method("get_multi_season_length", {"self", "max_num_seasons", "X"},
                get_multi_season_length,
                "Up to max_num_seasons season lengths of X, strongest first; [] when the series "
                "shows none.")
        .finish();
    m.attr("season_selector") = m.attr("SeasonSelector");

    // Every model class has the same methods; only their bodies differ.
    struct Bodies {
        tessil::Impl fit, update, predict, predict_interval, one_step_intervals;
    };
    auto model_class = [&](const char* name, const char* doc, tessil::ParamList params,
                           const Bodies& b) {
        return tessil::ClassBuilder(m, name)
            .doc(doc)
            .init(std::move(params))
            .method("fit", fit_params, b.fit)
            .method("update", fit_params, b.update)
            .method("predict", predict_params, b.predict)
            .method("predict_interval", interval_params, b.predict_interval)
            .method("one_step_intervals", one_step_params, b.one_step_intervals)
            .method("is_initialized", {"self"}, is_initialized)
            .finish();
    };
    const Bodies smoothing_bodies{smoothing_fit, smoothing_update, smoothing_predict,
                                  smoothing_predict_interval, smoothing_one_step};
    const Bodies arima_bodies{arima_fit, arima_update, arima_predict, arima_predict_interval,
                              arima_one_step};
    auto smoothing = [&](const char* name, const char* doc, tessil::ParamList params) {
        return model_class(name, doc, std::move(params), smoothing_bodies);
    };
    m.attr("hws") = smoothing(
        "HoltWintersForecaster",
        "Holt-Winters smoothing with an additive or multiplicative season.  The season length is "
        "samples_per_season, or found in the first number_of_samples values when "
        "is_season_length is false (or compute_seasonality is set).",
        {{"algorithm_type", py::str("additive")},
         {"samples_per_season", none},
         {"initial_training_seasons", py::int_(2)},
         {"is_season_length", yes},
         {"number_of_samples", none},
         {"compute_seasonality", no},
         {"error_history_length", none},
         {"use_full_error_history", no}});
    m.attr("bats") = smoothing(
        "BatsForecaster",
        "Additive seasonal smoothing of a Box-Cox transformed series (exponent chosen on the "
        "history unless box_cox_transform is False); the season is found in the first "
        "training_sample_size values.",
        {{"training_sample_size", none}, {"box_cox_transform", none}});
    // The BATS-style model reads its sizes under the smoothing model's names.
    py::object bats = m.attr("BatsForecaster");
    bats.attr("algorithm_type") = "additive";
    bats.attr("samples_per_season") = none;
    bats.attr("initial_training_seasons") = 2;
    bats.attr("is_season_length") = false;
    bats.attr("compute_seasonality") = true;
    bats.attr("number_of_samples") =
        py::module_::import("builtins")
            .attr("property")(tessil::make_callable(
                TESSIL_MODULE_DOTTED, "BatsForecaster.number_of_samples", {"self"},
                [](Args& a) { return a.self().attr("training_sample_size"); }));

    auto arima_class = [&](const char* name, const char* doc, tessil::ParamList params,
                           bool may_difference) {
        py::object cls = model_class(name, doc, std::move(params), arima_bodies);
        cls.attr("_may_difference") = may_difference;
        return cls;
    };
    m.attr("arima") = arima_class(
        "ArimaForecaster",
        "ARIMA(p, d, q) with the order of least AIC in the given ranges; d is found from the "
        "series unless given.",
        {{"min_training_data", none},
         {"error_horizon_length", none},
         {"use_full_error_history", none},
         {"force_model", none},
         {"p_min", py::int_(0)},
         {"p_max", py::int_(2)},
         {"d", none},
         {"q_min", py::int_(0)},
         {"q_max", py::int_(0)}},
        true);
    m.attr("arma") = arima_class(
        "ArmaForecaster", "ARMA(p, q) with a constant, the order of least AIC in the ranges.",
        {{"min_training_data", none},
         {"p_min", py::int_(0)},
         {"p_max", py::int_(2)},
         {"q_min", py::int_(0)},
         {"q_max", py::int_(0)}},
        false);
    py::object exogenous = arima_class(
        "ExogenousArimaForecaster",
        "Regression on exogenous columns with ARIMA errors (exogenous passed to fit, update and "
        "the forecasts).  disable_difference keeps the series undifferenced; diff_eta, a number "
        "between 0 and 1, is the lag-1 autocorrelation above which it is differenced (0.95 "
        "otherwise).",
        {{"disable_difference", no}, {"difference_all_data", no}, {"diff_eta", no}}, true);
    for (const char* name : {"arimax", "arimax_palr", "arimax_rsr", "arimax_rar", "arimax_dmlr"}) {
        m.attr(name) = exogenous;
    }

    py::object auto_cls = model_class(
        "AutoForecaster",
        "Chooses between Holt-Winters smoothing and ARMA by their one-step errors on the last "
        "fifth of the history, then forecasts with the winner.",
        {{"min_training_data", none}, {"error_history_length", none}},
        {auto_fit, auto_update, delegate("predict", {"horizon", "exogenous"}),
         delegate("predict_interval", {"horizon", "conf_interval", "exogenous"}),
         delegate("one_step_intervals", {"timestamps", "values", "conf_interval", "exogenous"})});
    m.attr("auto") = auto_cls;
}
