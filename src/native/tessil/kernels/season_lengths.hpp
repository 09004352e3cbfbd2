// Season lengths of a series from the peaks of its autocorrelation.  Plain C++ over a
// contiguous float64 buffer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace tessil::kernels {

// Autocorrelation of the linearly detrended series at lags 0 .. max_lag (out has max_lag + 1
// entries).  A constant series has autocorrelation 0 at every lag above 0.
inline void detrended_autocorrelation(const double* x, std::ptrdiff_t n, std::ptrdiff_t max_lag,
                                      double* out) {
    // Least-squares line through (t, x[t]).
    const double tn = static_cast<double>(n);
    const double t_mean = (tn - 1.0) / 2.0;
    double x_mean = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) x_mean += x[t];
    x_mean /= tn;
    double stt = 0.0, stx = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const double dt = static_cast<double>(t) - t_mean;
        stt += dt * dt;
        stx += dt * (x[t] - x_mean);
    }
    const double slope = stt > 0.0 ? stx / stt : 0.0;
    std::vector<double> r(static_cast<std::size_t>(n));
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        r[t] = x[t] - x_mean - slope * (static_cast<double>(t) - t_mean);
    }
    double c0 = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) c0 += r[t] * r[t];
    out[0] = 1.0;
    for (std::ptrdiff_t k = 1; k <= max_lag; ++k) {
        if (!(c0 > 0.0)) {
            out[k] = 0.0;
            continue;
        }
        double c = 0.0;
        const double* a = r.data();
        const double* b = r.data() + k;
        for (std::ptrdiff_t t = 0; t < n - k; ++t) c += a[t] * b[t];
        out[k] = c / c0;
    }
}

// The lag near peak k where the autocorrelation, less its least-squares line over
// [k - k/2, k + k/2], is largest.  A longer season adds a slope there that would otherwise pull
// the peak of a shorter one off its true lag.
inline std::ptrdiff_t refine_peak(const std::vector<double>& acf, std::ptrdiff_t k) {
    const std::ptrdiff_t top = static_cast<std::ptrdiff_t>(acf.size()) - 1;
    const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(1, k - k / 2);
    const std::ptrdiff_t hi = std::min(top, k + k / 2);
    double mk = 0.0, ma = 0.0;
    for (std::ptrdiff_t j = lo; j <= hi; ++j) {
        mk += static_cast<double>(j);
        ma += acf[j];
    }
    const double count = static_cast<double>(hi - lo + 1);
    mk /= count;
    ma /= count;
    double skk = 0.0, ska = 0.0;
    for (std::ptrdiff_t j = lo; j <= hi; ++j) {
        skk += (static_cast<double>(j) - mk) * (static_cast<double>(j) - mk);
        ska += (static_cast<double>(j) - mk) * (acf[j] - ma);
    }
    const double slope = skk > 0.0 ? ska / skk : 0.0;
    const std::ptrdiff_t reach = std::max<std::ptrdiff_t>(1, k / 8);
    std::ptrdiff_t best = k;
    double best_value = -std::numeric_limits<double>::infinity();
    for (std::ptrdiff_t j = std::max(lo, k - reach); j <= std::min(hi, k + reach); ++j) {
        const double v = acf[j] - slope * (static_cast<double>(j) - mk);
        if (v > best_value) {
            best_value = v;
            best = j;
        }
    }
    return best;
}

// Up to `max_seasons` season lengths, strongest first.  A lag qualifies when its
// autocorrelation is a local peak above `floor` that rises at least 0.1 above the lowest value
// at smaller lags; its position is then refined (refine_peak).  Peaks are taken by decreasing
// autocorrelation; a peak within max(1, tolerance * lag) of a season already taken, or of a
// multiple of one, is that season or a harmonic of it and is skipped.  A series needs at least
// two whole seasons, so lags run up to n / 2.
inline std::vector<std::ptrdiff_t> season_lengths(const double* x, std::ptrdiff_t n,
                                                  std::ptrdiff_t max_seasons, double tolerance) {
    std::vector<std::ptrdiff_t> seasons;
    if (n < 8 || max_seasons <= 0) return seasons;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        if (!std::isfinite(x[t])) return seasons;
    }
    const std::ptrdiff_t max_lag = n / 2;
    std::vector<double> acf(static_cast<std::size_t>(max_lag + 1));
    detrended_autocorrelation(x, n, max_lag, acf.data());
    const double floor = std::max(0.1, 3.0 / std::sqrt(static_cast<double>(n)));
    std::vector<std::pair<double, std::ptrdiff_t>> peaks;
    double lowest = acf[0];
    for (std::ptrdiff_t k = 1; k < max_lag; ++k) {
        lowest = std::min(lowest, acf[k]);
        if (k >= 2 && acf[k] > acf[k - 1] && acf[k] >= acf[k + 1] && acf[k] > floor &&
            acf[k] - lowest >= 0.1) {
            const std::ptrdiff_t lag = refine_peak(acf, k);
            peaks.emplace_back(acf[lag], lag);
        }
    }
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& peak : peaks) {
        const std::ptrdiff_t lag = peak.second;
        bool harmonic = lag < 2;
        const double slack = std::max(1.0, tolerance * static_cast<double>(lag));
        for (std::ptrdiff_t s : seasons) {
            // The same season again, or (for a longer lag) one of its multiples.
            const std::ptrdiff_t nearest = lag < s ? s : (lag + s / 2) / s * s;
            if (std::fabs(static_cast<double>(lag - nearest)) <= slack) harmonic = true;
        }
        if (harmonic) continue;
        seasons.push_back(lag);
        if (static_cast<std::ptrdiff_t>(seasons.size()) == max_seasons) break;
    }
    return seasons;
}

}  // namespace tessil::kernels
