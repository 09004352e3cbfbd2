// Value transforms of time-series tables.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/series_stats.hpp"
#include "tessil/kernels/value_transforms.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// 5% critical value of the Dickey-Fuller t statistic for a regression with a constant.
constexpr double kDickeyFuller5pc = -2.86;

// Runs the Dickey-Fuller kernel on each target column and stores every statistic in
// df_statistics_. Each column is first copied out of the row-major table into a contiguous buffer.
// One target whose statistic lies above the critical value is enough to set difference_. transform
// reads difference_, columns_to_difference_ and n_features_in_, so fit must run first.
py::object fit(Args& a) {
    py::object self = a.self();
    auto arr = tessil::float64_table(a["X"]);
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    auto [feats, tgts] = tessil::features_and_targets(self.attr("feature_columns"),
                                                      self.attr("target_columns"), ncols);

    py::list stats;
    bool difference = false;
    // One buffer serves every target; each pass overwrites all rows entries before the kernel
    // reads them.
    std::vector<double> column(static_cast<std::size_t>(rows));
    for (auto t : tgts) {
        const double* src = arr.data();
        double tstat;
        {
            // The copy and the test touch only C++ memory, so the interpreter lock is released for
            // them; stats.append after the block needs it again.
            py::gil_scoped_release release;
            for (py::ssize_t r = 0; r < rows; ++r) column[r] = src[r * ncols + t];
            tstat = tessil::kernels::dickey_fuller_t(column.data(), rows);
        }
        // The check below relies on tstat == tstat being false for NaN, so a statistic the kernel
        // cannot compute never asks for differencing.
        stats.append(tstat);
        // A unit root cannot be rejected: the series wanders, so work on its steps instead.
        if (tstat == tstat && tstat > kDickeyFuller5pc) difference = true;
    }
    self.attr("df_statistics_") = stats;
    // A single row leaves no step to take, so differencing stays off: rows = 1 gives difference_
    // False even when a statistic is above -2.86.
    self.attr("difference_") = py::bool_(difference && rows > 1);
    // Only feature positions are differenced; targets not among them keep their values from the
    // later row.
    self.attr("columns_to_difference_") = py::cast(feats);
    self.attr("n_features_in_") = ncols;
    return self;
}

py::object transform(Args& a) {
    py::object self = a.self();
    // difference_ is the attribute fit sets; without it transform stops here.
    tessil::require_fitted(self, "difference_",
                           "This DataStationarizer instance is not fitted yet. Call 'fit' first.");
    auto arr = tessil::float64_table(a["X"]);
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    // columns_to_difference_ holds positions into the fitted table, so the width must match before
    // those positions index a row.
    if (ncols != self.attr("n_features_in_").cast<py::ssize_t>()) {
        tessil::raise(PyExc_ValueError,
                      "X has " + std::to_string(ncols) +
                          " columns, but DataStationarizer was "
                          "fitted on " +
                          std::to_string(self.attr("n_features_in_").cast<long>()) + " columns");
    }
    // With no differencing or an empty table, the table comes back through f64_copy with every
    // row.
    if (!self.attr("difference_").cast<bool>() || rows < 1) {
        return tessil::f64_copy(arr);
    }
    std::vector<std::int64_t> cols;
    for (auto c : self.attr("columns_to_difference_")) cols.push_back(c.cast<std::int64_t>());
    const py::ssize_t out_rows = rows > 0 ? rows - 1 : 0;
    // Output row r pairs input rows r+1 and r: every column takes the later value, then the chosen
    // columns subtract the earlier one. A chosen column 3, 5, 9 gives 2, 4; an unchosen column 7,
    // 8, 6 gives 8, 6.
    auto out = tessil::new_f64(out_rows, ncols);
    double* dst = out.mutable_data();
    const double* src = arr.data();
    {
        py::gil_scoped_release release;
        for (py::ssize_t r = 0; r < out_rows; ++r) {
            for (py::ssize_t c = 0; c < ncols; ++c) dst[r * ncols + c] = src[(r + 1) * ncols + c];
            for (auto c : cols) dst[r * ncols + c] -= src[r * ncols + c];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Value transforms of every cell, with per-column parameters learned by `fit`.  A 3-D block of
// windows (n, L, c) has its c channels as columns.

using tessil::kernels::ValueCurve;

// How the values are placed before the curve: z = (x - center) / divide.
enum class Placing { AsIs, OverMean, MinusMean, UnitRange, FisherRange };

// fit turns the Placing into center_ and divide_ per column, and the kernel applies the ValueCurve
// afterwards; the pair is fixed when the class is defined.
struct ValueRule {
    Placing placing;
    ValueCurve curve;
};

// The table as (cells, columns), with the shape to give back.
std::pair<py::array_t<double, py::array::c_style>, py::object> as_columns(py::handle X) {
    // All dimensions but the last are folded into rows. A 1-D series becomes one column, and an
    // (n, L, c) block becomes n*L rows of c channels, so each channel gets one set of parameters.
    py::object np = tessil::numpy();
    py::object arr = np.attr("asarray")(tessil::frame_values(py::reinterpret_borrow<py::object>(X)),
                                        py::arg("dtype") = "float64");
    // The original shape travels back with the flat table so that transform_values can restore it.
    py::object shape = arr.attr("shape");
    const int ndim = arr.attr("ndim").cast<int>();
    if (ndim < 1 || ndim > 3) {
        tessil::raise(PyExc_ValueError, "Expected a 1-D series, a 2-D table or 3-D windows; got " +
                                            std::to_string(ndim) + " dimensions.");
    }
    py::object cols = ndim == 1 ? py::int_(1) : shape[py::int_(ndim - 1)];
    return {tessil::as_f64(arr.attr("reshape")(-1, cols)), shape};
}

py::object fit_values(py::handle self, py::handle X, ValueRule rule) {
    auto [table, shape] = as_columns(X);
    const py::ssize_t rows = table.shape(0), cols = table.shape(1);
    if (rows < 1) tessil::raise(PyExc_ValueError, "Cannot fit a value transform on no values");
    // The defaults (center 0, divide 1, shift 0) leave a column unplaced; each case below
    // overrides only what it needs.
    std::vector<double> lo(cols), hi(cols), mean(cols), center(cols, 0.0), divide(cols, 1.0),
        shift(cols, 0.0);
    const double* src = table.data();
    {
        py::gil_scoped_release release;
        // One pass yields the minimum, maximum and mean of each column.
        tessil::kernels::column_ranges(src, rows, cols, lo.data(), hi.data(), mean.data());
        for (py::ssize_t c = 0; c < cols; ++c) {
            const double span = hi[c] - lo[c];
            switch (rule.placing) {
                case Placing::AsIs:
                    break;
                // A NaN mean also fails the magnitude test, leaving divide at 1.
                case Placing::OverMean:
                    // A mean of (almost) zero cannot scale: such a column keeps its values.
                    if (std::fabs(mean[c]) > 1e-12) divide[c] = mean[c];
                    break;
                case Placing::MinusMean:
                    // A mean that is not finite leaves center at 0.
                    if (std::isfinite(mean[c])) center[c] = mean[c];
                    break;
                // Both ranges start at the column minimum. UnitRange divides by the full span and
                // FisherRange by half of it: lo 2, hi 6 give center 2 with divide 4 (values 0 to
                // 1) or divide 2 (values 0 to 2). A span of at most 1e-12 keeps divide 1.
                case Placing::UnitRange:
                case Placing::FisherRange:
                    if (std::isfinite(lo[c])) center[c] = lo[c];
                    if (span > 1e-12)
                        divide[c] = rule.placing == Placing::UnitRange ? span : span / 2;
                    // FisherRange takes a fixed shift of -1 instead of one learned from the curve.
                    if (rule.placing == Placing::FisherRange) shift[c] = -1.0;
                    break;
            }
            if (rule.placing != Placing::FisherRange) {
                // These are the training range ends in placed units. A negative divide, as
                // OverMean gives for a negative mean, puts a above b, so the smaller end is passed
                // on: lo -4, hi -2, mean -3 give a 4/3 and b 2/3, and curve_shift sees 2/3.
                const double a = (lo[c] - center[c]) / divide[c],
                             b = (hi[c] - center[c]) / divide[c];
                shift[c] = tessil::kernels::curve_shift(rule.curve, std::min(a, b));
            }
        }
    }
    // These three arrays and n_features_in_ are all that transform_values reads back; shift_ is
    // the attribute it checks for fitting.
    self.attr("center_") = py::array(py::cast(center));
    self.attr("divide_") = py::array(py::cast(divide));
    self.attr("shift_") = py::array(py::cast(shift));
    self.attr("n_features_in_") = cols;
    return py::reinterpret_borrow<py::object>(self);
}

py::object transform_values(py::handle self, py::handle X, ValueRule rule, const char* name) {
    tessil::require_fitted(
        self, "shift_",
        std::string("This ") + name + " instance is not fitted yet. Call 'fit' first.");
    auto [table, shape] = as_columns(X);
    const py::ssize_t rows = table.shape(0), cols = table.shape(1);
    // The fitted parameters are per column, so the table must be as wide as the one fit saw.
    if (cols != self.attr("n_features_in_").cast<py::ssize_t>()) {
        tessil::raise(PyExc_ValueError,
                      "X has " + std::to_string(cols) + " columns, but " + name +
                          " was fitted on " +
                          py::str(self.attr("n_features_in_")).cast<std::string>() + " columns");
    }
    auto center = tessil::as_f64(self.attr("center_"));
    auto divide = tessil::as_f64(self.attr("divide_"));
    auto shift = tessil::as_f64(self.attr("shift_"));
    // The parameters come back from attributes, so their lengths are checked before the kernel
    // indexes them by column.
    if (center.size() != cols || divide.size() != cols || shift.size() != cols) {
        tessil::raise(PyExc_ValueError, std::string(name) + ": fitted parameters do not match");
    }
    auto out = tessil::new_f64(rows, cols);
    const double* src = table.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The kernel combines each cell with its column's center, divide and shift and the curve,
        // writing a table of the same rows and columns.
        tessil::kernels::apply_value_transform(src, rows, cols, center.data(), divide.data(),
                                               shift.data(), rule.curve, dst);
    }
    // The input's shape is restored, so windows come back as (n, L, c) and a series as 1-D.
    return out.attr("reshape")(shape);
}

void define_value_transform(py::module_& m, const char* name, const std::string& doc,
                            ValueRule rule) {
    // The lambdas capture rule and name, so fit and transform of one class always use the same
    // Placing and curve; the class has no constructor parameters.
    tessil::ClassBuilder(m, name)
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(doc +
             "\n\nWorks cell by cell on a series, a table or (n, L, c) windows, with parameters "
             "per\ncolumn (channel) learned by `fit`; the output has the shape of the input.")
        .init({})
        .method("fit", {"self", "X", {"y", py::none()}},
                [rule](Args& a) { return fit_values(a.self(), a["X"], rule); })
        .method("transform", {"self", "X"},
                [rule, name](Args& a) { return transform_values(a.self(), a["X"], rule, name); })
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("shift_"))
        .finish();
}

}  // namespace

// DataStationarizer is registered with its own fit and transform. Each value transform is then
// registered as a Placing-and-curve pair through define_value_transform.
TESSIL_MODULE(m) {
    m.doc() = "Value transforms of time-series tables.";

    tessil::ClassBuilder(m, "DataStationarizer")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Makes a table stationary by first differences when its targets wander.\n\n"
            "`fit` runs a Dickey-Fuller test on each target column (positions; None: the\n"
            "feature columns).  When a unit root cannot be rejected at the 5% level for some\n"
            "target, `transform` replaces every feature column (positions; None: all columns)\n"
            "by its step differences and so returns one row fewer; the other columns keep\n"
            "their later values.  Otherwise the table is returned unchanged.")
        .init({{"feature_columns", py::none()}, {"target_columns", py::none()}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method("transform", {"self", "X"}, transform)
        .finish();

    // Values below the training range of a column are shifted into the domain of the curve by
    // the same amount as the smallest training value; what still falls outside is clipped.
    const char* shifted =
        "  A column whose training values leave the curve's domain is shifted by a\n"
        "constant learned in `fit`.";
    define_value_transform(
        m, "Anscombe",
        std::string("Anscombe's variance-stabilising transform 2*sqrt(x + 3/8).") + shifted,
        {Placing::AsIs, ValueCurve::Anscombe});
    // FisherRange does not call curve_shift: its shift is -1.
    define_value_transform(
        m, "Fisher",
        "Fisher's transform arctanh(z) of the values scaled to z in [-1, 1] by the training\n"
        "range (kept inside +-0.999).",
        {Placing::FisherRange, ValueCurve::Fisher});
    define_value_transform(m, "Log", std::string("Natural logarithm of the values.") + shifted,
                           {Placing::AsIs, ValueCurve::Log});
    // OverMean with ValueCurve::None applies only the division, plus whatever shift curve_shift
    // gives for that curve.
    define_value_transform(m, "MeanDivision",
                           "The values divided by the training mean of their column (a mean of "
                           "zero\nleaves the column as it is).",
                           {Placing::OverMean, ValueCurve::None});
    define_value_transform(m, "MeanDivisionLog",
                           std::string("Logarithm of the values divided by their column's training "
                                       "mean.") +
                               shifted,
                           {Placing::OverMean, ValueCurve::Log});
    define_value_transform(m, "MeanSubtraction",
                           "The values minus the training mean of their column.",
                           {Placing::MinusMean, ValueCurve::None});
    define_value_transform(m, "MeanSubtractionLog",
                           std::string("Logarithm of the values minus their column's training "
                                       "mean.") +
                               shifted,
                           {Placing::MinusMean, ValueCurve::Log});
    define_value_transform(m, "Reciprocal", std::string("Reciprocal 1/x of the values.") + shifted,
                           {Placing::AsIs, ValueCurve::Reciprocal});
    define_value_transform(m, "Sqrt", std::string("Square root of the values.") + shifted,
                           {Placing::AsIs, ValueCurve::Sqrt});
    // TSMinMaxScaler and MinMaxXYScaler share one rule and so compute the same values; only their
    // names and docs differ.
    define_value_transform(m, "TSMinMaxScaler",
                           "Scales each channel of a series, a table or (n, L, c) windows to "
                           "[0, 1] by\nits training range.",
                           {Placing::UnitRange, ValueCurve::None});
    define_value_transform(m, "MinMaxXYScaler",
                           "Scales each feature column to [0, 1] by its training range.",
                           {Placing::UnitRange, ValueCurve::None});
}
