// Rolling-window features of a sensor table, per asset, computed in a pool of worker processes:
// univariate statistics (pandas rolling aggregations named by `mapper`) and pairwise rolling
// correlation and covariance (a native kernel over each asset's rows).
//
// The drivers build one task per asset, map the module-level workers over the tasks in a
// process pool, concatenate the per-asset results and left-join them onto the table.
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/feature_support.hpp"
#include "tessil/kernels/rolling_comoments.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

const char* const kInvalidType = "Please provide a valid aggregation_type.";

// One asset's rows, ready to roll: indexed by date (ascending), asset column removed.
struct AssetRows {
    py::object rows;  // DataFrame of the variable columns, date index
    py::object asset_clm;
    py::object asset_id;
    py::object date_clm;
    py::object incident;  // the input integers of the date column in date order, or None
    py::object window;    // rolling_window_size
    py::object min_periods;
    py::object statistic;  // the task's seventh field
};

bool is_str(py::handle obj, const char* text) {
    return py::isinstance<py::str>(obj) && obj.cast<std::string>() == text;
}

AssetRows prepare(py::handle task) {
    auto fields = tessil::unpack_exact(task, 7);
    py::object np = tessil::numpy();
    py::object pd = tessil::pandas();
    AssetRows out;
    py::object rows = fields[0];
    out.asset_clm = fields[1];
    out.date_clm = fields[2];
    py::object aggregation_type = fields[3];
    out.window = fields[4];
    out.min_periods = fields[5];
    out.statistic = fields[6];

    out.asset_id = rows[out.asset_clm].attr("unique")()[py::int_(0)];
    // A copy without the asset column: the task's own table is not changed.
    py::list drop;
    drop.append(out.asset_clm);
    rows = rows.attr("drop")(py::arg("columns") = drop);

    out.incident = py::none();
    if (is_str(aggregation_type, "incident")) {
        out.incident = rows[out.date_clm].attr("to_numpy")();
        rows[out.date_clm] = pd.attr("to_datetime")(out.incident, py::arg("unit") = "s");
    } else if (!is_str(aggregation_type, "time") && !is_str(aggregation_type, "record")) {
        tessil::raise(PyExc_Exception, kInvalidType);
    }
    rows = rows.attr("set_index")(out.date_clm, py::arg("drop") = true);

    // Date order; equal dates keep their row order.
    py::object order =
        np.attr("argsort")(rows.attr("index").attr("to_numpy")(), py::arg("kind") = "stable");
    out.rows = rows.attr("iloc")[order];
    if (!out.incident.is_none()) out.incident = out.incident[order];
    return out;
}

// Index back to the first column (named after the date column), the asset column last, and in
// incident mode the input integers back in the date column.
py::object finish(const AssetRows& a, py::object table) {
    table = table.attr("reset_index")(py::arg("drop") = false);
    table[a.asset_clm] = a.asset_id;
    if (!a.incident.is_none()) table[a.date_clm] = a.incident;
    return table;
}

std::string window_suffix(py::handle window) { return "__" + py::str(window).cast<std::string>(); }

// A worker's error travels back to the driver by pickling; one that cannot make the trip would
// stop the pool's result handling and leave the driver waiting.  Such an error is raised as a
// RuntimeError that names it instead.
py::object with_portable_errors(py::object (*body)(Args&), Args& args) {
    try {
        return body(args);
    } catch (py::error_already_set& e) {
        py::object pickle = py::module_::import("pickle");
        bool portable = true;
        try {
            pickle.attr("loads")(pickle.attr("dumps")(e.value()));
        } catch (py::error_already_set&) {
            portable = false;
        }
        if (portable) throw;
        const std::string text = py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
                                 py::str(e.value()).cast<std::string>();
        tessil::raise(PyExc_RuntimeError, text);
    }
}

py::object univariate_worker(Args& args) {
    AssetRows a = prepare(args["input_params"]);
    py::object mapper = tessil::global("mapper");
    py::list mapped;
    for (py::handle name : a.statistic) mapped.append(mapper(name));
    py::print("aggregation_methods:", mapped);

    py::object rolled = a.rows.attr("rolling")(a.window, py::arg("min_periods") = a.min_periods)
                            .attr("agg")(mapped);
    const std::string suffix = window_suffix(a.window);
    py::list names;
    for (py::handle col : rolled.attr("columns")) {
        std::string name;
        for (py::handle part : col) {
            if (!name.empty()) name += "__";
            name += py::str(part).cast<std::string>();
        }
        names.append(py::str(name + suffix));
    }
    // One float block for all features: the driver's concatenation of many asset tables then
    // copies a few blocks instead of one per column.
    py::object features = tessil::pandas().attr("DataFrame")(
        rolled.attr("to_numpy")(py::arg("dtype") = "float64"),
        py::arg("index") = rolled.attr("index"), py::arg("columns") = names);
    return finish(a, features);
}

// First row of each row's trailing window, as pandas' rolling window of the same arguments
// would take it; also the default of min_periods (the window size, or 1 for time windows).
std::vector<std::ptrdiff_t> window_starts(const AssetRows& a, py::ssize_t rows,
                                          py::ssize_t& default_min_periods) {
    py::object pd = tessil::pandas();
    // pandas checks the window against the index (and min_periods against the window).
    a.rows.attr("rolling")(a.window, py::arg("min_periods") = a.min_periods);
    std::vector<std::ptrdiff_t> start(static_cast<std::size_t>(rows));
    if (auto count = tessil::maybe_index(a.window)) {
        default_min_periods = static_cast<py::ssize_t>(*count);
        tessil::kernels::count_window_starts(rows, static_cast<std::ptrdiff_t>(*count),
                                             start.data());
        return start;
    }
    default_min_periods = 1;
    py::object offset =
        py::module_::import("pandas.tseries.frequencies").attr("to_offset")(a.window);
    const auto span = pd.attr("Timedelta")(offset).attr("value").cast<long long>();
    py::object index = a.rows.attr("index");
    if (!py::hasattr(index, "as_unit")) {
        tessil::raise(PyExc_ValueError, "a time window needs dates as timestamps");
    }
    auto times = py::array_t<long long, py::array::c_style | py::array::forcecast>(
        index.attr("as_unit")("ns").attr("asi8"));
    const long long* t = times.data();
    {
        py::gil_scoped_release release;
        tessil::kernels::time_window_starts(t, rows, span, start.data());
    }
    return start;
}

py::object bivariate_worker(Args& args) {
    AssetRows a = prepare(args["input_params"]);
    tessil::kernels::CoMomentKind kind;
    if (is_str(a.statistic, "correlation")) {
        kind = tessil::kernels::CoMomentKind::Correlation;
    } else if (is_str(a.statistic, "covariance")) {
        kind = tessil::kernels::CoMomentKind::Covariance;
    } else {
        tessil::raise(PyExc_ValueError,
                      "The pairwise statistic must be \"correlation\" or "
                      "\"covariance\", got " +
                          std::string(py::repr(a.statistic)) + ".");
    }
    py::object np = tessil::numpy();
    py::object pd = tessil::pandas();
    py::list variables(a.rows.attr("columns"));
    const auto n_cols = static_cast<std::ptrdiff_t>(py::len(variables));
    const auto n_rows = static_cast<std::ptrdiff_t>(py::len(a.rows));
    const bool diagonal = kind == tessil::kernels::CoMomentKind::Covariance;
    const auto pairs = tessil::kernels::upper_pairs(n_cols, diagonal);
    const std::string suffix = "__" + a.statistic.cast<std::string>() + window_suffix(a.window);
    py::list col_names;
    for (const auto& p : pairs) {
        col_names.append(py::str(py::str(variables[p.first]).cast<std::string>() + "__" +
                                 py::str(variables[p.second]).cast<std::string>() + suffix));
    }

    py::ssize_t default_min_periods = 0;
    std::vector<std::ptrdiff_t> start = window_starts(a, n_rows, default_min_periods);
    const py::ssize_t min_periods =
        a.min_periods.is_none() ? default_min_periods : tessil::index_of(a.min_periods);

    // Column-major float64 copy: each variable's series is contiguous.
    auto columns = tessil::as_f64(np.attr("ascontiguousarray")(
        a.rows.attr("to_numpy")(py::arg("dtype") = "float64").attr("T")));
    auto out = tessil::new_f64(n_rows, static_cast<py::ssize_t>(pairs.size()));
    const double* src = columns.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::rolling_comoments(src, n_rows, n_cols, start.data(), min_periods, kind,
                                           dst);
    }
    py::object table = pd.attr("DataFrame")(out, py::arg("index") = a.rows.attr("index"),
                                            py::arg("columns") = col_names);
    return finish(a, table);
}

std::string short_date_message(const std::string& col) {
    return "The '" + col + "' column should either be in shifts or timestamps";
}

std::string long_date_message(const std::string& col) {
    return "The '" + col +
           "' column should either be in shifts or timestamps.             Either provide "
           "integer values for shifts or datetime.datetime values for timestamps in '" +
           col + "' column.            If the '" + col +
           "' column is timestamps but strings format, specify the format of date using        "
           "     'date_clm_format' variable.";
}

enum class Driver { Univariate, Correlation, Covariance };

py::list default_methods(const std::vector<const char*>& names) {
    py::list out;
    for (const char* n : names) out.append(py::str(n));
    return out;
}

// The exit code of a pool worker that has ended, if one has: the pool's workers only end when
// the pool does, so an ended worker was killed (out of memory, a signal) and its task is lost.
py::object ended_worker(const py::list& workers) {
    for (py::handle p : workers) {
        py::object code = p.attr("exitcode");
        if (!code.is_none()) return code;
    }
    return py::none();
}

py::object wait_for(py::object pending, const py::list& workers) {
    while (!pending.attr("ready")().cast<bool>()) {
        pending.attr("wait")(0.1);
        if (pending.attr("ready")().cast<bool>()) break;
        py::object code = ended_worker(workers);
        if (!code.is_none()) {
            tessil::raise(PyExc_RuntimeError,
                          "A worker process of the pool ended unexpectedly (exit code " +
                              py::str(code).cast<std::string>() +
                              ") before its task was done; no table is returned.");
        }
    }
    return pending.attr("get")();
}

// The worker processes that `pool` has started so far, copied: a pool drops a worker that
// ended from its own list (and starts another).  Only the pool's own workers: other processes
// of the interpreter, such as another call's pool, come and go as they will.  A pool that does
// not show its workers gives none to watch.
py::list workers_of(py::handle pool) {
    py::list workers;
    py::object own = py::getattr(pool, "_pool", py::none());
    if (!own.is_none()) {
        for (py::handle worker : own) workers.append(worker);
    }
    return workers;
}

// Runs `worker` over the tasks in a process pool; results come back in task order, and a
// worker's exception is raised again here.
py::object pooled_map(py::object worker, py::list tasks) {
    const py::ssize_t cpus = tessil::index_of(tessil::global("cpu_count")());
    // At least one worker, also on a one-processor machine.
    const py::ssize_t cores = cpus - 1 < 1 ? 1 : cpus - 1;
    py::object pool = tessil::global("Pool")(cores);
    py::object entered = pool.attr("__enter__")();
    py::object results;
    try {
        const py::list workers = workers_of(pool);
        // map, waited for in steps so that a killed worker ends the call instead of leaving
        // it waiting for a result that never comes.
        results = wait_for(entered.attr("map_async")(worker, tasks), workers);
    } catch (py::error_already_set& e) {
        // Leaving the block ends the pool, then the worker's error goes on to the caller.
        auto or_none = [](const py::object& o) { return o ? o : py::object(py::none()); };
        pool.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        throw;
    }
    pool.attr("__exit__")(py::none(), py::none(), py::none());
    return results;
}

py::object drive(Args& a, Driver driver, const std::vector<const char*>& defaults) {
    py::object pd = tessil::pandas();
    py::object df = a["df"];
    py::object window = a["rolling_window_size"];
    py::object variable_clms = a["variable_clms"];
    py::object asset_clm = a["asset_id_clm"];
    py::object date_clm = a["date_clm"];
    py::object date_format = a["date_clm_format"];
    py::object min_periods = a["min_periods"];
    py::object aggregation_type = a["aggregation_type"];

    // 1. Dates: int64 shifts as they are, timestamps as they are, text parsed with the format.
    //    The caller's table is never written into.
    py::object parsed = py::none();
    py::object dtype = df.attr("dtypes")[date_clm];
    if (py::str(dtype).cast<std::string>() != "int64") {
        const bool timestamps =
            pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(dtype).cast<bool>();
        if (date_format.is_none() && !timestamps) {
            const std::string col = py::str(date_clm).cast<std::string>();
            tessil::raise(PyExc_Exception, driver == Driver::Univariate ? short_date_message(col)
                                                                        : long_date_message(col));
        }
        if (!date_format.is_none()) {
            parsed = pd.attr("to_datetime")(df[date_clm], py::arg("format") = date_format);
        }
    }
    // 2. Statistics.
    py::object methods;
    if (driver == Driver::Univariate) {
        methods = a["aggregation_methods"].is_none() ? py::object(default_methods(defaults))
                                                     : a["aggregation_methods"];
    } else {
        methods = py::str(driver == Driver::Correlation ? "correlation" : "covariance");
    }
    // 3. The reduced table (a new table).
    py::list key;
    key.append(asset_clm);
    key.append(date_clm);
    py::object reduced = df[py::object(key) + variable_clms];
    if (!parsed.is_none()) reduced[date_clm] = parsed;

    if (py::len(reduced) == 0) {
        tessil::raise(PyExc_ValueError, "The table has no rows: there is nothing to summarise.");
    }
    // Each (asset, date) pair once: a repeated pair would be joined with every copy of itself.
    py::object keyed = reduced[reduced[asset_clm].attr("notna")()];
    py::object repeated = keyed.attr("duplicated")(key);
    if (repeated.attr("any")().cast<bool>()) {
        py::object first = keyed[repeated].attr("iloc")[py::int_(0)];
        // numpy scalars shown as the plain Python values they hold.
        auto shown = [&](py::handle v) {
            py::object value = py::reinterpret_borrow<py::object>(v);
            if (py::isinstance(value, tessil::numpy().attr("generic")))
                value = value.attr("item")();
            return std::string(py::repr(value));
        };
        tessil::raise(PyExc_ValueError,
                      "The pair (" + py::str(asset_clm).cast<std::string>() + "=" +
                          shown(first[asset_clm]) + ", " + py::str(date_clm).cast<std::string>() +
                          "=" + shown(first[date_clm]) +
                          ") occurs more than once; every (asset, date) pair must be unique.");
    }
    // 4. Incident windows count incident numbers read as seconds.
    if (is_str(aggregation_type, "incident"))
        window = py::str(py::str(window).cast<std::string>() + "s");
    // 5. One task per asset (rows without an asset id belong to no task).
    py::list tasks;
    for (py::handle group : reduced.attr("groupby")(asset_clm)) {
        tasks.append(py::make_tuple(group[py::int_(1)], asset_clm, date_clm, aggregation_type,
                                    window, min_periods, methods));
    }
    if (py::len(tasks) == 0) {
        tessil::raise(PyExc_ValueError,
                      "No row of the table has an asset id: there is nothing to summarise.");
    }
    // 6. The pool.
    py::object worker =
        tessil::global(driver == Driver::Univariate ? "single_asset_univariate_summary"
                                                    : "single_asset_bivariate_summary");
    py::object results = pooled_map(worker, tasks);
    // 7-10. Concatenate, show, merge and rename.
    py::object extracted = pd.attr("concat")(results);
    if (driver == Driver::Univariate) py::print(extracted.attr("head")());
    py::object merged =
        pd.attr("merge")(reduced, extracted, py::arg("on") = key, py::arg("how") = "left");
    py::dict renames;
    renames[asset_clm] = "asset_id";
    renames[date_clm] = "datetime";
    return merged.attr("rename")(py::arg("columns") = renames);
}

tessil::ParamList driver_params(bool with_methods) {
    tessil::ParamList p = {"df",
                           "rolling_window_size",
                           "variable_clms",
                           "asset_id_clm",
                           "date_clm",
                           {"date_clm_format", py::none()},
                           {"min_periods", py::none()},
                           {"aggregation_type", py::str("time")}};
    if (with_methods) p.emplace_back("aggregation_methods", py::none());
    return p;
}

const char* const kDriverDoc =
    "Rolling-window statistics of each variable, per asset, joined onto the table.\n\n"
    "Columns of the result: asset_id, datetime, the variable columns, then one column per\n"
    "variable and statistic named <variable>__<statistic>__<window>. aggregation_type is\n"
    "\"time\" (date index, offset or row-count window), \"record\" (rows) or \"incident\" "
    "(integer\n"
    "incident numbers, window in numbers). aggregation_methods=None takes the default list.";

const char* const kPairDoc =
    "Rolling pairwise %s of the variables, per asset, joined onto the table.\n\n"
    "One column per pair of variables (i, j) with i %s j in the order of variable_clms, named\n"
    "<variable i>__<variable j>__%s__<window>.";

std::string pair_doc(const char* what, const char* rel) {
    return py::str(kPairDoc).attr("__mod__")(py::make_tuple(what, rel, what)).cast<std::string>();
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    py::object mp = py::module_::import("multiprocessing");
    m.attr("cpu_count") = mp.attr("cpu_count");
    m.attr("Pool") = mp.attr("Pool");
    // The sibling module of statistic names, relative to this module's package.
    m.attr("mapper") = py::module_::import("importlib")
                           .attr("import_module")(".function_map", m.attr("__package__"))
                           .attr("mapper");

    tessil::def_function(
        m, "single_asset_univariate_summary", {"input_params"},
        [](Args& a) { return with_portable_errors(univariate_worker, a); },
        "Rolling statistics of one asset's rows (one per-asset task).");
    tessil::def_function(
        m, "single_asset_bivariate_summary", {"input_params"},
        [](Args& a) { return with_portable_errors(bivariate_worker, a); },
        "Rolling pairwise correlation or covariance of one asset's rows.");
    static const std::vector<const char*> simple = {"mean", "max", "min",  "median",
                                                    "std",  "sum", "count"};
    static const std::vector<const char*> higher = {"sum",         "skew",        "kurt",
                                                    "quantile_25", "quantile_75", "quantile_range"};
    static const std::vector<const char*> advance = {"rate_of_change",
                                                     "sum_of_change",
                                                     "absoluate_sum_of_change",
                                                     "trend_slop",
                                                     "abs_energy",
                                                     "mean_abs_change",
                                                     "mean_change",
                                                     "mean_second_derivate_central",
                                                     "count_above_mean",
                                                     "count_below_mean",
                                                     "last_location_of_maximum",
                                                     "first_location_of_maximum",
                                                     "corr_coefficient",
                                                     "delta_diff",
                                                     "past_value"};
    tessil::def_function(
        m, "simple_summary_statistics", driver_params(true),
        [](Args& a) { return drive(a, Driver::Univariate, simple); }, kDriverDoc);
    tessil::def_function(
        m, "higher_order_summary_statistics", driver_params(true),
        [](Args& a) { return drive(a, Driver::Univariate, higher); }, kDriverDoc);
    tessil::def_function(
        m, "advance_summary_statistics", driver_params(true),
        [](Args& a) { return drive(a, Driver::Univariate, advance); }, kDriverDoc);
    tessil::def_function(
        m, "correlation_statistics", driver_params(false),
        [](Args& a) { return drive(a, Driver::Correlation, {}); }, pair_doc("correlation", "<"));
    tessil::def_function(
        m, "covariance_statistics", driver_params(false),
        [](Args& a) { return drive(a, Driver::Covariance, {}); }, pair_doc("covariance", "<="));
}
