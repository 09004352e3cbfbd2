// Rolling pairwise covariance and correlation of the columns of a table, over trailing windows
// that end at each row and start at a given row (count or time windows alike).
//
// Each pair keeps the co-moments of the rows where both of its values are present (a row with
// NaN in one of them counts for neither), updated as rows enter and leave the window (Welford's
// updates, which stay accurate where running raw sums cancel).  The values are taken relative to
// a row of the window (the first one it held): far from zero, a running mean of the raw values
// rounds to the spacing of numbers of its size, which can be as large as the spread itself
// (1e9 +- 0.01), while the differences to a nearby value are exact.  A window restarts exactly
// whenever it has emptied, and is rebuilt from its rows now and then so rounding cannot drift
// (which also moves the reference along with a series that wanders).
// Plain C++ over float64 buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tessil::kernels {

struct CoMoments {
    // Moments of the values less the reference (ref_a, ref_b): the first row added to the empty
    // window.
    double n = 0.0, mean_a = 0.0, mean_b = 0.0, c_ab = 0.0, m2_a = 0.0, m2_b = 0.0;
    double ref_a = 0.0, ref_b = 0.0;
    // Runs of equal values at the end of the window: when a run covers the whole window the
    // column is constant there, and its spread is exactly 0 (not the rounding left behind by
    // values that have left).
    double last_a = 0.0, last_b = 0.0, run_a = 0.0, run_b = 0.0;

    bool a_constant() const { return run_a >= n; }
    bool b_constant() const { return run_b >= n; }

    void add(double a, double b) {
        run_a = (n > 0.0 && a == last_a) ? run_a + 1.0 : 1.0;
        run_b = (n > 0.0 && b == last_b) ? run_b + 1.0 : 1.0;
        last_a = a;
        last_b = b;
        if (n == 0.0) {
            ref_a = a;
            ref_b = b;
        }
        a -= ref_a;
        b -= ref_b;
        n += 1.0;
        const double da = a - mean_a;
        mean_a += da / n;
        const double db_old = b - mean_b;
        mean_b += db_old / n;
        c_ab += da * (b - mean_b);
        m2_a += da * (a - mean_a);
        m2_b += db_old * (b - mean_b);
    }

    void remove(double a, double b) {
        if (n <= 1.0) {
            const double la = last_a, lb = last_b;
            *this = CoMoments{};
            last_a = la;
            last_b = lb;
            return;
        }
        a -= ref_a;
        b -= ref_b;
        const double old_mean_b = mean_b;
        const double old_mean_a = mean_a;
        n -= 1.0;
        mean_a -= (a - mean_a) / n;
        mean_b -= (b - mean_b) / n;
        c_ab -= (a - mean_a) * (b - old_mean_b);
        m2_a -= (a - mean_a) * (a - old_mean_a);
        m2_b -= (b - mean_b) * (b - old_mean_b);
        if (m2_a < 0.0) m2_a = 0.0;
        if (m2_b < 0.0) m2_b = 0.0;
    }
};

enum class CoMomentKind { Covariance, Correlation };

// The (i, j) pairs of the upper triangle in row-major order; the diagonal when `diagonal`.
inline std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> upper_pairs(std::ptrdiff_t cols,
                                                                          bool diagonal) {
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> pairs;
    for (std::ptrdiff_t i = 0; i < cols; ++i) {
        for (std::ptrdiff_t j = diagonal ? i : i + 1; j < cols; ++j) pairs.emplace_back(i, j);
    }
    return pairs;
}

// `columns`: cols column-major series of `rows` values.  `start[r]` is the first row of the
// window that ends at row r (non-decreasing, start[r] <= r + 1).  A window gives a value when it
// holds at least max(min_periods, 1) complete rows, and at least 2 (sample statistics, one
// degree of freedom removed); a correlation also needs both columns to vary in the window.
// `out` is rows x pairs, row-major, pairs as `upper_pairs(cols, kind == Covariance)`.
inline void rolling_comoments(const double* columns, std::ptrdiff_t rows, std::ptrdiff_t cols,
                              const std::ptrdiff_t* start, std::ptrdiff_t min_periods,
                              CoMomentKind kind, double* out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const auto pairs = upper_pairs(cols, kind == CoMomentKind::Covariance);
    const auto np = static_cast<std::ptrdiff_t>(pairs.size());
    const double need = static_cast<double>(std::max<std::ptrdiff_t>({min_periods, 1, 2}));
    constexpr std::ptrdiff_t kRebuildEvery = 4096;
    for (std::ptrdiff_t p = 0; p < np; ++p) {
        const double* a = columns + pairs[p].first * rows;
        const double* b = columns + pairs[p].second * rows;
        CoMoments m;
        std::ptrdiff_t lo = 0;
        std::ptrdiff_t since_rebuild = 0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            const std::ptrdiff_t s = start[r];
            if (++since_rebuild >= kRebuildEvery) {
                m = CoMoments{};
                for (std::ptrdiff_t k = s; k < r; ++k) {
                    if (!std::isnan(a[k]) && !std::isnan(b[k])) m.add(a[k], b[k]);
                }
                lo = std::min(s, r);
                since_rebuild = 0;
            }
            // Row r enters before rows leave, so an empty window (start past r) also works.
            if (!std::isnan(a[r]) && !std::isnan(b[r])) m.add(a[r], b[r]);
            for (; lo < s; ++lo) {
                if (!std::isnan(a[lo]) && !std::isnan(b[lo])) m.remove(a[lo], b[lo]);
            }
            double value = kNaN;
            if (m.n >= need) {
                const bool flat = m.a_constant() || m.b_constant();
                if (kind == CoMomentKind::Covariance) {
                    value = flat ? 0.0 : m.c_ab / (m.n - 1.0);
                } else if (!flat && m.m2_a > 0.0 && m.m2_b > 0.0) {
                    value = std::clamp(m.c_ab / std::sqrt(m.m2_a * m.m2_b), -1.0, 1.0);
                }
            }
            out[r * np + p] = value;
        }
    }
}

// First rows of trailing count windows of `window` rows.
inline void count_window_starts(std::ptrdiff_t rows, std::ptrdiff_t window, std::ptrdiff_t* start) {
    for (std::ptrdiff_t r = 0; r < rows; ++r)
        start[r] = std::max<std::ptrdiff_t>(0, r - window + 1);
}

// First rows of trailing time windows: row r covers the rows k with t[r] - span < t[k] <= t[r].
// `times` must be sorted ascending.
inline void time_window_starts(const long long* times, std::ptrdiff_t rows, long long span,
                               std::ptrdiff_t* start) {
    std::ptrdiff_t s = 0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        while (s < r && times[s] <= times[r] - span) ++s;
        start[r] = s;
    }
}

}  // namespace tessil::kernels
