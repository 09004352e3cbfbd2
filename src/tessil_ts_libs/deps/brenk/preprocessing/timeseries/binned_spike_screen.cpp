// Histogram spike screen: each column is cut into half-overlapping windows, a histogram is built
// over every window, and values outside all densely populated bins are marked as outliers.
//
// The window loop and the histogram run in C++; they reproduce numpy.histogram's bin edges and
// counts for an integer number of bins, explicit edges, and the "auto", "fd", "sturges", "rice",
// "sqrt" and "scott" rules.  Everything else (other rules, a range that is not finite, columns
// that are not numeric) goes through numpy.histogram itself, so numpy's results and errors hold.
#include <string>
#include <unordered_map>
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

py::object power(py::handle a, py::handle b) {
    return py::reinterpret_steal<py::object>(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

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
// numpy integer or float dtype (iterated as Python numbers), or a 1-D integer or float64 array.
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
    const bool floating = kind == "f" && (series || itemsize == 8);
    if (!integer && !floating) return out;
    py::object values = series ? column.attr("to_numpy")(py::arg("dtype") = "float64")
                               : np().attr("asarray")(column, py::arg("dtype") = "float64");
    out.data = tessil::as_f64(values);
    out.integer = integer;
    out.ok = true;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Screen settings read from the instance once per call.

struct Settings {
    k::HistogramSpec spec;
    bool use_numpy = false;  // every window goes through numpy.histogram
    py::object bins;
    std::unordered_map<std::ptrdiff_t, k::SizeFactors> sizes;

    bool needs_sizes() const {
        return !use_numpy && spec.rule != k::BinRule::Count && spec.rule != k::BinRule::Edges;
    }
};

k::SizeFactors size_factors(std::ptrdiff_t n) {
    static std::unordered_map<std::ptrdiff_t, k::SizeFactors> cache;  // used under the GIL
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    auto numpy = np();
    py::int_ size(n);
    k::SizeFactors f;
    f.sturges_den = py::float_(numpy.attr("log2")(size) + py::float_(1.0));
    f.sqrt_n = py::float_(numpy.attr("sqrt")(size));
    f.fd_factor = py::float_(power(size, py::float_(-1.0 / 3.0)));
    f.rice_den = 2.0 * py::float_(power(size, py::float_(1.0 / 3))).cast<double>();
    const double root_pi =
        py::float_(power(py::float_(py::float_(numpy.attr("pi"))), py::float_(0.5)));
    f.scott_factor = py::float_(
        power(py::float_(24.0 * root_pi / static_cast<double>(n)), py::float_(1.0 / 3.0)));
    cache.emplace(n, f);
    return f;
}

Settings read_settings(py::handle self) {
    Settings s;
    s.bins = self.attr("no_histogram_bins");
    s.spec.threshold = py::float_(self.attr("threshold"));
    auto numpy = np();
    py::object bins = s.bins;
    s.use_numpy = true;
    if (py::isinstance<py::str>(bins)) {
        static const std::unordered_map<std::string, k::BinRule> rules = {
            {"auto", k::BinRule::Auto},       {"fd", k::BinRule::Fd},
            {"sturges", k::BinRule::Sturges}, {"rice", k::BinRule::Rice},
            {"sqrt", k::BinRule::Sqrt},       {"scott", k::BinRule::Scott}};
        auto it = rules.find(bins.cast<std::string>());
        if (it != rules.end()) {
            s.spec.rule = it->second;
            s.use_numpy = false;
        }
        return s;
    }
    const int ndim = py::int_(numpy.attr("ndim")(bins));
    if (ndim == 0) {
        PyObject* index = PyNumber_Index(bins.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            return s;
        }
        int overflow = 0;
        long long count = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (overflow == 0 && count >= 1 && count <= s.spec.max_bins) {
            s.spec.rule = k::BinRule::Count;
            s.spec.count = count;
            s.use_numpy = false;
        }
        return s;
    }
    if (ndim == 1) {
        py::object edges = numpy.attr("asarray")(bins);
        py::object dtype = edges.attr("dtype");
        const std::string kind = py::str(dtype.attr("kind"));
        const int itemsize = py::int_(dtype.attr("itemsize"));
        if (!((kind == "f" || kind == "i" || kind == "u") && itemsize == 8)) return s;
        auto e = tessil::as_f64(edges);
        if (e.size() < 2) return s;
        std::vector<double> v(e.data(), e.data() + e.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (std::isnan(v[i]) || (i > 0 && v[i - 1] > v[i])) return s;
        }
        s.spec.rule = k::BinRule::Edges;
        s.spec.edges = std::move(v);
        s.use_numpy = false;
    }
    return s;
}

void add_sizes(Settings& s, const double* x, std::ptrdiff_t n, std::ptrdiff_t w) {
    if (!s.needs_sizes()) return;
    std::vector<std::ptrdiff_t> counts;
    k::window_value_counts(x, n, w, counts);
    for (auto c : counts) {
        if (!s.sizes.count(c)) s.sizes.emplace(c, size_factors(c));
    }
    s.spec.sizes = &s.sizes;
}

// ---------------------------------------------------------------------------------------------
// numpy.histogram for one window's recorded values.

void numpy_window(const Settings& s, py::list recorded,
                  const std::vector<std::ptrdiff_t>& positions, std::vector<std::ptrdiff_t>& out) {
    out.clear();
    py::tuple hist = np().attr("histogram")(recorded, py::arg("bins") = s.bins);
    auto counts = tessil::as_f64(hist[0]);
    auto edges = tessil::as_f64(hist[1]);
    if (edges.size() < 2) {
        tessil::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    }
    auto values = tessil::as_f64(np().attr("asarray")(recorded, py::arg("dtype") = "float64"));
    std::vector<double> v(values.data(), values.data() + values.size()), lo, hi;
    k::uncovered_values(counts.data(), edges.data(), counts.size(), s.spec.threshold, v, positions,
                        lo, hi, out);
}

// The recorded values of a numeric window, as the Python numbers the screen would have seen.
py::list python_values(const std::vector<double>& values, bool integer) {
    py::list out;
    for (double v : values) {
        if (integer) {
            out.append(py::reinterpret_steal<py::object>(PyLong_FromDouble(v)));
        } else {
            out.append(py::float_(v));
        }
    }
    return out;
}

// A window of any values: missing ones are skipped by numpy.isnan, the rest go to numpy.
// Returns false when the window holds no value.
bool generic_window(const Settings& s, py::handle window, std::vector<std::ptrdiff_t>& out) {
    auto isnan = np().attr("isnan");
    py::list recorded;
    std::vector<std::ptrdiff_t> positions;
    std::ptrdiff_t i = 0;
    for (auto v : window) {
        if (!truthy(isnan(v))) {
            recorded.append(v);
            positions.push_back(i);
        }
        ++i;
    }
    out.clear();
    if (positions.empty()) return false;
    numpy_window(s, recorded, positions, out);
    return true;
}

// ---------------------------------------------------------------------------------------------
// One column: the sorted distinct row positions of its outliers.

py::object slice_rows(py::handle column, std::ptrdiff_t start, std::ptrdiff_t end) {
    py::slice rows(start, end, 1);
    if (py::isinstance(column, pd().attr("Series"))) return column.attr("iloc")[rows];
    return column[rows];
}

std::vector<unsigned char> column_marks(Settings& s, py::handle column, std::ptrdiff_t w) {
    const std::ptrdiff_t n = py::int_(column.attr("size"));
    std::vector<unsigned char> marks(n, 0);
    Numeric num = numeric_column(column);
    std::vector<std::ptrdiff_t> out;
    if (!num.ok) {
        k::for_each_window(n, w, [&](std::ptrdiff_t start, std::ptrdiff_t end) {
            if (generic_window(s, slice_rows(column, start, end), out)) {
                for (auto p : out) marks[start + p] = 1;
            }
        });
        return marks;
    }
    const double* x = num.data.data();
    std::vector<std::ptrdiff_t> numpy_windows;
    if (s.use_numpy) {
        k::for_each_window(
            n, w, [&](std::ptrdiff_t start, std::ptrdiff_t) { numpy_windows.push_back(start); });
    } else {
        add_sizes(s, x, n, w);
        py::gil_scoped_release release;
        k::histogram_column(x, n, w, num.integer, s.spec, marks, numpy_windows);
    }
    std::vector<double> values;
    std::vector<std::ptrdiff_t> positions;
    for (auto start : numpy_windows) {
        const std::ptrdiff_t end = (n - start > 2 * w) ? start + 2 * w : n;
        k::record_values(x + start, end - start, values, positions);
        if (values.empty()) continue;
        numpy_window(s, python_values(values, num.integer), positions, out);
        for (auto p : out) marks[start + p] = 1;
    }
    return marks;
}

// ---------------------------------------------------------------------------------------------
// Methods.

py::object find_outlier_index_in_window(Args& a) {
    Settings s = read_settings(a.self());
    py::object window = a["Xwin"];
    std::vector<std::ptrdiff_t> out;
    Numeric num = numeric_column(window);
    bool any = false;
    if (num.ok) {
        const double* x = num.data.data();
        const auto len = static_cast<std::ptrdiff_t>(num.data.size());
        k::HistogramScratch scratch;
        k::record_values(x, len, scratch.values, scratch.positions);
        const auto count = static_cast<std::ptrdiff_t>(scratch.values.size());
        any = count > 0;
        if (any && s.needs_sizes()) {
            s.sizes.emplace(count, size_factors(count));
            s.spec.sizes = &s.sizes;
        }
        if (any && (s.use_numpy || k::histogram_window(x, len, num.integer, s.spec, scratch, out) ==
                                       k::WindowStatus::NeedsNumpy)) {
            k::record_values(x, len, scratch.values, scratch.positions);
            numpy_window(s, python_values(scratch.values, num.integer), scratch.positions, out);
        }
    } else {
        any = generic_window(s, window, out);
    }
    if (!any || out.empty()) return py::none();
    return np().attr("array")(py::cast(out), py::arg("dtype") = np().attr("intp"));
}

py::list positions_list(const std::vector<unsigned char>& marks) {
    py::list out;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (marks[i]) out.append(py::int_(i));
    }
    return out;
}

py::object find_outliers(Args& a) {
    Settings s = read_settings(a.self());
    const std::ptrdiff_t w = window_size(a.self().attr("sliding_window_size"));
    return positions_list(column_marks(s, a["Xclm"], w));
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

    Settings s = read_settings(self);
    py::object ignored = self.attr("columns_to_be_ignored");
    py::object labels = X.attr("columns");
    py::object iloc = X.attr("iloc");
    auto mask = tessil::new_f64(rows, cols);
    double* m = mask.mutable_data();
    std::fill(m, m + rows * cols, 0.0);
    for (std::ptrdiff_t i = 0; i < cols; ++i) {
        if (!ignored.is_none()) {
            const int found =
                PySequence_Contains(ignored.ptr(), py::object(labels[py::int_(i)]).ptr());
            if (found < 0) throw py::error_already_set();
            if (found) continue;
        }
        py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        auto marks = column_marks(s, column, w);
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
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("TransformerMixin") = tessil::import("sklearn.base.TransformerMixin");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");

    tessil::ClassBuilder(m, "BinnedSpikeScreen")
        .bases({"sklearn.base.BaseEstimator", "sklearn.base.TransformerMixin"})
        .doc(
            "Outlier detection on time-series data.\n\n"
            "Each column is cut into windows of 2 * sliding_window_size rows that start every\n"
            "sliding_window_size rows.  A histogram of each window's values is built with\n"
            "numpy.histogram(bins=no_histogram_bins); a bin is dense when its share of the\n"
            "window's values is greater than threshold, and every value that lies outside the\n"
            "intervals (one first-bin width wide) around the dense bin centres is an outlier.\n\n"
            "Parameters\n----------\n"
            "columns_to_be_ignored : list, default=None\n"
            "    Labels of the columns that are not screened.\n"
            "sliding_window_size : int, default=10\n"
            "    Step between window starts, and half the window length.\n"
            "threshold : float, default=0.005\n"
            "    Share of a window's values above which a bin is dense.\n"
            "no_histogram_bins : int, sequence or str, default='auto'\n"
            "    The bins argument of numpy.histogram.\n\n"
            "transform returns a float64 mask of the table's shape: 1.0 marks an outlier.")
        .init({{"columns_to_be_ignored", py::none()},
               {"sliding_window_size", py::int_(10)},
               {"threshold", py::float_(0.005)},
               {"no_histogram_bins", py::str("auto")}},
              [](Args& a) {
                  if (!truthy(a["columns_to_be_ignored"])) {
                      a.self().attr("columns_to_be_ignored") = py::list();
                  }
              })
        .method(
            "set_params", {"self", tessil::varkw("kwarg")},
            [](Args& a) -> py::object {
                py::dict given = a["kwarg"];
                for (const char* key : {"columns_to_be_ignored", "sliding_window_size", "threshold",
                                        "no_histogram_bins"}) {
                    if (given.contains(key)) a.self().attr(key) = given[key];
                }
                return a.self();
            },
            "Set the screen's own parameters; other keys are ignored.  Returns the screen.")
        .method("_find_outlier_index_in_window", {"self", "Xwin"}, find_outlier_index_in_window,
                "Window positions of the outliers of one window (ascending), or None.")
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
