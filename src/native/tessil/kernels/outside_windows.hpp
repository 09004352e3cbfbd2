// Look-back window kernels: plain C++ over contiguous row-major float64 buffers.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tessil::kernels
