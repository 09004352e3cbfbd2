// Column means of a window of rows that skip NaN (numpy's nanmean along the row axis), kept as
// running sums so that moving the window by one row costs O(columns), not O(window x columns).
//
// Per column the window keeps the sum of its finite values, the count of its non-NaN values and
// the counts of +inf and -inf apart, so that an infinity leaving the window leaves no inf - inf
// behind.  Sums are compensated (Neumaier), so a large value that leaves the window takes its
// rounding error with it; they are also rebuilt from the window every `window` moves (O(1) per
// move on average), and at once when a sum overflows.  Plain C++ over row-major float64
// buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace tessil::kernels {

class NanWindowMeans {
   public:
    explicit NanWindowMeans(std::ptrdiff_t cols)
        : cols_(cols), sum_(cols), comp_(cols), count_(cols), pos_inf_(cols), neg_inf_(cols) {}

    // Restarts from the `rows` rows at `first` (row stride `cols`).
    void rebuild(const double* first, std::ptrdiff_t rows) {
        std::fill(sum_.begin(), sum_.end(), 0.0);
        std::fill(comp_.begin(), comp_.end(), 0.0);
        std::fill(count_.begin(), count_.end(), 0.0);
        std::fill(pos_inf_.begin(), pos_inf_.end(), 0.0);
        std::fill(neg_inf_.begin(), neg_inf_.end(), 0.0);
        for (std::ptrdiff_t r = 0; r < rows; ++r) update(first + r * cols_, 1.0);
    }

    // Replaces row `leaving` by row `entering`.  Returns false when some finite sum overflowed;
    // the caller then rebuilds those columns with `rebuild_column`.
    bool replace(const double* leaving, const double* entering) {
        update(leaving, -1.0);
        update(entering, 1.0);
        bool finite = true;
        for (std::ptrdiff_t c = 0; c < cols_; ++c) finite &= column_sum_finite(c);
        return finite;
    }

    bool column_sum_finite(std::ptrdiff_t c) const {
        return std::isfinite(sum_[c]) && std::isfinite(comp_[c]);
    }

    void rebuild_column(std::ptrdiff_t c, const double* first, std::ptrdiff_t rows) {
        double sum = 0.0, comp = 0.0, count = 0.0, pos = 0.0, neg = 0.0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            const double v = first[r * cols_ + c];
            if (std::isnan(v)) continue;
            count += 1.0;
            if (std::isfinite(v)) {
                neumaier_add(sum, comp, v);
            } else if (v > 0) {
                pos += 1.0;
            } else {
                neg += 1.0;
            }
        }
        sum_[c] = sum;
        comp_[c] = comp;
        count_[c] = count;
        pos_inf_[c] = pos;
        neg_inf_[c] = neg;
    }

    // Writes the column means to `out`.  Returns true when some column holds no number (its
    // mean is NaN, as numpy gives for the mean of an empty slice).
    bool means(double* out) const {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        constexpr double inf = std::numeric_limits<double>::infinity();
        bool empty = false;
        for (std::ptrdiff_t c = 0; c < cols_; ++c) {
            const double count = count_[c];
            // An overflowed sum stands alone (its compensation is meaningless then).
            const double total = std::fabs(sum_[c]) < inf ? sum_[c] + comp_[c] : sum_[c];
            double m = count > 0.0 ? total / count : nan;
            if (pos_inf_[c] > 0.0) m = neg_inf_[c] > 0.0 ? nan : inf;
            else if (neg_inf_[c] > 0.0) m = -inf;
            out[c] = m;
            empty |= count == 0.0;
        }
        return empty;
    }

   private:
    // sum + comp is the running total; comp collects the low-order bits that sum loses.
    static void neumaier_add(double& sum, double& comp, double v) {
        const double t = sum + v;
        comp += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    }

    // Adds (sign 1) or removes (sign -1) one row; branch-free so that it vectorises.
    void update(const double* row, double sign) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        double* sum = sum_.data();
        double* comp = comp_.data();
        double* count = count_.data();
        double* pos = pos_inf_.data();
        double* neg = neg_inf_.data();
        for (std::ptrdiff_t c = 0; c < cols_; ++c) {
            const double v = row[c];
            const bool finite = std::fabs(v) < inf;
            neumaier_add(sum[c], comp[c], finite ? sign * v : 0.0);
            count[c] += v == v ? sign : 0.0;
            pos[c] += v == inf ? sign : 0.0;
            neg[c] += v == -inf ? sign : 0.0;
        }
    }

    std::ptrdiff_t cols_;
    // Counts are doubles (exact to 2^53) so that the row update vectorises.
    std::vector<double> sum_, comp_, count_, pos_inf_, neg_inf_;
};

// Mean of every full trailing window of `window` rows of x (rows x cols, row-major), leaving out
// the last row: out (rows - window) x cols, row i the nanmean of rows i .. i + window - 1.
// Returns true when some window column held no number.
inline bool sliding_nanmean(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols,
                            std::ptrdiff_t window, double* out) {
    const std::ptrdiff_t n_out = rows - window;
    if (n_out <= 0 || cols <= 0) return false;
    if (window <= 0) {
        std::fill(out, out + n_out * cols, std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    NanWindowMeans state(cols);
    state.rebuild(x, window);
    bool empty = state.means(out);
    for (std::ptrdiff_t i = 1; i < n_out; ++i) {
        const double* first = x + i * cols;
        if (i % window == 0) {
            state.rebuild(first, window);
        } else if (!state.replace(first - cols, first + (window - 1) * cols)) {
            for (std::ptrdiff_t c = 0; c < cols; ++c) {
                if (!state.column_sum_finite(c)) state.rebuild_column(c, first, window);
            }
        }
        empty |= state.means(out + i * cols);
    }
    return empty;
}

// Recursive forecast from a window (w x cols, oldest row first): each step's output row is the
// nanmean of the window, and then joins the window in place of its oldest row.  out is
// steps x cols.  Returns true when some step's column held no number.
inline bool recursive_nanmean_forecast(const double* window, std::ptrdiff_t w,
                                       std::ptrdiff_t cols, std::ptrdiff_t steps, double* out) {
    if (steps <= 0 || cols <= 0) return false;
    if (w <= 0) {
        std::fill(out, out + steps * cols, std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    std::vector<double> ring(window, window + w * cols);  // slot (t mod w) is the oldest row
    NanWindowMeans state(cols);
    state.rebuild(ring.data(), w);
    bool empty = false;
    for (std::ptrdiff_t t = 0; t < steps; ++t) {
        double* mean = out + t * cols;
        empty |= state.means(mean);
        double* slot = ring.data() + (t % w) * cols;
        if ((t + 1) % w == 0) {
            std::memcpy(slot, mean, static_cast<std::size_t>(cols) * sizeof(double));
            state.rebuild(ring.data(), w);
        } else {
            const bool finite = state.replace(slot, mean);
            std::memcpy(slot, mean, static_cast<std::size_t>(cols) * sizeof(double));
            if (!finite) {
                for (std::ptrdiff_t c = 0; c < cols; ++c) {
                    if (!state.column_sum_finite(c)) state.rebuild_column(c, ring.data(), w);
                }
            }
        }
    }
    return empty;
}

}  // namespace tessil::kernels
