// Joins of per-target result blocks into one table: plain C++ over float64 buffers.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace tessil::kernels {

// Side by side: out[(r * M + t) * width + j] = block_t[r * width + j] for the rows r < lengths[t]
// of each block, NaN below a shorter block.  out is (rows x M x width).
inline void stack_blocks(const std::vector<const double*>& blocks,
                         const std::vector<std::ptrdiff_t>& lengths, std::ptrdiff_t rows,
                         std::ptrdiff_t width, double* out) {
    const auto M = static_cast<std::ptrdiff_t>(blocks.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::ptrdiff_t t = 0; t < M; ++t) {
        const double* src = blocks[t];
        const std::ptrdiff_t n = lengths[t] < rows ? lengths[t] : rows;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            double* dst = out + (r * M + t) * width;
            if (r < n) {
                for (std::ptrdiff_t j = 0; j < width; ++j) dst[j] = src[r * width + j];
            } else {
                for (std::ptrdiff_t j = 0; j < width; ++j) dst[j] = nan;
            }
        }
    }
}

// Step-major interleave of per-target (window x step) blocks: out[r, s * M + t] = A_t[r, s] for
// r < R and s < steps, where block t has row stride strides[t] (its column count).  The caller
// guarantees every block has at least R rows and `steps` columns.  out is (R x steps * M).
inline void interleave_steps(const std::vector<const double*>& blocks,
                             const std::vector<std::ptrdiff_t>& strides, std::ptrdiff_t R,
                             std::ptrdiff_t steps, double* out) {
    const auto M = static_cast<std::ptrdiff_t>(blocks.size());
    const std::ptrdiff_t width = steps * M;
    for (std::ptrdiff_t t = 0; t < M; ++t) {
        const double* src = blocks[t];
        const std::ptrdiff_t stride = strides[t];
        for (std::ptrdiff_t r = 0; r < R; ++r) {
            const double* row = src + r * stride;
            double* dst = out + r * width + t;
            for (std::ptrdiff_t s = 0; s < steps; ++s) dst[s * M] = row[s];
        }
    }
}

}  // namespace tessil::kernels
