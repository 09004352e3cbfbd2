// Hotelling T-squared scores of rows through one folded matrix: the components and their
// variances combined once per call, then a row-blocked product.
//
// For a row x:  z = (x - centre) / spread - pca_mean,  p_j = z . component_j,
//               score = sum_j p_j^2 / variance_j = sum_j (z . W_j)^2
// with W[c][j] = component_j[c] / sqrt(variance_j).  z is formed element by element exactly as
// the scaler and the PCA form it: folding the centre, the spread or the PCA mean into the matrix
// would let large offsets cancel digits after the product.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <vector>

#include "tessil/kernels/worker_pool.hpp"

namespace tessil::kernels {

struct FoldedHotelling {
    std::ptrdiff_t cols = 0, k = 0;
    const double* centre = nullptr;    // cols
    const double* spread = nullptr;    // cols
    const double* pca_mean = nullptr;  // cols
    std::vector<double> weight;        // cols x k, row-major
};

// The folded parameters (the vectors are referenced, not copied); false when they are not all
// finite, a spread is zero or a variance is not positive (the caller then scores the plain way,
// whose infinities and NaNs it keeps).
inline bool fold_hotelling(std::ptrdiff_t cols, const double* centre, const double* spread,
                           const double* pca_mean, const double* components, const double* variance,
                           std::ptrdiff_t k, FoldedHotelling& f) {
    f.cols = cols;
    f.k = k;
    f.centre = centre;
    f.spread = spread;
    f.pca_mean = pca_mean;
    f.weight.assign(static_cast<std::size_t>(cols * k), 0.0);
    for (std::ptrdiff_t j = 0; j < k; ++j) {
        if (!(variance[j] > 0) || !std::isfinite(variance[j])) return false;
    }
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
        if (spread[c] == 0 || !std::isfinite(spread[c]) || !std::isfinite(centre[c]) ||
            !std::isfinite(pca_mean[c])) {
            return false;
        }
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            const double w = components[j * cols + c] / std::sqrt(variance[j]);
            if (!std::isfinite(w)) return false;
            f.weight[c * k + j] = w;
        }
    }
    return true;
}

namespace detail {

// Rows [first, last) of X; false at the first value that is not finite.
inline bool folded_rows(const FoldedHotelling& f, const double* X, std::ptrdiff_t first,
                        std::ptrdiff_t last, double* out) {
    constexpr std::ptrdiff_t kBlock = 32;
    const std::ptrdiff_t cols = f.cols, k = f.k;
    // The block transposed (cols x kBlock), so that the product runs along contiguous rows.
    std::vector<double> zt(static_cast<std::size_t>(cols * kBlock));
    double acc[kBlock], total[kBlock];
    for (std::ptrdiff_t r0 = first; r0 < last; r0 += kBlock) {
        const std::ptrdiff_t b = std::min(kBlock, last - r0);
        bool finite = true;
        for (std::ptrdiff_t i = 0; i < b; ++i) {
            const double* x = X + (r0 + i) * cols;
            for (std::ptrdiff_t c = 0; c < cols; ++c) {
                finite &= std::isfinite(x[c]);
                zt[c * kBlock + i] = (x[c] - f.centre[c]) / f.spread[c] - f.pca_mean[c];
            }
        }
        if (!finite) return false;
        for (std::ptrdiff_t i = b; i < kBlock; ++i) {
            for (std::ptrdiff_t c = 0; c < cols; ++c) zt[c * kBlock + i] = 0.0;
        }
        for (std::ptrdiff_t i = 0; i < kBlock; ++i) total[i] = 0.0;
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            for (std::ptrdiff_t i = 0; i < kBlock; ++i) acc[i] = 0.0;
            for (std::ptrdiff_t c = 0; c < cols; ++c) {
                const double w = f.weight[c * k + j];
                const double* z = zt.data() + c * kBlock;
                for (std::ptrdiff_t i = 0; i < kBlock; ++i) acc[i] += z[i] * w;
            }
            for (std::ptrdiff_t i = 0; i < kBlock; ++i) total[i] += acc[i] * acc[i];
        }
        for (std::ptrdiff_t i = 0; i < b; ++i) out[r0 + i] = total[i];
    }
    return true;
}

}  // namespace detail

// Scores of the rows of X (rows x cols, row-major) into out; false when X holds a value that is
// not finite.  Large tables are split over a few threads.
inline bool folded_hotelling_scores(const FoldedHotelling& f, const double* X, std::ptrdiff_t rows,
                                    double* out, std::ptrdiff_t max_threads) {
    constexpr std::ptrdiff_t kRowsPerTask = 4096;
    const std::ptrdiff_t tasks = (rows + kRowsPerTask - 1) / kRowsPerTask;
    std::atomic<bool> finite{true};
    run_tasks(tasks, max_threads, [&](std::ptrdiff_t t) {
        if (!finite.load(std::memory_order_relaxed)) return;
        const std::ptrdiff_t first = t * kRowsPerTask;
        const std::ptrdiff_t last = std::min(rows, first + kRowsPerTask);
        if (!detail::folded_rows(f, X, first, last, out)) finite = false;
    });
    return finite;
}

}  // namespace tessil::kernels
