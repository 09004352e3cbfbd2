// Trend-to-residual transforms of a table whose column 0 is the target: the residual channels
// that a look-back model learns, and the way back from predicted residuals to target levels.
// Plain C++ over contiguous row-major float64 buffers.
//
// Two trends: a straight line (row i of the channels belongs to input row i, the target channel
// holds y[i] - (intercept + slope * i)), or step differences (row i belongs to input row i + 1,
// the target channel holds y[i + 1] - y[i]).  The other columns pass through, shifted with the
// target.  Every channel is then standardised by a centre and a scale.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessil::kernels {

// Rows of the channel table for m input rows.
inline std::ptrdiff_t residual_rows(std::ptrdiff_t m, bool difference) {
    const std::ptrdiff_t rows = difference ? m - 1 : m;
    return rows > 0 ? rows : 0;
}

// Z (residual_rows(m) x C) from Y (m x C), standardised by centre and scale.
inline void residual_channels(const double* Y, std::ptrdiff_t m, std::ptrdiff_t C, bool difference,
                              double intercept, double slope, const double* centre,
                              const double* scale, double* Z) {
    const std::ptrdiff_t rows = residual_rows(m, difference);
    const std::ptrdiff_t shift = difference ? 1 : 0;
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const double* y = Y + (i + shift) * C;
        double* z = Z + i * C;
        const double target =
            difference ? y[0] - Y[i * C] : y[0] - (intercept + slope * static_cast<double>(i));
        z[0] = (target - centre[0]) / scale[0];
        for (std::ptrdiff_t c = 1; c < C; ++c) z[c] = (y[c] - centre[c]) / scale[c];
    }
}

// Mean and standard deviation (1 where it is 0 or not finite) of each channel of Z (rows x C).
inline void channel_stats(const double* Z, std::ptrdiff_t rows, std::ptrdiff_t C, double* centre,
                          double* scale) {
    for (std::ptrdiff_t c = 0; c < C; ++c) {
        double mean = 0.0;
        for (std::ptrdiff_t i = 0; i < rows; ++i) mean += Z[i * C + c];
        mean = rows > 0 ? mean / static_cast<double>(rows) : 0.0;
        double ss = 0.0;
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            const double d = Z[i * C + c] - mean;
            ss += d * d;
        }
        const double sd = rows > 0 ? std::sqrt(ss / static_cast<double>(rows)) : 0.0;
        centre[c] = mean;
        scale[c] = (sd > 0.0 && std::isfinite(sd)) ? sd : 1.0;
    }
}

// In-place standardisation of Z (rows x C).
inline void standardise(double* Z, std::ptrdiff_t rows, std::ptrdiff_t C, const double* centre,
                        const double* scale) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        for (std::ptrdiff_t c = 0; c < C; ++c) Z[i * C + c] = (Z[i * C + c] - centre[c]) / scale[c];
    }
}

// Target levels from predicted standardised residuals.  zhat is (count x h): row w predicts the
// input rows r .. r + h - 1 with r = first_row + w.  A straight-line trend adds the line at
// those rows; a difference trend accumulates the steps from the target at row r - 1 (read from
// y, the target column of the input, with stride C).  out is (count x h).
inline void residual_levels(const double* y, std::ptrdiff_t C, bool difference, double intercept,
                            double slope, double centre0, double scale0, const double* zhat,
                            std::ptrdiff_t first_row, std::ptrdiff_t count, std::ptrdiff_t h,
                            double* out) {
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const std::ptrdiff_t r = first_row + w;
        const double* z = zhat + w * h;
        double* o = out + w * h;
        if (difference) {
            double level = y[(r - 1) * C];
            for (std::ptrdiff_t s = 0; s < h; ++s) {
                level += centre0 + scale0 * z[s];
                o[s] = level;
            }
        } else {
            for (std::ptrdiff_t s = 0; s < h; ++s) {
                o[s] = intercept + slope * static_cast<double>(r + s) + centre0 + scale0 * z[s];
            }
        }
    }
}

}  // namespace tessil::kernels
