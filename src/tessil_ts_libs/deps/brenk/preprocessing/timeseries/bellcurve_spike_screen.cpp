// Bell-curve spike screen: each column is cut into half-overlapping windows, a normal
// distribution is fitted to every window through its mean and standard deviation, and values
// whose tail probability is at most probability_threshold are marked as outliers.
//
// The window loop, numpy's nanmean / nanstd and the tail probabilities run in C++ for numeric
// columns; other columns go through numpy itself, so numpy's results and errors hold.
#include <string>
#include <vector>

#include "tessil/kernels/spike_windows.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;
namespace k = tessil::kernels;

namespace {

const char* kTypeMessage = "Training set must be either pandas dataframe or numpy ndarray.";
const char* kWindowMessage = "Sliding Window should be less than the number of samples";

py::object np() { return py::module_::import("numpy"); }
py::object pd() { return py::module_::import("pandas"); }

bool truthy(py::handle v) { return py::bool_(py::reinterpret_borrow<py::object>(v)); }

// The window size as a positive integer (the screen's own requirement of its step).
std::ptrdiff_t window_size(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    long long w = index == nullptr ? -1 : PyLong_AsLongLong(index);
    Py_XDECREF(index);
    if (PyErr_Occurred()) PyErr_Clear();
    if (w < 1) {
        tessil::raise(PyExc_ValueError, "sliding_window_size must be a positive integer, got " +
                                            std::string(py::repr(value)));
    }
    return static_cast<std::ptrdiff_t>(w);
}

// A column as contiguous float64 when it is numeric the way the screen reads it: a Series of a
// numpy integer or float dtype, or a 1-D integer or float64 array.
struct Numeric {
    bool ok = false;
    bool integer = false;
    py::array_t<double, py::array::c_style> data;
};

Numeric numeric_column(py::handle column) {
    Numeric out;
    py::object dtype;
    bool series = py::isinstance(column, pd().attr("Series"));
    if (series) {
        dtype = column.attr("dtype");
        if (!py::isinstance(dtype, np().attr("dtype"))) return out;
    } else if (py::isinstance<py::array>(column)) {
        if (py::int_(column.attr("ndim")).cast<int>() != 1) return out;
        dtype = column.attr("dtype");
    } else {
        return out;
    }
    const std::string kind = py::str(dtype.attr("kind"));
    const int itemsize = py::int_(dtype.attr("itemsize"));
    const bool integer = kind == "i" || kind == "u";
    const bool floating = kind == "f" && itemsize == 8;
    if (!integer && !floating) return out;
    py::object values = series ? column.attr("to_numpy")(py::arg("dtype") = "float64")
                               : np().attr("asarray")(column, py::arg("dtype") = "float64");
    out.data = tessil::as_f64(values);
    out.integer = integer;
    out.ok = true;
    return out;
}

double tail_probability(double x, double mean, double std_dev) {
    if (std_dev == 0) tessil::raise(PyExc_ZeroDivisionError, "float division by zero");
    return k::normal_tail(x, mean, std_dev);
}

// A window of any values, through numpy.nanmean / numpy.nanstd and numpy.isnan.
std::vector<std::ptrdiff_t> generic_window(py::handle window, double threshold) {
    auto numpy = np();
    std::vector<std::ptrdiff_t> out;
    py::object mean = numpy.attr("nanmean")(window);
    py::object std_dev = numpy.attr("nanstd")(window);
    if (!truthy(std_dev)) return out;
    const double m = py::float_(mean), s = py::float_(std_dev);
    auto isnan = numpy.attr("isnan");
    std::ptrdiff_t i = 0;
    for (auto v : window) {
        if (!truthy(isnan(v)) && tail_probability(py::float_(py::reinterpret_borrow<py::object>(v)),
                                                  m, s) <= threshold) {
            out.push_back(i);
        }
        ++i;
    }
    return out;
}

py::object slice_rows(py::handle column, std::ptrdiff_t start, std::ptrdiff_t end) {
    py::slice rows(start, end, 1);
    if (py::isinstance(column, pd().attr("Series"))) return column.attr("iloc")[rows];
    return column[rows];
}

std::vector<unsigned char> column_marks(py::handle column, std::ptrdiff_t w, double threshold) {
    const std::ptrdiff_t n = py::int_(column.attr("size"));
    std::vector<unsigned char> marks(n, 0);
    Numeric num = numeric_column(column);
    if (!num.ok) {
        k::for_each_window(n, w, [&](std::ptrdiff_t start, std::ptrdiff_t end) {
            for (auto p : generic_window(slice_rows(column, start, end), threshold)) {
                marks[start + p] = 1;
            }
        });
        return marks;
    }
    py::gil_scoped_release release;
    k::bellcurve_column(num.data.data(), n, w, num.integer, threshold, marks);
    return marks;
}

double read_threshold(py::handle self) { return py::float_(self.attr("probability_threshold")); }

// ---------------------------------------------------------------------------------------------
// Methods.

py::object find_outlier_index_in_window(Args& a) {
    const double threshold = read_threshold(a.self());
    py::object window = a["Xwin"];
    std::vector<std::ptrdiff_t> out;
    Numeric num = numeric_column(window);
    if (num.ok) {
        std::vector<double> scratch;
        k::bellcurve_window(num.data.data(), static_cast<std::ptrdiff_t>(num.data.size()),
                            num.integer, threshold, scratch, out);
    } else {
        out = generic_window(window, threshold);
    }
    return py::cast(out);
}

py::object find_outliers(Args& a) {
    const double threshold = read_threshold(a.self());
    const std::ptrdiff_t w = window_size(a.self().attr("sliding_window_size"));
    auto marks = column_marks(a["Xclm"], w, threshold);
    py::list out;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (marks[i]) out.append(py::int_(i));
    }
    return out;
}

py::object transform_table(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    if (py::isinstance<py::array>(X)) X = pd().attr("DataFrame")(X);
    if (!py::isinstance(X, pd().attr("DataFrame"))) tessil::raise(PyExc_Exception, kTypeMessage);
    py::tuple shape = X.attr("shape");
    const std::ptrdiff_t rows = shape[0].cast<std::ptrdiff_t>();
    const std::ptrdiff_t cols = shape[1].cast<std::ptrdiff_t>();
    py::object w_value = self.attr("sliding_window_size");
    if (w_value >= py::int_(rows)) tessil::raise(PyExc_Exception, kWindowMessage);
    const std::ptrdiff_t w = window_size(w_value);
    const double threshold = read_threshold(self);

    py::object ignored = self.attr("columns_to_be_ignored");
    py::object labels = X.attr("columns");
    py::object iloc = X.attr("iloc");
    auto mask = tessil::new_f64(rows, cols);
    double* m = mask.mutable_data();
    std::fill(m, m + rows * cols, 0.0);
    for (std::ptrdiff_t i = 0; i < cols; ++i) {
        if (!ignored.is_none()) {
            py::object label = labels[py::int_(i)];
            const int found = PySequence_Contains(ignored.ptr(), label.ptr());
            if (found < 0) throw py::error_already_set();
            if (found) continue;
        }
        py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        auto marks = column_marks(column, w, threshold);
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            if (marks[r]) m[r * cols + i] = 1.0;
        }
    }
    return mask;
}

py::object clone_screen(Args& a) {
    py::object self = a.self();
    auto clone = tessil::import("sklearn.base.clone");
    py::dict params = self.attr("get_params")(py::arg("deep") = false);
    py::dict copied;
    for (auto item : params) copied[item.first] = clone(item.second, py::arg("safe") = false);
    py::object copy = self.attr("__class__")(**copied);
    for (const char* attr : {"_metadata_request", "_sklearn_output_config"}) {
        if (py::hasattr(self, attr)) {
            copy.attr(attr) = py::module_::import("copy").attr("deepcopy")(self.attr(attr));
        }
    }
    return copy;
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("erfc") = tessil::import("math.erfc");
    m.attr("sqrt") = tessil::import("math.sqrt");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("TransformerMixin") = tessil::import("sklearn.base.TransformerMixin");

    tessil::ClassBuilder(m, "BellcurveSpikeScreen")
        .bases({"sklearn.base.BaseEstimator", "sklearn.base.TransformerMixin"})
        .doc(
            "Outlier detection on time-series data.\n\n"
            "Each column is cut into windows of 2 * sliding_window_size rows that start every\n"
            "sliding_window_size rows.  Within each window a normal distribution is fitted\n"
            "through the mean and the (population) standard deviation of the values that are\n"
            "not missing; a value is an outlier when its tail probability is at most\n"
            "probability_threshold.\n\n"
            "Parameters\n----------\n"
            "columns_to_be_ignored : list, default=None\n"
            "    Labels of the columns that are not screened.\n"
            "sliding_window_size : int, default=10\n"
            "    Step between window starts, and half the window length.\n"
            "probability_threshold : float, default=0.01\n"
            "    Largest tail probability of an outlier.\n\n"
            "transform returns a float64 mask of the table's shape: 1.0 marks an outlier.")
        .init({{"columns_to_be_ignored", py::none()},
               {"sliding_window_size", py::int_(10)},
               {"probability_threshold", py::float_(0.01)}},
              [](Args& a) {
                  if (!truthy(a["columns_to_be_ignored"])) {
                      a.self().attr("columns_to_be_ignored") = py::list();
                  }
              })
        .method(
            "set_params", {"self", tessil::varkw("kwarg")},
            [](Args& a) -> py::object {
                py::dict given = a["kwarg"];
                for (const char* key :
                     {"columns_to_be_ignored", "sliding_window_size", "probability_threshold"}) {
                    if (given.contains(key)) a.self().attr(key) = given[key];
                }
                return a.self();
            },
            "Set the screen's own parameters; other keys are ignored.  Returns the screen.")
        .method(
            "_normalProbability", {"self", "x", "mean", "std"},
            [](Args& a) -> py::object {
                return py::float_(tail_probability(py::float_(a["x"]), py::float_(a["mean"]),
                                                   py::float_(a["std"])));
            },
            "Probability that a normal value with this mean and standard deviation lies at "
            "least |x - mean| above the mean.")
        .method("_find_outlier_index_in_window", {"self", "Xwin"}, find_outlier_index_in_window,
                "Window positions of the outliers of one window (ascending; possibly empty).")
        .method("_find_outliers", {"self", "Xclm"}, find_outliers,
                "Row positions of the outliers of one column.")
        .method(
            "fit", {"self", "X", {"y", py::none()}}, [](Args& a) { return a.self(); },
            "Nothing to learn; returns the screen.")
        .method("_transform", {"self", "X"}, transform_table, "The outlier mask of a table.")
        .method(
            "fit_transform", {"self", "X", {"y", py::none()}, tessil::varkw("fit_params")},
            [](Args& a) { return a.self().attr("_transform")(a["X"]); },
            "The outlier mask of X (fit is not needed).")
        .method(
            "transform", {"self", "X"}, [](Args& a) { return a.self().attr("_transform")(a["X"]); },
            "Float64 mask of X's shape: 1.0 for an outlier, 0.0 otherwise.")
        // The constructor swaps an empty columns_to_be_ignored for a list of its own, which
        // scikit-learn's clone would take for a constructor that modifies its parameter.
        .method("__sklearn_clone__", {"self"}, clone_screen,
                "A new, unfitted screen with deep copies of the parameters.")
        // No fitted state: the screen is always ready.
        .method("__sklearn_is_fitted__", {"self"}, [](Args&) { return py::bool_(true); })
        .finish();
}
