// Invertible element-wise value transforms, applied to chosen columns of a row-major
// float64 table.  The mean-based transforms take one parameter per column (a mean of the
// training values, or of their logarithms).  Plain C++, no Python types.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>

namespace tessil::kernels {

enum class ValueTransform {
    None,
    Log,
    MeanDivision,
    MeanSubtraction,
    MeanDivisionLog,
    MeanSubtractionLog,
    Sqrt,
    Reciprocal,
    Anscombe,
    Fisher
};

// Whether the transform needs the per-column parameter, and from which values.
inline bool uses_mean(ValueTransform t) {
    return t == ValueTransform::MeanDivision || t == ValueTransform::MeanSubtraction ||
           t == ValueTransform::MeanDivisionLog || t == ValueTransform::MeanSubtractionLog;
}
inline bool mean_of_logs(ValueTransform t) { return t == ValueTransform::MeanSubtractionLog; }

inline double forward_value(ValueTransform t, double x, double p) {
    switch (t) {
        case ValueTransform::Log:
            return std::log(x);
        case ValueTransform::MeanDivision:
            return x / p;
        case ValueTransform::MeanSubtraction:
            return x - p;
        case ValueTransform::MeanDivisionLog:
            return std::log(x / p);
        case ValueTransform::MeanSubtractionLog:
            return std::log(x) - p;
        case ValueTransform::Sqrt:
            return std::sqrt(x);
        case ValueTransform::Reciprocal:
            return 1.0 / x;
        case ValueTransform::Anscombe:
            return 2.0 * std::sqrt(x + 3.0 / 8.0);
        case ValueTransform::Fisher:
            return std::atanh(x);
        default:
            return x;
    }
}

inline double inverse_value(ValueTransform t, double y, double p) {
    switch (t) {
        case ValueTransform::Log:
            return std::exp(y);
        case ValueTransform::MeanDivision:
            return y * p;
        case ValueTransform::MeanSubtraction:
            return y + p;
        case ValueTransform::MeanDivisionLog:
            return std::exp(y) * p;
        case ValueTransform::MeanSubtractionLog:
            return std::exp(y + p);
        case ValueTransform::Sqrt:
            return y * y;
        case ValueTransform::Reciprocal:
            return 1.0 / y;
        case ValueTransform::Anscombe:
            return (y / 2.0) * (y / 2.0) - 3.0 / 8.0;
        case ValueTransform::Fisher:
            return std::tanh(y);
        default:
            return y;
    }
}

// Column means of the chosen columns (of log values for the log-mean transform), written to
// params[j]; NaN values are skipped.
inline void column_params(ValueTransform t, const double* src, std::ptrdiff_t rows,
                          std::ptrdiff_t cols, const std::ptrdiff_t* columns,
                          std::ptrdiff_t n_columns, double* params) {
    for (std::ptrdiff_t j = 0; j < n_columns; ++j) {
        double sum = 0.0;
        std::ptrdiff_t n = 0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            double v = src[r * cols + columns[j]];
            if (mean_of_logs(t)) v = std::log(v);
            if (std::isnan(v)) continue;
            sum += v;
            ++n;
        }
        params[j] = n > 0 ? sum / static_cast<double>(n) : 0.0;
    }
}

// Transforms (or, with `inverse`, transforms back) the chosen columns in place.  Returns false
// when a present value falls outside the transform's domain (its result is not finite).
inline bool apply_transform(ValueTransform t, bool inverse, double* data, std::ptrdiff_t rows,
                            std::ptrdiff_t cols, const std::ptrdiff_t* columns,
                            std::ptrdiff_t n_columns, const double* params) {
    bool ok = true;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t j = 0; j < n_columns; ++j) {
            double& v = data[r * cols + columns[j]];
            if (std::isnan(v)) continue;
            const double p = params != nullptr ? params[j] : 0.0;
            v = inverse ? inverse_value(t, v, p) : forward_value(t, v, p);
            ok &= std::isfinite(v);
        }
    }
    return ok;
}

}  // namespace tessil::kernels
