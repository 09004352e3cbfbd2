// Iterative imputation by low-rank reconstruction: lagged design matrices and the write-back of
// reconstructed values into the missing cells.  Plain C++ over row-major float64 buffers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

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

}  // namespace tessil::kernels
