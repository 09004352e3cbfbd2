// Stand-in: provides the GraphQUIC sparse precision estimator that the delivered modules call.
//
// An l1-penalised (graphical lasso) estimate of the precision matrix of the rows.
#include <algorithm>
#include <string>

#include "tessil/convert.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

py::object fit(Args& a) {
    py::object self = a.self();
    py::object np = tessil::numpy();
    py::object X = tessil::table_2d(a["X"]);
    // The sample covariance needs at least two rows.
    if (py::len(X) < 2) tessil::raise(PyExc_ValueError, "GraphQUIC needs at least 2 rows to fit");
    const auto d = X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    // np.cov gives a 0-d result for a single column, and atleast_2d turns it into a 1x1 matrix so
    // the trace, the ridge and the inverse all work.
    py::object cov = np.attr("atleast_2d")(np.attr("cov")(X, py::arg("rowvar") = false));
    // A small ridge keeps constant or collinear columns from making the problem singular.
    const double ridge = 1e-6 * std::max(1.0, np.attr("trace")(cov).cast<double>() / d);
    cov = cov.attr("__add__")(np.attr("eye")(d).attr("__mul__")(ridge));
    py::object covariance, precision;
    // A single column skips the lasso and takes the plain inverse of its ridged 1x1 variance.
    if (d == 1) {
        covariance = cov;
        precision = np.attr("linalg").attr("inv")(cov);
    } else {
        py::tuple fitted =
            tessil::global("graphical_lasso")(cov, py::arg("alpha") = self.attr("alpha"),
                                              py::arg("max_iter") = self.attr("max_iter"));
        covariance = fitted[0];
        precision = fitted[1];
    }
    // location_ is the column means of the rows, without the ridge.
    self.attr("location_") = np.attr("mean")(X, py::arg("axis") = 0);
    self.attr("covariance_") = covariance;
    self.attr("precision_") = precision;
    return self;
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Sparse precision-matrix estimator.";
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("graphical_lasso") = tessil::import("sklearn.covariance.graphical_lasso");

    tessil::ClassBuilder(m, "GraphQUIC")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Sparse inverse covariance: the graphical lasso with penalty `alpha` (at most\n"
            "`max_iter` iterations) on the rows' covariance.  fit sets location_,\n"
            "covariance_ and precision_.")
        .init({{"alpha", py::float_(0.05)}, {"max_iter", py::int_(100)}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method("__sklearn_is_fitted__", {"self"},
                [](Args& a) { return py::bool_(py::hasattr(a.self(), "precision_")); })
        .finish();
}
