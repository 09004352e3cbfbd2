/*
 * Helpers the run driver's stages call. Every outside name is read through a function pointer that
 * `use_names` must set before the first `global` call. The helpers build keyword and error
 * dictionaries, catch exceptions of one Python kind, and turn time columns into numbers or texts.
 * `Job` copies each setting out of the received arguments, and `job_params` lists those settings
 * with their defaults.
 */
#include "tessil/runner_support.hpp"

#include <string>

namespace tessil::runner {

namespace {
// Null until `use_names` runs; `global` checks it on every call instead of assuming it is set.
Lookup g_lookup = nullptr;
}  // namespace

void use_names(Lookup lookup) { g_lookup = lookup; }

py::object global(const char* name) {
    if (g_lookup == nullptr) {
        // A stage that runs before the module body has bound its names gets a Python RuntimeError
        // here rather than a call through a null pointer.
        raise(PyExc_RuntimeError, "the run driver's names are not bound yet");
    }
    return g_lookup(name);
}

// Imported from `builtins` on each call, not through the driver namespace, so replacing a driver
// global never changes what `builtin` returns.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object now() { return global("time").attr("time")(); }

void print_line(const py::object& text) {
    builtin("print")(text, py::arg("file") = global("sys").attr("stdout"));
}

// Assignment by key: a key given twice keeps its first position in the dict but takes the later
// value.
void add_kw(py::dict& d, KwList items) {
    for (const auto& [key, value] : items) d[key] = value;
}

py::dict kw(KwList items) {
    py::dict d;
    add_kw(d, items);
    return d;
}

py::dict error_dict(const py::object& message) {
    py::dict d;
    // str() is applied, so a message that is not already text is stored as its text form.
    d["error"] = py::str(message);
    return d;
}

py::str fmt(const char* text, const py::object& a) { return py::str(text).format(a); }
py::str fmt(const char* text, const py::object& a, const py::object& b) {
    return py::str(text).format(a, b);
}

bool is_true(const py::handle& obj) { return py::bool_(py::reinterpret_borrow<py::object>(obj)); }

std::pair<py::object, py::object> unpack2(const py::object& value) {
    py::list items;
    // The third item raises at once, so an iterable that never ends still fails; for (1, 2, 3),
    // appending 3 makes size 3 and raises "too many values".
    for (auto item : value) {
        items.append(item);
        if (items.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (items.size() < 2) {
        raise(PyExc_ValueError,
              "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    }
    return {items[0], items[1]};
}

py::list positions(const py::object& columns, const py::object& names) {
    py::list out;
    for (auto name : names) out.append(columns.attr("index")(name));
    return out;
}

// Both numpy types are read once here; a caller converting many values builds one `NumpyTypes` and
// passes it to each `plain` call.
NumpyTypes::NumpyTypes()
    : generic(global("np").attr("generic")), ndarray(global("np").attr("ndarray")) {}

bool NumpyTypes::is_numpy(const py::handle& v) const {
    return py::isinstance(v, generic) || py::isinstance(v, ndarray);
}

py::object plain(const py::object& value, const NumpyTypes& types) {
    // tolist() turns a numpy scalar into the matching Python scalar and an array into nested
    // lists; anything else comes back unchanged.
    if (types.is_numpy(value)) return value.attr("tolist")();
    return value;
}

// Builds a fresh `NumpyTypes`, so each call repeats the two lookups.
py::object plain(const py::object& value) { return plain(value, NumpyTypes()); }

namespace {
// Stops in-flight interrupts from being turned into job errors.
bool is_interrupt(py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}
}  // namespace

py::object guarded(const std::function<py::object()>& body, py::handle kind,
                   const std::function<py::object(py::error_already_set&)>& on_error) {
    // A Python error of another kind is rethrown as it stands. A pybind11 builtin exception sets
    // its own Python error. Any other std::exception becomes a RuntimeError carrying what(). In
    // the last two cases the error is fetched below and matched against `kind`. So with `kind`
    // RuntimeError, a failing std::exception reaches `on_error`. Exceptions not derived from
    // std::exception pass through.
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(kind) || is_interrupt(e)) throw;
        return on_error(e);
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // Constructing `error_already_set` fetches the Python error set just above and clears the
    // interpreter's error indicator.
    py::error_already_set err;
    if (!err.matches(kind)) throw err;
    return on_error(err);
}

void print_traceback(py::error_already_set& e) {
    py::object exc = e.value();
    // The traceback kept in `e` is preferred; the exception's own __traceback__ is the fallback
    // when `e` holds none.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace())
                                 : py::object(exc.attr("__traceback__"));
    global("traceback")
        .attr("print_exception")(py::type::of(exc), exc, trace,
                                 py::arg("file") = global("sys").attr("stdout"));
}

bool is_datetime(const py::object& column) {
    return is_true(global("pd").attr("api").attr("types").attr("is_datetime64_any_dtype")(column));
}

py::object time_as_int64(const py::object& column) {
    if (is_datetime(column)) {
        // as_unit("ns") makes the integers nanoseconds whatever unit the column stores, so values
        // from different columns compare directly.
        return column.attr("dt").attr("as_unit")("ns").attr("astype")("int64");
    }
    return column.attr("astype")("int64");
}

py::object time_as_float(const py::object& column) {
    return time_as_int64(column).attr("astype")(builtin("float"));
}

py::object time_texts(const py::object& column) {
    py::object np = global("np");
    // Each date-time is written as its own text, time of day included: pandas writes a column
    // whose times are all midnight as bare dates, and callers look results up by the text of
    // their time stamps ("1939-12-01 00:00:00").
    py::object texts = is_datetime(column) ? column.attr("map")(builtin("str"))
                                           : column.attr("astype")(builtin("str"));
    // Converting to object first and then to str gives a numpy array of fixed-width text rather
    // than a pandas Series.
    texts = texts.attr("to_numpy")(py::arg("dtype") = builtin("object"));
    return np.attr("asarray")(texts, py::arg("dtype") = builtin("str"));
}

// None stands for "go on"; an error dict is handed back as it is.
py::object or_none(const Outcome& outcome) {
    return outcome ? py::object(*outcome) : py::object(py::none());
}

std::size_t rows_of(const py::object& table) { return py::len(table); }

// Each setting is read by its parameter name. `train` and `test` stay null objects until the split
// stage fills them.
Job::Job(Args& a)
    : data(a["data"]),
      execution_mode(a["execution_mode"]),
      train_test_split_ratio(a["train_test_split_ratio"]),
      feature_columns(a["feature_columns"]),
      target_columns(a["target_columns"]),
      time_column(a["time_column"]),
      time_format(a["time_format"]),
      algorithm_type(a["algorithm_type"]),
      num_estimators(a["num_estimators"]),
      dag_type(a["dag_type"]),
      total_execution_time(a["total_execution_time"]),
      execution_time_per_pipeline(a["execution_time_per_pipeline"]),
      execution_type(a["execution_type"]),
      lookback_win(a["lookback_win"]),
      observation_window(a["observation_window"]),
      scoring_method(a["scoring_method"]),
      scoring_threshold(a["scoring_threshold"]),
      prediction_type(a["prediction_type"]),
      anomaly_estimator(a["anomaly_estimator"]),
      n_jobs(a["n_jobs"]),
      from_service(a["from_service"]) {}

// Enumeration members are read from `names` at each call, so the defaults follow whatever that
// object holds then. With the default split ratio 1, the stream split scores one row: a ratio of
// at least 1 is taken as a row count.
ParamList job_params(py::handle names, py::object lookback_default) {
    auto member = [&](const char* enumeration, const char* name) -> py::object {
        return names.attr(enumeration).attr(name);
    };
    py::object none = py::none();
    return {{"execution_mode", member("AnomalyExecutionModeType", "STREAM")},
            {"train_test_split_ratio", py::int_(1)},
            {"feature_columns", none},
            {"target_columns", none},
            {"time_column", none},
            {"time_format", names.attr("DEFAULT_TIME_FORMAT")},
            {"algorithm_type", member("AnomalyAlgorithmType", "DEEPAD")},
            {"num_estimators", py::int_(1)},
            {"dag_type", member("TSPDAGType", "BENCHMARK_ML")},
            {"total_execution_time", py::int_(240)},
            {"execution_time_per_pipeline", py::int_(-1)},
            {"execution_type", py::str("single_node_random_search")},
            {"lookback_win", std::move(lookback_default)},
            {"observation_window", py::int_(10)},
            {"scoring_method", member("AnomalyScoringAlgorithmType", "CHISQUARE")},
            {"scoring_threshold", py::int_(10)},
            {"prediction_type", member("AnomalyScoringPredictionType", "RECENT")},
            {"anomaly_estimator", member("WindowADAlgorithmType", "ISOLATION_FOREST")},
            {"n_jobs", py::int_(4)}};
}

}  // namespace tessil::runner
