// Stand-in: provides the GaussianGraphicalModel detector that the delivered modules call.
//
// A row's anomaly score is its squared Mahalanobis distance under the precision matrix that a
// sparse precision estimator (GraphQUIC by default) learns from the training rows.
#include <string>

#include "tessil/convert.hpp"
#include "tessil/detector_support.hpp"
#include "tessil/kernels/quadratic_form.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// The rows go through scaler_ when fit made one; with scale off, scaler_ is None and the table
// passes through unchanged.
py::object scaled(py::handle self, py::handle X) {
    py::object table = tessil::table_2d(X);
    py::object scaler = self.attr("scaler_");
    return scaler.is_none() ? table : scaler.attr("transform")(table);
}

// Needs a fitted learner_ that exposes location_ and precision_; the result is one distance per
// row.
py::array_t<double> distances(py::handle self, py::handle X) {
    py::object learner = tessil::fitted_attr(self, "learner_");
    auto z = tessil::as_f64(scaled(self, X));
    auto centre = tessil::as_f64(learner.attr("location_"));
    auto P = tessil::as_f64(learner.attr("precision_"));
    const py::ssize_t rows = z.shape(0), d = z.shape(1);
    // The centre must have d entries and the precision matrix d * d; the error quotes the centre's
    // length as the fitted column count.
    if (centre.size() != d || P.size() != d * d) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(d) +
                                            " columns, but the model was fitted on " +
                                            std::to_string(centre.size()));
    }
    auto out = tessil::new_f64(rows);
    {
        const double* zd = z.data();
        const double* c = centre.data();
        const double* p = P.data();
        double* o = out.mutable_data();
        py::gil_scoped_release release;
        // The kernel reads row-major z, the centre and P without the GIL, and writes each row's
        // quadratic form, which the docstring calls the squared Mahalanobis distance.
        tessil::kernels::row_quadratic_forms(zd, rows, d, c, p, o);
    }
    return out;
}

py::object fit(Args& a) {
    py::object self = a.self();
    // Any sliding_window_size other than 0 raises before any fitting.
    if (tessil::index_of(self.attr("sliding_window_size")) != 0) {
        tessil::raise(PyExc_ValueError,
                      "sliding_window_size must be 0: rows are scored one by one");
    }
    py::object X = tessil::table_2d(a["X"]);
    py::object scaler = py::none();
    if (py::bool_(self.attr("scale"))) {
        scaler = tessil::global("StandardScaler")();
        scaler.attr("fit")(X);
    }
    // scaler_ is set before the learner is fitted, because scaled() reads it to transform the
    // training rows.
    self.attr("scaler_") = scaler;
    py::object given = self.attr("base_learner");
    py::object learner =
        given.is_none() ? tessil::global("GraphQUIC")() : tessil::global("clone")(given);
    learner.attr("fit")(scaled(self, X));
    // learner_ must be set before distances() runs, since the threshold below is computed through
    // it.
    self.attr("learner_") = learner;
    // threshold_ is the upper fence of the training rows' distances; predict returns distances,
    // not labels.
    self.attr("threshold_") = tessil::upper_fence(distances(self, X));
    return self;
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Gaussian graphical model anomaly detector.";
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("StandardScaler") = tessil::import("sklearn.preprocessing.StandardScaler");
    m.attr("clone") = tessil::import("sklearn.base.clone");
    m.attr("GraphQUIC") =
        tessil::import("tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.ggm_quic.GraphQUIC");

    tessil::ClassBuilder builder(m, "GaussianGraphicalModel");
    builder.bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Gaussian graphical model: a clone of `base_learner` (None: GraphQUIC()) learns a\n"
            "sparse precision matrix from the training rows (standardised when `scale`), and a\n"
            "row's anomaly score is its squared Mahalanobis distance under it (larger is more\n"
            "anomalous).  predict, anomaly_score and decision_function return that score;\n"
            "`sliding_window_size` must be 0 (each row is scored by itself).")
        .init({{"sliding_window_size", py::int_(0)},
               {"base_learner", py::none()},
               {"scale", py::bool_(true)}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method(
            "predict", {"self", "X"},
            [](Args& a) -> py::object { return distances(a.self(), a["X"]); },
            "Anomaly score of each row (larger is more anomalous).")
        .method("anomaly_score", {"self", "X"},
                [](Args& a) -> py::object { return distances(a.self(), a["X"]); })
        .method("decision_function", {"self", "X"},
                [](Args& a) -> py::object { return distances(a.self(), a["X"]); })
        .method("__sklearn_is_fitted__", {"self"},
                [](Args& a) { return py::bool_(py::hasattr(a.self(), "learner_")); })
        .finish();
}
