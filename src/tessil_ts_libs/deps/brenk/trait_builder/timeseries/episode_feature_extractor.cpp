// Stand-in: provides `ComprehensiveFCParameters` that the delivered modules call.
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Builds one single-key dict per value; with integral set the value is truncated to a Python int,
// so key "lag" with {0, 1, 2} gives [{"lag": 0}, {"lag": 1}, {"lag": 2}], otherwise each value
// stays a float.
py::list settings(const char* key, std::initializer_list<double> values, bool integral) {
    py::list out;
    for (double v : values) {
        py::dict d;
        d[key] =
            integral ? py::object(py::int_(static_cast<long long>(v))) : py::object(py::float_(v));
        out.append(d);
    }
    return out;
}

// The grid: calculator name -> None (no parameters) or the list of its parameter settings.
py::dict full_grid() {
    // The 21 calculators in this loop take no parameters, so each maps to None rather than to a
    // list.
    py::dict grid;
    for (const char* name : {"abs_energy",
                             "absolute_sum_of_changes",
                             "count_above_mean",
                             "count_below_mean",
                             "first_location_of_maximum",
                             "first_location_of_minimum",
                             "kurtosis",
                             "last_location_of_maximum",
                             "last_location_of_minimum",
                             "length",
                             "maximum",
                             "mean",
                             "mean_abs_change",
                             "mean_change",
                             "mean_second_derivative_central",
                             "median",
                             "minimum",
                             "skewness",
                             "standard_deviation",
                             "sum_values",
                             "variance"}) {
        grid[name] = py::none();
    }
    // Each parameterised calculator gets one dict per setting, for example eight quantile settings
    // and ten autocorrelation lags.
    grid["quantile"] = settings("q", {0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, 0.9}, false);
    grid["autocorrelation"] = settings("lag", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true);
    grid["c3"] = settings("lag", {1, 2, 3}, true);
    grid["ratio_beyond_r_sigma"] =
        settings("r", {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 5.0, 6.0, 7.0, 10.0}, false);
    grid["large_standard_deviation"] =
        settings("r", {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45}, false);
    grid["number_crossing_m"] = settings("m", {0.0, -1.0, 1.0}, false);
    return grid;
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "The full parameter grid over the feature calculators.";
    tessil::ClassBuilder(m, "ComprehensiveFCParameters")
        .bases({"builtins.dict"})
        .doc(
            "Parameter grid of every feature calculator: name -> None or a list of parameter "
            "dicts, one per setting. A fresh grid is built at every instantiation.")
        .init_custom({},
                     [](Args& a) {
                         // Runs dict's own initialiser on the instance with a newly built grid, so
                         // instances share no lists and changing one instance's settings leaves
                         // others unchanged; the constructor takes no arguments.
                         py::module_::import("builtins")
                             .attr("dict")
                             .attr("__init__")(a.self(), full_grid());
                     })
        .finish();
}
