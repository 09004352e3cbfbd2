// Tallies over anomaly labels and scores: the mean of the values whose label is not the anomaly
// label, the majority label of a sequence, and the element-wise mean of equal-length rows.
// Plain C++ over contiguous float64 buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace tessil::kernels {

// Sum and count of x[t] for the t < n whose label differs from `anomaly` (a NaN label differs
// from everything).  Additions run in index order, starting from 0.
struct NormalTally {
    double sum = 0.0;
    std::ptrdiff_t count = 0;
};

inline NormalTally tally_normal_values(const double* x, const double* labels, std::ptrdiff_t n,
                                       double anomaly) {
    NormalTally out;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        if (!(labels[t] == anomaly)) {
            out.sum = out.sum + x[t];
            ++out.count;
        }
    }
    return out;
}

// Writes `fill` into x[t] for every t < n labelled `anomaly`; returns how many were written.
inline std::ptrdiff_t fill_anomalies(double* x, const double* labels, std::ptrdiff_t n,
                                     double anomaly, double fill) {
    std::ptrdiff_t written = 0;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        if (labels[t] == anomaly) {
            x[t] = fill;
            ++written;
        }
    }
    return written;
}

// Majority vote over labels, as a running vote gives it: a label takes the lead when its
// count exceeds the highest count so far, the anomaly label already when it reaches it.
// Counts only grow by one, so the leader always holds the highest count M: the anomaly label
// wins whenever its final count is M, otherwise the label with count M, and on a tie between
// the other two the one that reached M first.  Returns 0, 1 or 2 for the anomaly, normal and
// unknown label; or -1 with `bad` set to the position of the first value that is none of the
// three.
template <typename T>
int vote_labels(const T* labels, std::ptrdiff_t n, double anomaly, double normal, double unknown,
                std::ptrdiff_t& bad) {
    std::ptrdiff_t c0 = 0, c1 = 0, c2 = 0;
    const bool distinct = anomaly != normal && anomaly != unknown && normal != unknown;
    // A constant is whole when it is an integer well inside the range of T.
    auto whole_value = [](double x) {
        if (!std::is_integral_v<T> || !(std::fabs(x) < 1e15) || x != std::trunc(x)) return false;
        return std::is_signed_v<T> || x >= 0.0;
    };
    const bool whole = whole_value(anomaly) && whole_value(normal) && whole_value(unknown);
    if (distinct && whole) {
        // Integer labels against integer constants: three independent counts the compiler
        // can vectorise.
        const T a = static_cast<T>(anomaly), b = static_cast<T>(normal),
                c = static_cast<T>(unknown);
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            const T v = labels[t];
            c0 += v == a;
            c1 += v == b;
            c2 += v == c;
        }
    } else {
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            const double v = static_cast<double>(labels[t]);
            const bool a = v == anomaly;
            const bool b = !a && v == normal;
            const bool c = !a && !b && v == unknown;
            c0 += a;
            c1 += b;
            c2 += c;
        }
    }
    if (c0 + c1 + c2 != n) {
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            const double v = static_cast<double>(labels[t]);
            if (!(v == anomaly || v == normal || v == unknown)) {
                bad = t;
                return -1;
            }
        }
    }
    const std::ptrdiff_t top = std::max(c0, std::max(c1, c2));
    if (c0 == top) return 0;
    if (c1 != c2) return c1 > c2 ? 1 : 2;
    std::ptrdiff_t k1 = 0, k2 = 0;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const double v = static_cast<double>(labels[t]);
        if (v == anomaly) continue;
        if (v == normal) {
            if (++k1 == top) return 1;
        } else if (++k2 == top) {
            return 2;
        }
    }
    return 0;
}

// out[i] = (((0 + rows[0][i]) + rows[1][i]) + ...) / k for i < n.
inline void mean_of_rows(const double* const* rows, std::ptrdiff_t k, std::ptrdiff_t n,
                         double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = 0.0;
    for (std::ptrdiff_t r = 0; r < k; ++r) {
        const double* row = rows[r];
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = out[i] + row[i];
    }
    const double len = static_cast<double>(k);
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = out[i] / len;
}

}  // namespace tessil::kernels
