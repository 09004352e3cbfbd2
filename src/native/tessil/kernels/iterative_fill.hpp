// Iterative imputation by low-rank reconstruction: lagged design matrices and the write-back of
// reconstructed values into the missing cells.  Plain C++ over row-major float64 buffers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessil::kernels {

// design[r] = [x[r], x[r - 1], ..., x[r - order]] for a (rows x cols) x; rows before the first
// repeat the first row.  design is (rows x cols * (order + 1)).
inline void lagged_design(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols,
                          std::ptrdiff_t order, double* design) {
    const std::ptrdiff_t width = cols * (order + 1);
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        double* out = design + r * width;
        for (std::ptrdiff_t lag = 0; lag <= order; ++lag) {
            const std::ptrdiff_t src = r - lag < 0 ? 0 : r - lag;
            const double* in = x + src * cols;
            for (std::ptrdiff_t c = 0; c < cols; ++c) out[lag * cols + c] = in[c];
        }
    }
}

struct FillChange {
    double squared_change = 0;  // sum of (new - old)^2 over the missing cells
    double squared_size = 0;    // sum of old^2 over the missing cells
};

// Copies the reconstruction of every missing cell (the first `cols` columns of each
// reconstructed row, whose stride is `recon_cols`) into x.
inline FillChange write_back(double* x, std::ptrdiff_t rows, std::ptrdiff_t cols,
                             const double* recon, std::ptrdiff_t recon_cols,
                             const std::uint8_t* missing) {
    FillChange change;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t c = 0; c < cols; ++c) {
            const std::ptrdiff_t i = r * cols + c;
            if (!missing[i]) continue;
            const double old = x[i];
            const double now = recon[r * recon_cols + c];
            change.squared_change += (now - old) * (now - old);
            change.squared_size += old * old;
            x[i] = now;
        }
    }
    return change;
}

// Marks cells that are NaN or equal to `missing_value` (when `use_value`), and sets them NaN.
inline std::ptrdiff_t mark_missing(double* x, std::ptrdiff_t size, bool use_value,
                                   double missing_value, std::uint8_t* missing) {
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        const bool m = std::isnan(x[i]) || (use_value && x[i] == missing_value);
        missing[i] = m;
        if (m) {
            x[i] = NAN;
            ++count;
        }
    }
    return count;
}

// Positions (0 .. cols - 1) of the columns of a (rows x cols) missing mask that have at least
// one observed cell.
inline std::vector<std::ptrdiff_t> observed_columns(const std::uint8_t* missing,
                                                    std::ptrdiff_t rows, std::ptrdiff_t cols) {
    std::vector<std::ptrdiff_t> kept;
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
        bool any = false;
        for (std::ptrdiff_t r = 0; r < rows && !any; ++r) any = !missing[r * cols + c];
        if (any) kept.push_back(c);
    }
    return kept;
}

// The columns `kept` (m positions into a row of `cols`) of x and of its missing mask, as
// (rows x m) blocks.
inline void gather_columns(const double* x, const std::uint8_t* missing, std::ptrdiff_t rows,
                           std::ptrdiff_t cols, const std::ptrdiff_t* kept, std::ptrdiff_t m,
                           double* out, std::uint8_t* out_missing) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t j = 0; j < m; ++j) {
            out[r * m + j] = x[r * cols + kept[j]];
            out_missing[r * m + j] = missing[r * cols + kept[j]];
        }
    }
}

// Mean of each column of a (rows x cols) x (rows >= 1).
inline void column_means(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* means) {
    for (std::ptrdiff_t c = 0; c < cols; ++c) means[c] = 0.0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t c = 0; c < cols; ++c) means[c] += x[r * cols + c];
    }
    for (std::ptrdiff_t c = 0; c < cols; ++c) means[c] /= static_cast<double>(rows);
}

// x[r, c] += sign * centre[c] for a (rows x cols) x.
inline void shift_columns(double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* centre,
                          double sign) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t c = 0; c < cols; ++c) x[r * cols + c] += sign * centre[c];
    }
}

// Writes the (rows x m) values into the missing cells of the columns `kept` of the
// (rows x cols) table; observed cells keep their values.
inline void fill_missing_cells(double* table, const std::uint8_t* missing, std::ptrdiff_t rows,
                               std::ptrdiff_t cols, const std::ptrdiff_t* kept, std::ptrdiff_t m,
                               const double* values) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t j = 0; j < m; ++j) {
            const std::ptrdiff_t i = r * cols + kept[j];
            if (missing[i]) table[i] = values[r * m + j];
        }
    }
}

// Every NaN cell of a (rows x cols) table becomes its column's mean over the other cells, or 0
// for a column without any number.
inline void fill_nan_with_column_means(double* table, std::ptrdiff_t rows, std::ptrdiff_t cols) {
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
        double sum = 0;
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            const double v = table[r * cols + c];
            if (!std::isnan(v)) {
                sum += v;
                ++count;
            }
        }
        const double fill = count > 0 ? sum / static_cast<double>(count) : 0.0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            if (std::isnan(table[r * cols + c])) table[r * cols + c] = fill;
        }
    }
}

}  // namespace tessil::kernels
