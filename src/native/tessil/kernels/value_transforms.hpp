// Element-wise value transforms of a (rows x cols) table with per-column parameters:
// z = (x - center) / divide, then an optional curve of z + shift.  Plain C++, no Python types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tessil::kernels {

enum class ValueCurve { None, Log, Reciprocal, Sqrt, Anscombe, Fisher };

// Smallest argument passed to the logarithm and the reciprocal.
constexpr double kCurveFloor = 1e-6;
// Fisher's transform is taken of values kept inside (-kFisherEdge, kFisherEdge).
constexpr double kFisherEdge = 0.999;

// NaN-ignoring minimum, maximum and mean of every column; NaN for a column without numbers.
inline void column_ranges(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* lo,
                          double* hi, double* mean) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
        double mn = std::numeric_limits<double>::infinity(), mx = -mn, sum = 0.0;
        std::ptrdiff_t n = 0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            const double v = x[r * cols + c];
            if (!std::isfinite(v)) continue;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
            sum += v;
            ++n;
        }
        lo[c] = n ? mn : nan;
        hi[c] = n ? mx : nan;
        mean[c] = n ? sum / static_cast<double>(n) : nan;
    }
}

// The shift that brings the smallest training value `zmin` of a column into the domain of the
// curve: at least 1 for the logarithm and the reciprocal, at least 0 for the square roots.
inline double curve_shift(ValueCurve curve, double zmin) {
    if (!std::isfinite(zmin)) return 0.0;
    switch (curve) {
        case ValueCurve::Log:
        case ValueCurve::Reciprocal:
            return zmin >= 1.0 ? 0.0 : 1.0 - zmin;
        case ValueCurve::Sqrt:
        case ValueCurve::Anscombe:
            return zmin >= 0.0 ? 0.0 : -zmin;
        default:
            return 0.0;
    }
}

inline double apply_curve(ValueCurve curve, double z) {
    switch (curve) {
        case ValueCurve::None:
            return z;
        case ValueCurve::Log:
            return std::log(std::max(z, kCurveFloor));
        case ValueCurve::Reciprocal:
            return 1.0 / std::max(z, kCurveFloor);
        case ValueCurve::Sqrt:
            return std::sqrt(std::max(z, 0.0));
        case ValueCurve::Anscombe:
            return 2.0 * std::sqrt(std::max(z, 0.0) + 3.0 / 8.0);
        case ValueCurve::Fisher:
            return std::atanh(std::clamp(z, -kFisherEdge, kFisherEdge));
    }
    return z;
}

inline void apply_value_transform(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols,
                                  const double* center, const double* divide, const double* shift,
                                  ValueCurve curve, double* out) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* src = x + r * cols;
        double* dst = out + r * cols;
        for (std::ptrdiff_t c = 0; c < cols; ++c) {
            const double v = src[c];
            dst[c] = std::isnan(v) ? v : apply_curve(curve, (v - center[c]) / divide[c] + shift[c]);
        }
    }
}

}  // namespace tessil::kernels
