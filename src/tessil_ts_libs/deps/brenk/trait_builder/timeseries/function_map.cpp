// Stand-in: provides `mapper` (rolling aggregations by name) that the delivered modules call.
//
// Names that pandas' rolling windows compute themselves map to that method's name; every other
// name maps to a native calculator of this module, a function of one window's values that
// returns one number and is named after the statistic (so pandas reports it under that name).
#include <string>
#include <utility>
#include <vector>

#include "tessil/kernels/window_calculators.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
namespace calc = tessil::kernels::calc;
using tessil::Args;

namespace {

using Calculator = double (*)(const std::vector<double>&);

// These names are returned to pandas as strings rather than functions; the static vector is built
// once and reused by every mapper call.
const std::vector<const char*>& pandas_methods() {
    static const std::vector<const char*> names = {"mean", "max",   "min",  "median", "std",
                                                   "sum",  "count", "skew", "kurt"};
    return names;
}

// name is both the registered Python function's name and the key mapper matches exactly, so it is
// the only spelling mapper accepts; doc becomes that function's docstring.
struct Entry {
    const char* name;
    Calculator fn;
    const char* doc;
};

// The entry order fixes the order of names in mapper's error message. Capture-free lambdas convert
// to the Calculator function-pointer type, which lets them sit beside plain functions.
const std::vector<Entry>& calculators() {
    static const std::vector<Entry> entries = {
        {"quantile_25", [](const std::vector<double>& v) { return calc::quantile(v, 0.25); },
         "First quartile of the window's values (linear interpolation)."},
        {"quantile_75", [](const std::vector<double>& v) { return calc::quantile(v, 0.75); },
         "Third quartile of the window's values (linear interpolation)."},
        {"quantile_range",
         [](const std::vector<double>& v) {
             // Computes both quartiles on the same window, so a window whose quartiles are 2 and 4
             // gives 2.
             return calc::quantile(v, 0.75) - calc::quantile(v, 0.25);
         },
         "Interquartile range: third minus first quartile."},
        {"rate_of_change", calc::rate_of_change,
         "Relative change from the window's first to its last value."},
        {"sum_of_change", calc::sum_of_change,
         "Sum of the one-step changes: last minus first value."},
        {"absoluate_sum_of_change", calc::absolute_sum_of_changes,
         "Sum of the absolute one-step changes."},
        {"trend_slop", calc::trend_slope,
         "Least-squares slope of the values against their positions in the window."},
        {"abs_energy", calc::abs_energy, "Sum of the squared values."},
        {"mean_abs_change", calc::mean_abs_change, "Mean of the absolute one-step changes."},
        {"mean_change", calc::mean_change, "Mean of the one-step changes."},
        {"mean_second_derivate_central", calc::mean_second_derivative_central,
         "Mean of the central second differences (x[i+2] - 2 x[i+1] + x[i]) / 2."},
        {"count_above_mean", calc::count_above_mean, "Number of values above the window's mean."},
        {"count_below_mean", calc::count_below_mean, "Number of values below the window's mean."},
        {"last_location_of_maximum",
         [](const std::vector<double>& v) { return calc::last_location(v, true); },
         "Relative position just past the last maximum of the window."},
        {"first_location_of_maximum",
         [](const std::vector<double>& v) { return calc::first_location(v, true); },
         "Relative position of the first maximum of the window."},
        {"corr_coefficient", calc::position_correlation,
         "Correlation of the values with their positions (a trend's strength)."},
        {"delta_diff", calc::delta_diff, "Last value minus the value before it."},
        {"past_value", calc::past_value, "Oldest value of the window."},
    };
    return entries;
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Statistic names of the rolling feature drivers mapped to rolling aggregations.";
    // Each entry becomes a module-level function named after its statistic; the pointer is copied
    // into the closure because the loop variable does not outlive the loop.
    for (const auto& e : calculators()) {
        Calculator fn = e.fn;
        tessil::def_function(
            m, e.name, {"x"},
            [fn](Args& a) -> py::object {
                // Input of any shape is converted to float64, then calc::present copies the values
                // into a vector, leaving out NaN as the docstring states.
                auto arr = tessil::as_f64(py::module_::import("numpy").attr("asarray")(
                    a["x"], py::arg("dtype") = "float64"));
                const std::vector<double> v = calc::present(arr.data(), arr.size());
                double result = 0.0;
                {
                    // The GIL is released only around the calculation, which reads the copied C++
                    // vector and touches no Python object; the conversion before it and the
                    // py::float_ after it need the GIL.
                    py::gil_scoped_release release;
                    result = fn(v);
                }
                return py::float_(result);
            },
            std::string("\n    ") + e.doc +
                "\n\n    x: the values of one window (NaN left out).\n");
    }

    tessil::def_function(
        m, "mapper", {"name"},
        [](Args& a) -> py::object {
            // Pandas names are checked before calculator names, so a name in both lists would map
            // to the pandas method; a non-string argument such as a callable or None skips both
            // searches and reaches the error.
            py::object name = a["name"];
            if (py::isinstance<py::str>(name)) {
                const auto text = name.cast<std::string>();
                for (const char* known : pandas_methods()) {
                    if (text == known) return py::str(known);
                }
                for (const auto& e : calculators()) {
                    // Returns the function registered above under this name, so pandas reports the
                    // column under the statistic's name.
                    if (text == e.name) return tessil::global(e.name);
                }
            }
            // Lists every accepted name: the pandas names joined by ", " and then each calculator
            // name with its own leading ", ", so the message reads "known statistics: mean, max,
            // …, past_value.".
            std::string known;
            for (const char* k : pandas_methods())
                known += std::string(known.empty() ? "" : ", ") + k;
            for (const auto& e : calculators()) known += std::string(", ") + e.name;
            tessil::raise(PyExc_ValueError, "Unknown statistic " + std::string(py::repr(name)) +
                                                "; known statistics: " + known + ".");
        },
        "\n    The rolling aggregation for a statistic name: a pandas rolling method name, or a\n"
        "    function of one window's values named after the statistic.\n");
}
