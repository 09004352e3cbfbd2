// Baseline forecaster that predicts the training mean of every target column.
#include "tessil/kernels/tiling.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// The value as an integer (operator.index), with the interpreter's TypeError or OverflowError.
py::ssize_t index_of(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    const Py_ssize_t n = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// A pandas DataFrame becomes its values array; anything else is used unchanged.  pandas is
// only consulted when it is already loaded (a DataFrame cannot exist otherwise).
py::object frame_values(py::object X) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("pandas")) {
        py::object frame = modules["pandas"].attr("DataFrame");
        if (py::isinstance(X, frame)) return X.attr("values");
    }
    return X;
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::object np = py::module_::import("numpy");
    py::object X = frame_values(a["X"]);
    py::object cut = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                      self.attr("target_columns"))];
    cut = cut.attr("astype")(py::module_::import("builtins").attr("float"),
                             py::arg("copy") = false);
    py::object means = np.attr("mean")(cut, py::arg("axis") = 0);
    py::list row;
    row.append(means);
    self.attr("_mean") = np.attr("array")(row);
    return self;
}

py::ssize_t as_count(py::handle value, const char* name) {
    const auto n = index_of(value);
    if (n < 0) {
        tessil::raise(PyExc_ValueError, std::string(name) +
                                            " must be a non-negative integer, got " +
                                            std::to_string(n) + ".");
    }
    return n;
}

py::object predict(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    py::object mode = a["prediction_type"];
    py::object pred_win = self.attr("pred_win");

    py::ssize_t rows = 1;
    if (mode.equal(py::str("sliding"))) {
        if (X.is_none()) tessil::raise(PyExc_Exception, "X cannot be None for this option");
        py::object n_rows = X.attr("shape")[py::int_(0)];
        py::object count = n_rows - pred_win + py::int_(1);
        if (count <= py::int_(0)) {
            tessil::raise(PyExc_Exception, "X must be > pred_win for this option");
        }
        rows = as_count(count, "the number of windows");
    } else if (mode.equal(py::str("training"))) {
        if (X.is_none()) tessil::raise(PyExc_Exception, "X cannot be None for this option");
        rows = as_count(X.attr("shape")[py::int_(0)], "the number of rows of X");
    }
    const py::ssize_t reps = as_count(pred_win, "pred_win");

    auto mean = tessil::as_f64(self.attr("_mean"));
    py::ssize_t m_rows = 1, m_cols = 1;
    if (mean.ndim() == 1) {
        m_cols = mean.shape(0);
    } else if (mean.ndim() == 2) {
        m_rows = mean.shape(0);
        m_cols = mean.shape(1);
    } else if (mean.ndim() != 0) {
        tessil::raise(PyExc_ValueError, "_mean must hold one row of target means.");
    }
    py::ssize_t out_rows = 0, out_cols = 0;
    if (__builtin_mul_overflow(m_rows, rows, &out_rows) ||
        __builtin_mul_overflow(m_cols, reps, &out_cols)) {
        tessil::raise(PyExc_ValueError, "The forecast table would be too large.");
    }
    auto out = tessil::new_f64(out_rows, out_cols);
    const double* src = mean.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::tile(src, m_rows, m_cols, rows, reps, dst);
    }
    return out;
}

py::list zero_list() {
    py::list list;
    list.append(0);
    return list;
}

}  // namespace

TESSIL_MODULE(m) {
    // Each list default is made once: every instance built without the argument shares it.
    py::object cls =
        tessil::ClassBuilder(m, "MeanModel")
            .bases({"tessil_ts_libs.deps.brenk.time_series.models.base.StateSpaceEstimator",
                    "sklearn.base.BaseEstimator"})
            .doc("A base line prediction model : predict training mean")
            .init({{"time_column", zero_list()},
                   {"feature_columns", zero_list()},
                   {"target_columns", zero_list()},
                   {"pred_win", py::int_(1)}})
            .method("fit", {"self", "X", {"y", py::none()}}, fit)
            .method("predict",
                    {"self", {"X", py::none()}, {"prediction_type", py::str("forecast")}},
                    predict, "Args:\n    X (numpy array or time tensor) - input.")
            // The fitted state `_mean` carries no trailing underscore.
            .method("__sklearn_is_fitted__", {"self"},
                    [](Args& a) { return py::bool_(py::hasattr(a.self(), "_mean")); })
            .finish();
    cls.attr("__init__").attr("__doc__") =
        "Parameters:\n    target_columns (numpy array): target indices";
}
