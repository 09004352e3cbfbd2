// Out-of-bag error kernels of the bagged-regression detector.
// Plain C++ over contiguous buffers; no Python types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessil::kernels {

// One ensemble member's out-of-bag rows and its predictions for them (same length).
struct OobMember {
    const std::int64_t* rows;
    const double* predictions;
    std::ptrdiff_t count;
};

// counts[r] = number of members that left row r out.  Returns false (and leaves `counts`
// partly filled) when a member names a row outside [0, n).
inline bool count_out_of_bag(const std::vector<OobMember>& members, std::ptrdiff_t n,
                             double* counts) {
    for (std::ptrdiff_t r = 0; r < n; ++r) counts[r] = 0.0;
    for (const auto& member : members) {
        for (std::ptrdiff_t k = 0; k < member.count; ++k) {
            const std::int64_t r = member.rows[k];
            if (r < 0 || r >= n) return false;
            counts[r] += 1.0;
        }
    }
    return true;
}

// error[r] = sum over the members that left row r out, in member order, of
// (prediction - y[r])^2 / m[r], where m[r] is that number of members: every squared difference
// is divided before it is added.  A row no member left out keeps 0.0.
inline void out_of_bag_error(const std::vector<OobMember>& members, const double* y,
                             const double* counts, std::ptrdiff_t n, double* error) {
    for (std::ptrdiff_t r = 0; r < n; ++r) error[r] = 0.0;
    for (const auto& member : members) {
        for (std::ptrdiff_t k = 0; k < member.count; ++k) {
            const std::int64_t r = member.rows[k];
            const double diff = member.predictions[k] - y[r];
            error[r] += diff * diff / counts[r];
        }
    }
}

// out[r] = (sum over columns c, in column order, of scaled[c][r]) / n_columns.
inline void mean_over_columns(const std::vector<const double*>& scaled, std::ptrdiff_t n,
                              double* out) {
    const double d = static_cast<double>(scaled.size());
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        double total = 0.0;
        for (const double* column : scaled) total += column[r];
        out[r] = total / d;
    }
}

}  // namespace tessil::kernels
