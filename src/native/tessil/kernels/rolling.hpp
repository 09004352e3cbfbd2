// Column means of a window of rows that skip NaN (numpy's nanmean along the row axis), kept as
// running sums so that moving the window by one row costs O(columns), not O(window x columns).
//
// Per column the window keeps the sum of its finite values, the count of its non-NaN values and
// the counts of +inf and -inf apart, so that an infinity leaving the window leaves no inf - inf
// behind.  Sums are compensated (the rounding error of every addition is kept), so a large value
// that leaves the window takes its rounding error with it; they are also rebuilt from the
// window now and then, and at once when a sum overflows.  Plain C++ over row-major float64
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
        : cols_(cols), sum_(cols), comp_(cols), count_(cols), pos_(cols), neg_(cols) {}

    // Restarts from the `rows` rows at `first` (row stride `cols`).
    void rebuild(const double* first, std::ptrdiff_t rows) {
        for (std::ptrdiff_t c = 0; c < cols_; ++c) rebuild_column(c, first, rows);
        update_clean();
    }

    // Writes the column means to `out`; sets `empty` when some column holds no number (its mean
    // is NaN, as numpy gives for the mean of an empty slice).
    void means(double* out, bool& empty) const {
        for (std::ptrdiff_t c = 0; c < cols_; ++c) {
            out[c] = mean_of(sum_[c], comp_[c], count_[c], pos_[c], neg_[c]);
            empty |= count_[c] == 0.0;
        }
    }

    // Moves the window by one row: `leaving` goes, `entering` comes, and the new means go to
    // `out`.  Returns false when some column's sum overflowed: rebuild the window then.
    bool move(const double* leaving, const double* entering, double* out, bool& empty) {
        if (clean_ && all_finite(leaving, entering)) {
            move_finite(leaving, entering, out);
            return true;
        }
        return move_general(leaving, entering, out, empty);
    }

   private:
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    // sum + comp is the running total; comp collects the exact rounding error of each addition
    // (Knuth's branch-free two-sum).
    static void compensated_add(double& sum, double& comp, double v) {
        const double t = sum + v;
        const double vv = t - sum;
        comp += (sum - (t - vv)) + (v - vv);
        sum = t;
    }

    static double mean_of(double sum, double comp, double count, double pos, double neg) {
        if (pos > 0.0) return neg > 0.0 ? kNaN : kInf;
        if (neg > 0.0) return -kInf;
        if (count == 0.0) return kNaN;
        // An overflowed sum stands alone (its compensation means nothing then).
        return (std::fabs(sum) < kInf ? sum + comp : sum) / count;
    }

    void rebuild_column(std::ptrdiff_t c, const double* first, std::ptrdiff_t rows) {
        double s = 0.0, k = 0.0, n = 0.0, p = 0.0, q = 0.0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            const double v = first[r * cols_ + c];
            if (std::fabs(v) < kInf) {
                compensated_add(s, k, v);
                n += 1.0;
            } else if (v == kInf) {
                p += 1.0;
                n += 1.0;
            } else if (v == -kInf) {
                q += 1.0;
                n += 1.0;
            }
        }
        sum_[c] = s;
        comp_[c] = k;
        count_[c] = n;
        pos_[c] = p;
        neg_[c] = q;
    }

    // True when every column has a number and no infinity: its mean is then (sum + comp) / count.
    void update_clean() {
        clean_ = true;
        for (std::ptrdiff_t c = 0; c < cols_; ++c) {
            clean_ &=
                count_[c] > 0.0 && pos_[c] == 0.0 && neg_[c] == 0.0 && std::fabs(sum_[c]) < kInf;
        }
    }

    bool all_finite(const double* a, const double* b) const {
        bool finite = true;
        for (std::ptrdiff_t c = 0; c < cols_; ++c) {
            finite &= (std::fabs(a[c]) < kInf) & (std::fabs(b[c]) < kInf);
        }
        return finite;
    }

    // The common case: finite values in and out of a window whose columns all hold numbers and
    // no infinity.  Counts stay as they are.
    void move_finite(const double* __restrict leaving, const double* __restrict entering,
                     double* __restrict out) {
        double* __restrict sum = sum_.data();
        double* __restrict comp = comp_.data();
        const double* __restrict count = count_.data();
        for (std::ptrdiff_t c = 0; c < cols_; ++c) {
            double s = sum[c], k = comp[c];
            compensated_add(s, k, entering[c]);
            compensated_add(s, k, -leaving[c]);
            sum[c] = s;
            comp[c] = k;
            out[c] = (s + k) / count[c];
        }
    }

    // Adds (sign 1) or removes (sign -1) one value of column c; NaN takes no part.
    void account(std::ptrdiff_t c, double v, double sign) {
        if (std::fabs(v) < kInf) {
            compensated_add(sum_[c], comp_[c], sign * v);
        } else if (v == kInf) {
            pos_[c] += sign;
        } else if (v == -kInf) {
            neg_[c] += sign;
        } else {
            return;
        }
        count_[c] += sign;
    }

    bool move_general(const double* leaving, const double* entering, double* out, bool& empty) {
        bool finite = true;
        for (std::ptrdiff_t c = 0; c < cols_; ++c) {
            account(c, entering[c], 1.0);
            account(c, leaving[c], -1.0);
            out[c] = mean_of(sum_[c], comp_[c], count_[c], pos_[c], neg_[c]);
            empty |= count_[c] == 0.0;
            finite &= std::fabs(sum_[c]) < kInf && std::fabs(comp_[c]) < kInf;
        }
        update_clean();
        return finite;
    }

    std::ptrdiff_t cols_;
    // Per column: compensated sum of the finite values, count of the non-NaN values, counts of
    // +inf and -inf (counts as doubles, exact to 2^53).
    std::vector<double> sum_, comp_, count_, pos_, neg_;
    bool clean_ = false;
};

// How many moves of a window pass between two rebuilds of its sums from the window itself.
inline std::ptrdiff_t rolling_rebuild_interval(std::ptrdiff_t window) {
    return std::max<std::ptrdiff_t>(window, 1024);
}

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
    const std::ptrdiff_t interval = rolling_rebuild_interval(window);
    NanWindowMeans state(cols);
    bool empty = false;
    state.rebuild(x, window);
    state.means(out, empty);
    for (std::ptrdiff_t i = 1; i < n_out; ++i) {
        const double* first = x + i * cols;
        double* o = out + i * cols;
        if (i % interval == 0 || !state.move(first - cols, first + (window - 1) * cols, o, empty)) {
            state.rebuild(first, window);
            state.means(o, empty);
        }
    }
    return empty;
}

// Recursive forecast from a window (w x cols, oldest row first): each step's output row is the
// nanmean of the window, and then joins the window in place of its oldest row.  out is
// steps x cols.  Returns true when some step's column held no number.
inline bool recursive_nanmean_forecast(const double* window, std::ptrdiff_t w, std::ptrdiff_t cols,
                                       std::ptrdiff_t steps, double* out) {
    if (steps <= 0 || cols <= 0) return false;
    if (w <= 0) {
        std::fill(out, out + steps * cols, std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * sizeof(double);
    const std::ptrdiff_t interval = rolling_rebuild_interval(w);
    std::vector<double> ring(window, window + w * cols);  // slot (t mod w) is the oldest row
    NanWindowMeans state(cols);
    bool empty = false;
    state.rebuild(ring.data(), w);
    state.means(out, empty);
    for (std::ptrdiff_t t = 1; t < steps; ++t) {
        const double* last = out + (t - 1) * cols;  // the forecast that joins the window
        double* slot = ring.data() + ((t - 1) % w) * cols;
        double* o = out + t * cols;
        const bool moved = t % interval != 0 && state.move(slot, last, o, empty);
        std::memcpy(slot, last, row_bytes);
        if (!moved) {
            state.rebuild(ring.data(), w);
            state.means(o, empty);
        }
    }
    return empty;
}

}  // namespace tessil::kernels
