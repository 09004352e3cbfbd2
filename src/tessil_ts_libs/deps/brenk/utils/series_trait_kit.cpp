// Name lists and parameter grids around the package's feature calculators, and the decorator
// that runs a feature-extraction method one parameter setting at a time.
#include <string>
#include <vector>

#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

py::list str_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

// Iterates dir() of the module-level functions object, so dunder and underscore names are included
// along with the calculators. Each name maps to a piece of its docstring, so the mapping is only
// returned when every attribute has one.
py::object get_feature_calc_mapper(Args&) {
    py::object functions = tessil::global("functions");
    py::dict mapping;
    for (py::handle name : py::module_::import("builtins").attr("dir")(functions)) {
        py::object doc = py::getattr(functions, name).attr("__doc__");
        // An attribute without a docstring (None) fails here, before any mapping is returned.
        py::list lines = doc.attr("split")("\n");
        // Example: a docstring "\n    Returns the mean.\n" splits into three pieces and maps to "
        // Returns the mean." with its indentation kept. A docstring with no line feed maps to the
        // empty string.
        mapping[name] = py::len(lines) > 1 ? py::object(lines[1]) : py::object(py::str(""));
    }
    return mapping;
}

// Builds a fresh full grid with ComprehensiveFCParameters() on each call and keeps the keys that
// pass Python's `in` test against feature_set, so any container with membership works. Names in
// feature_set that the grid lacks are ignored.
py::object generate_param_grid(Args& a) {
    py::object feature_set = a["feature_set"];
    py::object grid = tessil::global("brenk")
                          .attr("trait_builder")
                          .attr("timeseries")
                          .attr("episode_feature_extractor")
                          .attr("ComprehensiveFCParameters")();
    py::dict out;
    for (py::handle name : grid.attr("keys")()) {
        // PySequence_Contains gives -1 on error, 1 when found and 0 otherwise; a -1 rethrows the
        // pending Python error.
        const int found = PySequence_Contains(feature_set.ptr(), name.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) out[name] = grid[name];
    }
    return out;
}

// Turns a grid into a list of single-key dicts. Example: {"mean": None, "quantile": [{"q": 0.1},
// {"q": 0.9}]} gives [{"mean": None}, {"quantile": [{"q": 0.1}]}, {"quantile": [{"q": 0.9}]}].
// Only list values (and list subclasses) are split; a tuple stays whole, and an empty list yields
// no setting for that name.
py::list breakdown(py::handle fc_params) {
    py::list settings;
    for (py::handle name : fc_params.attr("keys")()) {
        py::object value = fc_params[name];
        if (py::isinstance<py::list>(value)) {
            for (py::handle element : value) {
                py::dict one;
                py::list single;
                // Each element is rewrapped in a one-item list, so the setting keeps the list
                // shape the grid had for that name.
                single.append(element);
                one[name] = single;
                settings.append(one);
            }
        } else {
            py::dict one;
            one[name] = value;
            settings.append(one);
        }
    }
    return settings;
}

// Uses pandas' default to_csv options, so the index is written and an existing file is
// overwritten.
void save_csv(py::handle table, py::handle path) { table.attr("to_csv")(path); }

// The three lists run in parallel, one entry per setting tried so far. Counts are int64; time
// keeps object dtype, so a failed setting's int -1 sits beside float seconds unconverted.
py::object timing_table(const py::list& params, const py::list& times, const py::list& counts) {
    py::object pd = py::module_::import("pandas");
    py::dict columns;
    columns["param"] = pd.attr("Series")(params, py::arg("dtype") = "object");
    columns["time"] = pd.attr("Series")(times, py::arg("dtype") = "object");
    columns["num_features_added"] = pd.attr("Series")(counts, py::arg("dtype") = "int64");
    return pd.attr("DataFrame")(columns);
}

// One call of the decorated function.  `func` gets the object's own grid (direct mode) or one
// setting at a time (intermediate mode) as `fc_params`.
py::object run_split(py::object func, py::tuple args, py::dict kwargs) {
    // Gives the same message Python gives for args[0] on an empty tuple. The decorated method must
    // receive its object as the first positional argument.
    if (args.empty()) tessil::raise(PyExc_IndexError, "tuple index out of range");
    py::object owner = args[0];
    const bool intermediate = py::bool_(owner.attr("intermediate_feature_extraction"));
    // The caller's keyword dict is left as it was: work on a copy.
    py::dict rest = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    // In direct mode fc_params must be passed as a keyword, but its value is discarded and
    // replaced by the object's own fc_params. A positional fc_params does not satisfy the check.
    if (!intermediate) {
        if (!rest.contains("fc_params")) throw py::key_error("fc_params");
        // Deleting before reinserting moves fc_params to the end of the keyword order passed on to
        // func.
        PyDict_DelItemString(rest.ptr(), "fc_params");
        rest["fc_params"] = owner.attr("fc_params");
        return func(*args, **rest);
    }

    // breakdown runs before the keyword check, so a grid that cannot be split raises before a
    // missing fc_params does.
    py::list settings = breakdown(owner.attr("fc_params"));
    if (!rest.contains("fc_params")) throw py::key_error("fc_params");
    PyDict_DelItemString(rest.ptr(), "fc_params");

    // time.time gives wall-clock seconds as a float, so a setting's time includes everything func
    // does, including I/O.
    py::object time_fn = py::module_::import("time").attr("time");
    py::object pd = py::module_::import("pandas");
    py::object logger = py::module_::import("logging").attr("getLogger")(TESSIL_MODULE_DOTTED);
    py::object accumulated = py::none();
    py::list params, times, counts;
    // Each setting starts as a failure record: no table, time -1 and 0 columns. It is upgraded
    // only when func returns a result whose columns can be counted.
    for (py::handle setting : settings) {
        py::object table = py::none();
        py::object elapsed = py::int_(-1);
        py::object added = py::int_(0);
        try {
            const double start = time_fn().cast<double>();
            py::dict call_kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(rest.ptr()));
            call_kwargs["fc_params"] = setting;
            py::object result = func(*args, **call_kwargs);
            const double stop = time_fn().cast<double>();
            py::object n_columns = py::int_(py::len(result.attr("columns")));
            // The three values are assigned only after every step that can raise. A result without
            // a columns attribute therefore counts as a failed setting and keeps all three
            // defaults.
            table = result;
            elapsed = py::float_(stop - start);
            added = n_columns;
        } catch (py::error_already_set& e) {
            // Only the Exception family marks a failed setting; interrupts and exits end the call.
            if (!e.matches(PyExc_Exception)) throw;
            // The logger formats the %-style arguments itself, giving the setting dict, the
            // exception class name and its value.
            logger.attr("warning")("Feature extraction failed for %s: %s: %s", setting,
                                   e.type().attr("__name__"), e.value());
        }
        // Every setting, failed or not, gets a timing row, so row i of the timing table matches
        // settings[i].
        params.append(setting);
        times.append(elapsed);
        counts.append(added);
        if (!table.is_none()) {
            // Tables are joined side by side and aligned on their index by pd.concat(axis=1).
            // Columns with the same name from different settings are all kept.
            accumulated =
                accumulated.is_none()
                    ? table
                    : pd.attr("concat")(py::make_tuple(accumulated, table), py::arg("axis") = 1);
        }
        // Nothing is written until some setting has produced a table.
        if (accumulated.is_none()) continue;
        // Both files are rewritten in full after each setting once any table exists, so a run
        // stopped midway keeps what was done. Example: for settings A (fails), B, C nothing is
        // written after A. After B the files hold B's columns and timing rows for A and B. After C
        // they hold B's and C's columns and three rows.
        save_csv(accumulated, owner.attr("result_file_name"));
        save_csv(timing_table(params, times, counts), owner.attr("time_file_name"));
    }
    // None when every setting failed or the grid gave no settings.
    return accumulated;
}

}  // namespace

// Publishes imported helpers and the feature-calculator module as attributes, builds the fixed
// name tables and registers the four functions.
TESSIL_MODULE(m) {
    m.attr("functools") = py::module_::import("functools");
    m.attr("pd") = py::module_::import("pandas");
    py::object inspect = py::module_::import("inspect");
    m.attr("getmembers") = inspect.attr("getmembers");
    m.attr("isfunction") = inspect.attr("isfunction");
    // The import places the package in sys.modules, where the next line reads it by its dotted
    // name.
    py::module_::import("tessil_ts_libs.deps.brenk");
    m.attr("brenk") = py::module_::import("sys").attr("modules")["tessil_ts_libs.deps.brenk"];
    py::object functions =
        py::module_::import("tessil_ts_libs.deps.brenk.trait_builder.timeseries.functions");
    m.attr("functions") = functions;

    // getmembers returns (name, value) pairs sorted by name, keeping only the objects that
    // inspect.isfunction accepts.
    py::list extractors = inspect.attr("getmembers")(functions, inspect.attr("isfunction"));
    m.attr("extractors_list") = extractors;
    py::list avoid =
        str_list({"set_property", "_fft_aggregated", "_tmp_acf", "_time_delay_embed",
                  "_revese_time_delay_embed", "_multivariate_time_delay_embed",
                  "_multivariate_reverse_time_delay_embed", "_estimate_friedrich_coefficients",
                  "_get_length_sequences_where", "_into_subchunks", "_roll"});
    m.attr("AVOID_FUNC") = avoid;
    py::dict calc_mapper;
    // Maps each function name not in AVOID_FUNC to the function object itself, unlike
    // get_feature_calc_mapper, which maps dir() names to docstring lines.
    for (py::handle pair : extractors) {
        py::object name = pair[py::int_(0)];
        if (!avoid.contains(name)) calc_mapper[name] = pair[py::int_(1)];
    }
    m.attr("FEATURE_CALC_MAPPER") = calc_mapper;
    m.attr("EXPENSIVE_FEATURES") = str_list({"augmented_dickey_fuller", "partial_autocorrelation"});
    m.attr("ENTROPY_FEATUES") =
        str_list({"approximate_entropy", "sample_entropy", "binned_entropy"});
    m.attr("CWT_FEATURES") = str_list({"cwt_coefficients", "number_cwt_peaks"});
    m.attr("QUANTILE_FEATURES") = str_list({"quantile", "index_mass_quantile", "change_quantiles"});
    m.attr("FFT_FEATURES") = str_list({"fft_coefficient", "fft_aggregated"});
    m.attr("STATISTICAL_FEATURES") =
        str_list({"variance_larger_than_standard_deviation",
                  "lempel_ziv_complexity",
                  "count_below_mean",
                  "last_location_of_maximum",
                  "first_location_of_maximum",
                  "last_location_of_minimum",
                  "first_location_of_minimum",
                  "percentage_of_reoccurring_datapoints_to_all_datapoints",
                  "count_above_mean",
                  "percentage_of_reoccurring_values_to_all_values",
                  "sum_of_reoccurring_data_points",
                  "has_duplicate_min",
                  "has_duplicate",
                  "maximum",
                  "minimum",
                  "max_langevin_fixed_point",
                  "sum_of_reoccurring_values",
                  "longest_strike_above_mean",
                  "ratio_value_number_to_time_series_length",
                  "absolute_sum_of_changes",
                  "sum_values",
                  "has_duplicate_max",
                  "mean_change",
                  "mean_second_derivative_central",
                  "mean_abs_change",
                  "mean",
                  "length",
                  "standard_deviation",
                  "variance",
                  "skewness",
                  "kurtosis",
                  "median",
                  "longest_strike_below_mean",
                  "cid_ce",
                  "spkt_welch_density",
                  "range_count",
                  "agg_autocorrelation",
                  "time_reversal_asymmetry_statistic",
                  "c3",
                  "value_count",
                  "number_crossing_m",
                  "friedrich_coefficients",
                  "linear_trend",
                  "number_peaks",
                  "ar_coefficient",
                  "autocorrelation",
                  "energy_ratio_by_chunks",
                  "ratio_beyond_r_sigma",
                  "large_standard_deviation",
                  "symmetry_looking",
                  "abs_energy",
                  "agg_linear_trend"});

    tessil::def_function(
        m, "get_feature_calc_mapper", {}, get_feature_calc_mapper,
        "Maps every attribute name of the feature-calculator module to the first line of its "
        "docstring\n(the text between the first and the second line feed).");
    tessil::def_function(
        m, "generate_param_grid", {"feature_set"}, generate_param_grid,
        "The part of the full parameter grid whose calculator names are in feature_set, in the "
        "grid's order.");
    tessil::def_function(
        m, "breakdown_tsfresh_params", {"fc_params"},
        [](Args& a) -> py::object { return breakdown(a["fc_params"]); },
        "Splits a parameter grid into one-setting grids: one per element of each list value, "
        "one per other value.");

    // Copied into a std::string so the lambda below captures its own value.
    const std::string module_name = TESSIL_MODULE_DOTTED;
    tessil::def_function(
        m, "split_params_and_execute", {"func"},
        [module_name](Args& a) -> py::object {
            py::object func = a["func"];
            // Each decorated method gets its own wrapper, closing over that method's func.
            py::object wrapper = tessil::make_callable(
                module_name, "split_params_and_execute.<locals>.wrapper_split_params_and_execute",
                {tessil::varargs("args"), tessil::varkw("kwargs")},
                [func](Args& call) -> py::object {
                    return run_split(func, call["args"], call["kwargs"]);
                });
            wrapper.attr("__name__") = "wrapper_split_params_and_execute";
            // functools.wraps copies func's __name__, __qualname__, __doc__ and __module__ onto
            // the wrapper where func has them, replacing the name set just above. It also sets
            // __wrapped__ to func.
            return py::module_::import("functools").attr("wraps")(func)(wrapper);
        },
        "Decorator for a feature-extraction method that takes the keyword fc_params.\n\n"
        "When the object (first argument) has a true intermediate_feature_extraction, the "
        "object's\ngrid fc_params is split into one-setting grids and the method runs once per "
        "setting; the\nresults are joined column by column and, after every setting, written "
        "to the CSV files\nresult_file_name (features) and time_file_name (param, time, "
        "num_features_added). A\nfailing setting is logged and recorded with time -1. "
        "Otherwise the method runs once with the\nobject's whole grid.");
}
