// Linear interpolation of one series, observed at scattered times, at chosen points.  Rows with
// a NaN time or value are left out, the rest are ordered by time; a point before the first time
// takes the first value, one after the last time the last value, unless it lies more than a
// margin past the last time (then NaN).  Plain C++ over float64 buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

namespace tessil::kernels {

// Returns false (and writes nothing) when no row has both a time and a value.
inline bool interpolate_at_points(const double* times, const double* values, std::ptrdiff_t rows,
                                  const double* points, std::ptrdiff_t n_points, double margin,
                                  double* out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::ptrdiff_t> keep;
    keep.reserve(static_cast<std::size_t>(rows));
    bool sorted = true;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if (std::isnan(times[r]) || std::isnan(values[r])) continue;
        if (!keep.empty() && times[r] < times[keep.back()]) sorted = false;
        keep.push_back(r);
    }
    if (keep.empty()) return false;
    if (!sorted) {
        std::stable_sort(keep.begin(), keep.end(), [times](std::ptrdiff_t a, std::ptrdiff_t b) {
            return times[a] < times[b];
        });
    }
    const auto n = static_cast<std::ptrdiff_t>(keep.size());
    std::vector<double> xp(static_cast<std::size_t>(n)), fp(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        xp[i] = times[keep[i]];
        fp[i] = values[keep[i]];
    }
    const double last_time = xp[n - 1];
    for (std::ptrdiff_t k = 0; k < n_points; ++k) {
        const double x = points[k];
        double y;
        if (std::isnan(x)) {
            y = kNaN;
        } else if (x <= xp[0]) {
            y = x < xp[0] ? fp[0] : fp[std::upper_bound(xp.begin(), xp.end(), x) - xp.begin() - 1];
        } else if (x >= xp[n - 1]) {
            y = fp[n - 1];
        } else {
            // xp[j] <= x < xp[j + 1]
            const std::ptrdiff_t j = std::upper_bound(xp.begin(), xp.end(), x) - xp.begin() - 1;
            if (x == xp[j]) {
                y = fp[j];
            } else {
                const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
                y = slope * (x - xp[j]) + fp[j];
            }
        }
        if (last_time + margin < x) y = kNaN;
        out[k] = y;
    }
    return true;
}

}  // namespace tessil::kernels
