// Tallies over anomaly labels and scores: the mean of the values whose label is not the anomaly
// label, the majority label of a sequence, and the element-wise mean of equal-length rows.
// Plain C++ over contiguous float64 buffers.
#pragma once

#include <cstddef>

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

// Majority vote over labels.  The anomaly label takes the lead when its count reaches the
// highest count so far; the other two only when they exceed it.  Returns 0, 1 or 2 for the
// anomaly, normal and unknown label; or -1 with `bad` set to the position of the first value
// that is none of the three.
inline int vote_labels(const double* labels, std::ptrdiff_t n, double anomaly, double normal,
                       double unknown, std::ptrdiff_t& bad) {
    std::ptrdiff_t counts[3] = {0, 0, 0};
    std::ptrdiff_t best = 0;
    int winner = 0;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const double v = labels[t];
        if (v == anomaly) {
            if (best <= ++counts[0]) {
                best = counts[0];
                winner = 0;
            }
        } else if (v == normal) {
            if (best < ++counts[1]) {
                best = counts[1];
                winner = 1;
            }
        } else if (v == unknown) {
            if (best < ++counts[2]) {
                best = counts[2];
                winner = 2;
            }
        } else {
            bad = t;
            return -1;
        }
    }
    return winner;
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
