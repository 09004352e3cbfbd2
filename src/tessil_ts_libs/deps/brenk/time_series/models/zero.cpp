// Stand-in: provides the forecasting model ZeroModel that the delivered modules call.
#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Reads X as a float64 table and resolves target_columns to positions among its columns, refusing
// text and empty selections, with position 0 passed as the default. Only the number of targets is
// kept.
py::object fit(Args& a) {
    py::object self = a.self();
    auto table = tessil::float64_table(a["X"]);
    tessil::PositionRules rules;
    rules.reject_text = true;
    rules.reject_empty = true;
    auto targets = tessil::column_positions(self.attr("target_columns"), table.shape(1),
                                            "target_columns", {0}, rules);
    // n_targets_ is the whole fitted state: require_fitted in predict and __sklearn_is_fitted__
    // both test for it.
    self.attr("n_targets_") = targets.size();
    return self;
}

// Zeros in the layout of the baseline forecasters: one row for "forecast", one per row of X for
// "training" and one per window of pred_win rows for "sliding"; pred_win * targets columns.
py::object predict(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "n_targets_",
                           "This ZeroModel instance is not fitted yet. Call 'fit' first.");
    const py::ssize_t steps = tessil::count_of(self.attr("pred_win"), "pred_win");
    py::object X = a["X"];
    py::object mode = a["prediction_type"];
    // Example with pred_win 3 and a 10-row X: "forecast" gives 1 row and ignores X, "training"
    // gives 10 and "sliding" gives 10 - 3 + 1 = 8. A 3-row X in "sliding" gives a single window.
    py::ssize_t rows = 1;
    if (mode.equal(py::str("training")) || mode.equal(py::str("sliding"))) {
        if (X.is_none()) tessil::raise(PyExc_Exception, "X cannot be None for this option");
        rows = tessil::count_of(X.attr("shape")[py::int_(0)], "the number of rows of X");
        if (mode.equal(py::str("sliding"))) {
            if (rows < steps)
                tessil::raise(PyExc_Exception, "X must be > pred_win for this option");
            rows = rows - steps + 1;
        }
    } else if (!mode.equal(py::str("forecast"))) {
        tessil::raise(PyExc_ValueError,
                      "prediction_type must be 'forecast', 'training' or 'sliding'; got " +
                          py::repr(mode).cast<std::string>());
    }
    // There are pred_win columns per target: pred_win 3 with 2 targets gives 6 columns.
    const py::ssize_t cols = steps * tessil::integer_of(self.attr("n_targets_"), "n_targets_");
    return tessil::numpy().attr("zeros")(py::make_tuple(rows, cols));
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "A forecaster that always predicts zero, for debugging pipelines.";
    tessil::ClassBuilder(m, "ZeroModel")
        .bases({"tessil_ts_libs.deps.brenk.time_series.models.base.StateSpaceEstimator",
                "sklearn.base.BaseEstimator"})
        .doc("Forecasts zero for every target column and step: a debugging baseline.")
        .init({{"target_columns", tessil::zero_list()}, {"pred_win", py::int_(1)}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method("predict", {"self", {"X", py::none()}, {"prediction_type", py::str("forecast")}},
                predict)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("n_targets_"))
        .finish();
}
