// Summary numbers of one series (or one rolling window of it): quantiles, changes, trend,
// locations of extremes, counts around the mean, autocorrelation and the like.  Every
// calculator first drops NaN values and then works on the remaining values in their order;
// a series with no value left gives NaN.  Plain C++ over float64 buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tessil::kernels::calc {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The non-NaN values of x, in order.
inline std::vector<double> present(const double* x, std::ptrdiff_t n) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!std::isnan(x[i])) v.push_back(x[i]);
    }
    return v;
}

inline double sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double a : v) s += a;
    return s;
}

inline double mean(const std::vector<double>& v) {
    return v.empty() ? kNaN : sum(v) / static_cast<double>(v.size());
}

// Variance with `ddof` degrees of freedom removed (two passes around the mean).
inline double variance(const std::vector<double>& v, int ddof) {
    const auto n = static_cast<double>(v.size());
    if (n - ddof <= 0.0) return kNaN;
    const double m = mean(v);
    double ss = 0.0;
    for (double a : v) ss += (a - m) * (a - m);
    return ss / (n - ddof);
}

// Linear-interpolated quantile at q in [0, 1] (numpy's default rule).
inline double quantile(std::vector<double> v, double q) {
    if (v.empty() || !(q >= 0.0 && q <= 1.0)) return kNaN;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    const double frac = pos - static_cast<double>(lo);
    return v[lo] + (v[hi] - v[lo]) * frac;
}

inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// Relative change from the first to the last value.
inline double rate_of_change(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    return (v.back() - v.front()) / v.front();
}

// Last minus first value: the sum of all one-step changes.
inline double sum_of_change(const std::vector<double>& v) {
    return v.empty() ? kNaN : v.back() - v.front();
}

inline double absolute_sum_of_changes(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    double s = 0.0;
    for (std::size_t i = 1; i < v.size(); ++i) s += std::fabs(v[i] - v[i - 1]);
    return s;
}

inline double mean_abs_change(const std::vector<double>& v) {
    if (v.size() < 2) return kNaN;
    return absolute_sum_of_changes(v) / static_cast<double>(v.size() - 1);
}

inline double mean_change(const std::vector<double>& v) {
    if (v.size() < 2) return kNaN;
    return (v.back() - v.front()) / static_cast<double>(v.size() - 1);
}

// Mean of the central second differences (x[i+2] - 2 x[i+1] + x[i]) / 2.
inline double mean_second_derivative_central(const std::vector<double>& v) {
    if (v.size() < 3) return kNaN;
    double s = 0.0;
    for (std::size_t i = 0; i + 2 < v.size(); ++i) s += 0.5 * (v[i + 2] - 2.0 * v[i + 1] + v[i]);
    return s / static_cast<double>(v.size() - 2);
}

// Least-squares slope of the values against their positions 0, 1, 2, ...
inline double trend_slope(const std::vector<double>& v) {
    const auto n = static_cast<double>(v.size());
    if (v.size() < 2) return kNaN;
    const double tm = (n - 1.0) / 2.0;
    const double m = mean(v);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double dt = static_cast<double>(i) - tm;
        sxy += dt * (v[i] - m);
        sxx += dt * dt;
    }
    return sxy / sxx;
}

// Pearson correlation of the values with their positions; NaN for a constant series.
inline double position_correlation(const std::vector<double>& v) {
    if (v.size() < 2) return kNaN;
    const auto n = static_cast<double>(v.size());
    const double tm = (n - 1.0) / 2.0;
    const double m = mean(v);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double dt = static_cast<double>(i) - tm;
        sxy += dt * (v[i] - m);
        sxx += dt * dt;
        syy += (v[i] - m) * (v[i] - m);
    }
    if (syy == 0.0) return kNaN;
    return std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0);
}

inline double abs_energy(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    double s = 0.0;
    for (double a : v) s += a * a;
    return s;
}

inline double count_above_mean(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    const double m = mean(v);
    return static_cast<double>(std::count_if(v.begin(), v.end(), [m](double a) { return a > m; }));
}

inline double count_below_mean(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    const double m = mean(v);
    return static_cast<double>(std::count_if(v.begin(), v.end(), [m](double a) { return a < m; }));
}

// Relative positions (in [0, 1)) of the first / last maximum or minimum: the first occurrence
// counts from the start, the last from one past its position.
inline double first_location(const std::vector<double>& v, bool maximum) {
    if (v.empty()) return kNaN;
    auto it = maximum ? std::max_element(v.begin(), v.end()) : std::min_element(v.begin(), v.end());
    return static_cast<double>(it - v.begin()) / static_cast<double>(v.size());
}

inline double last_location(const std::vector<double>& v, bool maximum) {
    if (v.empty()) return kNaN;
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (maximum ? v[i] >= v[best] : v[i] <= v[best]) best = i;
    }
    return static_cast<double>(best + 1) / static_cast<double>(v.size());
}

// Last value minus the one before it.
inline double delta_diff(const std::vector<double>& v) {
    return v.size() < 2 ? kNaN : v.back() - v[v.size() - 2];
}

// The oldest value of the series (the value the window reaches back to).
inline double past_value(const std::vector<double>& v) { return v.empty() ? kNaN : v.front(); }

// Sums of the 2nd, 3rd and 4th powers of the deviations from the mean.
struct CentralSums {
    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
};

inline CentralSums central_sums(const std::vector<double>& v) {
    const double m = mean(v);
    CentralSums c;
    for (double a : v) {
        const double d = a - m, d2 = d * d;
        c.s2 += d2;
        c.s3 += d2 * d;
        c.s4 += d2 * d2;
    }
    return c;
}

// Sample skewness and excess kurtosis with the usual bias corrections; 0 for a constant series.
inline double skewness(const std::vector<double>& v) {
    const auto n = static_cast<double>(v.size());
    if (n < 3.0) return kNaN;
    const CentralSums c = central_sums(v);
    if (c.s2 == 0.0) return 0.0;
    const double m2 = c.s2 / n, m3 = c.s3 / n;
    return std::sqrt(n * (n - 1.0)) / (n - 2.0) * m3 / std::pow(m2, 1.5);
}

inline double kurtosis(const std::vector<double>& v) {
    const auto n = static_cast<double>(v.size());
    if (n < 4.0) return kNaN;
    const CentralSums c = central_sums(v);
    if (c.s2 == 0.0) return 0.0;
    const double g = n * (n + 1.0) * (n - 1.0) * c.s4 / (c.s2 * c.s2);
    return (g - 3.0 * (n - 1.0) * (n - 1.0)) / ((n - 2.0) * (n - 3.0));
}

// Autocorrelation at `lag` (values normalised by the series' variance).
inline double autocorrelation(const std::vector<double>& v, std::ptrdiff_t lag) {
    const auto n = static_cast<std::ptrdiff_t>(v.size());
    if (lag < 0 || n == 0 || lag >= n) return kNaN;
    const double m = mean(v);
    const double var = variance(v, 0);
    if (!(var > 0.0)) return kNaN;
    double s = 0.0;
    for (std::ptrdiff_t i = 0; i + lag < n; ++i) s += (v[i] - m) * (v[i + lag] - m);
    return s / (static_cast<double>(n - lag) * var);
}

// Share of values further than r standard deviations from the mean.
inline double ratio_beyond_r_sigma(const std::vector<double>& v, double r) {
    if (v.empty()) return kNaN;
    const double m = mean(v);
    const double sd = std::sqrt(variance(v, 0));
    const auto k =
        std::count_if(v.begin(), v.end(), [&](double a) { return std::fabs(a - m) > r * sd; });
    return static_cast<double>(k) / static_cast<double>(v.size());
}

// 1.0 when the standard deviation exceeds r times the range, else 0.0.
inline double large_standard_deviation(const std::vector<double>& v, double r) {
    if (v.empty()) return kNaN;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return std::sqrt(variance(v, 0)) > r * (*hi - *lo) ? 1.0 : 0.0;
}

// Number of crossings of the level m (sign changes of x - m, zeros skipped).
inline double number_crossing_m(const std::vector<double>& v, double m) {
    if (v.empty()) return kNaN;
    int last = 0;
    double crossings = 0.0;
    for (double a : v) {
        const int s = a > m ? 1 : (a < m ? -1 : 0);
        if (s == 0) continue;
        if (last != 0 && s != last) crossings += 1.0;
        last = s;
    }
    return crossings;
}

// Mean of x[i] * x[i + lag] * x[i + 2 lag], a measure of non-linearity.
inline double c3(const std::vector<double>& v, std::ptrdiff_t lag) {
    const auto n = static_cast<std::ptrdiff_t>(v.size());
    if (lag < 0 || n - 2 * lag <= 0) return kNaN;
    double s = 0.0;
    for (std::ptrdiff_t i = 0; i + 2 * lag < n; ++i) s += v[i] * v[i + lag] * v[i + 2 * lag];
    return s / static_cast<double>(n - 2 * lag);
}

}  // namespace tessil::kernels::calc
