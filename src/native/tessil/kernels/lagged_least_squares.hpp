// Trend lines, autocorrelation and multi-horizon least squares over look-back windows: plain C++
// over contiguous row-major float64 buffers.
//
// A look-back sample i of a (rows x cols) channel table Z reads the rows i-1, i-2, ..., i-L and
// the first `chans` channels of each.  Its feature vector is
//   f_i = [1, Z[i-1, 0..chans), Z[i-2, 0..chans), ..., Z[i-L, 0..chans)]
// (p = 1 + L * chans values), and its targets are Z[i + s, 0] for the steps s = 0..h-1.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tessil::kernels {

// Least-squares line y ~ intercept + slope * t over t = 0..n-1 (n >= 1; slope 0 when n == 1).
inline void fit_line(const double* y, std::ptrdiff_t n, std::ptrdiff_t stride, double* intercept,
                     double* slope) {
    double t_mean = 0.5 * static_cast<double>(n - 1);
    double y_mean = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) y_mean += y[t * stride];
    y_mean /= static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const double dt = static_cast<double>(t) - t_mean;
        sxy += dt * (y[t * stride] - y_mean);
        sxx += dt * dt;
    }
    *slope = sxx > 0.0 ? sxy / sxx : 0.0;
    *intercept = y_mean - *slope * t_mean;
}

// Sample autocorrelation acf[k] for k = 0..max_lag of x[0..n) (every value 0 for a constant x).
inline void autocorrelation(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride,
                            std::ptrdiff_t max_lag, double* acf) {
    double mean = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) mean += x[t * stride];
    mean /= static_cast<double>(n);
    double c0 = 0.0;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const double d = x[t * stride] - mean;
        c0 += d * d;
    }
    for (std::ptrdiff_t k = 0; k <= max_lag; ++k) {
        double ck = 0.0;
        for (std::ptrdiff_t t = k; t < n; ++t) {
            ck += (x[t * stride] - mean) * (x[(t - k) * stride] - mean);
        }
        acf[k] = c0 > 0.0 ? ck / c0 : 0.0;
    }
}

// A look-back length from an autocorrelation function of a series of n values: the lag of the
// strongest significant seasonal peak when there is one, otherwise the last lag before the
// correlation falls inside the noise band (at least 1, at most max_lag).
inline std::ptrdiff_t lookback_from_acf(const double* acf, std::ptrdiff_t max_lag,
                                        std::ptrdiff_t n) {
    const double band = 2.0 / std::sqrt(static_cast<double>(n > 0 ? n : 1));
    std::ptrdiff_t peak = 0;
    for (std::ptrdiff_t k = 2; k < max_lag; ++k) {
        if (acf[k] > band && acf[k] > acf[k - 1] && acf[k] >= acf[k + 1] &&
            (peak == 0 || acf[k] > acf[peak])) {
            peak = k;
        }
    }
    if (peak > 0) return peak;
    for (std::ptrdiff_t k = 1; k <= max_lag; ++k) {
        if (std::fabs(acf[k]) < band) return k > 1 ? k - 1 : 1;
    }
    return max_lag > 1 ? max_lag : 1;
}

// Fills f (p values) with the feature vector of sample i.
inline void lag_features(const double* Z, std::ptrdiff_t cols, std::ptrdiff_t chans,
                         std::ptrdiff_t L, std::ptrdiff_t i, double* f) {
    f[0] = 1.0;
    for (std::ptrdiff_t l = 1; l <= L; ++l) {
        const double* row = Z + (i - l) * cols;
        double* dst = f + 1 + (l - 1) * chans;
        for (std::ptrdiff_t c = 0; c < chans; ++c) dst[c] = row[c];
    }
}

// Normal equations of the samples i = L..rows-h: G = sum f f^T (p x p) and B = sum f y^T
// (p x h), y holding the sample's h targets.  The caller guarantees rows >= L + h.
inline void lag_normal_equations(const double* Z, std::ptrdiff_t rows, std::ptrdiff_t cols,
                                 std::ptrdiff_t chans, std::ptrdiff_t L, std::ptrdiff_t h,
                                 double* G, double* B) {
    const std::ptrdiff_t p = 1 + L * chans;
    for (std::ptrdiff_t i = 0; i < p * p; ++i) G[i] = 0.0;
    for (std::ptrdiff_t i = 0; i < p * h; ++i) B[i] = 0.0;
    std::vector<double> f(static_cast<std::size_t>(p));
    for (std::ptrdiff_t i = L; i + h <= rows; ++i) {
        lag_features(Z, cols, chans, L, i, f.data());
        for (std::ptrdiff_t a = 0; a < p; ++a) {
            const double fa = f[a];
            double* g = G + a * p;
            for (std::ptrdiff_t b = a; b < p; ++b) g[b] += fa * f[b];
            double* bb = B + a * h;
            for (std::ptrdiff_t s = 0; s < h; ++s) bb[s] += fa * Z[(i + s) * cols];
        }
    }
    for (std::ptrdiff_t a = 0; a < p; ++a) {
        for (std::ptrdiff_t b = 0; b < a; ++b) G[a * p + b] = G[b * p + a];
    }
}

// Solves (G + ridge * D) W = B in place of B, where D is the identity without its first entry
// (the intercept is not shrunk).  G is overwritten by its Cholesky factor.  Returns false when
// the matrix is not positive definite.
inline bool ridge_solve(double* G, std::ptrdiff_t p, double* B, std::ptrdiff_t h, double ridge) {
    for (std::ptrdiff_t a = 1; a < p; ++a) G[a * p + a] += ridge;
    for (std::ptrdiff_t j = 0; j < p; ++j) {
        double d = G[j * p + j];
        for (std::ptrdiff_t k = 0; k < j; ++k) d -= G[j * p + k] * G[j * p + k];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        d = std::sqrt(d);
        G[j * p + j] = d;
        for (std::ptrdiff_t i = j + 1; i < p; ++i) {
            double v = G[i * p + j];
            for (std::ptrdiff_t k = 0; k < j; ++k) v -= G[i * p + k] * G[j * p + k];
            G[i * p + j] = v / d;
        }
    }
    for (std::ptrdiff_t s = 0; s < h; ++s) {
        for (std::ptrdiff_t i = 0; i < p; ++i) {  // L y = b
            double v = B[i * h + s];
            for (std::ptrdiff_t k = 0; k < i; ++k) v -= G[i * p + k] * B[k * h + s];
            B[i * h + s] = v / G[i * p + i];
        }
        for (std::ptrdiff_t i = p - 1; i >= 0; --i) {  // L^T w = y
            double v = B[i * h + s];
            for (std::ptrdiff_t k = i + 1; k < p; ++k) v -= G[k * p + i] * B[k * h + s];
            B[i * h + s] = v / G[i * p + i];
        }
    }
    return true;
}

// out[w, s] = f_{first + w} . W[:, s] for w < count, s < h; W is (p x h).  The caller
// guarantees first >= L and first + count - 1 <= rows.
inline void lag_predict(const double* Z, std::ptrdiff_t cols, std::ptrdiff_t chans,
                        std::ptrdiff_t L, std::ptrdiff_t h, const double* W, std::ptrdiff_t first,
                        std::ptrdiff_t count, double* out) {
    const std::ptrdiff_t p = 1 + L * chans;
    std::vector<double> f(static_cast<std::size_t>(p));
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        lag_features(Z, cols, chans, L, first + w, f.data());
        double* o = out + w * h;
        for (std::ptrdiff_t s = 0; s < h; ++s) o[s] = 0.0;
        for (std::ptrdiff_t a = 0; a < p; ++a) {
            const double fa = f[a];
            const double* wa = W + a * h;
            for (std::ptrdiff_t s = 0; s < h; ++s) o[s] += fa * wa[s];
        }
    }
}

}  // namespace tessil::kernels
