// Additive triple exponential smoothing (level, trend per step, one additive offset per season
// position): initial components, the smoothing recursion and the forecast.  Plain C++ over
// contiguous float64 buffers.
//
// The expressions keep the operation order of a straightforward float64 evaluation of the
// recurrences (no reassociation), so results agree with it to the last bits.
#pragma once

#include <cstddef>
#include <vector>

namespace tessil::kernels {

// Mean, over the first season, of the per-step change from the first season to the second.
// Needs 2 * season values.
inline double smoothing_initial_trend(const double* x, std::ptrdiff_t season) {
    const double len = static_cast<double>(season);
    double total = 0.0;
    for (std::ptrdiff_t i = 0; i < season; ++i) total += (x[i + season] - x[i]) / len;
    return total / len;
}

// Offset of each season position: the mean, over the whole seasons of the series, of the value
// at that position minus its season's average.  Values after the last whole season take no
// part.  Needs at least one whole season; `out` has `season` entries.
inline void smoothing_initial_seasonals(const double* x, std::ptrdiff_t n, std::ptrdiff_t season,
                                        double* out) {
    const std::ptrdiff_t seasons = n / season;
    const double len = static_cast<double>(season);
    std::vector<double> average(static_cast<std::size_t>(seasons));
    for (std::ptrdiff_t j = 0; j < seasons; ++j) {
        const double* block = x + j * season;
        double total = 0.0;
        for (std::ptrdiff_t k = 0; k < season; ++k) total += block[k];
        average[j] = total / len;
    }
    const double count = static_cast<double>(seasons);
    for (std::ptrdiff_t i = 0; i < season; ++i) {
        double total = 0.0;
        for (std::ptrdiff_t j = 0; j < seasons; ++j) total += x[j * season + i] - average[j];
        out[i] = total / count;
    }
}

struct SmoothingFactors {
    double alpha;  // level
    double beta;   // trend
    double gamma;  // seasonal offsets
};

// Runs the recursion over x[1 .. n-1], starting from level x[0] and trend `trend`.  `seasonals`
// (season entries) is updated in place; fitted[i] receives the in-sample value of position i
// (fitted[0] = x[0]).  `level` and `trend` end as the final components.
inline void smoothing_run(const double* x, std::ptrdiff_t n, std::ptrdiff_t season,
                          SmoothingFactors f, double* seasonals, double* fitted, double& level,
                          double& trend) {
    double smooth = x[0];
    double slope = trend;
    fitted[0] = x[0];
    std::ptrdiff_t k = season > 1 ? 1 : 0;  // season position of x[i]
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const double value = x[i];
        const double previous = smooth;
        const double s = seasonals[k];
        smooth = f.alpha * (value - s) + (1 - f.alpha) * (previous + slope);
        slope = f.beta * (smooth - previous) + (1 - f.beta) * slope;
        const double offset = f.gamma * (value - smooth) + (1 - f.gamma) * s;
        seasonals[k] = offset;
        fitted[i] = smooth + slope + offset;
        if (++k == season) k = 0;
    }
    level = smooth;
    trend = slope;
}

// Forecasts horizons 1 .. steps after a fitted series of n values: the horizon-m value is
// level + m * trend + the offset of season position (n - 1 + m) mod season.
inline void smoothing_forecast(double level, double trend, const double* seasonals,
                               std::ptrdiff_t season, std::ptrdiff_t n, std::ptrdiff_t steps,
                               double* out) {
    std::ptrdiff_t k = n % season;
    for (std::ptrdiff_t m = 1; m <= steps; ++m) {
        out[m - 1] = level + static_cast<double>(m) * trend + seasonals[k];
        if (++k == season) k = 0;
    }
}

}  // namespace tessil::kernels
