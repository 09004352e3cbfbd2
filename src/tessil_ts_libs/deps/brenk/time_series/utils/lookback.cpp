// Stand-in: provides the look-back window estimates that the delivered modules call.
// Look-back window estimates from the autocorrelation structure of a table's series.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/kernels/series_stats.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Two-sided 1% normal quantile: partial autocorrelations beyond it count as significant.
constexpr double kSignificance = 2.576;
// The cross-validated approaches look at this many of the most recent rows at most.
constexpr long kCvRows = 5000;
constexpr long kModelCvRows = 3000;
// A row further than this many robust spreads from the mean of its two neighbours, and further
// than either of them is from theirs, counts as an isolated outlier.
constexpr double kSpikeCut = 5.0;

const std::vector<std::string>& approaches() {
    static const std::vector<std::string> names = {"aic", "bic",      "t-stat",
                                                   "cv",  "model-cv", "multi-stat"};
    return names;
}

struct SeriesStats {
    bool ok = false;
    long maxlag = 0;
    std::vector<double> acf, pacf, sigma2;
};

SeriesStats stats_of(const std::vector<double>& y, long max_lookback) {
    SeriesStats st;
    const long n = static_cast<long>(y.size());
    st.maxlag = std::min<long>(max_lookback, n / 4);
    if (n < tessil::kernels::kFewestRowsForLookback || st.maxlag < 1) return st;
    st.acf.assign(st.maxlag + 1, kNaN);
    st.pacf.assign(st.maxlag + 1, kNaN);
    st.sigma2.assign(st.maxlag + 1, kNaN);
    {
        py::gil_scoped_release release;
        st.ok = tessil::kernels::autocorrelation(y.data(), n, st.maxlag, st.acf.data());
        if (st.ok) {
            tessil::kernels::durbin_levinson(st.acf.data(), st.maxlag, st.pacf.data(),
                                             st.sigma2.data());
        }
    }
    return st;
}

// The order rules over one series' statistics, each computed without the interpreter lock.
double information_order(const SeriesStats& st, double n, double penalty) {
    py::gil_scoped_release release;
    return tessil::kernels::information_order(st.sigma2.data(), st.maxlag, n, penalty);
}

double tstat_order(const SeriesStats& st, double n) {
    py::gil_scoped_release release;
    return tessil::kernels::pacf_cutoff(st.pacf.data(), st.maxlag, n, kSignificance);
}

double acf_period(const SeriesStats& st, double n) {
    py::gil_scoped_release release;
    return tessil::kernels::acf_period(st.acf.data(), st.maxlag, n);
}

std::vector<double> column_of(const py::array_t<double, py::array::c_style>& table,
                              std::int64_t c) {
    py::gil_scoped_release release;
    return tessil::kernels::finite_column(table.data(), table.shape(0), table.shape(1), c);
}

double median_in_place(std::vector<double>& v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The value the cubic through the two rows on each side of row i gives it, or the mean of its
// two neighbours next to the ends or next to another outlier.  On a seasonal peak the
// neighbours' mean falls short by the curvature (by 0.9 ppm on monthly CO2, whose partial
// autocorrelation at lag 25 then crosses the significance line), and the replaced row would be
// a small outlier of its own.
double smooth_value_at(const std::vector<double>& y, const std::vector<bool>& outlier,
                       std::size_t i) {
    if (i >= 2 && i + 2 < y.size() && !outlier[i - 2] && !outlier[i + 2])
        return (4.0 * (y[i - 1] + y[i + 1]) - (y[i - 2] + y[i + 2])) / 6.0;
    return 0.5 * (y[i - 1] + y[i + 1]);
}

// Replaces the isolated outliers of y by the value a smooth curve through their neighbours gives
// them (smooth_value_at).  A few spikes would otherwise pass for autocorrelation at the lags
// between them and lengthen the look-back until every window holds several of them.  A series
// that its neighbours' means fit exactly for most rows has no spread to measure outliers
// against and is left as it is.
void replace_isolated_outliers(std::vector<double>& y) {
    const std::size_t n = y.size();
    if (n < 5) return;
    std::vector<double> gap(n);
    for (std::size_t i = 1; i + 1 < n; ++i) gap[i] = y[i] - 0.5 * (y[i - 1] + y[i + 1]);
    gap[0] = gap[1];
    gap[n - 1] = gap[n - 2];
    std::vector<double> spread(gap);
    const double center = median_in_place(spread);
    for (auto& v : spread) v = std::fabs(v - center);
    const double cut = kSpikeCut * 1.4826 * median_in_place(spread);
    if (!(cut > 0.0)) return;
    std::vector<std::size_t> outliers;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double a = std::fabs(gap[i]);
        if (a > cut && a >= std::fabs(gap[i - 1]) && a >= std::fabs(gap[i + 1]))
            outliers.push_back(i);
    }
    // Every outlier's value from the series as it was, so that one replaced row does not move
    // the next.
    std::vector<bool> outlier(n, false);
    for (auto i : outliers) outlier[i] = true;
    std::vector<double> smooth;
    for (auto i : outliers) smooth.push_back(smooth_value_at(y, outlier, i));
    for (std::size_t k = 0; k < outliers.size(); ++k) y[outliers[k]] = smooth[k];
}

// Isolated outliers of every column of the table replaced in place (see
// replace_isolated_outliers), over each column's finite values.
void replace_table_outliers(py::array_t<double, py::array::c_style>& table) {
    const py::ssize_t rows = table.shape(0), cols = table.shape(1);
    double* data = table.mutable_data();
    py::gil_scoped_release release;
    for (py::ssize_t c = 0; c < cols; ++c) {
        std::vector<py::ssize_t> at;
        std::vector<double> y;
        for (py::ssize_t r = 0; r < rows; ++r) {
            if (std::isfinite(data[r * cols + c])) {
                at.push_back(r);
                y.push_back(data[r * cols + c]);
            }
        }
        replace_isolated_outliers(y);
        for (std::size_t i = 0; i < at.size(); ++i) data[at[i] * cols + c] = y[i];
    }
}

// Candidate look-backs for the cross-validated approaches.
std::vector<long> candidates(long maxlag, double period) {
    std::vector<long> out;
    for (long k : {1L, 2L, 3L, 4L, 5L, 6L, 8L, 10L, 12L, 15L, 20L, 25L, 30L, 40L, 50L}) {
        if (k <= maxlag) out.push_back(k);
    }
    if (std::isfinite(period) && period <= maxlag) out.push_back(static_cast<long>(period));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Rows [start, stop) of an array.
py::object row_slice(const py::object& arr, long start, long stop) {
    return arr.attr("__getitem__")(py::slice(start, stop, 1));
}

// Mean squared error of one-step forecasts over three expanding folds of `count` rows: fold f
// trains on the first (f + 1) / 5 of the rows and forecasts the next fifth, by
// `forecast(cut, end)`.  Folds with fewer than `min_train` training rows are skipped; NaN when
// none is left.
double folds_error(long count, long min_train, const py::object& truth,
                   const std::function<py::object(long, long)>& forecast) {
    py::object np = tessil::numpy();
    double err = 0.0;
    int folds = 0;
    for (int f = 1; f <= 3; ++f) {
        const long cut = count * (f + 1) / 5, end = count * (f + 2) / 5;
        if (cut < min_train || end <= cut) continue;
        py::object resid = row_slice(truth, cut, end).attr("__sub__")(forecast(cut, end));
        err += np.attr("mean")(resid.attr("__mul__")(resid)).cast<double>();
        ++folds;
    }
    return folds == 0 ? kNaN : err / folds;
}

// The candidate look-back with the lowest error; a later candidate must beat it by more than
// rounding.
struct LowestError {
    double order = kNaN;
    double error = std::numeric_limits<double>::infinity();
    void offer(long p, double err) {
        if (err < error * (1.0 - 1e-9)) {
            error = err;
            order = static_cast<double>(p);
        }
    }
};

// Mean squared one-step error of autoregressive least-squares fits over three expanding
// folds of the series, for each candidate order; the order with the lowest error wins.
double cv_order(const std::vector<double>& full, long maxlag, double period) {
    const long n = std::min<long>(static_cast<long>(full.size()), kCvRows);
    std::vector<double> y(full.end() - n, full.end());
    if (n < 20) return kNaN;
    py::object np = tessil::numpy();
    py::array_t<double> series(static_cast<py::ssize_t>(n), y.data());
    LowestError best;
    for (long p : candidates(std::min<long>(maxlag, n / 4), period)) {
        // Lag matrix: row t holds y[t-p..t-1] and a constant; the response is y[t].
        py::object view =
            np.attr("lib").attr("stride_tricks").attr("sliding_window_view")(series, p);
        py::object lags = row_slice(view, 0, n - p);
        py::object ones = np.attr("ones")(py::make_tuple(n - p, 1));
        py::list parts;
        parts.append(lags);
        parts.append(ones);
        py::object design = np.attr("hstack")(parts);
        py::object target = row_slice(series, p, n);
        best.offer(p, folds_error(n - p, p + 2, target, [&](long cut, long end) {
                       py::object coef = np.attr("linalg").attr("lstsq")(
                           row_slice(design, 0, cut), row_slice(target, 0, cut),
                           py::arg("rcond") = py::none())[py::int_(0)];
                       return row_slice(design, cut, end).attr("__matmul__")(coef);
                   }));
    }
    return best.order;
}

// Like cv_order, but a ridge regression over windows of every feature column predicts the
// target, so that the look-back also reflects what the other columns tell about it.
double model_cv_order(const py::array_t<double, py::array::c_style>& table,
                      const std::vector<std::int64_t>& features, std::int64_t target, long maxlag,
                      double period) {
    py::object np = tessil::numpy();
    const long rows = static_cast<long>(table.shape(0));
    const long n = std::min<long>(rows, kModelCvRows);
    if (n < 30) return kNaN;
    py::object feature_list = py::cast(tessil::joined(features, {target}));
    py::object recent = row_slice(table, rows - n, rows);
    py::object inputs =
        recent.attr("__getitem__")(py::make_tuple(py::slice(0, n, 1), feature_list));
    py::object scaled =
        tessil::import("sklearn.preprocessing.StandardScaler")().attr("fit_transform")(inputs);
    py::object response = recent.attr("__getitem__")(py::make_tuple(py::slice(0, n, 1), target));
    py::object ridge_type = tessil::import("sklearn.linear_model.Ridge");
    py::object view_fn = np.attr("lib").attr("stride_tricks").attr("sliding_window_view");
    LowestError best;
    std::vector<long> grid;
    for (long p : candidates(std::min<long>(maxlag, n / 5), period)) {
        if (p == 1 || p == 2 || p == 5 || p == 10 || p == 20 || p == 30 || p == 50 ||
            static_cast<double>(p) == period) {
            grid.push_back(p);
        }
    }
    for (long p : grid) {
        // Windows of p rows before each target row, flattened.
        py::object view = view_fn(scaled, p, py::arg("axis") = 0);  // (n-p+1, c, p)
        py::object design = row_slice(view, 0, n - p).attr("reshape")(n - p, -1);
        py::object y = row_slice(response, p, n);
        best.offer(p, folds_error(n - p, 10, y, [&](long cut, long end) {
                       py::object model = ridge_type(py::arg("alpha") = 1.0);
                       model.attr("fit")(row_slice(design, 0, cut), row_slice(y, 0, cut));
                       return model.attr("predict")(row_slice(design, cut, end));
                   }));
    }
    return best.order;
}

double estimate(Args& a) {
    py::object np = tessil::numpy();
    const std::string approach = py::str(a["approach"]).cast<std::string>();
    const auto& names = approaches();
    if (std::find(names.begin(), names.end(), approach) == names.end()) {
        std::string known;
        for (const auto& s : names) known += (known.empty() ? "'" : ", '") + s + "'";
        tessil::raise(PyExc_ValueError,
                      "Unknown look-back approach '" + approach + "'; use one of " + known);
    }
    const double cap_value = tessil::float_of(a["max_lookback"], "max_lookback");
    if (!(cap_value >= 1.0)) {
        tessil::raise(PyExc_ValueError, "max_lookback must be at least 1");
    }
    // A cap beyond any table's length caps nothing (and would not survive a cast to long).
    const long cap = cap_value >= 1e18 ? static_cast<long>(1e18) : static_cast<long>(cap_value);

    py::object X = a["X"];
    // Tables may carry non-numeric columns (a time column): only the chosen columns are read.
    py::object arr = np.attr("asarray")(X);
    if (arr.attr("ndim").cast<int>() == 1) arr = arr.attr("reshape")(-1, 1);
    if (arr.attr("ndim").cast<int>() != 2) {
        tessil::raise(PyExc_ValueError, "X must be a 2-D table");
    }
    const py::ssize_t ncols = arr.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    auto [feats, tgts] =
        tessil::features_and_targets(a["feature_columns"], a["target_columns"], ncols);
    if (tgts.empty()) return kNaN;

    const auto used = tessil::joined(feats, tgts);
    auto sub = tessil::f64_copy(arr.attr("__getitem__")(
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::cast(used))));
    replace_table_outliers(sub);
    const py::ssize_t width = sub.shape(1);
    auto index_in = [&](std::int64_t c) {
        return static_cast<std::int64_t>(std::find(used.begin(), used.end(), c) - used.begin());
    };
    std::vector<std::int64_t> feat_local, tgt_local;
    for (auto f : feats) feat_local.push_back(index_in(f));
    for (auto t : tgts) tgt_local.push_back(index_in(t));

    double result = kNaN;
    auto take = [&](double v) {
        if (std::isfinite(v)) result = std::isfinite(result) ? std::max(result, v) : v;
    };

    if (approach == "multi-stat") {
        // Median over every column of its dominant cycle, or of its partial-autocorrelation
        // cut-off when it has no cycle.
        std::vector<double> found;
        for (py::ssize_t c = 0; c < width; ++c) {
            auto y = column_of(sub, c);
            auto st = stats_of(y, cap);
            if (!st.ok) continue;
            double v = acf_period(st, static_cast<double>(y.size()));
            if (!std::isfinite(v)) v = tstat_order(st, static_cast<double>(y.size()));
            found.push_back(v);
        }
        if (!found.empty()) {
            std::sort(found.begin(), found.end());
            const std::size_t m = found.size();
            result = m % 2 ? found[m / 2] : std::ceil(0.5 * (found[m / 2 - 1] + found[m / 2]));
        }
    } else {
        for (auto t : tgt_local) {
            auto y = column_of(sub, t);
            auto st = stats_of(y, cap);
            if (!st.ok) continue;
            const double n = static_cast<double>(y.size());
            if (approach == "aic") {
                take(information_order(st, n, 2.0));
            } else if (approach == "bic") {
                take(information_order(st, n, std::log(n)));
            } else if (approach == "t-stat") {
                take(tstat_order(st, n));
            } else if (approach == "cv") {
                take(cv_order(y, st.maxlag, acf_period(st, n)));
            } else {
                take(model_cv_order(sub, feat_local, t, st.maxlag, acf_period(st, n)));
            }
        }
    }
    if (std::isfinite(result)) result = std::min<double>(std::max(result, 1.0), cap);
    return result;
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Look-back window estimates for time-series tables.";
    tessil::def_function(
        m, "intelligent_lookback_window",
        {"X",
         {"feature_columns", py::none()},
         {"target_columns", py::none()},
         {"approach", py::str("multi-stat")},
         {"max_lookback", py::int_(50)}},
        [](Args& a) -> py::object {
            const double v = estimate(a);
            if (std::isfinite(v)) return py::int_(static_cast<long>(v));
            return py::float_(kNaN);
        },
        "Estimates a look-back window (a whole number from 1 to max_lookback) from the\n"
        "training table X (2-D; feature_columns and target_columns are positions; targets\n"
        "default to the features).  Approaches, per target column, taking the largest:\n"
        "  'aic', 'bic'   autoregressive order minimising the information criterion of the\n"
        "                 Yule-Walker fits;\n"
        "  't-stat'       largest lag with a significant partial autocorrelation (1%);\n"
        "  'cv'           autoregressive order with the lowest cross-validated one-step error;\n"
        "  'model-cv'     window length with the lowest cross-validated error of a ridge\n"
        "                 regression over windows of every feature column;\n"
        "  'multi-stat'   median over all feature and target columns of the dominant cycle\n"
        "                 length (or the partial-autocorrelation cut-off).\n"
        "Isolated outliers (rows far from the mean of their two neighbours) are first replaced\n"
        "by the cubic through the two rows on each side, so that a few spikes do not lengthen\n"
        "the estimate.\n"
        "Returns NaN when no column admits an estimate (too short or constant).");
}
