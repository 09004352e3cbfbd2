// Perturbations of the columns of a (rows x k) row-major block: spreads, added noise, spikes
// and ramps.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessil::kernels {

// Standard deviation of each column, ignoring NaN; 1 for a column without spread.
inline void column_spreads(const double* block, std::ptrdiff_t rows, std::ptrdiff_t k,
                           double* out) {
    for (std::ptrdiff_t j = 0; j < k; ++j) {
        double sum = 0.0, sq = 0.0;
        std::ptrdiff_t n = 0;
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            const double v = block[i * k + j];
            if (std::isnan(v)) continue;
            sum += v;
            sq += v * v;
            ++n;
        }
        double sd = 0.0;
        if (n > 0) {
            const double mean = sum / static_cast<double>(n);
            const double var = sq / static_cast<double>(n) - mean * mean;
            sd = var > 0.0 ? std::sqrt(var) : 0.0;
        }
        out[j] = sd > 1e-12 ? sd : 1.0;
    }
}

// block[i, j] += factor * spread[j] * noise[i, j].
inline void add_scaled_noise(double* block, std::ptrdiff_t rows, std::ptrdiff_t k,
                             const double* noise, const double* spread, double factor) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        for (std::ptrdiff_t j = 0; j < k; ++j)
            block[i * k + j] += factor * spread[j] * noise[i * k + j];
    }
}

// A ramp over rows [start, start + length): block[start + t, j] += factor * spread[j] *
// (t + 1) / length.
inline void add_ramp(double* block, std::ptrdiff_t rows, std::ptrdiff_t k, std::ptrdiff_t start,
                     std::ptrdiff_t length, const double* spread, double factor) {
    for (std::ptrdiff_t t = 0; t < length && start + t < rows; ++t) {
        const double step = static_cast<double>(t + 1) / static_cast<double>(length);
        for (std::ptrdiff_t j = 0; j < k; ++j)
            block[(start + t) * k + j] += factor * spread[j] * step;
    }
}

}  // namespace tessil::kernels
