// Look-back window kernels: plain C++ over contiguous row-major float64 buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tessil::kernels {

// Windows of `length` consecutive rows of a (rows x cols) table, keeping the columns listed in
// `sel` (nsel of them).  out[w, l, s] = table[(first + w + l), sel[s]] for w < count; the caller
// guarantees first + count - 1 + length - 1 < rows and every sel[s] < cols.
inline void gather_windows(const double* table, std::ptrdiff_t cols, const std::int64_t* sel,
                           std::ptrdiff_t nsel, std::ptrdiff_t length, std::ptrdiff_t first,
                           std::ptrdiff_t count, double* out) {
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        double* dst = out + w * length * nsel;
        for (std::ptrdiff_t l = 0; l < length; ++l) {
            const double* row = table + (first + w + l) * cols;
            for (std::ptrdiff_t s = 0; s < nsel; ++s) dst[l * nsel + s] = row[sel[s]];
        }
    }
}

// Step differences inside each window: out[w, l, c] = win[w, l + 1, c] - win[w, l, c] for a
// (count x length x chans) block; out is (count x (length - 1) x chans).
inline void window_differences(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                               std::ptrdiff_t chans, double* out) {
    const std::ptrdiff_t stride = length * chans;
    const std::ptrdiff_t out_stride = (length - 1) * chans;
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * stride;
        double* dst = out + w * out_stride;
        for (std::ptrdiff_t i = 0; i < out_stride; ++i) dst[i] = src[i + chans] - src[i];
    }
}

// Every run of `k` consecutive rows of each (length x chans) window, flattened:
// out[(w * (length - k + 1) + p), j * chans + c] = win[w, p + j, c].
inline void window_patches(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                           std::ptrdiff_t chans, std::ptrdiff_t k, double* out) {
    const std::ptrdiff_t npatch = length - k + 1;
    const std::ptrdiff_t width = k * chans;
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * length * chans;
        for (std::ptrdiff_t p = 0; p < npatch; ++p) {
            double* dst = out + (w * npatch + p) * width;
            const double* from = src + p * chans;
            for (std::ptrdiff_t i = 0; i < width; ++i) dst[i] = from[i];
        }
    }
}

// Inverse of window_patches: each window position is the mean of the patch values that cover it.
inline void overlap_add_mean(const double* patches, std::ptrdiff_t count, std::ptrdiff_t length,
                             std::ptrdiff_t chans, std::ptrdiff_t k, double* out) {
    const std::ptrdiff_t npatch = length - k + 1;
    const std::ptrdiff_t width = k * chans;
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        double* dst = out + w * length * chans;
        for (std::ptrdiff_t i = 0; i < length * chans; ++i) dst[i] = 0.0;
        for (std::ptrdiff_t p = 0; p < npatch; ++p) {
            const double* src = patches + (w * npatch + p) * width;
            double* to = dst + p * chans;
            for (std::ptrdiff_t i = 0; i < width; ++i) to[i] += src[i];
        }
        for (std::ptrdiff_t l = 0; l < length; ++l) {
            const std::ptrdiff_t lo = l - k + 1 > 0 ? l - k + 1 : 0;
            const std::ptrdiff_t hi = l < npatch - 1 ? l : npatch - 1;
            const double cover = static_cast<double>(hi - lo + 1);
            for (std::ptrdiff_t c = 0; c < chans; ++c) dst[l * chans + c] /= cover;
        }
    }
}

// Score of each row from the scores of the windows that contain it: out[w] is the smallest of
// scores[w .. w + length - 1] (as many as exist), where window w ends at the row of out[w].
// A row counts as anomalous only when every window holding it does, which puts the anomaly
// on the row that caused it rather than on the rows after it.  NaN scores are skipped.
inline void covering_window_min(const double* scores, std::ptrdiff_t n, std::ptrdiff_t length,
                                double* out) {
    for (std::ptrdiff_t w = 0; w < n; ++w) {
        double best = scores[w];
        const std::ptrdiff_t stop = w + length < n ? w + length : n;
        for (std::ptrdiff_t k = w + 1; k < stop; ++k) {
            const double v = scores[k];
            if (v < best || best != best) best = v;
        }
        out[w] = best;
    }
}

// Soft minima of the scores of the windows that hold a row, for every count of such windows:
// row w is held by windows w, w + 1, ..., and out[w * length + (k - 1)] is the soft minimum
//   m - tau * log(mean_j exp(-(s_j - m) / tau)),  m = min_j s_j,  over s_w .. s_{w+k-1},
// for k = 1 .. length (NaN where w + k > n).  The soft minimum lies between the minimum and the
// mean, within tau * log(k) of the minimum, and grows with every score it covers: rows keep the
// localisation of a plain minimum without sharing its value along whole runs.  NaN scores are
// skipped; rows listed in `rows` (nrows of them, ascending) are the only ones written.
inline void covering_softmin_table(const double* scores, std::ptrdiff_t n, std::ptrdiff_t length,
                                   double tau, const std::ptrdiff_t* rows, std::ptrdiff_t nrows,
                                   double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::ptrdiff_t r = 0; r < nrows; ++r) {
        const std::ptrdiff_t w = rows[r];
        double* dst = out + r * length;
        double low = nan, sum = 0.0, used = 0.0;
        for (std::ptrdiff_t k = 1; k <= length; ++k) {
            if (w + k > n) {
                dst[k - 1] = nan;
                continue;
            }
            const double v = scores[w + k - 1];
            if (v == v) {
                if (!(v >= low)) {  // a new minimum (or the first score): rescale the sum
                    sum = (used > 0.0 ? sum * std::exp((v - low) / tau) : 0.0) + 1.0;
                    low = v;
                } else {
                    sum += std::exp((low - v) / tau);
                }
                used += 1.0;
            }
            dst[k - 1] = used > 0.0 ? low - tau * std::log(sum / used) : nan;
        }
    }
}

// Writes values[i, j] over target channel target_chans[j] of the row paired with window i,
// wherever that row appears in a window, for every (i, j) marked in `marked` (count x d).
// Window i covers rows i .. i + length - 1 and is paired with row i + length - 1 + lead.
inline void replace_in_windows(double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                               std::ptrdiff_t chans, std::ptrdiff_t lead,
                               const unsigned char* marked, const double* values,
                               const std::int64_t* target_chans, std::ptrdiff_t d) {
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        for (std::ptrdiff_t j = 0; j < d; ++j) {
            if (!marked[i * d + j]) continue;
            const std::ptrdiff_t row = i + length - 1 + lead;
            const std::ptrdiff_t lo = row - length + 1 > 0 ? row - length + 1 : 0;
            const std::ptrdiff_t hi = row < count - 1 ? row : count - 1;
            for (std::ptrdiff_t w = lo; w <= hi; ++w) {
                win[(w * length + (row - w)) * chans + target_chans[j]] = values[i * d + j];
            }
        }
    }
}

// Error of each row from every window that holds it.  err is (n x length x d): err[j, l, :] is
// the error at position l of window j, and window j ends at the row of out[j].  out[i, :] is
// the median, over the windows j = i .. i + length - 1 that exist, of the error each of them
// makes at the position of that row (length - 1 - (j - i)).  NaN errors are skipped.
inline void covering_position_median(const double* err, std::ptrdiff_t n, std::ptrdiff_t length,
                                     std::ptrdiff_t d, double* out) {
    std::vector<double> vals;
    vals.reserve(static_cast<std::size_t>(length));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (std::ptrdiff_t t = 0; t < d; ++t) {
            vals.clear();
            const std::ptrdiff_t stop = i + length < n ? i + length : n;
            for (std::ptrdiff_t j = i; j < stop; ++j) {
                const double v = err[(j * length + (length - 1 - (j - i))) * d + t];
                if (v == v) vals.push_back(v);
            }
            double med = std::numeric_limits<double>::quiet_NaN();
            if (!vals.empty()) {
                const std::size_t m = vals.size();
                std::nth_element(vals.begin(), vals.begin() + m / 2, vals.end());
                med = vals[m / 2];
                if (m % 2 == 0) {
                    med = 0.5 * (med + *std::max_element(vals.begin(), vals.begin() + m / 2));
                }
            }
            out[i * d + t] = med;
        }
    }
}

}  // namespace tessil::kernels
