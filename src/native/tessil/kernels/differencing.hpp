// First differences of the rows of a table.  Plain C++ over row-major float64 buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessil::kernels {

// dst (rows - 1 x cols) holds rows 1.. of src (rows x cols); in the `n_diff` columns listed in
// `diff_columns` (positions below cols) each value has the previous row's value subtracted.
inline void difference_rows(const double* src, std::ptrdiff_t rows, std::ptrdiff_t cols,
                            const std::int64_t* diff_columns, std::ptrdiff_t n_diff, double* dst) {
    for (std::ptrdiff_t r = 0; r + 1 < rows; ++r) {
        for (std::ptrdiff_t c = 0; c < cols; ++c) dst[r * cols + c] = src[(r + 1) * cols + c];
        for (std::ptrdiff_t j = 0; j < n_diff; ++j) {
            const auto c = static_cast<std::ptrdiff_t>(diff_columns[j]);
            dst[r * cols + c] -= src[r * cols + c];
        }
    }
}

}  // namespace tessil::kernels
