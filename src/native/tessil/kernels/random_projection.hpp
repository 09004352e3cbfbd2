// Random-projection features: rows multiplied by a weight matrix, standardised per output column
// and squashed with tanh.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessil::kernels {

// out = x @ w for a (rows x d) table and a (d x k) matrix, row-major.
inline void project_rows(const double* x, std::ptrdiff_t rows, std::ptrdiff_t d, const double* w,
                         std::ptrdiff_t k, double* out) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        double* o = out + i * k;
        for (std::ptrdiff_t c = 0; c < k; ++c) o[c] = 0.0;
        const double* row = x + i * d;
        for (std::ptrdiff_t j = 0; j < d; ++j) {
            const double v = row[j];
            const double* wj = w + j * k;
            for (std::ptrdiff_t c = 0; c < k; ++c) o[c] += v * wj[c];
        }
    }
}

// In place: p[i, c] = tanh((p[i, c] - mean[c]) / scale[c]) for a (rows x k) block.
inline void standardise_tanh(double* p, std::ptrdiff_t rows, std::ptrdiff_t k, const double* mean,
                             const double* scale) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        double* o = p + i * k;
        for (std::ptrdiff_t c = 0; c < k; ++c) o[c] = std::tanh((o[c] - mean[c]) / scale[c]);
    }
}

// out[r] = mean over the m rows of a (m x n) block of column r.
inline void column_means(const double* block, std::ptrdiff_t m, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t r = 0; r < n; ++r) out[r] = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        for (std::ptrdiff_t r = 0; r < n; ++r) out[r] += block[i * n + r];
    }
    for (std::ptrdiff_t r = 0; r < n; ++r) out[r] /= static_cast<double>(m);
}

}  // namespace tessil::kernels
