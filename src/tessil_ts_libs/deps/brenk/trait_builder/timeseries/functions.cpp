// Stand-in: provides the feature-calculator functions that the delivered modules call.
//
// Each calculator takes a series `x` (anything numpy reads as numbers; NaN values are left
// out) and, for some, one parameter, and returns one number.  The numeric work is native; the
// module attribute is a plain Python function that forwards to it, so that listing the module
// with `inspect.getmembers(functions, inspect.isfunction)` finds the calculators.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/feature_support.hpp"
#include "tessil/kernels/window_calculators.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
namespace calc = tessil::kernels::calc;
using tessil::Args;

namespace {

// numpy.asarray with dtype float64 turns lists, tuples and arrays into one float64 array. Anything
// with more than one dimension is refused. A scalar (zero dimensions) passes the check.
// calc::present then builds the vector that every calculator reads.
std::vector<double> values_of(py::handle x) {
    auto arr = tessil::as_f64(
        py::module_::import("numpy").attr("asarray")(x, py::arg("dtype") = "float64"));
    if (arr.ndim() > 1) tessil::raise(PyExc_ValueError, "x must be a one-dimensional series");
    return calc::present(arr.data(), arr.size());
}

// The docstring is built as the summary, fixed ":param x:" and ":type x:" lines, an optional
// second ":param" line, then ":return:" and ":return type:" lines. For example, doc_of("S", "q:
// the quantile") gives "\n    S\n\n    :param x: ...\n    :type x: numpy.ndarray\n    :param q:
// the quantile\n    :return: ...".
std::string doc_of(const char* summary, const char* param = nullptr) {
    std::string doc = std::string("\n    ") + summary +
                      "\n\n    :param x: the time series to calculate the feature of\n"
                      "    :type x: numpy.ndarray\n";
    if (param != nullptr) doc += std::string("    :param ") + param + "\n";
    doc += "    :return: the value of this feature\n    :return type: float\n";
    return doc;
}

using Plain = double (*)(const std::vector<double>&);
using WithReal = double (*)(const std::vector<double>&, double);

// A row of the table of one-argument calculators. fn must be a plain function or a lambda without
// captures, so that it converts to the Plain pointer.
struct PlainEntry {
    const char* name;
    Plain fn;
    const char* summary;
};

// A row for calculators with one extra argument. param is the name of the Python argument, and
// param_doc is the whole text that follows ":param " in the docstring, name included.
struct ParamEntry {
    const char* name;
    const char* param;
    WithReal fn;
    const char* summary;
    const char* param_doc;
};

// Registers a calculator in two layers. A native callable named "_native_<name>" holds impl, and
// the public attribute <name> is a plain function that forwards to it. Both carry the same
// docstring. Defining the same name twice replaces the earlier public attribute.
void define(py::module_& m, const std::string& name, tessil::ParamList params, tessil::Impl impl,
            const std::string& doc) {
    const std::string module_name = m.attr("__name__").cast<std::string>();
    // The native body lives under a private name; the calculator itself is the plain function.
    py::object native = tessil::make_callable(module_name, "_native_" + name, std::move(params),
                                              std::move(impl), doc);
    m.attr(name.c_str()) = tessil::plain_function(module_name, name, native, doc);
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Feature calculators: functions of one series that each return one number.";

    // Each lambda here has no captures, so it converts to Plain. Wrapping first_location,
    // last_location, quantile and variance fixes their extra argument.
    static const std::vector<PlainEntry> plain = {
        {"abs_energy", calc::abs_energy, "Returns the absolute energy: the sum of squared values."},
        {"absolute_sum_of_changes", calc::absolute_sum_of_changes,
         "Returns the sum of the absolute one-step changes of the series."},
        {"count_above_mean", calc::count_above_mean,
         "Returns the number of values of x that are higher than the mean of x."},
        {"count_below_mean", calc::count_below_mean,
         "Returns the number of values of x that are lower than the mean of x."},
        {"first_location_of_maximum",
         [](const std::vector<double>& v) { return calc::first_location(v, true); },
         "Returns the first location of the maximum value of x, relative to its length."},
        {"first_location_of_minimum",
         [](const std::vector<double>& v) { return calc::first_location(v, false); },
         "Returns the first location of the minimum value of x, relative to its length."},
        {"last_location_of_maximum",
         [](const std::vector<double>& v) { return calc::last_location(v, true); },
         "Returns the location just past the last maximum of x, relative to its length."},
        {"last_location_of_minimum",
         [](const std::vector<double>& v) { return calc::last_location(v, false); },
         "Returns the location just past the last minimum of x, relative to its length."},
        {"kurtosis", calc::kurtosis, "Returns the sample excess kurtosis of x."},
        {"skewness", calc::skewness, "Returns the sample skewness of x."},
        {"length", [](const std::vector<double>& v) { return static_cast<double>(v.size()); },
         "Returns the number of values of x."},
        {"maximum",
         [](const std::vector<double>& v) {
             // maximum is the 1.0 quantile. The empty case returns NaN here and never reaches
             // quantile with no values.
             return v.empty() ? calc::kNaN : calc::quantile(v, 1.0);
         },
         "Returns the highest value of x."},
        {"minimum",
         [](const std::vector<double>& v) {
             // minimum is the 0.0 quantile, with the same NaN result for an empty series.
             return v.empty() ? calc::kNaN : calc::quantile(v, 0.0);
         },
         "Returns the lowest value of x."},
        {"mean", calc::mean, "Returns the mean of x."},
        {"median", calc::median, "Returns the median of x."},
        {"mean_abs_change", calc::mean_abs_change,
         "Returns the mean of the absolute one-step changes of x."},
        {"mean_change", calc::mean_change, "Returns the mean of the one-step changes of x."},
        {"mean_second_derivative_central", calc::mean_second_derivative_central,
         "Returns the mean of the central second differences of x."},
        {"standard_deviation",
         [](const std::vector<double>& v) { return std::sqrt(calc::variance(v, 0)); },
         "Returns the (population) standard deviation of x."},
        {"variance", [](const std::vector<double>& v) { return calc::variance(v, 0); },
         "Returns the (population) variance of x."},
        {"sum_values", [](const std::vector<double>& v) { return calc::sum(v); },
         "Returns the sum of the values of x."},
    };
    // These calculators take one numeric parameter. A parameter named "lag" is read as an integer
    // index by the loop below; the others are read as floats.
    static const std::vector<ParamEntry> with_param = {
        {"quantile", "q",
         [](const std::vector<double>& v, double q) { return calc::quantile(v, q); },
         "Returns the q quantile of x.", "q: the quantile to calculate, in [0, 1]"},
        {"autocorrelation", "lag",
         [](const std::vector<double>& v, double lag) {
             // The lag already holds an integral value from index_of, so casting it back from
             // double loses nothing: lag=3 becomes 3.0, then 3.
             return calc::autocorrelation(v, static_cast<std::ptrdiff_t>(lag));
         },
         "Returns the autocorrelation of x at the given lag.", "lag: the lag, in rows"},
        {"c3", "lag",
         [](const std::vector<double>& v, double lag) {
             return calc::c3(v, static_cast<std::ptrdiff_t>(lag));
         },
         "Returns the mean of x[i] * x[i + lag] * x[i + 2 lag], a measure of non-linearity.",
         "lag: the lag, in rows"},
        {"ratio_beyond_r_sigma", "r", calc::ratio_beyond_r_sigma,
         "Returns the share of values further than r standard deviations from the mean.",
         "r: the number of standard deviations"},
        {"large_standard_deviation", "r", calc::large_standard_deviation,
         "Returns 1.0 when the standard deviation of x exceeds r times its range, else 0.0.",
         "r: the share of the range"},
        {"number_crossing_m", "m", calc::number_crossing_m,
         "Returns the number of crossings of x over the level m.", "m: the level"},
    };

    // Every plain calculator gets the single argument "x". The function pointer is copied into the
    // closure because the lambda outlives this loop iteration and the entry reference.
    for (const auto& e : plain) {
        Plain fn = e.fn;
        define(
            m, e.name, {"x"},
            [fn](Args& a) -> py::object {
                // The conversion and the dimension check run on each call. The result is always
                // wrapped as a Python float, counts and length included.
                const auto v = values_of(a["x"]);
                return py::float_(fn(v));
            },
            doc_of(e.summary));
    }
    for (const auto& e : with_param) {
        WithReal fn = e.fn;
        // Integral parameters are chosen by name alone. Only "lag" takes this path, so
        // autocorrelation and c3 get an integer index, while q, r and m are read as floats.
        const bool integral = std::string(e.param) == "lag";
        define(
            m, e.name, {"x", e.param},
            [fn, integral, name = std::string(e.param)](Args& a) -> py::object {
                const auto v = values_of(a["x"]);
                // For "lag", index_of reads the argument as an integer index, which is carried as
                // a double only to fit the WithReal signature.
                const double p = integral ? static_cast<double>(tessil::index_of(a[name]))
                                          : tessil::float_of(a[name], name.c_str());
                return py::float_(fn(v, p));
            },
            doc_of(e.summary, e.param_doc));
    }

    // Internal helper, not a calculator: x rotated by `shift` positions (numpy's roll).
    define(
        m, "_roll", {"a", "shift"},
        [](Args& a) -> py::object {
            // a and shift go straight to numpy.roll without values_of. Any shape is therefore
            // accepted and the result is an array, not a float. For example, _roll([1, 2, 3], 1)
            // gives array([3, 1, 2]).
            return py::module_::import("numpy").attr("roll")(a["a"], a["shift"]);
        },
        "\n    Rolls the values of a by shift positions (numpy.roll).\n");

    // Every attribute carries a text docstring, the helper type of the native bodies included.
    m.attr("_Callable").attr("__doc__") = "Native body of a calculator.";
}
