// Row windows of a table with rows holding NaN left out, and a NaN-ignoring mean.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace tessil::kernels {

// Copies the rows [start, stop) of a (rows x cols) row-major table that hold no NaN into out
// (room for stop - start rows); returns the number of rows copied.  Rows outside the table
// are skipped, like a slice past the end.
inline std::ptrdiff_t complete_rows(const double* table, std::ptrdiff_t rows, std::ptrdiff_t cols,
                                    std::ptrdiff_t start, std::ptrdiff_t stop, double* out) {
    if (start < 0) start = 0;
    if (stop > rows) stop = rows;
    std::ptrdiff_t kept = 0;
    for (std::ptrdiff_t r = start; r < stop; ++r) {
        const double* row = table + r * cols;
        bool complete = true;
        for (std::ptrdiff_t c = 0; c < cols; ++c) {
            if (std::isnan(row[c])) {
                complete = false;
                break;
            }
        }
        if (!complete) continue;
        double* dst = out + kept * cols;
        for (std::ptrdiff_t c = 0; c < cols; ++c) dst[c] = row[c];
        ++kept;
    }
    return kept;
}

// Mean of the values that are not NaN; NaN when there are none.
inline double nan_mean(const double* v, std::ptrdiff_t n) {
    double sum = 0.0;
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (std::isnan(v[i])) continue;
        sum += v[i];
        ++count;
    }
    return count > 0 ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace tessil::kernels
