// Random projections of rows, and averages over ensemble members.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessil::kernels {

// out = x @ w for a (rows x d) table and a (d x k) matrix, row-major, in single precision
// like the projection networks (a plain loop: a library thread pool costs more than it saves
// on such narrow products).
inline void project_rows(const float* x, std::ptrdiff_t rows, std::ptrdiff_t d, const float* w,
                         std::ptrdiff_t k, float* out) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        float* o = out + i * k;
        for (std::ptrdiff_t c = 0; c < k; ++c) o[c] = 0.0f;
        const float* row = x + i * d;
        for (std::ptrdiff_t j = 0; j < d; ++j) {
            const float v = row[j];
            const float* wj = w + j * k;
            for (std::ptrdiff_t c = 0; c < k; ++c) o[c] += v * wj[c];
        }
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
