// Repeating a small matrix as tiles (numpy's tile for two axes).  Plain C++ over row-major
// float64 buffers.
#pragma once

#include <cstddef>
#include <cstring>

namespace tessil::kernels {

// out ((rows * row_reps) x (cols * col_reps)) holds src (rows x cols) repeated row_reps times
// down and col_reps times across: out[i, j] = src[i mod rows, j mod cols].
inline void tile(const double* src, std::ptrdiff_t rows, std::ptrdiff_t cols,
                 std::ptrdiff_t row_reps, std::ptrdiff_t col_reps, double* out) {
    const std::ptrdiff_t width = cols * col_reps;
    if (rows <= 0 || width <= 0 || row_reps <= 0) return;
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * sizeof(double);
    // The first band of `rows` rows, then copies of it.
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        double* dst = out + r * width;
        for (std::ptrdiff_t k = 0; k < col_reps; ++k) {
            std::memcpy(dst + k * cols, src + r * cols, row_bytes);
        }
    }
    // Doubling copies: each pass copies everything filled so far.
    const std::ptrdiff_t band = rows * width;
    std::ptrdiff_t filled = 1;
    while (filled < row_reps) {
        const std::ptrdiff_t n = filled < row_reps - filled ? filled : row_reps - filled;
        std::memcpy(out + filled * band, out, static_cast<std::size_t>(n * band) * sizeof(double));
        filled += n;
    }
}

}  // namespace tessil::kernels
