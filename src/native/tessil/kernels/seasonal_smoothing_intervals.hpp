// Holt-Winters smoothing (level, trend and an additive or multiplicative season) with
// smoothing factors chosen by one-step error, robust state updates and prediction intervals.
// Plain C++ over contiguous float64 buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tessil::kernels {

struct SeasonalFactors {
    double alpha = 0.2;  // level
    double beta = 0.01;  // trend
    double gamma = 0.1;  // season
};

struct SeasonalState {
    double level = 0.0;
    double trend = 0.0;
    std::vector<double> season;   // one entry per season position
    std::ptrdiff_t position = 0;  // season position of the next value
    bool multiplicative = false;
};

// Level, trend and season from the first `seasons` whole seasons of length m (seasons >= 2 for
// a trend; with one season the trend is 0).  A multiplicative season needs positive values;
// where a season average is not positive the season falls back to additive.
inline SeasonalState seasonal_initial_state(const double* x, std::ptrdiff_t m,
                                            std::ptrdiff_t seasons, bool multiplicative) {
    SeasonalState s;
    s.season.assign(static_cast<std::size_t>(m), multiplicative ? 1.0 : 0.0);
    std::vector<double> avg(static_cast<std::size_t>(seasons));
    for (std::ptrdiff_t j = 0; j < seasons; ++j) {
        double total = 0.0;
        for (std::ptrdiff_t i = 0; i < m; ++i) total += x[j * m + i];
        avg[j] = total / static_cast<double>(m);
    }
    bool positive = true;
    for (double a : avg) positive = positive && a > 0.0;
    s.multiplicative = multiplicative && positive;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        double total = 0.0;
        for (std::ptrdiff_t j = 0; j < seasons; ++j) {
            const double v = x[j * m + i];
            total += s.multiplicative ? v / avg[j] : v - avg[j];
        }
        s.season[i] = total / static_cast<double>(seasons);
    }
    s.trend =
        seasons >= 2 ? (avg[seasons - 1] - avg[0]) / static_cast<double>((seasons - 1) * m) : 0.0;
    // Level at the end of the initial block, so the recursion continues after it.
    s.level = avg[seasons - 1] + s.trend * static_cast<double>(m - 1) / 2.0;
    s.position = 0;
    return s;
}

inline double seasonal_one_step(const SeasonalState& s) {
    const double base = s.level + s.trend;
    const double offset = s.season[s.position];
    return s.multiplicative ? base * offset : base + offset;
}

// The unit errors are measured in: 1 for an additive season, the size of the forecast for a
// multiplicative one (whose errors grow with the level).
inline double seasonal_error_unit(const SeasonalState& s, double forecast) {
    if (!s.multiplicative) return 1.0;
    const double unit = std::fabs(forecast);
    return unit > 0.0 ? unit : 1.0;
}

// Absorbs one value.  When `limit` is positive the one-step error is clipped to +-limit
// (in error units) first, so a single wild value moves the state only as far as a large
// ordinary one would.
inline void seasonal_absorb(SeasonalState& s, const SeasonalFactors& f, double value,
                            double limit) {
    const double forecast = seasonal_one_step(s);
    if (!std::isfinite(value)) value = forecast;  // a gap leaves the state on its course
    if (limit > 0.0) {
        const double bound = limit * seasonal_error_unit(s, forecast);
        value = forecast + std::clamp(value - forecast, -bound, bound);
    }
    const double offset = s.season[s.position];
    const double previous = s.level;
    double deseasoned =
        s.multiplicative ? (offset != 0.0 ? value / offset : value) : value - offset;
    s.level = f.alpha * deseasoned + (1.0 - f.alpha) * (previous + s.trend);
    s.trend = f.beta * (s.level - previous) + (1.0 - f.beta) * s.trend;
    const double reseason =
        s.multiplicative ? (s.level != 0.0 ? value / s.level : offset) : value - s.level;
    s.season[s.position] = f.gamma * reseason + (1.0 - f.gamma) * offset;
    if (++s.position == static_cast<std::ptrdiff_t>(s.season.size())) s.position = 0;
}

// Runs the state over x[0 .. n-1], writing each one-step error (value minus the forecast made
// before it, in error units) into err when err is not null.  Returns the sum of squared
// errors.
inline double seasonal_run(SeasonalState& s, const SeasonalFactors& f, const double* x,
                           std::ptrdiff_t n, double limit, double* err) {
    double sse = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const double forecast = seasonal_one_step(s);
        const double e = (x[t] - forecast) / seasonal_error_unit(s, forecast);
        if (err != nullptr) err[t] = e;
        if (std::isfinite(e)) sse += e * e;
        seasonal_absorb(s, f, x[t], limit);
    }
    return sse;
}

// The factors, from a small grid, with the least one-step squared error over x after the
// initial block of `seasons` seasons of length m.
inline SeasonalFactors seasonal_best_factors(const double* x, std::ptrdiff_t n, std::ptrdiff_t m,
                                             std::ptrdiff_t seasons, bool multiplicative) {
    static const double alphas[] = {0.02, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 0.9};
    static const double betas[] = {0.0, 0.01, 0.05, 0.1};
    static const double gammas[] = {0.02, 0.05, 0.1, 0.2, 0.4};
    // A season of length 1 is a constant offset: it is not smoothed.
    const std::ptrdiff_t n_gammas = m > 1 ? 5 : 1;
    static const double no_gamma[] = {0.0};
    const double* gamma_grid = m > 1 ? gammas : no_gamma;
    const SeasonalState start = seasonal_initial_state(x, m, seasons, multiplicative);
    const std::ptrdiff_t skip = m * seasons;
    SeasonalFactors best;
    double best_sse = std::numeric_limits<double>::infinity();
    for (double a : alphas) {
        for (double b : betas) {
            for (std::ptrdiff_t gi = 0; gi < n_gammas; ++gi) {
                SeasonalState s = start;
                const SeasonalFactors f{a, b, gamma_grid[gi]};
                const double sse = seasonal_run(s, f, x + skip, n - skip, 0.0, nullptr);
                if (sse < best_sse) {
                    best_sse = sse;
                    best = f;
                }
            }
        }
    }
    return best;
}

// A robust spread of the errors: 1.4826 times their median absolute value, or their root mean
// square when more than half are 0.  Non-finite errors take no part.
inline double robust_error_scale(const double* err, std::ptrdiff_t n) {
    std::vector<double> a;
    a.reserve(static_cast<std::size_t>(n));
    double squares = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        if (std::isfinite(err[t])) {
            a.push_back(std::fabs(err[t]));
            squares += err[t] * err[t];
        }
    }
    if (a.empty()) return 0.0;
    auto mid = a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2);
    std::nth_element(a.begin(), mid, a.end());
    const double mad = 1.4826 * *mid;
    return mad > 0.0 ? mad : std::sqrt(squares / static_cast<double>(a.size()));
}

// Forecasts for horizons 1 .. steps and the half-width of each interval:
// z * scale * sqrt(1 + sum_{j<h} c_j^2) error units, c_j = alpha * (1 + j * beta) +
// gamma [j multiple of m].
inline void seasonal_forecast(const SeasonalState& s, const SeasonalFactors& f,
                              std::ptrdiff_t steps, double z, double scale, double* mean,
                              double* half) {
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(s.season.size());
    double spread = 1.0;
    for (std::ptrdiff_t h = 1; h <= steps; ++h) {
        const double base = s.level + static_cast<double>(h) * s.trend;
        const double offset = s.season[(s.position + h - 1) % m];
        mean[h - 1] = s.multiplicative ? base * offset : base + offset;
        half[h - 1] = z * scale * std::sqrt(spread) * seasonal_error_unit(s, mean[h - 1]);
        const double j = static_cast<double>(h);
        const double c = f.alpha * (1.0 + j * f.beta) + (h % m == 0 ? f.gamma : 0.0);
        spread += c * c;
    }
}

// One-step intervals over new values: each interval is made before its value is absorbed.
// lower/upper receive n entries.
inline void seasonal_one_step_intervals(SeasonalState& s, const SeasonalFactors& f, const double* x,
                                        std::ptrdiff_t n, double z, double scale, double limit,
                                        double* lower, double* upper) {
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const double mean = seasonal_one_step(s);
        const double half = z * scale * seasonal_error_unit(s, mean);
        lower[t] = mean - half;
        upper[t] = mean + half;
        seasonal_absorb(s, f, x[t], limit);
    }
}

}  // namespace tessil::kernels
