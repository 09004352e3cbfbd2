// Value transforms of time-series tables.
#include <cstdint>
#include <string>
#include <vector>

#include "tessil/kernels/outside_series_stats.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// 5% critical value of the Dickey-Fuller t statistic for a regression with a constant.
constexpr double kDickeyFuller5pc = -2.86;

py::array_t<double, py::array::c_style> table_of(py::handle X) {
    py::object np = py::module_::import("numpy");
    auto arr = tessil::as_f64(np.attr("asarray")(X, py::arg("dtype") = "float64"));
    if (arr.ndim() == 1) arr = tessil::as_f64(arr.attr("reshape")(-1, 1));
    if (arr.ndim() != 2) {
        tessil::raise(PyExc_ValueError,
                      "Expected a 2-D table, got " + std::to_string(arr.ndim()) + " dimensions.");
    }
    return arr;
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

py::object fit(Args& a) {
    py::object self = a.self();
    auto arr = table_of(a["X"]);
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    std::vector<std::int64_t> all;
    for (py::ssize_t i = 0; i < ncols; ++i) all.push_back(i);
    auto feats = positions(self.attr("feature_columns"), ncols, "feature_columns", all);
    auto tgts = positions(self.attr("target_columns"), ncols, "target_columns", feats);

    py::list stats;
    bool difference = false;
    std::vector<double> column(static_cast<std::size_t>(rows));
    for (auto t : tgts) {
        const double* src = arr.data();
        double tstat;
        {
            py::gil_scoped_release release;
            for (py::ssize_t r = 0; r < rows; ++r) column[r] = src[r * ncols + t];
            tstat = tessil::kernels::dickey_fuller_t(column.data(), rows);
        }
        stats.append(tstat);
        // A unit root cannot be rejected: the series wanders, so work on its steps instead.
        if (tstat == tstat && tstat > kDickeyFuller5pc) difference = true;
    }
    self.attr("df_statistics_") = stats;
    self.attr("difference_") = py::bool_(difference && rows > 1);
    py::list fl;
    for (auto f : feats) fl.append(f);
    self.attr("columns_to_difference_") = fl;
    self.attr("n_features_in_") = ncols;
    return self;
}

py::object transform(Args& a) {
    py::object self = a.self();
    if (!py::hasattr(self, "difference_")) {
        tessil::raise(py::module_::import("sklearn.exceptions").attr("NotFittedError"),
                      "This DataStationarizer instance is not fitted yet. Call 'fit' first.");
    }
    auto arr = table_of(a["X"]);
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    if (ncols != self.attr("n_features_in_").cast<py::ssize_t>()) {
        tessil::raise(PyExc_ValueError,
                      "X has " + std::to_string(ncols) + " columns, but DataStationarizer was "
                      "fitted on " + std::to_string(self.attr("n_features_in_").cast<long>()) +
                      " columns");
    }
    if (!self.attr("difference_").cast<bool>() || rows < 1) {
        return tessil::f64_copy(arr);
    }
    std::vector<std::int64_t> cols;
    for (auto c : self.attr("columns_to_difference_")) cols.push_back(c.cast<std::int64_t>());
    const py::ssize_t out_rows = rows > 0 ? rows - 1 : 0;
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

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Value transforms of time-series tables.";

    tessil::ClassBuilder(m, "DataStationarizer")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc("Makes a table stationary by first differences when its targets wander.\n\n"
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
