// Statistics of one series used to choose look-back windows and to test for a unit root.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tessil::kernels {

// The fewest values of a series from which a look-back window is estimated; a shorter series
// gives none.
constexpr std::ptrdiff_t kFewestRowsForLookback = 10;

// Sample autocorrelation r[0..maxlag] (biased estimator, r[0] = 1).  Returns false, leaving
// `out` untouched, when the series has no variance.
inline bool autocorrelation(const double* x, std::ptrdiff_t n, std::ptrdiff_t maxlag, double* out) {
    if (n < 2) return false;
    double mean = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) mean += x[i];
    mean /= static_cast<double>(n);
    std::vector<double> d(static_cast<std::size_t>(n));
    double c0 = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        d[i] = x[i] - mean;
        c0 += d[i] * d[i];
    }
    if (!(c0 > 0.0) || !std::isfinite(c0)) return false;
    out[0] = 1.0;
    for (std::ptrdiff_t k = 1; k <= maxlag; ++k) {
        double ck = 0.0;
        for (std::ptrdiff_t i = k; i < n; ++i) ck += d[i] * d[i - k];
        out[k] = k < n ? ck / c0 : 0.0;
    }
    return true;
}

// Durbin-Levinson recursion over an autocorrelation sequence r[0..maxlag]: pacf[k] is the
// partial autocorrelation at lag k and sigma2[k] the innovation variance of the best AR(k)
// predictor relative to the series variance (sigma2[0] = 1).  Stops early, leaving the
// remaining entries NaN, if the recursion becomes degenerate.
inline void durbin_levinson(const double* r, std::ptrdiff_t maxlag, double* pacf, double* sigma2) {
    std::vector<double> phi(static_cast<std::size_t>(maxlag + 1), 0.0), prev(phi);
    for (std::ptrdiff_t k = 0; k <= maxlag; ++k) {
        pacf[k] = std::nan("");
        sigma2[k] = std::nan("");
    }
    pacf[0] = 1.0;
    sigma2[0] = 1.0;
    double v = 1.0;
    for (std::ptrdiff_t k = 1; k <= maxlag; ++k) {
        double num = r[k];
        for (std::ptrdiff_t j = 1; j < k; ++j) num -= prev[j] * r[k - j];
        if (!(v > 1e-12)) return;
        const double a = num / v;
        if (!std::isfinite(a) || std::fabs(a) >= 1.0) return;
        phi[k] = a;
        for (std::ptrdiff_t j = 1; j < k; ++j) phi[j] = prev[j] - a * prev[k - j];
        v *= (1.0 - a * a);
        pacf[k] = a;
        sigma2[k] = v;
        prev = phi;
    }
}

// t statistic of rho in the Dickey-Fuller regression  dy[t] = a + rho * y[t-1] + e[t].
// NaN when the regression is degenerate.
inline double dickey_fuller_t(const double* y, std::ptrdiff_t n) {
    if (n < 4) return std::nan("");
    const std::ptrdiff_t m = n - 1;
    double sx = 0, sy = 0;
    for (std::ptrdiff_t t = 1; t < n; ++t) {
        sx += y[t - 1];
        sy += y[t] - y[t - 1];
    }
    const double mx = sx / m, my = sy / m;
    double sxx = 0, sxy = 0;
    for (std::ptrdiff_t t = 1; t < n; ++t) {
        const double dx = y[t - 1] - mx, dy = (y[t] - y[t - 1]) - my;
        sxx += dx * dx;
        sxy += dx * dy;
    }
    if (!(sxx > 0.0)) return std::nan("");
    const double rho = sxy / sxx;
    const double a = my - rho * mx;
    double sse = 0;
    for (std::ptrdiff_t t = 1; t < n; ++t) {
        const double e = (y[t] - y[t - 1]) - a - rho * y[t - 1];
        sse += e * e;
    }
    const double s2 = sse / static_cast<double>(m - 2);
    if (!(s2 > 0.0)) return rho < 0 ? -INFINITY : std::nan("");
    return rho / std::sqrt(s2 / sxx);
}

// The finite values of column c of a row-major (rows x cols) table, in row order.
inline std::vector<double> finite_column(const double* data, std::ptrdiff_t rows,
                                         std::ptrdiff_t cols, std::ptrdiff_t c) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double v = data[r * cols + c];
        if (std::isfinite(v)) out.push_back(v);
    }
    return out;
}

// Column c of a row-major (rows x cols) table, copied into `out` (rows values).
inline void copy_column(const double* data, std::ptrdiff_t rows, std::ptrdiff_t cols,
                        std::ptrdiff_t c, double* out) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) out[r] = data[r * cols + c];
}

// Order k in 1..maxlag minimising n log(sigma2[k]) + penalty * k over the Yule-Walker fits
// (sigma2 from durbin_levinson); the search stops at the first sigma2 that is not positive.
// NaN when no order qualifies.
inline double information_order(const double* sigma2, std::ptrdiff_t maxlag, double n,
                                double penalty) {
    double best = std::numeric_limits<double>::quiet_NaN();
    double best_value = std::numeric_limits<double>::infinity();
    for (std::ptrdiff_t k = 1; k <= maxlag; ++k) {
        const double s2 = sigma2[k];
        if (!(s2 > 0.0)) break;
        const double value = n * std::log(s2) + penalty * static_cast<double>(k);
        if (value < best_value) {
            best_value = value;
            best = static_cast<double>(k);
        }
    }
    return best;
}

// Largest lag whose partial autocorrelation is significant (|pacf| sqrt(n) > critical); 1 when
// none is.  The search stops at the first NaN.
inline double pacf_cutoff(const double* pacf, std::ptrdiff_t maxlag, double n, double critical) {
    std::ptrdiff_t best = 1;
    for (std::ptrdiff_t k = 1; k <= maxlag; ++k) {
        const double p = pacf[k];
        if (std::isnan(p)) break;
        if (std::fabs(p) * std::sqrt(n) > critical) best = k;
    }
    return static_cast<double>(best);
}

// Period of the dominant cycle: the highest autocorrelation peak (acf[0..maxlag]) after the
// first zero crossing, when it exceeds 2 / sqrt(n).  NaN when the series shows no cycle within
// the lags.
inline double acf_period(const double* acf, std::ptrdiff_t maxlag, double n) {
    std::ptrdiff_t k = 1;
    while (k <= maxlag && acf[k] > 0.0) ++k;
    double best = std::numeric_limits<double>::quiet_NaN(), best_value = 2.0 / std::sqrt(n);
    for (; k < maxlag; ++k) {
        if (acf[k] > acf[k - 1] && acf[k] >= acf[k + 1] && acf[k] > best_value) {
            best_value = acf[k];
            best = static_cast<double>(k);
        }
    }
    return best;
}

}  // namespace tessil::kernels
