// Element-wise stages of the robust graphical lasso (an ADMM that splits a square matrix M into
// a sparse part S and a positive-semidefinite part L, with a precision estimate theta and its
// sparse copy Z).  Plain C++ over row-major n x n float64 buffers; the eigen-decompositions are
// done by the caller.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tessil::kernels {

// sign(x) * max(|x| - value, 0), computed as x * max(1 - value / |x|, 0).  An entry that is
// exactly zero stays zero for every value (the factor would be 0 / 0 at value 0).  NaN
// propagates.
inline double soft_threshold(double x, double value) {
    const double magnitude = std::fabs(x);
    if (magnitude == 0) return x;
    double factor = 1 - value / magnitude;
    if (factor < 0) factor = 0;
    return x * factor;
}

// Q * diag(d) * Q^T for a row-major n x n Q whose columns are eigenvectors; the result is
// written symmetric.  `scaled` is scratch of n * n values.
inline void reconstruct(const double* Q, const double* d, std::ptrdiff_t n, double scale,
                        std::vector<double>& scaled, double* out) {
    scaled.resize(static_cast<std::size_t>(n * n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (std::ptrdiff_t k = 0; k < n; ++k) scaled[i * n + k] = (scale * Q[i * n + k]) * d[k];
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double* a = &scaled[i * n];
        for (std::ptrdiff_t j = 0; j <= i; ++j) {
            const double* b = Q + j * n;
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            std::ptrdiff_t k = 0;
            for (; k + 4 <= n; k += 4) {
                s0 += a[k] * b[k];
                s1 += a[k + 1] * b[k + 1];
                s2 += a[k + 2] * b[k + 2];
                s3 += a[k + 3] * b[k + 3];
            }
            for (; k < n; ++k) s0 += a[k] * b[k];
            out[i * n + j] = out[j * n + i] = (s0 + s1) + (s2 + s3);
        }
    }
}

// Working values of one solver call.
struct GlassoState {
    std::ptrdiff_t n = 0;
    std::vector<double> M, U1, U2, Z, theta, theta_prev, L, S, work;
    double mu1 = 0.2, mu2 = 0.2;

    explicit GlassoState(const double* m, std::ptrdiff_t size)
        : n(size),
          M(m, m + size * size),
          U1(size * size, 0.0),
          U2(size * size, 0.0),
          Z(size * size, 0.0),
          theta(size * size, 0.0),
          theta_prev(size * size, 0.0),
          L(size * size, 0.0),
          S(M),
          work(size * size, 0.0) {}

    std::size_t cells() const { return static_cast<std::size_t>(n * n); }
};

inline bool all_finite(const double* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

// S = soft threshold of (M - L) + U2 / mu2 at lambda / mu2, then the update of L before its
// projection, (M - S) + (U2 - theta) / mu2, into `l_temp`.
inline void update_s(GlassoState& g, double lambda, double* l_temp) {
    const double threshold = lambda * 1.0 / g.mu2;
    const double inv = 1 / g.mu2;
    const double inv_l = 1.0 / g.mu2;
    for (std::size_t i = 0; i < g.cells(); ++i) {
        g.S[i] = soft_threshold((g.M[i] - g.L[i]) + inv * g.U2[i], threshold);
        l_temp[i] = (g.M[i] - g.S[i]) + inv_l * (g.U2[i] - g.theta[i]);
    }
}

// After L's projection: U2 += mu2 * ((M - L) - S), and the matrix whose eigen-decomposition
// gives theta, mu1 * (Z - U1) - L, into `decomp`.
inline void update_u2(GlassoState& g, double* decomp) {
    for (std::size_t i = 0; i < g.cells(); ++i) {
        g.U2[i] = g.U2[i] + g.mu2 * ((g.M[i] - g.L[i]) - g.S[i]);
        decomp[i] = g.mu1 * (g.Z[i] - g.U1[i]) - g.L[i];
    }
}

// Eigenvalues of theta from those of decomp: (e + sqrt(e^2 + 4 mu1)) (scaled by 1 / (2 mu1)
// in the reconstruction).
inline void theta_eigenvalues(const double* e, std::ptrdiff_t n, double mu1, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = e[i] + std::sqrt(e[i] * e[i] + 4 * mu1);
}

inline void positive_part(const double* e, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = e[i] > 0 ? e[i] : (e[i] < 0 ? 0.0 : e[i]);
}

// Z = soft threshold of theta + U1 at pho / mu1, then U1 = (U1 + theta) - Z.
inline void update_z(GlassoState& g, double pho) {
    const double threshold = pho * 1.0 / g.mu1;
    for (std::size_t i = 0; i < g.cells(); ++i) {
        g.Z[i] = soft_threshold(g.theta[i] + g.U1[i], threshold);
        g.U1[i] = (g.U1[i] + g.theta[i]) - g.Z[i];
    }
}

// The stopping criteria: the squared relative change of theta, and the squared relative
// residual of L + S = M (Frobenius norms).
inline void criteria(const GlassoState& g, double& change, double& residual) {
    double dtheta = 0, prev = 0, res = 0, m = 0;
    for (std::size_t i = 0; i < g.cells(); ++i) {
        const double a = g.theta[i] - g.theta_prev[i];
        const double r = (g.M[i] - g.L[i]) - g.S[i];
        dtheta += a * a;
        prev += g.theta_prev[i] * g.theta_prev[i];
        res += r * r;
        m += g.M[i] * g.M[i];
    }
    const double n1 = std::sqrt(dtheta), n2 = std::sqrt(prev), n3 = std::sqrt(res),
                 n4 = std::sqrt(m);
    change = (n1 * n1) / (n2 * n2);
    residual = (n3 * n3) / (n4 * n4);
}

}  // namespace tessil::kernels
