// Baseline forecaster that predicts the column means of the most recent rows: each forecast
// joins the window for the next step.  A sliding mode returns the mean of every full trailing
// window of a table.
#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/feature_support.hpp"
#include "tessil/kernels/rolling.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Builds the slice start: through the C API; reinterpret_steal takes over the new reference so it
// is released once.
py::slice rows_from(py::ssize_t start) {
    return py::reinterpret_steal<py::slice>(PySlice_New(py::int_(start).ptr(), Py_None, Py_None));
}

py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// numpy's warning for the mean of a column with no number in it.
void warn_empty_mean() {
    // The warning is reported at the caller's level. If warning filters turn it into an error, the
    // call fails and the exception propagates.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice", 1) < 0) {
        throw py::error_already_set();
    }
}

// Keeps only the last lookback_win rows of the float target columns in lookback_X; a shorter table
// is kept whole. Example: 100 rows with lookback 5 keeps rows 95 to 99; 3 rows with lookback 5
// keeps all 3.
py::object fit(Args& a) {
    py::object self = a.self();
    const py::ssize_t lookback = tessil::count_of(self.attr("lookback_win"), "lookback_win");
    py::object X = tessil::frame_values(a["X"]);
    py::object cut = X[py::make_tuple(all_rows(), self.attr("target_columns"))];
    cut =
        cut.attr("astype")(py::module_::import("builtins").attr("float"), py::arg("copy") = false);
    const py::ssize_t rows = cut.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    const py::ssize_t start = lookback > rows ? 0 : rows - lookback;
    // A copy of the window alone, so the instance does not keep the whole table alive.
    self.attr("lookback_X") = cut[rows_from(start)].attr("copy")();
    return self;
}

py::array_t<double> empty_rows(py::ssize_t cols) { return tessil::new_f64(0, cols); }

// Converts to a C-ordered float64 array and rejects anything not two-dimensional, naming its
// source in the message.
py::array_t<double, py::array::c_style> two_dimensional(py::handle obj, const char* what) {
    auto arr = tessil::as_f64(obj);
    if (arr.ndim() != 2) {
        tessil::raise(PyExc_ValueError, std::string(what) +
                                            " must be a two-dimensional table, got " +
                                            std::to_string(arr.ndim()) + " dimension(s).");
    }
    return arr;
}

// With X None the window is the stored lookback_X; otherwise it is the last min(lookback_win,
// rows) rows of X, all columns. The kernel fills pred_win rows and returns true when some mean had
// no number to average.
py::object forecast(py::object self, py::object X) {
    const py::ssize_t steps = tessil::count_of(self.attr("pred_win"), "pred_win");
    py::array_t<double, py::array::c_style> window;
    py::ssize_t cols = 0;
    if (X.is_none()) {
        cols = static_cast<py::ssize_t>(py::len(self.attr("target_columns")));
        window = two_dimensional(self.attr("lookback_X"), "lookback_X");
        // The column check runs only when steps are asked for, so pred_win 0 still returns an
        // empty table.
        if (steps > 0 && window.shape(1) != cols) {
            tessil::raise(PyExc_ValueError, "lookback_X has " + std::to_string(window.shape(1)) +
                                                " columns but target_columns names " +
                                                std::to_string(cols) + "; fit the model again.");
        }
    } else {
        const py::ssize_t lookback = tessil::count_of(self.attr("lookback_win"), "lookback_win");
        const py::ssize_t rows = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
        // Fewer rows than the look-back uses them all: lookback 5 over 3 rows takes 3.
        const py::ssize_t n = lookback < rows ? lookback : rows;
        window = two_dimensional(X[rows_from(rows - n)], "X");
        cols = window.shape(1);
    }
    // Zero steps returns a (0, cols) table without running the kernel.
    if (steps == 0) return empty_rows(cols);

    auto out = tessil::new_f64(steps, cols);
    const double* src = window.data();
    const py::ssize_t w = window.shape(0);
    double* dst = out.mutable_data();
    bool empty = false;
    {
        // The kernel runs without the GIL; window and out keep the buffers that src and dst point
        // into alive.
        py::gil_scoped_release release;
        empty = tessil::kernels::recursive_nanmean_forecast(src, w, cols, steps, dst);
    }
    // The warning is raised only after the GIL is held again, since the warning call needs it.
    if (empty) warn_empty_mean();
    return out;
}

// Needs at least lookback_win + pred_win rows and returns rows - lookback_win rows of column
// means. pred_win only enters the size check. Example: 10 rows, lookback 3, pred_win 2 passes and
// gives 7 rows.
py::object sliding(py::object self, py::object X) {
    if (X.is_none()) tessil::raise(PyExc_Exception, "X cannot be None for this option");
    const py::ssize_t lookback = tessil::count_of(self.attr("lookback_win"), "lookback_win");
    const py::ssize_t steps = tessil::count_of(self.attr("pred_win"), "pred_win");
    const py::ssize_t rows = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    // rows < lookback + steps, without overflow (both are non-negative).
    if (rows < lookback || rows - lookback < steps) {
        tessil::raise(PyExc_Exception, "size of X is not enough for this option");
    }
    // Windows are taken as row slices of all columns (X[start:end, :]).
    auto table = two_dimensional(X[py::make_tuple(all_rows(), all_rows())], "X");
    const py::ssize_t cols = table.shape(1);
    const py::ssize_t n_out = rows - lookback;
    auto out = tessil::new_f64(n_out, cols);
    const double* src = table.data();
    double* dst = out.mutable_data();
    bool empty = false;
    {
        py::gil_scoped_release release;
        empty = tessil::kernels::sliding_nanmean(src, rows, cols, lookback, dst);
    }
    if (empty) warn_empty_mean();
    return out;
}

// A non-string prediction_type raises TypeError first. Only "forecast" and "sliding" dispatch, and
// None or any other string raises ValueError.
py::object predict(Args& a) {
    py::object mode = a["prediction_type"];
    if (!mode.is_none() && !py::isinstance<py::str>(mode)) {
        tessil::raise(PyExc_TypeError,
                      "argument \"prediction_type\" must be str or None, not " +
                          std::string(py::str(py::type::of(mode).attr("__name__"))));
    }
    if (mode.equal(py::str("forecast"))) return forecast(a.self(), a["X"]);
    if (mode.equal(py::str("sliding"))) return sliding(a.self(), a["X"]);
    tessil::raise(PyExc_ValueError, "prediction_type must be \"forecast\" or \"sliding\", got " +
                                        std::string(py::repr(mode)) + ".");
}

}  // namespace

// The model counts as fitted once lookback_X is set by fit.
TESSIL_MODULE(m) {
    // Each list default is made once: every instance built without the argument shares it.
    py::object cls =
        tessil::ClassBuilder(m, "TrailingLevelModel")
            .bases({"tessil_ts_libs.deps.brenk.time_series.models.base.StateSpaceEstimator",
                    "sklearn.base.BaseEstimator"})
            .doc("A baseline prediction model : predicts mean of the lookback window")
            .init({{"time_column", tessil::zero_list()},
                   {"feature_columns", tessil::zero_list()},
                   {"target_columns", tessil::zero_list()},
                   {"lookback_win", py::int_(1)},
                   {"pred_win", py::int_(1)}})
            .method("fit", {"self", "X", {"y", py::none()}}, fit,
                    "No learning just store lookback window")
            .method("predict",
                    {"self", {"X", py::none()}, {"prediction_type", py::str("forecast")}}, predict,
                    "Args:\n    X (numpy array or time tensor) - input.")
            // The fitted state `lookback_X` carries no trailing underscore.
            .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("lookback_X"))
            .finish();
    cls.attr("__init__").attr("__doc__") =
        "Parameters:\n"
        "    target_columns (numpy array): target indices\n"
        "    lookback_win (int, optional): Look-back window for the model.\n"
        "    pred_win (int, optional): Look-ahead window for the model.";

    // Annotates fit with X: ndarray and y: Optional[ndarray], and predict with X:
    // Optional[ndarray], prediction_type: str and an ndarray return.
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    py::object optional_array = py::module_::import("typing").attr("Optional")[ndarray];
    py::dict fit_hints;
    fit_hints["X"] = ndarray;
    fit_hints["y"] = optional_array;
    tessil::annotate(cls.attr("fit"), fit_hints);
    py::dict predict_hints;
    predict_hints["X"] = optional_array;
    predict_hints["prediction_type"] = py::module_::import("builtins").attr("str");
    predict_hints["return"] = ndarray;
    tessil::annotate(cls.attr("predict"), predict_hints);
}
