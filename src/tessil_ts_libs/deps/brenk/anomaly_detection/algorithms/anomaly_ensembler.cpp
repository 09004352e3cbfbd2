// Stand-in: provides the AnomalyEnsembler detector that the delivered modules call.
//
// An ensemble of an isolation forest, a nearest-neighbour distance and a robust Gaussian
// distance: each member's raw score is standardised by its median and spread on the training
// rows, and a row's anomaly score is the mean of the standardised scores.
#include "tessil/convert.hpp"
#include "tessil/detector_support.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr int kRandomState = 42;

py::list members() {
    py::list out;
    out.append(py::make_tuple("isolation_forest",
                              tessil::make("sklearn.ensemble.IsolationForest",
                                           py::dict(py::arg("random_state") = kRandomState))));
    out.append(py::make_tuple(
        "nearest_neighbor",
        tessil::make("tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.nearest_neighbor."
                     "NearestNeighborAnomalyModel")));
    out.append(py::make_tuple("gaussian_distance",
                              tessil::make("sklearn.covariance.EmpiricalCovariance")));
    return out;
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::object X = tessil::table_2d(a["X"]);
    tessil::fit_ensemble(self, X, members());
    auto train = tessil::row_scores(tessil::ensemble_scores(self, X),
                                    static_cast<py::ssize_t>(py::len(X)), "the ensemble");
    self.attr("threshold_") = tessil::upper_fence(train);
    return self;
}

py::array_t<double> scores_of(py::handle self, py::handle X_in) {
    tessil::fitted_attr(self, "detectors_");
    py::object X = tessil::table_2d(X_in);
    return tessil::row_scores(tessil::ensemble_scores(self, X),
                              static_cast<py::ssize_t>(py::len(X)), "the ensemble");
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Ensemble anomaly detector.";
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");

    tessil::ClassBuilder builder(m, "AnomalyEnsembler");
    builder.bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Mean standardised anomaly score of an isolation forest, the mean distance to the\n"
            "5 nearest training rows and the Mahalanobis distance (larger is more anomalous).\n"
            "decision_function and anomaly_score return that score; predict labels -1 the rows\n"
            "scored above the upper Tukey fence of the training scores (`threshold_`).")
        .init({})
        .method("fit", {"self", "X", {"y", py::none()}}, fit);
    tessil::scoring_methods(builder, scores_of, "detectors_").finish();
}
