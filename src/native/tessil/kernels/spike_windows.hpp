// Half-overlapping window screens for spikes in one column: the window scheme, a histogram test
// that reproduces numpy's bin edges and counts, and a bell-curve (normal tail) test.
//
// Plain C++ over contiguous float64 buffers.  Missing values are NaN.  Integer columns are passed
// as float64 with `integer_input` set, because numpy treats integer data differently in a few
// places (bin widths below one, buffered float64 accumulation).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace tessil::kernels {

constexpr double kEpsilon = 2.220446049250313e-16;  // float64 machine epsilon

// ---------------------------------------------------------------------------------------------
// Sums exactly as numpy's float64 add.reduce computes them.

// numpy's pairwise summation of a contiguous float64 block.
inline double pairwise_sum(const double* a, std::ptrdiff_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// `np.sum` of float64 data.  Integer data summed as float64 goes through numpy's casting
// buffer, which reduces blocks of 8192 values one after another.
inline double numpy_sum(const double* a, std::ptrdiff_t n, bool buffered) {
    if (!buffered) return 0.0 + pairwise_sum(a, n);
    constexpr std::ptrdiff_t kBuffer = 8192;
    double res = 0.0;
    for (std::ptrdiff_t i = 0; i < n; i += kBuffer) {
        res += pairwise_sum(a + i, std::min(kBuffer, n - i));
    }
    return res;
}

// ---------------------------------------------------------------------------------------------
// Window scheme: windows start at rows 0, w, 2w, ... (for k = w, 2w, ... while k < n the window
// is rows k - w .. k + w - 1, cut at the end of the column).

template <class Visit>
void for_each_window(std::ptrdiff_t n, std::ptrdiff_t w, Visit&& visit) {
    if (w < 1) return;
    for (std::ptrdiff_t k = w; k < n;) {
        const std::ptrdiff_t start = k - w;
        const std::ptrdiff_t end = (n - k > w) ? k + w : n;
        visit(start, end);
        if (w > n - k) break;
        k += w;
    }
}

// The distinct numbers of non-missing values over the windows of a column.
inline void window_value_counts(const double* x, std::ptrdiff_t n, std::ptrdiff_t w,
                                std::vector<std::ptrdiff_t>& counts) {
    counts.clear();
    for_each_window(n, w, [&](std::ptrdiff_t start, std::ptrdiff_t end) {
        std::ptrdiff_t c = 0;
        for (std::ptrdiff_t i = start; i < end; ++i) c += !std::isnan(x[i]);
        if (c > 0 && std::find(counts.begin(), counts.end(), c) == counts.end()) {
            counts.push_back(c);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Histogram test.

enum class BinRule { Count, Auto, Fd, Sturges, Rice, Sqrt, Scott, Edges };

// Size-dependent factors of numpy's bin-width rules for a sample of n values, computed by the
// caller with numpy itself so that they match bit for bit: log2(n) + 1, sqrt(n), n ** (-1/3),
// 2 * n ** (1/3) and (24 * sqrt(pi) / n) ** (1/3).
struct SizeFactors {
    double sturges_den = 0, sqrt_n = 0, fd_factor = 0, rice_den = 0, scott_factor = 0;
};

// How a window's histogram is binned (a rule, a bin count or explicit edges) and how dense a
// bin must be.
struct BinningRule {
    BinRule rule = BinRule::Auto;
    std::int64_t count = 10;    // BinRule::Count
    std::vector<double> edges;  // BinRule::Edges: non-decreasing, no NaN, at least two
    double threshold = 0.005;   // a bin is dense when its share is strictly greater
    std::int64_t max_bins = 1 << 20;
    const std::unordered_map<std::ptrdiff_t, SizeFactors>* sizes = nullptr;
};

struct HistogramScratch {
    std::vector<double> values, sorted, edges, lo, hi;
    std::vector<std::ptrdiff_t> positions, counts;
};

namespace detail {

// np.percentile(sorted, q) with the default linear method.
inline double percentile_linear(const std::vector<double>& s, double q) {
    const auto n = static_cast<std::ptrdiff_t>(s.size());
    const double virtual_index = static_cast<double>(n - 1) * q;
    if (virtual_index >= static_cast<double>(n - 1)) return s[n - 1];
    const double previous = std::floor(virtual_index);
    const auto i = static_cast<std::ptrdiff_t>(previous);
    const double gamma = virtual_index - previous;
    const double a = s[i], b = s[i + 1];
    const double diff = b - a;
    if (gamma >= 0.5) return b - diff * (1 - gamma);
    return a + diff * gamma;
}

// numpy's bin-width rule (0 means "one bin"); returns false when the rule is not covered.
inline bool rule_width(const BinningRule& binning, HistogramScratch& s, bool integer_input,
                       double ptp, double& width) {
    const auto n = static_cast<std::ptrdiff_t>(s.values.size());
    const SizeFactors* f = nullptr;
    if (binning.sizes != nullptr) {
        auto it = binning.sizes->find(n);
        if (it != binning.sizes->end()) f = &it->second;
    }
    if (f == nullptr) return false;
    auto fd = [&]() {
        s.sorted.assign(s.values.begin(), s.values.end());
        std::sort(s.sorted.begin(), s.sorted.end());
        const double iqr = percentile_linear(s.sorted, 0.75) - percentile_linear(s.sorted, 0.25);
        return 2.0 * iqr * f->fd_factor;
    };
    switch (binning.rule) {
        case BinRule::Sturges:
            width = ptp / f->sturges_den;
            return true;
        case BinRule::Sqrt:
            width = ptp / f->sqrt_n;
            return true;
        case BinRule::Rice:
            width = ptp / f->rice_den;
            return true;
        case BinRule::Fd:
            width = fd();
            return true;
        case BinRule::Auto: {
            const double fd_bw = fd();
            const double sturges_bw = ptp / f->sturges_den;
            const double sqrt_bw = ptp / f->sqrt_n;
            // Python's max/min keep the first argument unless the second is strictly better.
            const double half_sqrt = sqrt_bw / 2;
            const double corrected = half_sqrt > fd_bw ? half_sqrt : fd_bw;
            width = sturges_bw < corrected ? sturges_bw : corrected;
            return true;
        }
        case BinRule::Scott: {
            const double* v = s.values.data();
            const double mean = numpy_sum(v, n, integer_input) / static_cast<double>(n);
            s.sorted.resize(n);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double d = v[i] - mean;
                s.sorted[i] = d * d;
            }
            const double var = numpy_sum(s.sorted.data(), n, false) / static_cast<double>(n);
            width = f->scott_factor * std::sqrt(var);
            return true;
        }
        default:
            return false;
    }
}

// Equal-width edges (np.linspace) and counts (numpy's index arithmetic with its one-step
// corrections) from the data range; returns false when numpy must decide.
inline bool uniform_counts(const BinningRule& binning, HistogramScratch& s, bool integer_input) {
    const auto& v = s.values;
    auto [mn_it, mx_it] = std::minmax_element(v.begin(), v.end());
    const double mn = *mn_it, mx = *mx_it;
    if (!std::isfinite(mn) || !std::isfinite(mx)) return false;  // numpy's range error
    double first = mn, last = mx;
    if (first == last) {
        first -= 0.5;
        last += 0.5;
    }
    std::int64_t nb = 0;
    if (binning.rule == BinRule::Count) {
        nb = binning.count;
    } else {
        double width = 0;
        if (!rule_width(binning, s, integer_input, mx - mn, width)) return false;
        if (width != 0) {
            if (!std::isfinite(width)) return false;
            if (integer_input && width < 1) width = 1;
            const double q = std::ceil((last - first) / width);
            if (!(q <= static_cast<double>(binning.max_bins))) return false;
            nb = static_cast<std::int64_t>(q);
        } else {
            nb = 1;
        }
    }
    if (nb < 1 || nb > binning.max_bins) return false;

    // np.linspace(first, last, nb + 1)
    auto& e = s.edges;
    e.resize(nb + 1);
    const double delta = last - first;
    if (!std::isfinite(delta)) return false;
    const double div = static_cast<double>(nb);
    const double step = delta / div;
    for (std::int64_t i = 0; i <= nb; ++i) {
        const double y =
            step == 0 ? (static_cast<double>(i) / div) * delta : static_cast<double>(i) * step;
        e[i] = y + first;
    }
    e[nb] = last;
    for (std::int64_t i = 0; i < nb; ++i) {
        if (!(e[i] < e[i + 1])) return false;  // numpy's "Too many bins" error
    }

    s.counts.assign(nb, 0);
    const double norm_denom = last - first;
    for (double x : v) {
        const double f = ((x - first) / norm_denom) * div;
        auto idx = static_cast<std::int64_t>(f);
        if (idx == nb) --idx;
        if (x < e[idx]) --idx;
        if (idx != nb - 1 && x >= e[idx + 1]) ++idx;
        ++s.counts[idx];
    }
    return true;
}

// Counts for explicit edges: the last bin includes its right edge, values outside are dropped.
inline void edge_counts(const BinningRule& binning, HistogramScratch& s) {
    s.sorted.assign(s.values.begin(), s.values.end());
    std::sort(s.sorted.begin(), s.sorted.end());
    s.edges = binning.edges;
    const auto m = static_cast<std::ptrdiff_t>(s.edges.size());
    s.counts.assign(m - 1, 0);
    std::ptrdiff_t previous = 0;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        const auto it = j + 1 < m ? std::lower_bound(s.sorted.begin(), s.sorted.end(), s.edges[j])
                                  : std::upper_bound(s.sorted.begin(), s.sorted.end(), s.edges[j]);
        const auto cum = static_cast<std::ptrdiff_t>(it - s.sorted.begin());
        if (j > 0) s.counts[j - 1] = cum - previous;
        previous = cum;
    }
}

}  // namespace detail

// The recorded values not covered by any dense bin, given counts and edges: a bin is dense when
// count / total > threshold, and covers [centre - width / 2, centre + width / 2] where width is
// the width of the first bin.  Appends the window positions of uncovered values to `out`.
//
// For a bin as wide as the first one that interval is the bin itself, but the rounded centre
// can shift it by an ulp and leave the bin's own extreme values (the window's minimum and
// maximum in particular) outside.  Such a bin therefore also covers its own closed edges.
inline void uncovered_values(const double* counts, const double* edges, std::ptrdiff_t n_bins,
                             double threshold, const std::vector<double>& values,
                             const std::vector<std::ptrdiff_t>& positions, std::vector<double>& lo,
                             std::vector<double>& hi, std::vector<std::ptrdiff_t>& out) {
    double total = 0;
    for (std::ptrdiff_t i = 0; i < n_bins; ++i) total += counts[i];
    const double half = 0.5 * (edges[1] - edges[0]);
    lo.clear();
    hi.clear();
    for (std::ptrdiff_t i = 0; i < n_bins; ++i) {
        if (!(counts[i] / total > threshold)) continue;
        const double left = edges[i], right = edges[i + 1];
        const double c = left + (right - left) / 2.0;
        double a = c - half, b = c + half;
        const double scale = std::max(std::fabs(left), std::fabs(right));
        if (std::fabs((right - left) - 2 * half) <= 8 * kEpsilon * scale) {
            a = std::min(a, left);
            b = std::max(b, right);
        }
        if (std::isnan(a) || std::isnan(b)) continue;  // covers nothing
        lo.push_back(a);
        hi.push_back(b);
    }
    const auto m = static_cast<std::ptrdiff_t>(lo.size());
    bool sorted = true;
    for (std::ptrdiff_t i = 1; i < m && sorted; ++i)
        sorted = hi[i - 1] <= hi[i] && lo[i - 1] <= lo[i];
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double v = values[k];
        bool covered = false;
        if (sorted && m > 8) {
            // Intervals share one width, so lower and upper ends rise together: the first
            // interval ending at or after v is the only candidate that can start before it.
            auto it = std::lower_bound(hi.begin(), hi.end(), v);
            covered = it != hi.end() && lo[it - hi.begin()] <= v;
        } else {
            for (std::ptrdiff_t i = 0; i < m && !covered; ++i) covered = lo[i] <= v && v <= hi[i];
        }
        if (!covered) out.push_back(positions[k]);
    }
}

// Collects the non-missing values of a window with their window positions.
inline void record_values(const double* x, std::ptrdiff_t len, std::vector<double>& values,
                          std::vector<std::ptrdiff_t>& positions) {
    values.clear();
    positions.clear();
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        if (std::isnan(x[i])) continue;
        values.push_back(x[i]);
        positions.push_back(i);
    }
}

enum class WindowStatus { Done, NeedsNumpy };

// Histogram test of one window: the window positions of its outliers, in ascending order, in
// `out` (empty when there are none, or no values).  NeedsNumpy: numpy's histogram has to decide
// (a range that is not finite, too many bins, a rule not reproduced here).
inline WindowStatus histogram_window(const double* x, std::ptrdiff_t len, bool integer_input,
                                     const BinningRule& binning, HistogramScratch& s,
                                     std::vector<std::ptrdiff_t>& out) {
    out.clear();
    record_values(x, len, s.values, s.positions);
    if (s.values.empty()) return WindowStatus::Done;
    if (binning.rule == BinRule::Edges) {
        detail::edge_counts(binning, s);
    } else if (!detail::uniform_counts(binning, s, integer_input)) {
        return WindowStatus::NeedsNumpy;
    }
    const auto n_bins = static_cast<std::ptrdiff_t>(s.counts.size());
    s.sorted.resize(n_bins);  // counts as doubles
    for (std::ptrdiff_t i = 0; i < n_bins; ++i) s.sorted[i] = static_cast<double>(s.counts[i]);
    uncovered_values(s.sorted.data(), s.edges.data(), n_bins, binning.threshold, s.values,
                     s.positions, s.lo, s.hi, out);
    return WindowStatus::Done;
}

// Histogram screen of a whole column: marks[row] = 1 for every row some window marks; the start
// rows of windows numpy must decide are appended to `numpy_windows`.
inline void histogram_column(const double* x, std::ptrdiff_t n, std::ptrdiff_t w,
                             bool integer_input, const BinningRule& binning,
                             std::vector<unsigned char>& marks,
                             std::vector<std::ptrdiff_t>& numpy_windows) {
    HistogramScratch scratch;
    std::vector<std::ptrdiff_t> out;
    for_each_window(n, w, [&](std::ptrdiff_t start, std::ptrdiff_t end) {
        if (histogram_window(x + start, end - start, integer_input, binning, scratch, out) ==
            WindowStatus::NeedsNumpy) {
            numpy_windows.push_back(start);
            return;
        }
        for (auto p : out) marks[start + p] = 1;
    });
}

// ---------------------------------------------------------------------------------------------
// Bell-curve test.

// Probability that a normal value with this mean and standard deviation lies at least
// |x - mean| above the mean.
inline double normal_tail(double x, double mean, double std_dev) {
    if (x < mean) x = 2 * mean - x;
    const double z = (x - mean) / std_dev;
    return 0.5 * std::erfc(z / std::sqrt(2.0));
}

// np.nanmean and np.nanstd (population) of a window, as numpy computes them.
inline void nan_mean_std(const double* x, std::ptrdiff_t len, bool integer_input,
                         std::vector<double>& scratch, double& mean, double& std_dev,
                         std::ptrdiff_t& count) {
    scratch.resize(len);
    count = 0;
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        const bool missing = std::isnan(x[i]);
        scratch[i] = missing ? 0.0 : x[i];
        count += !missing;
    }
    mean = numpy_sum(scratch.data(), len, integer_input) / static_cast<double>(count);
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        const double d = std::isnan(x[i]) ? 0.0 : x[i] - mean;
        scratch[i] = d * d;
    }
    std_dev = std::sqrt(numpy_sum(scratch.data(), len, false) / static_cast<double>(count));
}

// The test "tail probability at most threshold" for standardised distances z, with erfc called
// only near the threshold.  The tail falls as z grows, so below the distance where it crosses
// the threshold no value is marked and above it every value is; a narrow band around that
// distance (and anything not finite) still goes through erfc, so the marks are exactly those of
// calling it for every value.
class TailTest {
   public:
    explicit TailTest(double threshold) : threshold_(threshold) {
        // Only for thresholds where the crossing is an ordinary positive distance.
        if (!(threshold > 1e-300 && threshold < 0.5)) return;
        auto tail = [](double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); };
        double lo = 0.0, hi = 40.0;  // tail(lo) > threshold >= tail(hi)
        if (!(tail(hi) <= threshold)) return;
        for (int i = 0; i < 200 && hi - lo > 1e-15 * hi; ++i) {
            const double mid = 0.5 * (lo + hi);
            (tail(mid) <= threshold ? hi : lo) = mid;
        }
        below_ = lo * (1 - 1e-9);
        above_ = hi * (1 + 1e-9);
        banded_ = true;
    }

    // Whether a value at distance z (as normal_tail computes it) is an outlier.
    bool marks(double z) const {
        if (banded_) {
            if (z < below_) return false;
            if (z > above_ && z <= std::numeric_limits<double>::max()) return true;
        }
        return 0.5 * std::erfc(z / std::sqrt(2.0)) <= threshold_;
    }

   private:
    double threshold_;
    bool banded_ = false;
    double below_ = 0, above_ = 0;
};

// Whether x is an outlier of a normal distribution with this mean and standard deviation: the
// distance is formed exactly as normal_tail forms it.
inline bool tail_marks(const TailTest& test, double x, double mean, double std_dev) {
    if (x < mean) x = 2 * mean - x;
    return test.marks((x - mean) / std_dev);
}

// Bell-curve test of one window: positions of values whose tail probability is at most the
// test's threshold; nothing when the standard deviation is zero or there are no values.
inline void bellcurve_window(const double* x, std::ptrdiff_t len, bool integer_input,
                             const TailTest& test, std::vector<double>& scratch,
                             std::vector<std::ptrdiff_t>& out) {
    out.clear();
    double mean = 0, std_dev = 0;
    std::ptrdiff_t count = 0;
    nan_mean_std(x, len, integer_input, scratch, mean, std_dev, count);
    if (count == 0 || std_dev == 0) return;
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        if (std::isnan(x[i])) continue;
        if (tail_marks(test, x[i], mean, std_dev)) out.push_back(i);
    }
}

inline void bellcurve_column(const double* x, std::ptrdiff_t n, std::ptrdiff_t w,
                             bool integer_input, const TailTest& test,
                             std::vector<unsigned char>& marks) {
    std::vector<double> scratch;
    std::vector<std::ptrdiff_t> out;
    for_each_window(n, w, [&](std::ptrdiff_t start, std::ptrdiff_t end) {
        bellcurve_window(x + start, end - start, integer_input, test, scratch, out);
        for (auto p : out) marks[start + p] = 1;
    });
}

}  // namespace tessil::kernels
