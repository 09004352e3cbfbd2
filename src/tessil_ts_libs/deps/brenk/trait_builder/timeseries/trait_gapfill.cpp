// Samples feature columns of a time-series table at chosen time points by linear interpolation
// over the time column; a point more than `delta_boundary` past a feature's last observed time
// gets NaN.
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/point_interpolation.hpp"
#include "tessil/module.hpp"
#include "tessil/spike_screen.hpp"

namespace py = pybind11;
using tessil::Args;
using F64 = py::array_t<double, py::array::c_style>;

namespace {

// Reads one column of X as float64, turning pandas missing values into NaN through na_value.
// f64_copy then yields the contiguous array that the kernel reads through raw pointers.
F64 column_values(py::handle X, py::handle name) {
    return tessil::f64_copy(
        X[name].attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = NAN));
}

// Samples every feature at every point. One kernel call per feature fills one row of an n_features
// × n_points float64 array. That array becomes a DataFrame indexed by the feature names, with the
// points as columns.
py::object transform(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    py::object pd = tessil::pandas();
    // A non-DataFrame input is logged at info level before the ValueError is raised.
    if (!py::isinstance(X, pd.attr("DataFrame"))) {
        tessil::global("LOGGER").attr("info")("Feature Sampler needs pandas dataframe");
        tessil::raise(PyExc_ValueError, "Input must be panda dataframe");
    }
    py::object feature_column = self.attr("feature_column");
    // A bare string is refused because list() would split it into single characters.
    if (feature_column.is_none() || py::isinstance<py::str>(feature_column)) {
        tessil::raise(PyExc_TypeError, "feature_column must be a list of column names.");
    }
    // For example, with delta_boundary 0.05 and a feature last seen at t=10, a point at 10.06
    // gives NaN, while 10.04 is not cut off by this rule.
    const double margin = tessil::float_of(self.attr("delta_boundary"), "delta_boundary");
    py::list features(feature_column);
    // The list is built once. It serves both as the numeric points and as the column labels, so
    // the labels keep the caller's original values.
    py::list points_list(self.attr("interpolation_point"));
    F64 points = tessil::f64_copy(points_list);
    const py::ssize_t n_points = static_cast<py::ssize_t>(py::len(points_list));
    // The time column is read once and shared by all features. Rows missing a time or a value are
    // left out per feature inside the kernel.
    F64 times = column_values(X, self.attr("time_id"));
    const py::ssize_t rows = times.shape(0);

    const auto n_features = static_cast<py::ssize_t>(py::len(features));
    // Row f starts at dst + f * n_points. For example, 3 features and 4 points give a 3×4 array,
    // and feature 2 writes entries 8 to 11.
    auto out = tessil::new_f64(n_features, n_points);
    double* dst = out.mutable_data();
    for (py::ssize_t f = 0; f < n_features; ++f) {
        F64 values = column_values(X, features[f]);
        bool found = false;
        const double* t = times.data();
        const double* v = values.data();
        const double* p = points.data();
        {
            // The GIL is released only around the kernel, which reads raw pointers. All Python
            // objects are used outside this block.
            py::gil_scoped_release release;
            found = tessil::kernels::interpolate_at_points(t, v, rows, p, n_points, margin,
                                                           dst + f * n_points);
        }
        // The error ends the call, so rows already filled for earlier features are discarded with
        // out.
        if (!found) {
            tessil::raise(PyExc_ValueError,
                          "Feature column " + std::string(py::repr(features[f])) +
                              " has no row with both a time and a value to interpolate from.");
        }
    }
    return pd.attr("DataFrame")(out, py::arg("index") = features,
                                py::arg("columns") = py::list(points_list));
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("copy") = py::module_::import("copy");
    m.attr("logging") = py::module_::import("logging");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("TransformerMixin") = tessil::import("sklearn.base.TransformerMixin");
    m.attr("LOGGER") = py::module_::import("logging").attr("getLogger")(TESSIL_MODULE_DOTTED);

    tessil::ClassBuilder(m, "TraitGapfill")
        // The transformer mixin stands left of BaseEstimator so scikit-learn sees the tags.
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Samples feature columns at given time points by linear interpolation over the "
            "time column.\n\nThe result has one row per feature_column entry and one column per "
            "interpolation_point.\nRows with a missing time, or a missing value of the feature, "
            "are left out for that\nfeature, the others are ordered by time. A point later than "
            "the feature's last time plus\ndelta_boundary gives NaN; earlier points before the "
            "first time take the first value.")
        .init({{"feature_column", py::none()},
               {"time_id", py::none()},
               {"interpolation_point", py::none()},
               {"delta_boundary", py::float_(0.05)}},
              [](Args& a) {
                  // A missing list of points becomes a list of this instance's own.
                  if (!py::bool_(a["interpolation_point"])) {
                      // Any falsy value, None or an empty list, is replaced by a fresh list for
                      // each instance, so instances never share one mutable default.
                      a.self().attr("interpolation_point") = py::list();
                  }
                  // Set to None here and written nowhere else in this class.
                  a.self().attr("extracted_features_columns") = py::none();
              })
        .method(
            "fit", {"self", "X", {"y", py::none()}, tessil::varkw("kwargs")},
            [](Args& a) { return a.self(); }, "Nothing to learn; returns self.")
        .method("transform", {"self", "X", tessil::varkw("kwargs")}, transform,
                "The features sampled at the interpolation points (features x points).")
        // The constructor swaps an empty interpolation_point for a list of its own, which
        // scikit-learn's clone would take for a constructor that modifies its parameter.
        .method("__sklearn_clone__", {"self"}, tessil::spike_screen::clone_screen,
                "A new estimator with deep copies of the parameters.")
        // No fitted state: always ready.
        .method("__sklearn_is_fitted__", {"self"}, tessil::always_fitted())
        .finish();
}
