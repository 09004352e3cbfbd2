// Histogram spike screen: each column is cut into half-overlapping windows, a histogram is built
// over every window, and values outside all densely populated bins are marked as outliers.
//
// The window loop and the histogram run in C++; they reproduce numpy.histogram's bin edges and
// counts for an integer number of bins, explicit edges, and the "auto", "fd", "sturges", "rice",
// "sqrt" and "scott" rules.  Everything else (other rules, a range that is not finite, columns
// that are not numeric) goes through numpy.histogram itself, so numpy's results and errors hold.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/kernels/spike_windows.hpp"
#include "tessil/module.hpp"
#include "tessil/spike_screen.hpp"

namespace py = pybind11;
using tessil::Args;
namespace k = tessil::kernels;
namespace screen = tessil::spike_screen;
using screen::truthy;
using tessil::numpy;

namespace {

py::object power(py::handle a, py::handle b) {
    // Python's ** with no modulus, so the result type and rounding follow Python: for example, int
    // ** float gives a float. A failure rethrows the pending Python exception.
    auto result = py::reinterpret_steal<py::object>(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
    if (!result) throw py::error_already_set();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Screen settings read from the instance once per call.

struct Settings {
    k::BinningRule binning;
    // While set, the C++ histogram is never used, and every window is handed to numpy.histogram.
    bool use_numpy = false;  // every window goes through numpy.histogram
    py::object bins;
    // Window value counts mapped to the factors of the rule-based bin widths.
    std::unordered_map<std::ptrdiff_t, k::SizeFactors> sizes;

    bool needs_sizes() const {
        // An explicit count or explicit edges need no size factors, and neither does the numpy
        // path.
        return !use_numpy && binning.rule != k::BinRule::Count && binning.rule != k::BinRule::Edges;
    }
};

k::SizeFactors size_factors(std::ptrdiff_t n) {
    // Shared by all instances and calls and never cleared; it is only touched while the GIL is
    // held.
    static std::unordered_map<std::ptrdiff_t, k::SizeFactors> cache;  // used under the GIL
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    auto np = numpy();
    py::int_ size(n);
    k::SizeFactors f;
    // Uses numpy and Python arithmetic rather than C++ math functions. For n = 16, log2(16) + 1 =
    // 5.
    f.sturges_den = py::float_(np.attr("log2")(size) + py::float_(1.0));
    f.sqrt_n = py::float_(np.attr("sqrt")(size));
    // n^(-1/3): for n = 8 this is 0.5.
    f.fd_factor = py::float_(power(size, py::float_(-1.0 / 3.0)));
    // 2 * n^(1/3): for n = 8 this is 4.
    f.rice_den = 2.0 * py::float_(power(size, py::float_(1.0 / 3))).cast<double>();
    // The square root of pi is taken with ** 0.5, not with sqrt.
    const double root_pi =
        py::float_(power(py::float_(py::float_(np.attr("pi"))), py::float_(0.5)));
    // (24 * sqrt(pi) / n)^(1/3).
    f.scott_factor = py::float_(
        power(py::float_(24.0 * root_pi / static_cast<double>(n)), py::float_(1.0 / 3.0)));
    cache.emplace(n, f);
    return f;
}

Settings read_settings(py::handle self) {
    Settings s;
    s.bins = self.attr("no_histogram_bins");
    s.binning.threshold = py::float_(self.attr("threshold"));
    auto np = numpy();
    py::object bins = s.bins;
    // Starts on the numpy path and leaves it only when bins matches a form the C++ code supports.
    s.use_numpy = true;
    if (py::isinstance<py::str>(bins)) {
        static const std::unordered_map<std::string, k::BinRule> rules = {
            {"auto", k::BinRule::Auto},       {"fd", k::BinRule::Fd},
            {"sturges", k::BinRule::Sturges}, {"rice", k::BinRule::Rice},
            {"sqrt", k::BinRule::Sqrt},       {"scott", k::BinRule::Scott}};
        // A rule name outside this table stays with numpy.histogram, which also raises its own
        // error for a name it does not know.
        auto it = rules.find(bins.cast<std::string>());
        if (it != rules.end()) {
            s.binning.rule = it->second;
            s.use_numpy = false;
        }
        return s;
    }
    const int ndim = py::int_(np.attr("ndim")(bins));
    if (ndim == 0) {
        // A scalar goes to C++ only when maybe_index accepts it and it lies between 1 and
        // max_bins. Zero, negative or other scalars are left to numpy and its errors.
        const auto count = tessil::maybe_index(bins);
        if (count && *count >= 1 && *count <= s.binning.max_bins) {
            s.binning.rule = k::BinRule::Count;
            s.binning.count = *count;
            s.use_numpy = false;
        }
        return s;
    }
    if (ndim == 1) {
        py::object edges = np.attr("asarray")(bins);
        py::object dtype = edges.attr("dtype");
        const std::string kind = py::str(dtype.attr("kind"));
        const int itemsize = py::int_(dtype.attr("itemsize"));
        // Only 8-byte float, int or unsigned edges are binned in C++; float32 or int32 edges, for
        // example, go to numpy.
        if (!((kind == "f" || kind == "i" || kind == "u") && itemsize == 8)) return s;
        auto e = tessil::as_f64(edges);
        if (e.size() < 2) return s;
        std::vector<double> v(e.data(), e.data() + e.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // A NaN edge or a decreasing pair such as [0, 2, 1] is left to numpy, which raises its
            // own error.
            if (std::isnan(v[i]) || (i > 0 && v[i - 1] > v[i])) return s;
        }
        s.binning.rule = k::BinRule::Edges;
        s.binning.edges = std::move(v);
        s.use_numpy = false;
    }
    // Bins with two or more dimensions stay with numpy.
    return s;
}

void add_sizes(Settings& s, const double* x, std::ptrdiff_t n, std::ptrdiff_t w) {
    if (!s.needs_sizes()) return;
    std::vector<std::ptrdiff_t> counts;
    // Collects the number of non-missing values in every window of the column; factors are
    // computed once for each distinct count.
    k::window_value_counts(x, n, w, counts);
    for (auto c : counts) {
        if (!s.sizes.count(c)) s.sizes.emplace(c, size_factors(c));
    }
    // Points the binning at this Settings' own map, after the map has been filled.
    s.binning.sizes = &s.sizes;
}

// ---------------------------------------------------------------------------------------------
// numpy.histogram for one window's recorded values.

void numpy_window(const Settings& s, py::list recorded,
                  const std::vector<std::ptrdiff_t>& positions, std::vector<std::ptrdiff_t>& out) {
    out.clear();
    // Bins are passed exactly as the user set them. The counts and edges are then read as float64.
    py::tuple hist = numpy().attr("histogram")(recorded, py::arg("bins") = s.bins);
    auto counts = tessil::as_f64(hist[0]);
    auto edges = tessil::as_f64(hist[1]);
    // Raises the IndexError that numpy gives when the first edge of an empty edge array is read.
    if (edges.size() < 2) {
        tessil::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    }
    auto values = tessil::as_f64(numpy().attr("asarray")(recorded, py::arg("dtype") = "float64"));
    std::vector<double> v(values.data(), values.data() + values.size()), lo, hi;
    // lo and hi are scratch space. out receives the window positions of the values outside every
    // dense interval.
    k::uncovered_values(counts.data(), edges.data(), counts.size(), s.binning.threshold, v,
                        positions, lo, hi, out);
}

// The recorded values of a numeric window, as the Python numbers the screen would have seen.
py::list python_values(const std::vector<double>& values, bool integer) {
    py::list out;
    for (double v : values) {
        // Integer columns are rebuilt as Python ints (3.0 becomes 3), so numpy.histogram sees an
        // integer sequence, as it would from the column itself.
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
    auto isnan = numpy().attr("isnan");
    py::list recorded;
    std::vector<std::ptrdiff_t> positions;
    std::ptrdiff_t i = 0;
    // Positions keep the window offsets of the recorded values. For example, [1, nan, 7] records
    // [1, 7] at positions [0, 2].
    for (auto v : window) {
        if (!truthy(isnan(v))) {
            recorded.append(v);
            positions.push_back(i);
        }
        ++i;
    }
    out.clear();
    // A window with no values at all never reaches numpy.histogram.
    if (positions.empty()) return false;
    numpy_window(s, recorded, positions, out);
    return true;
}

// ---------------------------------------------------------------------------------------------
// One column: the sorted distinct row positions of its outliers.

// The column screen (see tessil::spike_screen::ColumnJob): numeric columns in C++ where the
// binning allows, everything else window by window through numpy.histogram.
struct Screen {
    Settings s;

    void prepare(screen::ColumnJob& job, std::ptrdiff_t w) {
        job.read(false);
        // Non-numeric columns are handled entirely in finish.
        if (!job.num.ok) return;
        if (s.use_numpy) {
            // On the numpy path, every window start is queued for finish.
            k::for_each_window(job.rows, w, [&](std::ptrdiff_t start, std::ptrdiff_t) {
                job.numpy_windows.push_back(start);
            });
        } else {
            add_sizes(s, job.x, job.rows, w);  // every size is known before any column runs
        }
    }

    void run(screen::ColumnJob& job, std::ptrdiff_t w) const {
        if (!job.num.ok || s.use_numpy) return;
        // Windows the kernel cannot bin itself are appended to numpy_windows and binned by numpy
        // in finish.
        k::histogram_column(job.x, job.rows, w, job.num.integer, s.binning, job.marks,
                            job.numpy_windows);
    }

    void finish(screen::ColumnJob& job, std::ptrdiff_t w) const {
        const std::ptrdiff_t n = job.rows;
        std::vector<std::ptrdiff_t> out;
        if (!job.num.ok) {
            k::for_each_window(n, w, [&](std::ptrdiff_t start, std::ptrdiff_t end) {
                if (generic_window(s, screen::slice_rows(job.column, start, end), out)) {
                    for (auto p : out) job.marks[start + p] = 1;
                }
            });
            return;
        }
        // Windows in ascending order of their start, as one column's loop would meet them.
        std::sort(job.numpy_windows.begin(), job.numpy_windows.end());
        std::vector<double> values;
        std::vector<std::ptrdiff_t> positions;
        for (auto start : job.numpy_windows) {
            // The last window may be short. For example, with n = 25, w = 10 and start = 20, n -
            // start = 5, so end is 25 and the window has 5 rows.
            const std::ptrdiff_t end = (n - start > 2 * w) ? start + 2 * w : n;
            k::record_values(job.x + start, end - start, values, positions);
            // Windows with only missing values are skipped, as generic_window does.
            if (values.empty()) continue;
            numpy_window(s, python_values(values, job.num.integer), positions, out);
            for (auto p : out) job.marks[start + p] = 1;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Methods.

py::object find_outlier_index_in_window(Args& a) {
    Settings s = read_settings(a.self());
    py::object window = a["Xwin"];
    std::vector<std::ptrdiff_t> out;
    screen::Numeric num = screen::numeric_column(window, false);
    bool any = false;
    if (num.ok) {
        const double* x = num.data.data();
        const auto len = static_cast<std::ptrdiff_t>(num.data.size());
        k::HistogramScratch scratch;
        // Collects the window's non-missing values and their positions; the count of values
        // decides whether there is anything to bin.
        k::record_values(x, len, scratch.values, scratch.positions);
        const auto count = static_cast<std::ptrdiff_t>(scratch.values.size());
        any = count > 0;
        // Only the factors for this one window's count are needed. The pointer is set on the
        // Settings the kernel will read.
        if (any && s.needs_sizes()) {
            s.sizes.emplace(count, size_factors(count));
            s.binning.sizes = &s.sizes;
        }
        if (any && (s.use_numpy || k::histogram_window(x, len, num.integer, s.binning, scratch,
                                                       out) == k::WindowStatus::NeedsNumpy)) {
            // The values are collected again, because scratch was handed to histogram_window
            // before numpy sees them.
            k::record_values(x, len, scratch.values, scratch.positions);
            numpy_window(s, python_values(scratch.values, num.integer), scratch.positions, out);
        }
    } else {
        any = generic_window(s, window, out);
    }
    // An empty window and a window without outliers both return None; this screen never returns an
    // empty array.
    if (!any || out.empty()) return py::none();
    // Positions come back as a numpy intp array.
    return numpy().attr("array")(py::cast(out), py::arg("dtype") = numpy().attr("intp"));
}

py::object find_outliers(Args& a) {
    // Settings are read once and shared by every window of the column.
    Screen column_screen{read_settings(a.self())};
    const std::ptrdiff_t w = screen::window_size(a.self().attr("sliding_window_size"));
    return screen::positions_list(screen::screen_column(column_screen, a["Xclm"], w));
}

py::object transform_table(Args& a) {
    py::object self = a.self();
    // The factory reads the instance's settings each time it builds a Screen.
    return screen::screen_table(self, a["X"], [&] { return Screen{read_settings(self)}; });
}

}  // namespace

TESSIL_MODULE(m) {
    // Module-level names for the sklearn bases, numpy and pandas.
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("TransformerMixin") = tessil::import("sklearn.base.TransformerMixin");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");

    tessil::ClassBuilder builder(m, "BinnedSpikeScreen");
    builder.bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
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
              screen::own_ignore_list)
        .method("set_params", {"self", tessil::varkw("kwarg")},
                tessil::set_own_params({"columns_to_be_ignored", "sliding_window_size", "threshold",
                                        "no_histogram_bins"}),
                "Set the screen's own parameters; other keys are ignored.  Returns the screen.")
        .method("_find_outlier_index_in_window", {"self", "Xwin"}, find_outlier_index_in_window,
                "Window positions of the outliers of one window (ascending), or None.")
        .method("_find_outliers", {"self", "Xclm"}, find_outliers,
                "Row positions of the outliers of one column.");
    // Adds the shared table-level methods, with transform_table as this screen's table screen.
    screen::add_table_methods(builder, transform_table);
    builder.finish();
}
