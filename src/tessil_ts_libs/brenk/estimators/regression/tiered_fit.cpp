// Stacking of regressors: the base regressors' predictions feed a meta regressor.
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// `body()` with deprecation and future warnings silenced for its duration only: the estimators
// being stacked may come from libraries that announce such changes on every call.
py::object quietly(const tessil::Body& body) {
    py::object warnings = py::module_::import("warnings");
    // `catch_warnings` saves the warning filters on entry and restores them on exit. The two
    // ignore filters therefore apply only while `body()` runs and do not stay in force afterwards.
    return tessil::within(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("filterwarnings")("ignore",
                                        py::arg("category") = py::handle(PyExc_DeprecationWarning));
        warnings.attr("filterwarnings")("ignore",
                                        py::arg("category") = py::handle(PyExc_FutureWarning));
        return body();
    });
}

py::object meta_features(py::handle self, py::handle X) {
    py::list preds;
    // Each base model adds one column of predictions, in list order. Three models predicting 50
    // rows give a 50 × 3 table, while an empty `base_models_` makes numpy's `column_stack` raise,
    // since there is nothing to join.
    for (auto model : self.attr("base_models_")) {
        preds.append(quietly([&] { return model.attr("predict")(X); }));
    }
    return tessil::global("np").attr("column_stack")(preds);
}

// X's columns in front of the meta features when the flag is set, the meta features alone
// otherwise.
py::object meta_table(py::handle self, py::handle X, py::object features) {
    // With the flag False the meta model sees only the base predictions. With the default True it
    // sees X's columns first: for 4 columns and 3 base models that is 7 columns.
    if (!py::bool_(self.attr("use_meta_features_only"))) return features;
    py::object sparse = tessil::global("sparse");
    py::tuple pair = py::make_tuple(X, features);
    // Sparse X goes through scipy's `hstack`, because numpy's `hstack` cannot join a sparse matrix
    // with a dense block.
    if (sparse.attr("issparse")(X).cast<bool>()) return sparse.attr("hstack")(pair);
    return tessil::global("np").attr("hstack")(pair);
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::object X = a["X"], y = a["y"];
    // With `refit`, `clone` makes unfitted copies that keep the same parameters, so the estimators
    // the caller passed stay untouched. Without it, those very objects are fitted in place and end
    // up in `base_models_`.
    if (py::bool_(self.attr("refit"))) {
        py::object clone = tessil::global("clone");
        self.attr("base_models_") = clone(self.attr("base_models"));
        self.attr("meta_model_") = clone(self.attr("meta_model"));
    } else {
        self.attr("base_models_") = self.attr("base_models");
        self.attr("meta_model_") = self.attr("meta_model");
    }
    // Every base model is fitted on the full X and y before any meta feature is made. The meta
    // model is then trained on the base models' predictions for the same training rows.
    for (auto model : self.attr("base_models_")) {
        quietly([&] { return model.attr("fit")(X, y); });
    }
    py::object table = meta_table(self, X, meta_features(self, X));
    quietly([&] { return self.attr("meta_model_").attr("fit")(table, y); });
    // Returning self allows scikit-learn style chaining such as `fit(X, y).predict(X)`.
    return self;
}

// This returns only the base predictions, without X's columns, whatever `use_meta_features_only`
// says.
py::object generate(Args& a) { return meta_features(a.self(), a["X"]); }

// This relies on `fit` having set `base_models_` and `meta_model_`. The table is built the same
// way as in `fit`, so the meta model sees the same column layout.
py::object predict(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    py::object table = meta_table(self, X, meta_features(self, X));
    return quietly([&] { return self.attr("meta_model_").attr("predict")(table); });
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() =
        ":mod:`tiered_fit` -- stacking regressor\n"
        "=======================================\n\n"
        ".. module:: tiered_fit\n"
        "   :synopsis: Stacks base regressors under a meta regressor trained on their "
        "predictions.\n";
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("np") = py::module_::import("numpy");
    py::object base = py::module_::import("sklearn.base");
    m.attr("BaseEstimator") = base.attr("BaseEstimator");
    m.attr("RegressorMixin") = base.attr("RegressorMixin");
    m.attr("clone") = base.attr("clone");
    m.attr("sparse") = py::module_::import("scipy.sparse");

    // The mixin stands first so that scikit-learn recognises a regressor.
    tessil::ClassBuilder(m, "StackRegressor")
        .bases({m.attr("RegressorMixin"), m.attr("BaseEstimator")})
        .doc(
            "The stack regressor for scikit-learn estimators for regression.\n\n"
            "Parameters:\n"
            "    base_model (list of pipelines): This list contains a set of top-k performing "
            "pipeline.\n"
            "    meta model (model) : this is also a model\n"
            "    use_meta_features_only (boolean) : True or False\n"
            "    refit (boolean) : True or False\n")
        .init({"base_models",
               "meta_model",
               {"use_meta_features_only", py::bool_(true)},
               {"refit", py::bool_(true)}})
        .method("fit", {"self", "X", "y"}, fit, "fitting model")
        .method("_generate_meta_features", {"self", "X"}, generate)
        .method("predict", {"self", "X"}, predict)
        .finish();
}
