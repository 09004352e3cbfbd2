// Features of look-back windows: each (length x chans) window of a (count x length x chans)
// block becomes one row.  Plain C++ over contiguous float64 buffers, no Python types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tessil::kernels {

// Spreads at or below this are treated as no spread (divided by 1 instead).
constexpr double kFlatSpread = 1e-12;

inline double channel_mean(const double* w, std::ptrdiff_t length, std::ptrdiff_t chans,
                           std::ptrdiff_t c) {
    double s = 0.0;
    for (std::ptrdiff_t l = 0; l < length; ++l) s += w[l * chans + c];
    return s / static_cast<double>(length);
}

inline double channel_std(const double* w, std::ptrdiff_t length, std::ptrdiff_t chans,
                          std::ptrdiff_t c, double mean) {
    double s = 0.0;
    for (std::ptrdiff_t l = 0; l < length; ++l) {
        const double d = w[l * chans + c] - mean;
        s += d * d;
    }
    return std::sqrt(s / static_cast<double>(length));
}

// The mean (level) of each channel of each window: levels is (count x chans).
inline void window_levels(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                          std::ptrdiff_t chans, double* levels) {
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        for (std::ptrdiff_t c = 0; c < chans; ++c) {
            levels[w * chans + c] = channel_mean(win + w * length * chans, length, chans, c);
        }
    }
}

// A straight line over time must explain at least this share of the variance of the training
// windows' levels for them to count as following a trend.
constexpr double kLevelTrendShare = 0.7;

// Whether a straight line over time explains at least `share` of the variance of channel c of
// the (count x chans) window levels, in time order.
inline bool levels_follow_trend(const double* levels, std::ptrdiff_t count, std::ptrdiff_t chans,
                                std::ptrdiff_t c, double share = kLevelTrendShare) {
    double mean = 0.0;
    for (std::ptrdiff_t w = 0; w < count; ++w) mean += levels[w * chans + c];
    mean /= static_cast<double>(count);
    const double middle = 0.5 * static_cast<double>(count - 1);
    double tv = 0.0, tt = 0.0, vv = 0.0;
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double t = static_cast<double>(w) - middle, d = levels[w * chans + c] - mean;
        tv += t * d;
        tt += t * t;
        vv += d * d;
    }
    return tt > 0.0 && vv > 0.0 && tv * tv >= share * tt * vv;
}

// Each window as its shape in units of shape_scale[c] plus its level taken from center[c] in
// units of level_scale[c], per channel, each value then held within [-limit, limit]; out has
// the shape of win.  With `hold` the level is first held within [low[c], high[c]].
inline void shape_plus_level(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                             std::ptrdiff_t chans, const double* low, const double* high, bool hold,
                             const double* center, const double* level_scale,
                             const double* shape_scale, double limit, double* out) {
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * length * chans;
        double* dst = out + w * length * chans;
        for (std::ptrdiff_t c = 0; c < chans; ++c) {
            const double m = channel_mean(src, length, chans, c);
            const double held = hold ? std::min(std::max(m, low[c]), high[c]) : m;
            const double level = (held - center[c]) / level_scale[c];
            for (std::ptrdiff_t l = 0; l < length; ++l) {
                const double v = (src[l * chans + c] - m) / shape_scale[c] + level;
                dst[l * chans + c] = std::min(std::max(v, -limit), limit);
            }
        }
    }
}

// Each window standardised per channel by its own mean and standard deviation, kept in place
// (out has the shape of win).
inline void normalize_windows(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                              std::ptrdiff_t chans, double* out) {
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * length * chans;
        double* dst = out + w * length * chans;
        for (std::ptrdiff_t c = 0; c < chans; ++c) {
            const double m = channel_mean(src, length, chans, c);
            double sd = channel_std(src, length, chans, c, m);
            if (!(sd > kFlatSpread)) sd = 1.0;
            for (std::ptrdiff_t l = 0; l < length; ++l) {
                dst[l * chans + c] = (src[l * chans + c] - m) / sd;
            }
        }
    }
}

// Each window as its level and its shape, per channel, after dividing its values by
// magnitude[c] (which keeps values near the largest doubles finite): row 0 of the output holds
// the window's mean (its level), rows 1 .. length the values minus that mean.  A window of one
// row is its level alone.  out is (count x rows_out x chans), rows_out = shaped_rows(length).
inline std::ptrdiff_t shaped_rows(std::ptrdiff_t length) { return length > 1 ? length + 1 : 1; }

inline void level_and_shape(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                            std::ptrdiff_t chans, const double* magnitude, double* out) {
    const std::ptrdiff_t rows_out = shaped_rows(length);
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * length * chans;
        double* dst = out + w * rows_out * chans;
        for (std::ptrdiff_t c = 0; c < chans; ++c) {
            double level = 0.0;
            for (std::ptrdiff_t l = 0; l < length; ++l) level += src[l * chans + c] / magnitude[c];
            level /= static_cast<double>(length);
            dst[c] = level;
            for (std::ptrdiff_t l = 0; l < rows_out - 1; ++l) {
                dst[(l + 1) * chans + c] = src[l * chans + c] / magnitude[c] - level;
            }
        }
    }
}

// In place, on the (count x rows x chans) output of level_and_shape: each level (row 0) is held
// within [low[c], high[c]] when `hold` is set, then taken from center[c] in units of
// level_scale[c]; the shape rows are divided by shape_scale[c].
inline void scale_level_and_shape(double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                                  std::ptrdiff_t chans, const double* low, const double* high,
                                  bool hold, const double* center, const double* level_scale,
                                  const double* shape_scale) {
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        double* dst = win + w * length * chans;
        for (std::ptrdiff_t c = 0; c < chans; ++c) {
            double level = dst[c];
            if (hold) level = std::min(std::max(level, low[c]), high[c]);
            dst[c] = (level - center[c]) / level_scale[c];
            for (std::ptrdiff_t l = 1; l < length; ++l) dst[l * chans + c] /= shape_scale[c];
        }
    }
}

// Each window relative to its last row, per channel.
inline void localize_windows(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                             std::ptrdiff_t chans, double* out) {
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * length * chans;
        const double* last = src + (length - 1) * chans;
        double* dst = out + w * length * chans;
        for (std::ptrdiff_t l = 0; l < length; ++l) {
            for (std::ptrdiff_t c = 0; c < chans; ++c)
                dst[l * chans + c] = src[l * chans + c] - last[c];
        }
    }
}

// Orthonormal Haar wavelet coefficients of every channel: `length` per channel, the overall
// approximation first, then the details from the coarsest level to the finest.  A level of odd
// length carries its last value up unchanged.  out is (count x chans*length), channel-major.
inline void haar_coefficients(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                              std::ptrdiff_t chans, double* out) {
    const double r2 = std::sqrt(0.5);
    std::vector<double> level(static_cast<std::size_t>(length));
    std::vector<double> next(static_cast<std::size_t>(length));
    std::vector<std::vector<double>> details;
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * length * chans;
        double* dst = out + w * chans * length;
        for (std::ptrdiff_t c = 0; c < chans; ++c) {
            for (std::ptrdiff_t l = 0; l < length; ++l) level[l] = src[l * chans + c];
            std::ptrdiff_t n = length;
            details.clear();
            while (n > 1) {
                const std::ptrdiff_t half = n / 2;
                std::vector<double> d(static_cast<std::size_t>(half));
                for (std::ptrdiff_t i = 0; i < half; ++i) {
                    next[i] = (level[2 * i] + level[2 * i + 1]) * r2;
                    d[i] = (level[2 * i] - level[2 * i + 1]) * r2;
                }
                std::ptrdiff_t m = half;
                if (n % 2) next[m++] = level[n - 1];
                details.push_back(std::move(d));
                std::copy(next.begin(), next.begin() + m, level.begin());
                n = m;
            }
            double* o = dst + c * length;
            std::ptrdiff_t k = 0;
            o[k++] = level[0];
            for (auto it = details.rbegin(); it != details.rend(); ++it) {
                for (double v : *it) o[k++] = v;
            }
            // Carried values leave fewer details than values; the rest stays zero.
            for (; k < length; ++k) o[k] = 0.0;
        }
    }
}

// Magnitudes of the discrete Fourier transform of every channel, for the frequencies 0 to
// length / 2: out is (count x chans*(length/2 + 1)), channel-major, scaled by 1/length.
inline void fourier_magnitudes(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                               std::ptrdiff_t chans, double* out) {
    const std::ptrdiff_t bins = length / 2 + 1;
    const double two_pi = 6.283185307179586;
    std::vector<double> cs(static_cast<std::size_t>(length)), sn(static_cast<std::size_t>(length));
    for (std::ptrdiff_t t = 0; t < length; ++t) {
        cs[t] = std::cos(two_pi * static_cast<double>(t) / static_cast<double>(length));
        sn[t] = std::sin(two_pi * static_cast<double>(t) / static_cast<double>(length));
    }
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * length * chans;
        double* dst = out + w * chans * bins;
        for (std::ptrdiff_t c = 0; c < chans; ++c) {
            for (std::ptrdiff_t k = 0; k < bins; ++k) {
                double re = 0.0, im = 0.0;
                for (std::ptrdiff_t t = 0; t < length; ++t) {
                    const std::ptrdiff_t idx = (k * t) % length;
                    re += src[t * chans + c] * cs[idx];
                    im -= src[t * chans + c] * sn[idx];
                }
                dst[c * bins + k] = std::sqrt(re * re + im * im) / static_cast<double>(length);
            }
        }
    }
}

// Linear-interpolated quantile q of sorted values.
inline double sorted_quantile(const std::vector<double>& v, double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1.0 - f) + v[i + 1] * f : v[i];
}

enum class WindowSummary { Basic, Advanced, HigherOrder };

inline std::ptrdiff_t summary_width(WindowSummary kind) {
    switch (kind) {
        case WindowSummary::Basic:
            return 4;
        case WindowSummary::Advanced:
            return 8;
        case WindowSummary::HigherOrder:
            return 2;
    }
    return 0;
}

// Per channel: Basic gives mean, standard deviation, minimum, maximum; Advanced adds median,
// lower and upper quartile and the last value; HigherOrder gives skewness and excess kurtosis
// (0 for a flat window).  out is (count x chans*width), channel-major.
inline void summarize_windows(const double* win, std::ptrdiff_t count, std::ptrdiff_t length,
                              std::ptrdiff_t chans, WindowSummary kind, double* out) {
    const std::ptrdiff_t width = summary_width(kind);
    std::vector<double> v(static_cast<std::size_t>(length));
    for (std::ptrdiff_t w = 0; w < count; ++w) {
        const double* src = win + w * length * chans;
        double* dst = out + w * chans * width;
        for (std::ptrdiff_t c = 0; c < chans; ++c) {
            double* o = dst + c * width;
            const double m = channel_mean(src, length, chans, c);
            const double sd = channel_std(src, length, chans, c, m);
            if (kind == WindowSummary::HigherOrder) {
                double m3 = 0.0, m4 = 0.0;
                for (std::ptrdiff_t l = 0; l < length; ++l) {
                    const double d = src[l * chans + c] - m;
                    m3 += d * d * d;
                    m4 += d * d * d * d;
                }
                m3 /= static_cast<double>(length);
                m4 /= static_cast<double>(length);
                const bool flat = !(sd > kFlatSpread);
                o[0] = flat ? 0.0 : m3 / (sd * sd * sd);
                o[1] = flat ? 0.0 : m4 / (sd * sd * sd * sd) - 3.0;
                continue;
            }
            for (std::ptrdiff_t l = 0; l < length; ++l) v[l] = src[l * chans + c];
            std::sort(v.begin(), v.end());
            o[0] = m;
            o[1] = sd;
            o[2] = v.front();
            o[3] = v.back();
            if (kind == WindowSummary::Advanced) {
                o[4] = sorted_quantile(v, 0.5);
                o[5] = sorted_quantile(v, 0.25);
                o[6] = sorted_quantile(v, 0.75);
                o[7] = src[(length - 1) * chans + c];
            }
        }
    }
}

}  // namespace tessil::kernels
