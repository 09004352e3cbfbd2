// Look-back window estimates from the autocorrelation structure of a table's series.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessil/kernels/outside_series_stats.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Two-sided 1% normal quantile: partial autocorrelations beyond it count as significant.
constexpr double kSignificance = 2.576;
// The cross-validated approaches look at this many of the most recent rows at most.
constexpr long kCvRows = 5000;
constexpr long kModelCvRows = 3000;

const std::vector<std::string>& approaches() {
    static const std::vector<std::string> names = {"aic", "bic", "t-stat", "cv", "model-cv",
                                                   "multi-stat"};
    return names;
}

std::vector<std::int64_t> positions(py::handle columns, py::ssize_t ncols, const char* what,
                                    const std::vector<std::int64_t>& fallback) {
    if (columns.is_none()) return fallback;
    std::vector<std::int64_t> out;
    for (auto c : py::iter(columns)) {
        if (!py::hasattr(c, "__index__") || py::isinstance<py::bool_>(c)) {
            tessil::raise(PyExc_ValueError, std::string(what) +
                                                " must hold column positions (integers); got " +
                                                py::repr(columns).cast<std::string>());
        }
        const std::int64_t p = py::int_(c.attr("__index__")()).cast<std::int64_t>();
        if (p < 0 || p >= ncols) {
            tessil::raise(PyExc_ValueError, std::string(what) + " position " + std::to_string(p) +
                                                " is outside the " + std::to_string(ncols) +
                                                " columns of the table");
        }
        out.push_back(p);
    }
    return out;
}

// The finite values of one column, in row order.
std::vector<double> column_of(const double* data, py::ssize_t rows, py::ssize_t cols,
                              std::int64_t c) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (py::ssize_t r = 0; r < rows; ++r) {
        const double v = data[r * cols + c];
        if (std::isfinite(v)) out.push_back(v);
    }
    return out;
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
    if (n < 10 || st.maxlag < 1) return st;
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

// Order minimising n log(sigma2_k) + penalty * k over the Yule-Walker fits.
double information_order(const SeriesStats& st, double n, double penalty) {
    double best = kNaN, best_value = std::numeric_limits<double>::infinity();
    for (long k = 1; k <= st.maxlag; ++k) {
        const double s2 = st.sigma2[k];
        if (!(s2 > 0.0)) break;
        const double value = n * std::log(s2) + penalty * static_cast<double>(k);
        if (value < best_value) {
            best_value = value;
            best = static_cast<double>(k);
        }
    }
    return best;
}

// Largest lag whose partial autocorrelation is significant; 1 when none is.
double tstat_order(const SeriesStats& st, double n) {
    long best = 1;
    for (long k = 1; k <= st.maxlag; ++k) {
        const double p = st.pacf[k];
        if (std::isnan(p)) break;
        if (std::fabs(p) * std::sqrt(n) > kSignificance) best = k;
    }
    return static_cast<double>(best);
}

// Period of the dominant cycle: the highest autocorrelation peak after the first zero
// crossing, when it is significant.  NaN when the series shows no cycle within the lags.
double acf_period(const SeriesStats& st, double n) {
    long k = 1;
    while (k <= st.maxlag && st.acf[k] > 0.0) ++k;
    double best = kNaN, best_value = 2.0 / std::sqrt(n);
    for (; k < st.maxlag; ++k) {
        if (st.acf[k] > st.acf[k - 1] && st.acf[k] >= st.acf[k + 1] && st.acf[k] > best_value) {
            best_value = st.acf[k];
            best = static_cast<double>(k);
        }
    }
    return best;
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

// Mean squared one-step error of autoregressive least-squares fits over three expanding
// folds of the series, for each candidate order; the order with the lowest error wins.
double cv_order(const std::vector<double>& full, long maxlag, double period) {
    const long n = std::min<long>(static_cast<long>(full.size()), kCvRows);
    std::vector<double> y(full.end() - n, full.end());
    if (n < 20) return kNaN;
    py::object np = py::module_::import("numpy");
    py::array_t<double> series(static_cast<py::ssize_t>(n), y.data());
    double best = kNaN, best_err = std::numeric_limits<double>::infinity();
    for (long p : candidates(std::min<long>(maxlag, n / 4), period)) {
        // Lag matrix: row t holds y[t-p..t-1] and a constant; the response is y[t].
        py::object view = np.attr("lib").attr("stride_tricks").attr("sliding_window_view")(series, p);
        py::object lags = view.attr("__getitem__")(py::slice(0, n - p, 1));
        py::object ones = np.attr("ones")(py::make_tuple(n - p, 1));
        py::list parts;
        parts.append(lags);
        parts.append(ones);
        py::object design = np.attr("hstack")(parts);
        py::object target = series.attr("__getitem__")(py::slice(p, n, 1));
        const long rows = n - p;
        double err = 0.0;
        int folds = 0;
        for (int f = 1; f <= 3; ++f) {
            const long cut = rows * (f + 1) / 5, end = rows * (f + 2) / 5;
            if (cut < p + 2 || end <= cut) continue;
            py::object coef = np.attr("linalg").attr("lstsq")(
                design.attr("__getitem__")(py::slice(0, cut, 1)),
                target.attr("__getitem__")(py::slice(0, cut, 1)), py::arg("rcond") = py::none())[py::int_(0)];
            py::object pred = design.attr("__getitem__")(py::slice(cut, end, 1)).attr("__matmul__")(coef);
            py::object resid = target.attr("__getitem__")(py::slice(cut, end, 1)).attr("__sub__")(pred);
            err += np.attr("mean")(resid.attr("__mul__")(resid)).cast<double>();
            ++folds;
        }
        if (folds == 0) continue;
        err /= folds;
        if (err < best_err * (1.0 - 1e-9)) {
            best_err = err;
            best = static_cast<double>(p);
        }
    }
    return best;
}

// Like cv_order, but a ridge regression over windows of every feature column predicts the
// target, so that the look-back also reflects what the other columns tell about it.
double model_cv_order(const py::array_t<double, py::array::c_style>& table,
                      const std::vector<std::int64_t>& features, std::int64_t target, long maxlag,
                      double period) {
    py::object np = py::module_::import("numpy");
    const long rows = static_cast<long>(table.shape(0));
    const long n = std::min<long>(rows, kModelCvRows);
    if (n < 30) return kNaN;
    py::list feature_list;
    for (auto f : features) feature_list.append(f);
    if (std::find(features.begin(), features.end(), target) == features.end()) {
        feature_list.append(target);
    }
    py::object recent = table.attr("__getitem__")(py::slice(rows - n, rows, 1));
    py::object inputs = recent.attr("__getitem__")(py::make_tuple(py::slice(0, n, 1), feature_list));
    py::object scaled = tessil::import("sklearn.preprocessing.StandardScaler")().attr("fit_transform")(inputs);
    py::object response = recent.attr("__getitem__")(py::make_tuple(py::slice(0, n, 1), target));
    py::object ridge_type = tessil::import("sklearn.linear_model.Ridge");
    py::object view_fn = np.attr("lib").attr("stride_tricks").attr("sliding_window_view");
    double best = kNaN, best_err = std::numeric_limits<double>::infinity();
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
        py::object win = view.attr("__getitem__")(py::slice(0, n - p, 1));
        py::object design = win.attr("reshape")(n - p, -1);
        py::object y = response.attr("__getitem__")(py::slice(p, n, 1));
        const long m = n - p;
        double err = 0.0;
        int folds = 0;
        for (int f = 1; f <= 3; ++f) {
            const long cut = m * (f + 1) / 5, end = m * (f + 2) / 5;
            if (cut < 10 || end <= cut) continue;
            py::object model = ridge_type(py::arg("alpha") = 1.0);
            model.attr("fit")(design.attr("__getitem__")(py::slice(0, cut, 1)),
                              y.attr("__getitem__")(py::slice(0, cut, 1)));
            py::object pred = model.attr("predict")(design.attr("__getitem__")(py::slice(cut, end, 1)));
            py::object resid = y.attr("__getitem__")(py::slice(cut, end, 1)).attr("__sub__")(pred);
            err += np.attr("mean")(resid.attr("__mul__")(resid)).cast<double>();
            ++folds;
        }
        if (folds == 0) continue;
        err /= folds;
        if (err < best_err * (1.0 - 1e-9)) {
            best_err = err;
            best = static_cast<double>(p);
        }
    }
    return best;
}

double estimate(Args& a) {
    py::object np = py::module_::import("numpy");
    const std::string approach = py::str(a["approach"]).cast<std::string>();
    const auto& names = approaches();
    if (std::find(names.begin(), names.end(), approach) == names.end()) {
        std::string known;
        for (const auto& s : names) known += (known.empty() ? "'" : ", '") + s + "'";
        tessil::raise(PyExc_ValueError,
                      "Unknown look-back approach '" + approach + "'; use one of " + known);
    }
    const double cap_value = a["max_lookback"].cast<double>();
    if (!(cap_value >= 1.0)) {
        tessil::raise(PyExc_ValueError, "max_lookback must be at least 1");
    }
    const long cap = static_cast<long>(cap_value);

    py::object X = a["X"];
    // Tables may carry non-numeric columns (a time column): only the chosen columns are read.
    py::object arr = np.attr("asarray")(X);
    if (arr.attr("ndim").cast<int>() == 1) arr = arr.attr("reshape")(-1, 1);
    if (arr.attr("ndim").cast<int>() != 2) {
        tessil::raise(PyExc_ValueError, "X must be a 2-D table");
    }
    const py::ssize_t ncols = arr.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    std::vector<std::int64_t> all;
    for (py::ssize_t i = 0; i < ncols; ++i) all.push_back(i);
    auto feats = positions(a["feature_columns"], ncols, "feature_columns", all);
    auto tgts = positions(a["target_columns"], ncols, "target_columns", feats);
    if (tgts.empty()) return kNaN;

    std::vector<std::int64_t> used = feats;
    for (auto t : tgts) {
        if (std::find(used.begin(), used.end(), t) == used.end()) used.push_back(t);
    }
    py::list used_list;
    for (auto c : used) used_list.append(c);
    auto sub = tessil::f64_copy(arr.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), used_list)));
    const py::ssize_t rows = sub.shape(0), width = sub.shape(1);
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
            auto y = column_of(sub.data(), rows, width, c);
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
            auto y = column_of(sub.data(), rows, width, t);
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
        {"X", {"feature_columns", py::none()}, {"target_columns", py::none()},
         {"approach", py::str("multi-stat")}, {"max_lookback", py::int_(50)}},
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
        "Returns NaN when no column admits an estimate (too short or constant).");
}
