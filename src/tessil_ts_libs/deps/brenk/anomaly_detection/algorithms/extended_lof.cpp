// Stand-in: provides the ExtendedLocalOutlierFactor detector that the delivered modules call.
//
// scikit-learn's local outlier factor in novelty mode: fitted on training rows, it scores new
// rows against them.
#include <algorithm>

#include "tessil/convert.hpp"
#include "tessil/detector_support.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Two rows are needed because n_neighbors is capped at rows minus one and must still be at least
// 1.
py::object fit(Args& a) {
    py::object self = a.self();
    py::object X = tessil::table_2d(a["X"]);
    const auto rows = static_cast<py::ssize_t>(py::len(X));
    if (rows < 2) tessil::raise(PyExc_ValueError, "ExtendedLocalOutlierFactor needs 2 rows to fit");
    const auto k = tessil::index_of(self.attr("n_neighbors"));
    // Worked case: n_neighbors 20 with 5 rows gives 4, and n_neighbors 0 gives 1. The other
    // settings are passed through unchanged, and novelty mode lets the fitted model score rows it
    // was not trained on.
    py::object lof = tessil::global("LocalOutlierFactor")(
        py::arg("n_neighbors") = std::max<py::ssize_t>(1, std::min(k, rows - 1)),
        py::arg("algorithm") = self.attr("algorithm"),
        py::arg("leaf_size") = self.attr("leaf_size"), py::arg("metric") = self.attr("metric"),
        py::arg("p") = self.attr("p"), py::arg("novelty") = true);
    lof.attr("fit")(X);
    // lof_ is set only after a fit succeeds, and __sklearn_is_fitted__ checks for exactly this
    // attribute.
    self.attr("lof_") = lof;
    return self;
}

// scikit-learn's score_samples: minus the local outlier factor (larger is more normal).
py::object normality(py::handle self, py::handle X) {
    // fit_predict_score and score_samples both come here, so fit_predict_score scores with the
    // existing fit and does not refit.
    return tessil::fitted_attr(self, "lof_").attr("score_samples")(tessil::table_2d(X));
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Local outlier factor for scoring new rows.";
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("LocalOutlierFactor") = tessil::import("sklearn.neighbors.LocalOutlierFactor");

    tessil::ClassBuilder(m, "ExtendedLocalOutlierFactor")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Local outlier factor of new rows with respect to the training rows.\n\n"
            "fit_predict_score(X) and score_samples(X) return minus the local outlier factor\n"
            "(about -1 for a normal row, lower for an outlier: larger is more normal);\n"
            "decision_function and predict are scikit-learn's (negative / -1 for outliers).\n"
            "n_neighbors is capped at the number of training rows minus one.")
        .init({{"n_neighbors", py::int_(20)},
               {"algorithm", py::str("auto")},
               {"leaf_size", py::int_(30)},
               {"metric", py::str("minkowski")},
               {"p", py::int_(2)}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method("fit_predict_score", {"self", "X"},
                [](Args& a) { return normality(a.self(), a["X"]); })
        .method("score_samples", {"self", "X"}, [](Args& a) { return normality(a.self(), a["X"]); })
        .method("decision_function", {"self", "X"},
                [](Args& a) -> py::object {
                    return tessil::fitted_attr(a.self(), "lof_")
                        .attr("decision_function")(tessil::table_2d(a["X"]));
                })
        .method("predict", {"self", "X"},
                [](Args& a) -> py::object {
                    return tessil::fitted_attr(a.self(), "lof_")
                        .attr("predict")(tessil::table_2d(a["X"]));
                })
        .method("__sklearn_is_fitted__", {"self"},
                [](Args& a) { return py::bool_(py::hasattr(a.self(), "lof_")); })
        .finish();
}
