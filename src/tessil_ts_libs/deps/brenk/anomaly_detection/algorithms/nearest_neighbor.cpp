// Stand-in: provides the NearestNeighborAnomalyModel detector that the delivered modules call.
//
// A row's anomaly score is its mean distance to its `n_neighbors` nearest training rows.
#include <algorithm>
#include <string>

#include "tessil/convert.hpp"
#include "tessil/detector_support.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

py::object fit(Args& a) {
    py::object self = a.self();
    py::object X = tessil::table_2d(a["X"]);
    const auto k = tessil::index_of(self.attr("n_neighbors"));
    if (k < 1) tessil::raise(PyExc_ValueError, "n_neighbors must be at least 1");
    const auto rows = static_cast<py::ssize_t>(py::len(X));
    if (rows < 1) tessil::raise(PyExc_ValueError, "NearestNeighborAnomalyModel needs rows to fit");
    // The neighbour count is capped at the number of rows: k=5 with 3 training rows asks for 3.
    py::object index =
        tessil::global("NearestNeighbors")(py::arg("n_neighbors") = std::min(k, rows));
    index.attr("fit")(X);
    self.attr("index_") = index;
    // The training rows are queried against an index that holds them, so each row counts itself at
    // distance 0 in its mean.
    auto train = tessil::row_scores(
        tessil::numpy().attr("mean")(index.attr("kneighbors")(X)[py::int_(0)], py::arg("axis") = 1),
        rows, "the neighbour distances");
    // threshold_ is the upper fence of these training scores; predict compares new scores against
    // it.
    self.attr("threshold_") = tessil::upper_fence(train);
    return self;
}

// Mean distance from each row to its nearest training rows, the score that scoring_methods builds
// its methods on.
py::array_t<double> scores_of(py::handle self, py::handle X_in) {
    py::object index = tessil::fitted_attr(self, "index_");
    py::object X = tessil::table_2d(X_in);
    py::tuple found = index.attr("kneighbors")(X);
    return tessil::row_scores(tessil::numpy().attr("mean")(found[0], py::arg("axis") = 1),
                              static_cast<py::ssize_t>(py::len(X)), "the neighbour distances");
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Nearest-neighbour distance anomaly detector.";
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("NearestNeighbors") = tessil::import("sklearn.neighbors.NearestNeighbors");

    tessil::ClassBuilder builder(m, "NearestNeighborAnomalyModel");
    builder.bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Anomaly score of a row: its mean Euclidean distance to its `n_neighbors` nearest\n"
            "training rows (larger is more anomalous).  predict labels -1 the rows scored\n"
            "above the upper Tukey fence of the training scores (`threshold_`).")
        .init({{"n_neighbors", py::int_(5)}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit);
    tessil::scoring_methods(builder, scores_of, "index_").finish();
}
