// Autoregressive moving-average models fitted by regression (Hannan-Rissanen), with regular and
// seasonal differencing.  Plain C++, no Python types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace tessil::kernels {

using Series = std::vector<double>;
using Lags = std::vector<std::ptrdiff_t>;

// Least squares with a tiny ridge: (A'A + ridge I) beta = A'y for a (rows x k) row-major A.
// Returns false when the system cannot be solved.
inline bool least_squares(const std::vector<double>& A, const Series& y, std::ptrdiff_t rows,
                          std::ptrdiff_t k, Series& beta) {
    std::vector<double> G(static_cast<std::size_t>(k * k), 0.0);
    Series b(static_cast<std::size_t>(k), 0.0);
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* a = A.data() + r * k;
        for (std::ptrdiff_t i = 0; i < k; ++i) {
            b[i] += a[i] * y[r];
            for (std::ptrdiff_t j = 0; j <= i; ++j) G[i * k + j] += a[i] * a[j];
        }
    }
    double trace = 0.0;
    for (std::ptrdiff_t i = 0; i < k; ++i) trace += G[i * k + i];
    const double ridge = 1e-10 * std::max(trace / static_cast<double>(k), 1.0);
    // Cholesky factor in the lower triangle.
    for (std::ptrdiff_t i = 0; i < k; ++i) {
        for (std::ptrdiff_t j = 0; j <= i; ++j) {
            double s = G[i * k + j] + (i == j ? ridge : 0.0);
            for (std::ptrdiff_t p = 0; p < j; ++p) s -= G[i * k + p] * G[j * k + p];
            if (i == j) {
                if (!(s > 0.0) || !std::isfinite(s)) return false;
                G[i * k + i] = std::sqrt(s);
            } else {
                G[i * k + j] = s / G[j * k + j];
            }
        }
    }
    beta.assign(static_cast<std::size_t>(k), 0.0);
    for (std::ptrdiff_t i = 0; i < k; ++i) {
        double s = b[i];
        for (std::ptrdiff_t p = 0; p < i; ++p) s -= G[i * k + p] * beta[p];
        beta[i] = s / G[i * k + i];
    }
    for (std::ptrdiff_t i = k - 1; i >= 0; --i) {
        double s = beta[i];
        for (std::ptrdiff_t p = i + 1; p < k; ++p) s -= G[p * k + i] * beta[p];
        beta[i] = s / G[i * k + i];
    }
    return true;
}

inline std::ptrdiff_t max_lag(const Lags& lags) {
    std::ptrdiff_t m = 0;
    for (auto l : lags) m = std::max(m, l);
    return m;
}

// One-step predictions of z from an intercept, its own lags `ar` and the lags `ma` of the
// innovations e: coef = [c, ar..., ma...].  Fills e (zero before the first predictable value)
// and returns nothing; e has the length of z.
inline void arma_innovations(const Series& z, const Lags& ar, const Lags& ma, const Series& coef,
                             Series& e) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(z.size());
    const std::ptrdiff_t start = std::max(max_lag(ar), max_lag(ma));
    e.assign(z.size(), 0.0);
    for (std::ptrdiff_t t = start; t < n; ++t) {
        double p = coef[0];
        std::size_t k = 1;
        for (auto l : ar) p += coef[k++] * z[t - l];
        for (auto l : ma) p += coef[k++] * e[t - l];
        e[t] = z[t] - p;
    }
}

// Hannan-Rissanen: a long autoregression estimates the innovations, then one regression on the
// lags of the series and of those innovations gives the coefficients [c, ar..., ma...].
inline Series fit_arma(const Series& z, const Lags& ar, const Lags& ma, std::ptrdiff_t long_order) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(z.size());
    Series e(z.size(), 0.0);
    if (!ma.empty()) {
        Lags longlags;
        for (std::ptrdiff_t l = 1; l <= long_order; ++l) longlags.push_back(l);
        const std::ptrdiff_t k = long_order + 1, rows = n - long_order;
        std::vector<double> A;
        Series y;
        for (std::ptrdiff_t t = long_order; t < n; ++t) {
            A.push_back(1.0);
            for (auto l : longlags) A.push_back(z[t - l]);
            y.push_back(z[t]);
        }
        Series beta;
        if (least_squares(A, y, rows, k, beta)) arma_innovations(z, longlags, {}, beta, e);
    }
    const std::ptrdiff_t start = std::max(max_lag(ar), max_lag(ma)) + (ma.empty() ? 0 : long_order);
    const std::ptrdiff_t k = 1 + static_cast<std::ptrdiff_t>(ar.size() + ma.size());
    std::vector<double> A;
    Series y;
    for (std::ptrdiff_t t = start; t < n; ++t) {
        A.push_back(1.0);
        for (auto l : ar) A.push_back(z[t - l]);
        for (auto l : ma) A.push_back(e[t - l]);
        y.push_back(z[t]);
    }
    Series beta;
    if (!least_squares(A, y, static_cast<std::ptrdiff_t>(y.size()), k, beta)) {
        // Nothing to learn from (a constant series): predict its mean.
        beta.assign(static_cast<std::size_t>(k), 0.0);
        double s = 0.0;
        for (double v : z) s += v;
        beta[0] = z.empty() ? 0.0 : s / static_cast<double>(z.size());
    }
    return beta;
}

// `steps` future values of z: known innovations for the history, zero for the future.
inline Series arma_forecast(const Series& z, const Lags& ar, const Lags& ma, const Series& coef,
                            std::ptrdiff_t steps) {
    Series e;
    arma_innovations(z, ar, ma, coef, e);
    Series x = z;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(z.size());
    for (std::ptrdiff_t h = 0; h < steps; ++h) {
        const std::ptrdiff_t t = n + h;
        double p = coef[0];
        std::size_t k = 1;
        for (auto l : ar) p += coef[k++] * (t - l >= 0 ? x[t - l] : 0.0);
        for (auto l : ma) p += coef[k++] * (t - l >= 0 && t - l < n ? e[t - l] : 0.0);
        x.push_back(p);
    }
    return Series(x.begin() + n, x.end());
}

// Differencing: each entry is a lag (1 for a regular difference, the season length for a
// seasonal one), applied in order.  levels[0] is the series, levels[i + 1] its i-th difference.
inline std::vector<Series> difference_levels(const Series& y, const Lags& lags) {
    std::vector<Series> levels{y};
    for (auto l : lags) {
        const Series& prev = levels.back();
        Series next;
        for (std::size_t t = static_cast<std::size_t>(l); t < prev.size(); ++t) {
            next.push_back(prev[t] - prev[t - l]);
        }
        levels.push_back(std::move(next));
    }
    return levels;
}

// Undoes the differencing of `future` values of the last level, level by level.
inline Series integrate_levels(const std::vector<Series>& levels, const Lags& lags, Series future) {
    for (std::size_t i = lags.size(); i-- > 0;) {
        Series x = levels[i];
        const std::size_t n = x.size();
        const std::ptrdiff_t l = lags[i];
        for (double d : future) x.push_back(x[x.size() - l] + d);
        future.assign(x.begin() + static_cast<std::ptrdiff_t>(n), x.end());
    }
    return future;
}

// The season length of y: the shortest lag between 2 and max_lag where the autocorrelation of
// the first differences peaks within a tenth of its highest peak (so that a multiple of the
// season does not win by noise), or 0 when no peak reaches `threshold`.
inline std::ptrdiff_t dominant_season(const Series& y, std::ptrdiff_t max_lag, double threshold) {
    if (y.size() < 6) return 0;
    Series d;
    for (std::size_t t = 1; t < y.size(); ++t) d.push_back(y[t] - y[t - 1]);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(d.size());
    double mean = 0.0;
    for (double v : d) mean += v;
    mean /= static_cast<double>(n);
    double var = 0.0;
    for (double v : d) var += (v - mean) * (v - mean);
    if (!(var > 0.0)) return 0;
    const std::ptrdiff_t last = std::min(max_lag, n / 2);
    if (last < 2) return 0;
    Series r(static_cast<std::size_t>(last + 2), 0.0);
    for (std::ptrdiff_t l = 1; l <= std::min(last + 1, n - 1); ++l) {
        double s = 0.0;
        for (std::ptrdiff_t t = l; t < n; ++t) s += (d[t] - mean) * (d[t - l] - mean);
        r[l] = s / var;
    }
    // Peaks only: the lags next to a peak correlate almost as much.
    auto peak = [&](std::ptrdiff_t l) { return r[l] > r[l - 1] && r[l] >= r[l + 1]; };
    double best = threshold;
    for (std::ptrdiff_t l = 2; l <= last; ++l) {
        if (peak(l)) best = std::max(best, r[l]);
    }
    if (!(best > threshold)) return 0;
    for (std::ptrdiff_t l = 2; l <= last; ++l) {
        if (peak(l) && r[l] >= 0.9 * best) return l;
    }
    return 0;
}

}  // namespace tessil::kernels
