// Holt-Winters and BATS-style smoothing models on a native smoothing recursion.
#include "tessil/quelt_smoothing_models.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tessil/kernels/seasonal_smoothing_intervals.hpp"
#include "tessil/quelt_model_support.hpp"
#include "tessil/quelt_season_selector.hpp"

namespace tessil::quelt {

namespace k = tessil::kernels;

namespace {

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
    const bool detect = !py::bool_(self.attr("is_season_length")) || given.is_none() ||
                        py::bool_(self.attr("compute_seasonality"));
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
    if (py::bool_(py::getattr(self, "use_full_error_history", py::bool_(false)))) history = 0;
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
    self.attr("_history") = tessil::numpy().attr("empty")(0);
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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace tessil::quelt
