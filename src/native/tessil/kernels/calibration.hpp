// Score-to-probability kernels: empirical distribution of healthy scores and conformal levels.
// Plain C++ over contiguous float64 buffers; no Python types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "tessil/kernels/worker_pool.hpp"

namespace tessil::kernels {

// Branch-free binary searches over an ascending array without NaN: the comparison picks the next
// half through a conditional move rather than a jump the processor has to guess.  A NaN key
// compares false everywhere and so counts nothing.

// #{a[i] <= key}
inline std::size_t count_at_or_below(const double* a, std::size_t n, double key) {
    if (n == 0) return 0;
    const double* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] <= key ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base <= key);
}

// #{a[i] < key}
inline std::size_t count_below(const double* a, std::size_t n, double key) {
    if (n == 0) return 0;
    const double* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] < key ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base < key);
}

// Runs fn(first, last) over [0, n) in chunks, on a few threads when n is large.
template <typename Fn>
void in_chunks(std::ptrdiff_t n, Fn fn) {
    constexpr std::ptrdiff_t kChunk = 16384, kMaxThreads = 4;
    const std::ptrdiff_t chunks = (n + kChunk - 1) / kChunk;
    run_tasks(chunks, kMaxThreads,
              [&](std::ptrdiff_t c) { fn(c * kChunk, std::min(n, (c + 1) * kChunk)); });
}

// The healthy scores in ascending order with NaNs left out: a NaN never compares true, so it
// never counts below or above any score.
inline std::vector<double> sorted_without_nan(const double* values, std::ptrdiff_t n) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!std::isnan(values[i])) out.push_back(values[i]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// out[i] = #{healthy <= scores[i]} / denominator over the `size` sorted healthy scores (ties
// count).  A NaN score counts nothing.
inline void share_at_or_below(const double* healthy, std::size_t size, const double* scores,
                              std::ptrdiff_t n, double denominator, double* out) {
    in_chunks(n, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        for (std::ptrdiff_t i = first; i < last; ++i) {
            const double s = scores[i];
            const double count =
                std::isnan(s) ? 0.0 : static_cast<double>(count_at_or_below(healthy, size, s));
            out[i] = count / denominator;
        }
    });
}

// Picks, for each score, the smallest level among those whose quantile the score strictly
// exceeds, the last level always counting.  Built once per call over the (level, quantile)
// table; each score then costs one binary search.
class LevelPicker {
   public:
    LevelPicker(const double* levels, const double* quantiles, std::ptrdiff_t n_levels)
        : levels_(levels), last_(n_levels - 1) {
        // Quantiles in ascending order (NaN quantiles are never exceeded, so they are left out).
        std::vector<std::ptrdiff_t> order;
        order.reserve(static_cast<std::size_t>(n_levels));
        for (std::ptrdiff_t j = 0; j < n_levels; ++j) {
            if (!std::isnan(quantiles[j])) order.push_back(j);
        }
        std::stable_sort(order.begin(), order.end(),
                         [quantiles](std::ptrdiff_t a, std::ptrdiff_t b) {
                             return quantiles[a] < quantiles[b];
                         });
        sorted_quantiles_.reserve(order.size());
        // best_[k]: the level index with the smallest level among the k smallest quantiles.
        best_.assign(order.size() + 1, -1);
        for (std::size_t k = 0; k < order.size(); ++k) {
            sorted_quantiles_.push_back(quantiles[order[k]]);
            best_[k + 1] = smaller(best_[k], order[k]);
        }
    }

    // Index into the level table for one score.
    std::ptrdiff_t pick(double score) const {
        std::size_t exceeded = 0;  // quantiles strictly below the score
        if (!std::isnan(score)) {
            exceeded = count_below(sorted_quantiles_.data(), sorted_quantiles_.size(), score);
        }
        return smaller(best_[exceeded], last_);
    }

   private:
    // The index of the smaller level (-1 stands for none); a NaN level wins, as in a minimum
    // that propagates NaN.
    std::ptrdiff_t smaller(std::ptrdiff_t a, std::ptrdiff_t b) const {
        if (a < 0) return b;
        if (b < 0) return a;
        const double la = levels_[a], lb = levels_[b];
        if (std::isnan(la)) return a;
        if (std::isnan(lb)) return b;
        return lb < la ? b : a;
    }

    const double* levels_;
    std::ptrdiff_t last_;
    std::vector<double> sorted_quantiles_;
    std::vector<std::ptrdiff_t> best_;
};

inline void pick_levels(const LevelPicker& picker, const double* scores, std::ptrdiff_t n,
                        std::int64_t* out) {
    in_chunks(n, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        for (std::ptrdiff_t i = first; i < last; ++i) out[i] = picker.pick(scores[i]);
    });
}

}  // namespace tessil::kernels
