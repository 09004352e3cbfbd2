// Stand-in: provides the model-based feature step ModelbasedFeatureGenerator that the delivered
// modules call.
#include <algorithm>
#include <string>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Cross-fitted predictions need at least this many rows per fold.
constexpr long kFolds = 5;

// Converts the predictions to float64 and reshapes them to one row per input row, so a 1-D vector
// of 8 predictions becomes an 8x1 column and an (8, 3) multi-output array stays 8x3; a count not
// divisible by rows makes reshape raise.
py::object as_columns(py::object pred, py::ssize_t rows) {
    return tessil::numpy()
        .attr("asarray")(pred, py::arg("dtype") = "float64")
        .attr("reshape")(rows, -1);
}

// The original columns come first and the new features after them, so an 8x4 X plus an 8x1
// prediction gives 8x5; both parts must have the same row count.
py::object with_features(py::handle X, py::object features) {
    py::list parts;
    parts.append(X);
    parts.append(std::move(features));
    return tessil::numpy().attr("hstack")(parts);
}

// Fits a clone of the `model` parameter, so the estimator the user passed stays unfitted, and
// stores it as model_ with the column count that transform later checks; the missing-y check runs
// before either attribute is set.
py::object fit_model(py::handle self, py::handle X, py::handle y) {
    if (y.is_none()) {
        tessil::raise(PyExc_ValueError,
                      "ModelbasedFeatureGenerator needs the target y to fit its model");
    }
    py::object model = py::module_::import("sklearn.base").attr("clone")(self.attr("model"));
    model.attr("fit")(X, y);
    py::setattr(self, "model_", model);
    py::setattr(self, "n_features_in_", X.attr("shape")[py::int_(1)]);
    return model;
}

// Returns self so calls can be chained, as in fit(X, y).transform(X).
py::object fit(Args& a) {
    auto X = tessil::float64_table(a["X"]);
    fit_model(a.self(), X, a["y"]);
    return a.self();
}

py::object transform(Args& a) {
    py::object self = a.self();
    // Only fit_model sets model_, so this rejects transform before any fit.
    tessil::require_fitted(self, "model_",
                           "This ModelbasedFeatureGenerator instance is not fitted yet. Call "
                           "'fit' first.");
    auto X = tessil::float64_table(a["X"]);
    const py::ssize_t expected = self.attr("n_features_in_").cast<py::ssize_t>();
    // Predicting on a different column count would give meaningless features, so it is rejected
    // with both counts in the message.
    if (X.shape(1) != expected) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(X.shape(1)) +
                                            " columns, but ModelbasedFeatureGenerator was fitted "
                                            "on " +
                                            std::to_string(expected) + " columns");
    }
    return with_features(X, as_columns(self.attr("model_").attr("predict")(X), X.shape(0)));
}

// The training rows get predictions of models that did not see them (cross-fitted), so that a
// later step does not learn to trust a feature that merely repeats the target.
py::object fit_transform(Args& a) {
    py::object self = a.self();
    auto X = tessil::float64_table(a["X"]);
    // The full-data model is always fitted and kept as model_ for later transform calls, even when
    // the returned features are cross-fitted.
    py::object model = fit_model(self, X, a["y"]);
    const py::ssize_t rows = X.shape(0);
    py::object features;
    // The threshold is 2 * kFolds = 10 rows, at least two rows per fold; with 9 rows the in-sample
    // branch is used instead.
    if (rows >= 2 * kFolds) {
        // KFold without shuffling splits rows into contiguous blocks in row order, for example 12
        // rows into folds of 3, 3, 2, 2, 2.
        py::object folds = py::module_::import("sklearn.model_selection").attr("KFold")(kFolds);
        features =
            py::module_::import("sklearn.model_selection")
                .attr("cross_val_predict")(self.attr("model"), X, a["y"], py::arg("cv") = folds);
    } else {
        // With too few rows to split, the training rows get in-sample predictions from the full
        // model.
        features = model.attr("predict")(X);
    }
    return with_features(X, as_columns(features, rows));
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Features made from the predictions of a regressor.";
    tessil::ClassBuilder(m, "ModelbasedFeatureGenerator")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Adds the predictions of a regressor as new feature columns.\n\n"
            "`fit(X, y)` fits a clone of `model`; `transform(X)` returns X followed by the\n"
            "model's predictions (one column per output).  `fit_transform` gives the training\n"
            "rows cross-fitted predictions (5 folds in row order, when there are at least 10\n"
            "rows), so that later steps see features as noisy as those of new rows.")
        .init({"model"})
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method("transform", {"self", "X"}, transform)
        .method("fit_transform", {"self", "X", {"y", py::none()}}, fit_transform)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("model_"))
        .finish();
}
