// Per-row score kernels: plain C++ over contiguous float64 buffers.
#pragma once

#include <cstddef>

namespace tessil::kernels {

// out[r] = sum_c proj[r, c]^2 / scale[c]  for a row-major (rows x cols) matrix.
inline void sum_scaled_squares(const double* proj, std::ptrdiff_t rows, std::ptrdiff_t cols,
                               const double* scale, double* out) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* row = proj + r * cols;
        double total = 0.0;
        for (std::ptrdiff_t c = 0; c < cols; ++c) total += row[c] * row[c] / scale[c];
        out[r] = total;
    }
}

// Replaces each score by -1 when it reaches `limit` and by +1 when it stays below it; a NaN
// score compares false both ways and is left as it is.
inline void label_by_limit(double* scores, std::ptrdiff_t n, double limit) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (scores[i] >= limit) {
            scores[i] = -1.0;
        } else if (scores[i] < limit) {
            scores[i] = 1.0;
        }
    }
}

}  // namespace tessil::kernels
