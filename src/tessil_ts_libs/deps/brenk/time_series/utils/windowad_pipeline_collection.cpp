// Stand-in: provides the window-based anomaly pipelines that the delivered modules call.
// Window-based anomaly pipelines: a detector over look-back windows flattened into rows.
#include <algorithm>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr int kRandomState = 42;

constexpr const char* kModule =
    "tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection";

using tessil::make;
using tessil::numpy;

// More and deeper trees than the library's defaults: in a flattened window an anomaly often
// stands out along one of many dimensions, which few random splits would pick.
py::object isolation_forest() {
    return make("sklearn.ensemble.IsolationForest",
                py::dict(py::arg("n_estimators") = 200, py::arg("max_samples") = 512,
                         py::arg("random_state") = kRandomState));
}

// The robust covariance fits cost far more per row than the other detectors: they learn from a
// bounded sample of the training rows.
py::object row_sample(py::object estimator) {
    return py::module_::import(kModule).attr("RowSample")(py::arg("estimator") = estimator);
}

py::object nearest_windows() {
    return py::module_::import(kModule).attr("NearestWindowDistance")();
}

// Covariance-based detectors need far fewer dimensions than rows: a step that keeps the
// leading principal components.
py::tuple leading_components() {
    return py::make_tuple("leading_components",
                          py::module_::import(kModule).attr("LeadingComponents")());
}

py::list default_ensemble() {
    py::list members;
    members.append(py::make_tuple("isolation_forest", isolation_forest()));
    members.append(py::make_tuple("nearest_neighbor", nearest_windows()));
    py::list gaussian;
    gaussian.append(leading_components());
    gaussian.append(py::make_tuple("covariance", make("sklearn.covariance.EmpiricalCovariance")));
    members.append(
        py::make_tuple("gaussian_distance", tessil::import("sklearn.pipeline.Pipeline")(gaussian)));
    return members;
}

// Detector pipeline named by an estimator value, behind the window flattening step.
py::list detector_steps(const std::string& name) {
    py::list steps;
    steps.append(tessil::flatten_step());
    if (name == "isolation_forest") {
        steps.append(py::make_tuple("isolation_forest", isolation_forest()));
    } else if (name == "nearest_neighbor") {
        steps.append(py::make_tuple("nearest_neighbor", nearest_windows()));
    } else if (name == "elliptic_envelope") {
        steps.append(leading_components());
        steps.append(
            py::make_tuple("elliptic_envelope",
                           row_sample(make("sklearn.covariance.EllipticEnvelope",
                                           py::dict(py::arg("random_state") = kRandomState)))));
    } else if (name == "min_cov_det") {
        steps.append(leading_components());
        steps.append(py::make_tuple(
            "min_cov_det", row_sample(make("sklearn.covariance.MinCovDet",
                                           py::dict(py::arg("random_state") = kRandomState)))));
    } else if (name == "anomaly_ensembler") {
        steps.append(py::make_tuple("anomaly_ensembler",
                                    py::module_::import(kModule).attr("WindowEnsembleDetector")()));
    } else {
        tessil::raise(PyExc_ValueError,
                      "Unknown window anomaly estimator '" + name +
                          "'; use one of: isolation_forest, nearest_neighbor, elliptic_envelope, "
                          "min_cov_det, anomaly_ensembler");
    }
    return steps;
}

// ---------------------------------------------------------------------------------------------
// LeadingComponents

py::object leading_components_fit(Args& a) {
    py::object self = a.self();
    py::object X = numpy().attr("asarray")(a["X"], py::arg("dtype") = "float64");
    const long width = X.attr("shape")[py::int_(1)].cast<long>();
    const long cap = tessil::integer_of(self.attr("max_components"), "max_components");
    const long rows = static_cast<long>(py::len(X));
    self.attr("pca_") = py::none();
    if (width > cap) {
        py::object pca = make("sklearn.decomposition.PCA",
                              py::dict(py::arg("n_components") = std::min(cap, rows),
                                       py::arg("random_state") = kRandomState));
        pca.attr("fit")(X);
        self.attr("pca_") = pca;
    }
    self.attr("n_features_in_") = width;
    return self;
}

py::object leading_components_transform(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "pca_", "This LeadingComponents instance is not fitted yet.");
    py::object X = numpy().attr("asarray")(a["X"], py::arg("dtype") = "float64");
    if (self.attr("pca_").is_none()) return X;
    return self.attr("pca_").attr("transform")(X);
}

// ---------------------------------------------------------------------------------------------
// RowSample

py::object row_sample_fit(Args& a) {
    py::object self = a.self();
    if (self.attr("estimator").is_none()) {
        tessil::raise(PyExc_ValueError, "RowSample needs an estimator");
    }
    py::object X = numpy().attr("asarray")(a["X"], py::arg("dtype") = "float64");
    X = tessil::evenly_spread(
        X, std::max<long>(2, tessil::integer_of(self.attr("max_rows"), "max_rows")));
    py::object est = tessil::import("sklearn.base.clone")(self.attr("estimator"));
    est.attr("fit")(X);
    self.attr("estimator_") = est;
    return self;
}

py::object row_sample_scores(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "estimator_", "This RowSample instance is not fitted yet.");
    return tessil::raw_scores(self.attr("estimator_"), a["X"]).attr("__neg__")();
}

// ---------------------------------------------------------------------------------------------
// NearestWindowDistance

py::object nearest_fit(Args& a) {
    py::object self = a.self();
    py::object X = numpy().attr("asarray")(a["X"], py::arg("dtype") = "float64");
    X = tessil::evenly_spread(
        X, std::max<long>(1, tessil::integer_of(self.attr("max_reference"), "max_reference")));
    const long k = std::min<long>(tessil::integer_of(self.attr("n_neighbors"), "n_neighbors"),
                                  static_cast<long>(py::len(X)));
    if (k < 1) tessil::raise(PyExc_ValueError, "n_neighbors must be at least 1");
    py::object index =
        make("sklearn.neighbors.NearestNeighbors", py::dict(py::arg("n_neighbors") = k));
    index.attr("fit")(X);
    self.attr("index_") = index;
    return self;
}

py::object nearest_scores(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "index_",
                           "This NearestWindowDistance instance is not fitted yet.");
    return tessil::raw_scores(self.attr("index_"), a["X"]).attr("__neg__")();
}

// ---------------------------------------------------------------------------------------------
// WindowEnsembleDetector

py::object ensemble_fit(Args& a) {
    py::object given = a.self().attr("detectors");
    py::list members = given.is_none() ? default_ensemble() : py::list(given);
    return tessil::fit_ensemble(a.self(), a["X"], members);
}

py::object ensemble_score_samples(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "detectors_",
                           "This WindowEnsembleDetector instance is not fitted yet.");
    return tessil::ensemble_scores(self, a["X"]).attr("__neg__")();
}

// ---------------------------------------------------------------------------------------------
// Collection function

py::object get_windowad_anomaly_estimator(Args& a) {
    py::list steps = detector_steps(tessil::option_text(a["anomaly_estimator"]));
    return py::module_::import(kModule).attr("WindowADPipeline")(
        py::arg("steps") = steps, py::arg("feature_columns") = py::none(),
        **tessil::passed_on(a, {"target_columns", "time_column", "lookback_win",
                                "observation_window", "scoring_method", "scoring_threshold"}));
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Window-based anomaly pipelines.";
    py::object none = py::none();
    py::object base =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.pipeline.AnomalyPipeline");

    tessil::ClassBuilder(m, "LeadingComponents")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Keeps rows of at most `max_components` values as they are, and projects wider\n"
            "rows on their leading `max_components` principal components.")
        .init({{"max_components", py::int_(50)}})
        .method("fit", {"self", "X", {"y", none}}, leading_components_fit)
        .method("transform", {"self", "X"}, leading_components_transform)
        .finish();

    tessil::ClassBuilder(m, "RowSample")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Fits a clone of `estimator` on at most `max_rows` training rows, spread evenly\n"
            "over the input.  score_samples is the negated raw anomaly score of the fitted\n"
            "detector (its own negated score_samples, Mahalanobis distance, or neighbour\n"
            "distance), so larger is more normal.")
        .init({{"estimator", none}, {"max_rows", py::int_(5000)}})
        .method("fit", {"self", "X", {"y", none}}, row_sample_fit)
        .method("score_samples", {"self", "X"}, row_sample_scores)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("estimator_"))
        .finish();

    tessil::ClassBuilder(m, "NearestWindowDistance")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Mean distance of a row to its `n_neighbors` nearest reference rows: at most\n"
            "`max_reference` training rows, spread evenly over the training input.\n"
            "score_samples is the negated distance (higher is more normal).")
        .init({{"n_neighbors", py::int_(5)}, {"max_reference", py::int_(5000)}})
        .method("fit", {"self", "X", {"y", none}}, nearest_fit)
        .method("score_samples", {"self", "X"}, nearest_scores)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("index_"))
        .finish();

    tessil::ClassBuilder(m, "WindowEnsembleDetector")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Mean of several detectors' standardised anomaly scores.\n\n"
            "`detectors` is a list of (name, estimator) pairs (None: an isolation forest, the\n"
            "mean distance to the 5 nearest training rows, and a Gaussian distance over at\n"
            "most 50 leading principal components).  Each member's raw score is standardised by "
            "its\n"
            "median and spread on the training rows; score_samples is the negated mean.")
        .init({{"detectors", none}})
        .method("fit", {"self", "X", {"y", none}}, ensemble_fit)
        .method("score_samples", {"self", "X"}, ensemble_score_samples)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("detectors_"))
        .finish();

    tessil::window_pipeline_class(
        m, "WindowADPipeline", base,
        "Window-based anomaly pipeline: every window of `lookback_win` rows up to and\n"
        "including a row is flattened (first step) and scored by a detector (last step;\n"
        "larger raw scores are more anomalous).  A row's raw score is the smallest score of\n"
        "the windows that hold it, so that an anomaly is put on its own row rather than on\n"
        "the rows after it.  The raw scores are then scored like residuals (see\n"
        "AnomalyPipeline), counting only unusually high ones.  Feature columns are\n"
        "positions (None: every column).",
        true, tessil::fit_window_steps, tessil::window_residuals);

    tessil::def_function(
        m, "get_windowad_anomaly_estimator",
        {{"anomaly_estimator", py::str("isolation_forest")},
         {"lookback_win", none},
         {"target_columns", none},
         {"time_column", none},
         {"scoring_method", py::str("chisquare")},
         {"observation_window", py::int_(10)},
         {"scoring_threshold", py::int_(10)}},
        get_windowad_anomaly_estimator,
        "A window-based anomaly pipeline (WindowADPipeline) for an estimator value of\n"
        "WindowADAlgorithmType: isolation_forest, nearest_neighbor (mean distance to the 5\n"
        "nearest of at most 5000 training windows), elliptic_envelope or min_cov_det (robust\n"
        "Gaussian distance over at most 50 leading principal components, learnt from at most\n"
        "5000 training windows), anomaly_ensembler (WindowEnsembleDetector).\n"
        "The pipeline scores every column of the arrays it is given.");
}
