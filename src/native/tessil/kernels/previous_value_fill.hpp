// Fills the missing cells of chosen columns of a row-major float64 table with the last present
// value of their column.  Rows are visited in a given order (time order); a cell with no
// present value before it takes a fallback.  Plain C++, no Python types.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessil::kernels {

struct MissingMark {
    bool is_nan;   // NaN marks a missing cell
    double value;  // otherwise cells equal to this value are missing
    bool matches(double v) const { return is_nan ? std::isnan(v) : v == value; }
};

// `src` is rows x cols; `columns` names the n_columns source columns to fill; `order` lists the
// rows in visiting order (nullptr: 0, 1, ...).  Writes dst (rows x n_columns, rows in source
// order).
inline void fill_with_previous(const double* src, std::ptrdiff_t rows, std::ptrdiff_t cols,
                               const std::ptrdiff_t* columns, std::ptrdiff_t n_columns,
                               const std::ptrdiff_t* order, MissingMark missing, double fallback,
                               double* dst) {
    for (std::ptrdiff_t j = 0; j < n_columns; ++j) {
        const std::ptrdiff_t c = columns[j];
        double last = fallback;
        for (std::ptrdiff_t k = 0; k < rows; ++k) {
            const std::ptrdiff_t r = order != nullptr ? order[k] : k;
            const double v = src[r * cols + c];
            if (!missing.matches(v)) last = v;
            dst[r * n_columns + j] = missing.matches(v) ? last : v;
        }
    }
}

}  // namespace tessil::kernels
