// Kernels of the scored blender: the spread of a member's normal rows, and the weighted sum of
// the members' scores.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace tessil::kernels {

// Mean absolute deviation of all entries of the rows whose score is strictly below
// `threshold` from their common mean (one number over every entry of those rows); NaN when no
// row is below it.  x is (rows x d) row-major.
inline double normal_rows_spread(const double* x, std::ptrdiff_t rows, std::ptrdiff_t d,
                                 const double* scores, double threshold) {
    double sum = 0.0;
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        if (!(scores[i] < threshold)) continue;
        for (std::ptrdiff_t j = 0; j < d; ++j) sum += x[i * d + j];
        count += d;
    }
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    const double mean = sum / static_cast<double>(count);
    double dev = 0.0;
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        if (!(scores[i] < threshold)) continue;
        for (std::ptrdiff_t j = 0; j < d; ++j) dev += std::fabs(x[i * d + j] - mean);
    }
    return dev / static_cast<double>(count);
}

// out[r] = (sum over members i < m of scores[i][r] * weights[i]) / m.
inline void weighted_member_sum(const double* const* scores, const double* weights,
                                std::ptrdiff_t m, std::ptrdiff_t rows, double* out) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) out[r] = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const double* s = scores[i];
        const double w = weights[i];
        for (std::ptrdiff_t r = 0; r < rows; ++r) out[r] += s[r] * w;
    }
    const double inv = m > 0 ? 1.0 / static_cast<double>(m) : 0.0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) out[r] *= inv;
}

}  // namespace tessil::kernels
