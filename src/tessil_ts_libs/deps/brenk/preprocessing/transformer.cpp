// Value transforms of time-series tables.
#include <cstdint>
#include <string>
#include <vector>

#include "tessil/kernels/differencing.hpp"
#include "tessil/kernels/series_stats.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// 5% critical value of the Dickey-Fuller t statistic for a regression with a constant.
constexpr double kDickeyFuller5pc = -2.86;

py::object fit(Args& a) {
    py::object self = a.self();
    auto arr = tessil::float64_table(a["X"]);
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    auto [feats, tgts] = tessil::features_and_targets(self.attr("feature_columns"),
                                                      self.attr("target_columns"), ncols);

    py::list stats;
    bool difference = false;
    std::vector<double> column(static_cast<std::size_t>(rows));
    for (auto t : tgts) {
        const double* src = arr.data();
        double tstat;
        {
            py::gil_scoped_release release;
            tessil::kernels::copy_column(src, rows, ncols, t, column.data());
            tstat = tessil::kernels::dickey_fuller_t(column.data(), rows);
        }
        stats.append(tstat);
        // A unit root cannot be rejected: the series wanders, so work on its steps instead.
        if (tstat == tstat && tstat > kDickeyFuller5pc) difference = true;
    }
    self.attr("df_statistics_") = stats;
    self.attr("difference_") = py::bool_(difference && rows > 1);
    self.attr("columns_to_difference_") = py::cast(feats);
    self.attr("n_features_in_") = ncols;
    return self;
}

py::object transform(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "difference_",
                           "This DataStationarizer instance is not fitted yet. Call 'fit' first.");
    auto arr = tessil::float64_table(a["X"]);
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    const py::ssize_t fitted_cols = tessil::index_of(self.attr("n_features_in_"));
    if (ncols != fitted_cols) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(ncols) +
                                            " columns, but DataStationarizer was "
                                            "fitted on " +
                                            std::to_string(fitted_cols) + " columns");
    }
    if (!self.attr("difference_").cast<bool>() || rows < 1) {
        return tessil::f64_copy(arr);
    }
    std::vector<std::int64_t> cols;
    for (auto c : self.attr("columns_to_difference_")) {
        const auto position = tessil::index_of(c);
        if (position < 0 || position >= ncols) {
            tessil::raise(PyExc_ValueError, "columns_to_difference_ holds column " +
                                                std::to_string(position) + ", outside the " +
                                                std::to_string(ncols) +
                                                " columns of X; fit the transformer again.");
        }
        cols.push_back(position);
    }
    const py::ssize_t out_rows = rows > 0 ? rows - 1 : 0;
    auto out = tessil::new_f64(out_rows, ncols);
    double* dst = out.mutable_data();
    const double* src = arr.data();
    {
        py::gil_scoped_release release;
        tessil::kernels::difference_rows(src, rows, ncols, cols.data(),
                                         static_cast<std::ptrdiff_t>(cols.size()), dst);
    }
    return out;
}

}  // namespace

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
}
