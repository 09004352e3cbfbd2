// Baseline forecaster that predicts the training mean of every target column.
#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/tiling.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Keeps the target columns of X's values, casts them to float and stores their column means as a
// 1×k array in _mean. y is accepted for the scikit-learn signature but not read.
py::object fit(Args& a) {
    py::object self = a.self();
    py::object np = py::module_::import("numpy");
    py::object X = tessil::frame_values(a["X"]);
    py::object cut = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                      self.attr("target_columns"))];
    // copy=False lets astype return the same array when the columns are already float.
    cut =
        cut.attr("astype")(py::module_::import("builtins").attr("float"), py::arg("copy") = false);
    py::object means = np.attr("mean")(cut, py::arg("axis") = 0);
    py::list row;
    // Wrapping the means in a list gives _mean two dimensions, one row of k means, which predict
    // tiles as a row.
    row.append(means);
    self.attr("_mean") = np.attr("array")(row);
    return self;
}

// Output rows: n - pred_win + 1 for "sliding", n for "training", and 1 for "forecast" or any other
// mode. The columns are the means repeated pred_win times. Example: _mean [[2, 5]], pred_win 3,
// sliding over 10 rows gives 8 rows, each [2, 5, 2, 5, 2, 5].
py::object predict(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    py::object mode = a["prediction_type"];
    py::object pred_win = self.attr("pred_win");

    py::ssize_t rows = 1;
    if (mode.equal(py::str("sliding"))) {
        if (X.is_none()) tessil::raise(PyExc_Exception, "X cannot be None for this option");
        py::object n_rows = X.attr("shape")[py::int_(0)];
        // Computed with Python objects, so a numpy integer shape or pred_win works. A non-positive
        // count is rejected before conversion.
        py::object count = n_rows - pred_win + py::int_(1);
        if (count <= py::int_(0)) {
            tessil::raise(PyExc_Exception, "X must be > pred_win for this option");
        }
        rows = tessil::count_of(count, "the number of windows");
    } else if (mode.equal(py::str("training"))) {
        if (X.is_none()) tessil::raise(PyExc_Exception, "X cannot be None for this option");
        rows = tessil::count_of(X.attr("shape")[py::int_(0)], "the number of rows of X");
    }
    const py::ssize_t reps = tessil::count_of(pred_win, "pred_win");

    auto mean = tessil::as_f64(self.attr("_mean"));
    py::ssize_t m_rows = 1, m_cols = 1;
    // A 0-D _mean counts as one value and a 1-D one as a single row. Only more than two dimensions
    // is rejected.
    if (mean.ndim() == 1) {
        m_cols = mean.shape(0);
    } else if (mean.ndim() == 2) {
        m_rows = mean.shape(0);
        m_cols = mean.shape(1);
    } else if (mean.ndim() != 0) {
        tessil::raise(PyExc_ValueError, "_mean must hold one row of target means.");
    }
    py::ssize_t out_rows = 0, out_cols = 0;
    // Both products are checked before allocation, so a huge row count or pred_win raises instead
    // of wrapping around.
    if (__builtin_mul_overflow(m_rows, rows, &out_rows) ||
        __builtin_mul_overflow(m_cols, reps, &out_cols)) {
        tessil::raise(PyExc_ValueError, "The forecast table would be too large.");
    }
    auto out = tessil::new_f64(out_rows, out_cols);
    const double* src = mean.data();
    double* dst = out.mutable_data();
    {
        // The GIL is released only around the plain C kernel. mean and out hold the buffers that
        // src and dst point into.
        py::gil_scoped_release release;
        tessil::kernels::tile(src, m_rows, m_cols, rows, reps, dst);
    }
    return out;
}

}  // namespace

// The model counts as fitted once _mean is set; fit and predict are bound with their Python
// signatures and defaults.
TESSIL_MODULE(m) {
    // Each list default is made once: every instance built without the argument shares it.
    py::object cls =
        tessil::ClassBuilder(m, "MeanModel")
            .bases({"tessil_ts_libs.deps.brenk.time_series.models.base.StateSpaceEstimator",
                    "sklearn.base.BaseEstimator"})
            .doc("A base line prediction model : predict training mean")
            .init({{"time_column", tessil::zero_list()},
                   {"feature_columns", tessil::zero_list()},
                   {"target_columns", tessil::zero_list()},
                   {"pred_win", py::int_(1)}})
            .method("fit", {"self", "X", {"y", py::none()}}, fit)
            .method("predict",
                    {"self", {"X", py::none()}, {"prediction_type", py::str("forecast")}}, predict,
                    "Args:\n    X (numpy array or time tensor) - input.")
            // The fitted state `_mean` carries no trailing underscore.
            .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("_mean"))
            .finish();
    // The constructor docstring is set after the class exists, because the builder documents only
    // the class.
    cls.attr("__init__").attr("__doc__") =
        "Parameters:\n    target_columns (numpy array): target indices";
}
