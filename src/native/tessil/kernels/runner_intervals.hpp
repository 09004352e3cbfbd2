// Sampling-interval statistics of a sorted time column, used by the anomaly-detection run driver
// to decide whether a series is regularly sampled.  Plain C++: no Python types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace tessil::kernels {

struct DominantInterval {
    std::int64_t interval = 0;  // the most frequent step between consecutive times
    std::size_t count = 0;      // how often it occurs
    std::size_t total = 0;      // number of steps looked at
};

// Steps between consecutive entries of `times[0..n)` (n - 1 of them).  The dominant step is the
// most frequent one; between equally frequent steps the one that occurs first wins.  Differences
// wrap around on int64 overflow, so pathological inputs cannot trap.
inline DominantInterval dominant_interval(const std::int64_t* times, std::size_t n) {
    DominantInterval out;
    if (n < 2) return out;
    out.total = n - 1;
    // step -> (count, index of first occurrence)
    std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> seen;
    seen.reserve(16);
    for (std::size_t i = 1; i < n; ++i) {
        const auto step = static_cast<std::int64_t>(static_cast<std::uint64_t>(times[i]) -
                                                    static_cast<std::uint64_t>(times[i - 1]));
        auto it = seen.find(step);
        if (it == seen.end()) {
            seen.emplace(step, std::make_pair(std::size_t{1}, i));
        } else {
            ++it->second.first;
        }
    }
    std::size_t best_first = 0;
    for (const auto& [step, stats] : seen) {
        const auto [count, first] = stats;
        if (count > out.count || (count == out.count && first < best_first)) {
            out.interval = step;
            out.count = count;
            best_first = first;
        }
    }
    return out;
}

}  // namespace tessil::kernels
