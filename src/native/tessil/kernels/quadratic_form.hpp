// Per-row quadratic forms: the squared Mahalanobis distance of each row from a centre under a
// precision matrix.
#pragma once

#include <cstddef>
#include <vector>

namespace tessil::kernels {

// out[i] = (x_i - centre)' P (x_i - centre) for the rows of a (rows x d) table and a (d x d)
// matrix P, all row-major.
inline void row_quadratic_forms(const double* x, std::ptrdiff_t rows, std::ptrdiff_t d,
                                const double* centre, const double* P, double* out) {
    std::vector<double> diff(static_cast<std::size_t>(d));
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const double* row = x + i * d;
        for (std::ptrdiff_t j = 0; j < d; ++j) diff[j] = row[j] - centre[j];
        double total = 0.0;
        for (std::ptrdiff_t j = 0; j < d; ++j) {
            const double* pj = P + j * d;
            double inner = 0.0;
            for (std::ptrdiff_t k = 0; k < d; ++k) inner += pj[k] * diff[k];
            total += diff[j] * inner;
        }
        out[i] = total;
    }
}

// out[i] = mean over j of (a_ij - b_ij)^2 for two (rows x d) tables.
inline void row_mean_squared_differences(const double* a, const double* b, std::ptrdiff_t rows,
                                         std::ptrdiff_t d, double* out) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        double total = 0.0;
        for (std::ptrdiff_t j = 0; j < d; ++j) {
            const double e = a[i * d + j] - b[i * d + j];
            total += e * e;
        }
        out[i] = d > 0 ? total / static_cast<double>(d) : 0.0;
    }
}

}  // namespace tessil::kernels
