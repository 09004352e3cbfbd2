// Per-row score kernels: plain C++ over contiguous float64 buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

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

// Hotelling T-squared of each row straight from the fitted parameters, in one pass:
//   z = (x - centre) / spread - pca_mean;  out[r] = sum_j (z . components[j])^2 / variance[j]
// X is (rows x cols), components (k x cols), all row-major.  Returns false, leaving `out`
// partly written, as soon as a value is not finite.
inline bool hotelling_from_parameters(const double* X, std::ptrdiff_t rows, std::ptrdiff_t cols,
                                      const double* centre, const double* spread,
                                      const double* pca_mean, const double* components,
                                      const double* variance, std::ptrdiff_t k, double* out) {
    // Components transposed (cols x k), so the innermost loop runs over contiguous projections.
    std::vector<double> wt(static_cast<std::size_t>(cols * k));
    for (std::ptrdiff_t j = 0; j < k; ++j) {
        for (std::ptrdiff_t c = 0; c < cols; ++c) wt[c * k + j] = components[j * cols + c];
    }
    std::vector<double> proj(static_cast<std::size_t>(k));
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* x = X + r * cols;
        std::fill(proj.begin(), proj.end(), 0.0);
        for (std::ptrdiff_t c = 0; c < cols; ++c) {
            if (!std::isfinite(x[c])) return false;
            const double z = (x[c] - centre[c]) / spread[c] - pca_mean[c];
            const double* w = wt.data() + c * k;
            for (std::ptrdiff_t j = 0; j < k; ++j) proj[j] += z * w[j];
        }
        double total = 0.0;
        for (std::ptrdiff_t j = 0; j < k; ++j) total += proj[j] * proj[j] / variance[j];
        out[r] = total;
    }
    return true;
}

}  // namespace tessil::kernels
