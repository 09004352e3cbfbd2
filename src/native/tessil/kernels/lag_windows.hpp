// Lag and lead matrices of a row-major table: every row gets the rows before it (a look-back
// window laid side by side) or the rows after it; rows outside the table give NaN.  Plain C++
// over float64 buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "tessil/kernels/worker_pool.hpp"

namespace tessil::kernels {

// Output rows [first, last) of `lag_window_matrix`.
inline void lag_window_rows(const double* src, std::ptrdiff_t rows, std::ptrdiff_t cols,
                            std::ptrdiff_t window, std::ptrdiff_t keep, std::ptrdiff_t first,
                            std::ptrdiff_t last, double* out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::ptrdiff_t width = window * cols;
    const auto block = static_cast<std::size_t>(cols) * sizeof(double);
    for (std::ptrdiff_t t = first; t < last; ++t) {
        const std::ptrdiff_t r = rows - keep + t;
        double* row = out + t * width;
        if (r - window + 1 >= 0) {
            // A full window is one contiguous run of rows in the source.
            if (width > 0) {
                std::memcpy(row, src + (r - window + 1) * cols,
                            static_cast<std::size_t>(width) * sizeof(double));
            }
            continue;
        }
        for (std::ptrdiff_t j = 0; j < window; ++j) {
            const std::ptrdiff_t from = r - (window - 1 - j);
            if (from < 0) {
                std::fill(row + j * cols, row + (j + 1) * cols, kNaN);
            } else if (cols > 0) {
                std::memcpy(row + j * cols, src + from * cols, block);
            }
        }
    }
}

// Runs fn(first, last) over [0, n) in a few threads when the output is large enough for the
// first touch of its memory to dominate (a fresh array's pages are faulted in by the writer).
template <typename Fn>
inline void split_rows(std::ptrdiff_t n, std::size_t bytes, Fn fn) {
    constexpr std::size_t kPerThread = std::size_t{16} << 20;
    constexpr std::ptrdiff_t kMaxParts = 4;
    const auto parts = static_cast<std::ptrdiff_t>(
        std::min<std::size_t>({std::size_t{kMaxParts}, bytes / kPerThread + 1,
                               static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 1))}));
    const std::ptrdiff_t step = (n + parts - 1) / parts;
    run_tasks(parts, parts,
              [&](std::ptrdiff_t p) { fn(std::min(n, p * step), std::min(n, (p + 1) * step)); });
}

// `src` is rows x cols.  Writes the windows of the last `keep` rows to `out` (keep x window*cols):
// output row t holds the source rows r - window + 1 ... r (oldest first), r = rows - keep + t.
// The caller has checked that keep * window * cols float64 values fit in an array.
inline void lag_window_matrix(const double* src, std::ptrdiff_t rows, std::ptrdiff_t cols,
                              std::ptrdiff_t window, std::ptrdiff_t keep, double* out) {
    const auto bytes = static_cast<std::size_t>(keep * window * cols) * sizeof(double);
    split_rows(keep, bytes, [=](std::ptrdiff_t first, std::ptrdiff_t last) {
        lag_window_rows(src, rows, cols, window, keep, first, last, out);
    });
}

// Output row t holds the source rows t + 1 ... t + horizon (rows x horizon*cols); the caller has
// checked that this many float64 values fit in an array.
inline void lead_window_matrix(const double* src, std::ptrdiff_t rows, std::ptrdiff_t cols,
                               std::ptrdiff_t horizon, double* out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::ptrdiff_t width = horizon * cols;
    const auto block = static_cast<std::size_t>(cols) * sizeof(double);
    for (std::ptrdiff_t t = 0; t < rows; ++t) {
        double* row = out + t * width;
        for (std::ptrdiff_t h = 1; h <= horizon; ++h) {
            double* cell = row + (h - 1) * cols;
            if (t + h >= rows) {
                std::fill(cell, cell + cols, kNaN);
            } else if (cols > 0) {
                std::memcpy(cell, src + (t + h) * cols, block);
            }
        }
    }
}

// Element-wise equality of two buffers where NaN equals NaN.
inline bool equal_with_nan(const double* a, const double* b, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!(a[i] == b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    }
    return true;
}

}  // namespace tessil::kernels
