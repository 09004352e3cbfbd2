// Bell-curve spike screen: each column is cut into half-overlapping windows, a normal
// distribution is fitted to every window through its mean and standard deviation, and values
// whose tail probability is at most probability_threshold are marked as outliers.
//
// The window loop, numpy's nanmean / nanstd and the tail probabilities run in C++ for numeric
// columns; other columns go through numpy itself, so numpy's results and errors hold.
#include <string>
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

namespace {

// A zero standard deviation raises Python's ZeroDivisionError before normal_tail is reached.
// _normalProbability can hit this directly with std=0.
double tail_probability(double x, double mean, double std_dev) {
    if (std_dev == 0) tessil::raise(PyExc_ZeroDivisionError, "float division by zero");
    return k::normal_tail(x, mean, std_dev);
}

// A window of any values, through numpy.nanmean / numpy.nanstd and numpy.isnan.
std::vector<std::ptrdiff_t> generic_window(py::handle window, double threshold) {
    auto numpy = tessil::numpy();
    std::vector<std::ptrdiff_t> out;
    // Missing values are ignored by both statistics; nanstd's default ddof of 0 gives the
    // population deviation.
    py::object mean = numpy.attr("nanmean")(window);
    py::object std_dev = numpy.attr("nanstd")(window);
    // A window whose deviation is zero, e.g. [5, 5, 5], has no outliers and returns before any
    // division.
    if (!truthy(std_dev)) return out;
    const double m = py::float_(mean), s = py::float_(std_dev);
    auto isnan = numpy.attr("isnan");
    std::ptrdiff_t i = 0;
    // i counts every element, missing ones included, so each returned position is relative to the
    // window's first row.
    for (auto v : window) {
        // Missing values are never marked. The test is inclusive: a tail probability exactly equal
        // to the threshold is an outlier.
        if (!truthy(isnan(v)) && tail_probability(py::float_(py::reinterpret_borrow<py::object>(v)),
                                                  m, s) <= threshold) {
            out.push_back(i);
        }
        ++i;
    }
    return out;
}

// The column screen (see tessil::spike_screen::ColumnJob): numeric columns in C++, others
// window by window through numpy.
struct Screen {
    double threshold;
    k::TailTest test;

    // The threshold is kept twice: as a number for the numpy path and as a TailTest for the C++
    // kernels.
    explicit Screen(double t) : threshold(t), test(t) {}

    // Reads the column with the same flag that _find_outlier_index_in_window passes to
    // numeric_column, so both see the values the same way.
    void prepare(screen::ColumnJob& job, std::ptrdiff_t) const { job.read(true); }

    void run(screen::ColumnJob& job, std::ptrdiff_t w) const {
        // Only numeric columns are screened here; the others are left to finish.
        if (job.num.ok) k::bellcurve_column(job.x, job.rows, w, job.num.integer, test, job.marks);
    }

    void finish(screen::ColumnJob& job, std::ptrdiff_t w) const {
        if (job.num.ok) return;
        // Windows overlap by half, so a row can be marked from two windows. marks is only ever set
        // to 1, so the result does not change.
        k::for_each_window(job.rows, w, [&](std::ptrdiff_t start, std::ptrdiff_t end) {
            for (auto p : generic_window(screen::slice_rows(job.column, start, end), threshold)) {
                job.marks[start + p] = 1;
            }
        });
    }
};

// Read at every call, so a threshold changed by set_params applies at once.
double read_threshold(py::handle self) { return py::float_(self.attr("probability_threshold")); }

// ---------------------------------------------------------------------------------------------
// Methods.

py::object find_outlier_index_in_window(Args& a) {
    const double threshold = read_threshold(a.self());
    py::object window = a["Xwin"];
    std::vector<std::ptrdiff_t> out;
    // The window is converted once; numeric data goes to the C++ window kernel, and anything else
    // goes through numpy.
    screen::Numeric num = screen::numeric_column(window, true);
    if (num.ok) {
        std::vector<double> scratch;
        k::bellcurve_window(num.data.data(), static_cast<std::ptrdiff_t>(num.data.size()),
                            num.integer, k::TailTest(threshold), scratch, out);
    } else {
        out = generic_window(window, threshold);
    }
    // Returns a plain list of ints, empty when nothing is flagged.
    return py::cast(out);
}

py::object find_outliers(Args& a) {
    Screen column_screen(read_threshold(a.self()));
    // The window step is validated and converted by the shared helper before any window is cut.
    const std::ptrdiff_t w = screen::window_size(a.self().attr("sliding_window_size"));
    return screen::positions_list(screen::screen_column(column_screen, a["Xclm"], w));
}

py::object transform_table(Args& a) {
    py::object self = a.self();
    // The factory builds a fresh Screen, reading the threshold from the instance each time it is
    // called.
    return screen::screen_table(self, a["X"], [&] { return Screen(read_threshold(self)); });
}

}  // namespace

TESSIL_MODULE(m) {
    // Module-level names for math's erfc and sqrt, numpy, pandas and the sklearn bases.
    m.attr("erfc") = tessil::import("math.erfc");
    m.attr("sqrt") = tessil::import("math.sqrt");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("TransformerMixin") = tessil::import("sklearn.base.TransformerMixin");

    tessil::ClassBuilder builder(m, "BellcurveSpikeScreen");
    builder.bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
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
              screen::own_ignore_list)
        .method("set_params", {"self", tessil::varkw("kwarg")},
                tessil::set_own_params(
                    {"columns_to_be_ignored", "sliding_window_size", "probability_threshold"}),
                "Set the screen's own parameters; other keys are ignored.  Returns the screen.")
        .method(
            "_normalProbability", {"self", "x", "mean", "std"},
            [](Args& a) -> py::object {
                // All three arguments are converted to float first, so std=0 ends in the
                // ZeroDivisionError of tail_probability.
                return py::float_(tail_probability(py::float_(a["x"]), py::float_(a["mean"]),
                                                   py::float_(a["std"])));
            },
            "Probability that a normal value with this mean and standard deviation lies at "
            "least |x - mean| above the mean.")
        .method("_find_outlier_index_in_window", {"self", "Xwin"}, find_outlier_index_in_window,
                "Window positions of the outliers of one window (ascending; possibly empty).")
        .method("_find_outliers", {"self", "Xclm"}, find_outliers,
                "Row positions of the outliers of one column.");
    // Adds the shared table-level methods, with transform_table as this screen's table screen.
    screen::add_table_methods(builder, transform_table);
    builder.finish();
}
