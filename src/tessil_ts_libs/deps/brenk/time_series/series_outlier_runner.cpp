// Anomaly-detection run driver: loads and validates a time-series table, regularises its
// sampling, splits it, chooses a look-back window, runs one family of anomaly pipelines and
// returns timestamped anomaly scores, labels and thresholds.
//
// Every outside name (pandas, the pipeline collections, the enumerations, the module constants,
// the family runners themselves) is read from the module's namespace when a function runs, so
// that the module behaves like a Python module whose globals can be replaced.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessil/kernels/runner_intervals.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// ---------------------------------------------------------------------------------------------
// Module namespace access

// The module's globals; kept for the life of the process (the module cannot be reloaded).
py::dict* g_globals = nullptr;

py::object G(const char* name) {
    if (!g_globals->contains(name)) {
        tessil::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return (*g_globals)[name];
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object now() { return G("time").attr("time")(); }

void print_line(const py::object& text) {
    builtin("print")(text, py::arg("file") = G("sys").attr("stdout"));
}

// Keyword arguments in the order given.
using KwList = std::initializer_list<std::pair<const char*, py::object>>;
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
    d["error"] = py::str(message);
    return d;
}

py::str fmt(const char* text, const py::object& a) { return py::str(text).format(a); }
py::str fmt(const char* text, const py::object& a, const py::object& b) {
    return py::str(text).format(a, b);
}

bool is_true(const py::handle& obj) { return py::bool_(py::reinterpret_borrow<py::object>(obj)); }

// ---------------------------------------------------------------------------------------------
// Exception handling

// Stops in-flight interrupts from being turned into job errors.
bool is_interrupt(py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

// Runs `body`.  A Python exception matching `kind` (C++ exceptions first take their Python form)
// is handed to `on_error`, whose value is returned; anything else propagates.
py::object guarded(const std::function<py::object()>& body, py::handle kind,
                   const std::function<py::object(py::error_already_set&)>& on_error) {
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
    py::error_already_set err;
    if (!err.matches(kind)) throw err;
    return on_error(err);
}

// traceback.print_exc(file=sys.stdout) for an exception caught on the C++ side.
void print_traceback(py::error_already_set& e) {
    py::object exc = e.value();
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace())
                                 : py::object(exc.attr("__traceback__"));
    G("traceback")
        .attr("print_exception")(py::type::of(exc), exc, trace,
                                 py::arg("file") = G("sys").attr("stdout"));
}

// (a, b) = value, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack2(const py::object& value) {
    py::list items;
    for (auto item : value) {
        items.append(item);
        if (items.size() > 2)
            tessil::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (items.size() < 2) {
        tessil::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                            std::to_string(items.size()) + ")");
    }
    return {items[0], items[1]};
}

// ---------------------------------------------------------------------------------------------
// Column helpers

// Position of each name in `columns` (list.index semantics: first match, ValueError if absent).
py::list positions(const py::object& columns, const py::object& names) {
    py::list out;
    for (auto name : names) out.append(columns.attr("index")(name));
    return out;
}

bool is_datetime(const py::object& column) {
    return is_true(G("pd").attr("api").attr("types").attr("is_datetime64_any_dtype")(column));
}

// A time column as int64: nanoseconds for date-times, the values themselves otherwise.
py::object time_as_int64(const py::object& column) {
    if (is_datetime(column)) {
        return column.attr("dt").attr("as_unit")("ns").attr("astype")("int64");
    }
    return column.attr("astype")("int64");
}

// The text form of every time value, as a numpy array of str.
py::object time_texts(const py::object& column) {
    py::object np = G("np");
    py::object texts = column.attr("astype")(builtin("str"))
                           .attr("to_numpy")(py::arg("dtype") = builtin("object"));
    return np.attr("asarray")(texts, py::arg("dtype") = builtin("str"));
}

// numpy's scalar and array types, looked up once per use site.
struct NumpyTypes {
    py::object generic, ndarray;
    NumpyTypes() : generic(G("np").attr("generic")), ndarray(G("np").attr("ndarray")) {}
    bool is_numpy(const py::handle& v) const {
        return py::isinstance(v, generic) || py::isinstance(v, ndarray);
    }
};

// Plain Python numbers and lists in place of numpy scalars and arrays.
py::object plain(const py::object& value, const NumpyTypes& types) {
    if (types.is_numpy(value)) return value.attr("tolist")();
    return value;
}

py::object plain(const py::object& value) { return plain(value, NumpyTypes()); }

// The per-row values of a result entry: one value for a scalar, the items of a sequence.
py::list value_list(const py::object& element, const NumpyTypes& types) {
    PyObject* p = element.ptr();
    if (PyFloat_Check(p) || PyLong_Check(p)) {
        py::list one(1);
        one[0] = element;
        return one;
    }
    py::list out;
    if (py::isinstance(element, types.generic)) {
        out.append(element.attr("tolist")());
        return out;
    }
    if (py::isinstance(element, types.ndarray)) {
        py::object items = element.attr("tolist")();
        if (py::isinstance<py::list>(items)) return items;
        out.append(items);  // a zero-dimensional array
        return out;
    }
    for (auto item : element) out.append(plain(py::reinterpret_borrow<py::object>(item), types));
    return out;
}

// seq[i], with a fast path for lists.
py::object item_at(const py::object& seq, py::ssize_t i) {
    PyObject* p = seq.ptr();
    if (PyList_CheckExact(p)) {
        if (i >= PyList_GET_SIZE(p)) tessil::raise(PyExc_IndexError, "list index out of range");
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, i));
    }
    return seq[py::int_(i)];
}

// A per-row sequence of the family result, with arrays turned into lists in one step.
py::object rows_of_values(const py::object& values, const NumpyTypes& types) {
    if (py::isinstance(values, types.ndarray)) return values.attr("tolist")();
    return values;
}

// ---------------------------------------------------------------------------------------------
// Pipeline summary text

py::object get_sklearn_str_repr(Args& a) {
    py::object steps = a["sk_pipeline"].attr("steps");
    std::string text = "[";
    for (auto step : steps) {
        text += py::str(step).cast<std::string>();
        text += ",";
    }
    text += "]";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch != '\n' && ch != '\t' && ch != ' ') out.push_back(ch);
    }
    return py::str(out);
}

py::object summary_of(const py::object& pipeline) { return G("get_sklearn_str_repr")(pipeline); }

// ---------------------------------------------------------------------------------------------
// Timestamps of the scored rows

struct Scored {
    py::object train_times;  // text of the training rows' times
    py::object test_times;   // text of the test rows' times (None when not needed)
};

bool is_contextual(const py::object& prediction_type, const py::object& scoring_method) {
    const std::string pred = py::str(prediction_type.attr("name"));
    const std::string scoring = py::str(scoring_method.attr("name"));
    return (pred == "SLIDING" || pred == "RECENT") && scoring == "CONTEXTUAL_ANOMALY";
}

// The times of the last k scored rows, in row order: the training rows when nothing else was
// scored, the test rows otherwise, and the training rows followed by the test rows for
// contextual scoring of test rows.
py::object align_timestamps(const Scored& times, std::size_t k, bool scored_training,
                            const py::object& prediction_type, const py::object& scoring_method) {
    py::object np = G("np");
    py::object source;
    if (scored_training) {
        source = times.train_times;
    } else if (is_contextual(prediction_type, scoring_method)) {
        source = np.attr("concatenate")(py::make_tuple(times.train_times, times.test_times));
    } else {
        source = times.test_times;
    }
    const std::size_t m = py::len(source);
    const std::size_t c = std::min(k, m);
    return source[py::slice(static_cast<py::ssize_t>(m - c), static_cast<py::ssize_t>(m), 1)];
}

// Text of the test table's time column; needed whenever test rows are scored.
py::object test_times_of(const py::object& test_data, const py::object& time_column,
                         bool scored_training) {
    if (scored_training) return py::none();
    py::object columns = test_data.attr("columns");
    if (!is_true(columns.attr("__contains__")(time_column))) {
        tessil::raise(PyExc_ValueError,
                      fmt("The rows to score have no time column '{}', so their anomaly scores "
                          "cannot be given time stamps.",
                          time_column));
    }
    return time_texts(test_data[time_column]);
}

// Text of the training and test tables' time columns.
Scored scored_times(const py::object& train, const py::object& test, const py::object& time_column,
                    bool scored_training) {
    Scored times{time_texts(train[time_column]), py::none()};
    times.test_times = test_times_of(test, time_column, scored_training);
    return times;
}

bool is_batch_prediction(const py::object& prediction_type) {
    return prediction_type.equal(G("AnomalyScoringPredictionType").attr("BATCH"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The job: validation, regularisation, split, look-back, dispatch and result

namespace {

using Outcome = std::optional<py::dict>;  // an error result, or nothing to go on

py::object or_none(const Outcome& outcome) {
    return outcome ? py::object(*outcome) : py::object(py::none());
}

struct Job {
    py::object data;
    py::object execution_mode, train_test_split_ratio, feature_columns, target_columns;
    py::object time_column, time_format, algorithm_type, num_estimators, dag_type;
    py::object total_execution_time, execution_time_per_pipeline, execution_type, lookback_win;
    py::object observation_window, scoring_method, scoring_threshold, prediction_type;
    py::object anomaly_estimator, n_jobs, from_service;
    py::object train, test;

    explicit Job(Args& a)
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
};

std::size_t rows_of(const py::object& table) { return py::len(table); }

// The argument is a table of an accepted size holding the named columns.
Outcome check_input(Job& job) {
    if (job.data.is_none()) return error_dict(py::str("Input data should not be None"));
    if (!py::isinstance(job.data, G("pd").attr("DataFrame"))) {
        return error_dict(
            fmt("Allowed input data structure is Pandas DataFrame where as given "
                "structure is {}",
                py::str(py::type::of(job.data))));
    }
    py::int_ rows(rows_of(job.data));
    if (rows > G("MAX_DATA_SIZE")) {
        return error_dict(fmt("Data size too large. Max data size accepted is {} data points",
                              G("MAX_DATA_SIZE")));
    }
    if (rows < G("MIN_DATA_SIZE")) {
        return error_dict(fmt("Data size too small. Min data size accepted is {} data points",
                              G("MIN_DATA_SIZE")));
    }
    py::object names = job.data.attr("columns").attr("tolist")();
    py::object is_present = G("is_present");
    if (!is_true(is_present(names, job.time_column))) {
        return error_dict(
            fmt("Provided time column '{}' is not part of data schema {}", job.time_column, names));
    }
    if (!is_true(is_present(names, job.feature_columns))) {
        return error_dict(
            fmt("Some or all of provided feature columns {} are not part of input "
                "data schema {}",
                job.feature_columns, names));
    }
    if (!is_true(is_present(names, job.target_columns))) {
        return error_dict(
            fmt("Some or all of provided target columns {} are not part of input "
                "data schema {}",
                job.target_columns, names));
    }
    return std::nullopt;
}

// The time column's first value, for the time-format message.
py::object first_time_value(const Job& job) {
    py::object column = job.data[job.time_column];
    if (is_true(column.attr("index").attr("__contains__")(0)))
        return column.attr("loc")[py::int_(0)];
    return column.attr("iloc")[py::int_(0)];
}

bool is_integer_dtype_listed(const py::object& column) {
    py::object np = G("np");
    py::object dtype = column.attr("dtype");
    for (const char* name : {"int8", "int16", "int32", "int64"}) {
        if (dtype.equal(np.attr(name))) return true;
    }
    return dtype.equal(builtin("int"));  // the platform's default integer
}

// The time column becomes date-times, or stays as integer time stamps.
Outcome convert_time_column(Job& job) {
    const py::object default_format = G("DEFAULT_TIME_FORMAT");
    py::object outcome = guarded(
        [&]() -> py::object {
            py::object pd = G("pd");
            py::object column = job.data[job.time_column];
            if (!job.time_format.is_none()) {
                job.data[job.time_column] =
                    pd.attr("to_datetime")(column, py::arg("format") = job.time_format);
                return py::none();
            }
            if (is_integer_dtype_listed(column)) return py::none();
            return guarded(
                [&]() -> py::object {
                    job.data[job.time_column] = pd.attr("to_datetime")(column);
                    return py::none();
                },
                PyExc_BaseException,
                [&](py::error_already_set&) -> py::object {
                    return error_dict(
                        fmt("Time format of time column '{}' should either be one of "
                            "numpy.int, numpy.int8, numpy.int16, numpy.int32, "
                            "numpy.int64 or Pandas time format.. e.g. '{}'",
                            job.time_column, default_format));
                });
        },
        PyExc_BaseException,
        [&](py::error_already_set&) -> py::object {
            return py::str(
                       "Provided time format '{}' does not match the format of time column "
                       "in data: '{}'. Supported formats are: 'None' for any of numpy.int, "
                       "numpy.int8, numpy.int16, numpy.int32, numpy.int64 and String for "
                       "Pandas time format.. e.g. '{}'")
                .format(job.time_format, first_time_value(job), default_format);
        });
    if (outcome.is_none()) return std::nullopt;
    if (py::isinstance<py::dict>(outcome)) return py::dict(outcome);
    return error_dict(outcome);
}

// Numeric, unique, finite, varying and mostly present values.
Outcome check_values(Job& job) {
    py::object is_numeric = G("is_numeric_dtype");
    for (const py::object* group : {&job.feature_columns, &job.target_columns}) {
        for (auto name : *group) {
            if (!is_true(is_numeric(job.data[name]))) {
                return error_dict(py::str("Feature columns and target columns need to be numeric"));
            }
        }
    }
    if (is_true(job.data[job.time_column].attr("duplicated")().attr("any")())) {
        return error_dict(
            fmt("Duplicate time values present in time column '{}'. Remove "
                "deplicate time values and try again.",
                job.time_column));
    }
    py::object np = G("np");
    py::object features = job.data[job.feature_columns];
    // Missing values (also pandas' NA of nullable columns) are not infinite.
    py::object as_float = features.attr("to_numpy")(py::arg("dtype") = builtin("float"),
                                                    py::arg("na_value") = np.attr("nan"));
    py::object infinite = np.attr("isinf")(as_float).attr("sum")();
    if (infinite > py::int_(0)) {
        return error_dict(
            py::str("Infinite values are present in some of the feature columns. "
                    "Remove infinite values and try again."));
    }
    py::object varying = features.attr("nunique")().attr("__gt__")(1).attr("all")();
    if (!is_true(varying)) {
        return error_dict(
            py::str("Some of the feature columns are constant. Drop constant "
                    "features and try again."));
    }
    const double cells = py::float_(job.data.attr("size"));
    const double missing = py::float_(job.data.attr("isna")().attr("values").attr("sum")());
    py::float_ share(cells > 0 ? missing / cells : 0.0);
    if (share > G("MAX_MISSING_VALUES_RATIO")) {
        return error_dict(
            fmt("Data has too many missing values. Prepare data with missing values "
                "fewer than {} percent of data or no missing values and try again.",
                G("MAX_MISSING_VALUES_RATIO") * py::int_(100)));
    }
    return std::nullopt;
}

// The number of feature columns and the observation window.
Outcome check_sizes(Job& job) {
    if (py::int_(py::len(job.feature_columns)) > G("MAX_COLUMN_SIZE")) {
        return error_dict(
            fmt("Data has too many feature columns, enter fewer than {} columns and "
                "try again",
                G("MAX_COLUMN_SIZE")));
    }
    py::object share = G("OBSERVATION_WINDOW_SIZE");
    py::object limit = builtin("int")(py::int_(rows_of(job.data)) * share);
    if (job.observation_window > limit) {
        return error_dict(py::str("Provided observation window size is too large. Please keep the "
                                  "value to smaller than ") +
                          py::str(share * py::int_(100)) + py::str("%") +
                          py::str(" of the data size and try again."));
    }
    return std::nullopt;
}

// The intervals between the first rows must be (nearly) all equal; a table dominated by
// one interval is resampled to it when the times are date-times of a known format.
Outcome regularise(Job& job) {
    const std::size_t rows = rows_of(job.data);
    const std::size_t n = std::min<std::size_t>(rows, 2000);
    py::object head = job.data[job.time_column].attr("iloc")[py::slice(0, n, 1)];
    auto times = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        time_as_int64(head).attr("to_numpy")());
    if (!times) throw py::error_already_set();
    if (static_cast<std::size_t>(times.size()) != n) {
        tessil::raise(PyExc_ValueError, "The time column could not be read as one value per row.");
    }
    tessil::kernels::DominantInterval dominant;
    {
        const std::int64_t* data = times.data();
        py::gil_scoped_release release;
        dominant = tessil::kernels::dominant_interval(data, n);
    }
    const auto total = static_cast<long long>(dominant.total);
    const auto count = static_cast<long long>(dominant.count);
    if (count >= total - 1) return std::nullopt;

    py::float_ share(static_cast<double>(count) * 1.0 / static_cast<double>(total));
    if (share >= G("UNIFORM_SAMPLING_THRESHOLD") && !job.time_format.is_none()) {
        py::object rule =
            G("pd").attr("Timedelta")(py::int_(dominant.interval), py::arg("unit") = "ns");
        py::object table = job.data.attr("resample")(rule, py::arg("on") = job.time_column)
                               .attr("mean")(py::arg("numeric_only") = true);
        table.attr("insert")(py::arg("loc") = 0, py::arg("column") = job.time_column,
                             py::arg("value") = table.attr("index"));
        table = table.attr("reset_index")(py::arg("drop") = true);
        job.data = table.attr("ffill")();
        return std::nullopt;
    }
    return error_dict(
        py::str("The initial check on data suggest that the time series is not "
                "regularly sampled. Correct the time sampling and try again."));
}

// Training and test parts by execution mode.
Outcome split(Job& job) {
    py::object mode = job.execution_mode.attr("value");
    if (mode.equal(py::str("Stream"))) {
        auto parts =
            G("train_test_split")(job.data, py::arg("test_size") = job.train_test_split_ratio,
                                  py::arg("shuffle") = false);
        std::tie(job.train, job.test) = unpack2(parts);
        return std::nullopt;
    }
    if (mode.equal(py::str("Batch"))) {
        job.train = job.data.attr("copy")();
        job.test = job.data.attr("copy")();
        return std::nullopt;
    }
    return error_dict(
        fmt("Provided execution mode {} is not accepted. Accepted values are 'Batch' "
            "or 'Stream'",
            mode));
}

bool wants_automatic_lookback(const py::object& lookback_win) {
    return lookback_win.is_none() ||
           (py::isinstance<py::str>(lookback_win) && lookback_win.equal(py::str("auto")));
}

// The largest of six look-back estimates, each capped at 50.
Outcome estimate_lookback(Job& job) {
    py::object columns = job.train.attr("columns").attr("tolist")();
    py::list features = positions(columns, job.feature_columns);
    py::list targets = positions(columns, job.target_columns);
    py::object values = job.train.attr("values");
    py::object estimator = G("intelligent_lookback_window");
    py::list estimates;
    for (const char* approach : {"aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"}) {
        estimates.append(estimator(values, py::arg("feature_columns") = features,
                                   py::arg("target_columns") = targets,
                                   py::arg("approach") = approach, py::arg("max_lookback") = 50));
    }
    py::object np = G("np");
    py::object as_float = np.attr("asarray")(estimates, py::arg("dtype") = builtin("float"));
    if (is_true(np.attr("isnan")(as_float).attr("all")())) {
        return error_dict(
            py::str("The lookback window could not be estimated from the data. Set "
                    "lookback window to any positive integer lower than size of "
                    "input data and try again."));
    }
    const double best = py::float_(np.attr("nanmax")(as_float));
    // A whole-number window is handed on as an integer, as a caller would give it.
    if (std::isfinite(best) && best == std::floor(best)) {
        job.lookback_win = py::int_(static_cast<long long>(best));
    } else {
        job.lookback_win = py::float_(best);
    }
    return std::nullopt;
}

// The look-back window: estimated when asked to, then checked against the training rows.
Outcome fix_lookback(Job& job) {
    if (wants_automatic_lookback(job.lookback_win)) {
        if (auto err = estimate_lookback(job)) return err;
    }
    if (job.lookback_win < py::int_(0)) {
        return error_dict(
            fmt("Provided lookback window {} is not accepted. Set lookback window to "
                "any positive integer lower than size of input data and try again.",
                job.lookback_win));
    }
    if (job.lookback_win > py::int_(rows_of(job.train))) {
        return error_dict(
            py::str("Lookback window value should be lower than size of data to be "
                    "used for training. Set lookback window to any positive integer "
                    "lower than size of input data and try again."));
    }
    return std::nullopt;
}

py::dict window_family_kwargs(const Job& job) {
    return kw({{"train_data", job.train},
               {"test_data", job.test},
               {"time_column", job.time_column},
               {"feature_columns", job.feature_columns},
               {"target_columns", job.target_columns},
               {"lookback_win", job.lookback_win},
               {"observation_window", job.observation_window},
               {"scoring_method", job.scoring_method},
               {"scoring_threshold", job.scoring_threshold},
               {"prediction_type", job.prediction_type},
               {"return_threshold", py::bool_(true)},
               {"anomaly_estimator", job.anomaly_estimator}});
}

// The family runner of the algorithm type; its result goes to `family`.
Outcome dispatch(Job& job, py::object& family) {
    py::object families = G("AnomalyAlgorithmType");
    const bool deep = job.algorithm_type.equal(families.attr("DEEPAD"));
    if (deep || job.algorithm_type.equal(families.attr("PREDAD"))) {
        py::int_ num_estimators(deep ? 5 : 1);
        family = G("run_timeseries_deepad")(
            **kw({{"train_data", job.train},
                  {"test_data", job.test},
                  {"feature_columns", job.feature_columns},
                  {"target_columns", job.target_columns},
                  {"time_column", job.time_column},
                  {"lookback_win", job.lookback_win},
                  {"total_execution_time", job.total_execution_time},
                  {"execution_time_per_pipeline", job.execution_time_per_pipeline},
                  {"execution_type", job.execution_type},
                  {"dag_type", job.dag_type},
                  {"num_estimators", num_estimators},
                  {"observation_window", job.observation_window},
                  {"scoring_method", job.scoring_method},
                  {"scoring_threshold", job.scoring_threshold},
                  {"anomaly_prediction_type", job.prediction_type},
                  {"n_jobs", job.n_jobs}}));
        return std::nullopt;
    }
    const char* runner = nullptr;
    if (job.algorithm_type.equal(families.attr("WINDOWAD"))) {
        runner = "run_timeseries_windowad";
    } else if (job.algorithm_type.equal(families.attr("RELATIONSHIPAD"))) {
        runner = "run_timeseries_relationshipAD";
    } else if (job.algorithm_type.equal(families.attr("RECONSTRUCTAD"))) {
        runner = "run_timeseries_reconstructAD";
    }
    if (runner == nullptr) {
        return error_dict(
            fmt("Provided algorithm type {} is not accepted. Accepted values are "
                "DEEPAD, PREDAD, WINDOWAD, RELATIONSHIPAD or RECONSTRUCTAD",
                job.algorithm_type));
    }
    family = G(runner)(**window_family_kwargs(job));
    return std::nullopt;
}

// The training stage: an error result, or nothing when `family` holds the
// family result.
Outcome training_stage(Job& job, py::object& family) {
    if (auto err = check_values(job)) return err;
    job.data = job.data.attr("ffill")().attr("bfill")();
    if (auto err = check_sizes(job)) return err;
    job.data = job.data.attr("sort_values")(py::arg("by") = job.time_column);
    if (auto err = regularise(job)) return err;
    if (auto err = split(job)) return err;
    if (auto err = fix_lookback(job)) return err;
    return dispatch(job, family);
}

// Pauses the cyclic garbage collector while many small containers are built.
class CollectorPause {
   public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

   private:
    bool was_enabled_;
};

// The job result from the family result.
py::dict assemble(const Job& job, const py::object& family, const py::object& start) {
    py::object end = now();
    const char* keys[] = {"run_time",
                          "lookback_window",
                          "model_summary",
                          "num_pipelines_explored",
                          "num_pipelines_finished",
                          "result"};
    py::dict out;
    if (is_true(family.attr("__contains__")("error"))) {
        for (const char* key : keys) out[key] = "na";
        out["error"] = family["error"];
        return out;
    }
    // A job whose every score is NaN or infinite found nothing: it failed, and says so.
    py::object np = py::module_::import("numpy");
    py::object all_scores = np.attr("asarray")(family["anomaly_score"]);
    if (std::string(py::str(all_scores.attr("dtype").attr("kind"))) == "f" &&
        py::int_(all_scores.attr("size")).cast<py::ssize_t>() > 0 &&
        !is_true(np.attr("isfinite")(all_scores).attr("any")())) {
        for (const char* key : keys) out[key] = "na";
        out["error"] = py::str(
            "Every anomaly score of the job is NaN or infinite: the values are too large or "
            "degenerate to be scored.");
        return out;
    }
    NumpyTypes types;
    py::object predictions = rows_of_values(family["predictions"], types);
    py::object scores = rows_of_values(family["anomaly_score"], types);
    py::object thresholds = rows_of_values(family["anomaly_threshold"], types);
    py::object timestamps = rows_of_values(family["timestamps"], types);
    const bool iid = job.scoring_method.equal(G("AnomalyScoringAlgorithmType").attr("IID"));
    const bool service = is_true(job.from_service);
    const py::str k_score("anomaly_score"), k_label("anomaly_label"),
        k_threshold("anomaly_threshold"), k_timestamp("timestamp"), k_value("value");
    const std::size_t n = py::len(predictions);
    CollectorPause pause;  // the entries hold no cycles; collecting while building them is waste
    py::list entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = static_cast<py::ssize_t>(i);
        py::list score_list = value_list(item_at(scores, at), types);
        py::list label_list = value_list(item_at(predictions, at), types);
        py::list threshold_list = value_list(item_at(thresholds, at), types);
        py::dict value;
        value[k_score] = score_list;
        if (!iid) {
            value[k_label] = label_list;
            if (!service) value[k_threshold] = threshold_list;
        }
        py::dict entry;
        entry[k_timestamp] = py::str(item_at(timestamps, at));
        entry[k_value] = value;
        entries[i] = entry;
    }
    out["run_time"] = py::str(end - start);
    out["lookback_window"] = py::str(family["lookback_win"]);
    out["model_summary"] = py::str(family["model_summary"]);
    out["num_pipelines_explored"] = plain(family["num_pipelines_explored"]);
    out["num_pipelines_finished"] = plain(family["num_pipelines_finished"]);
    out["result"] = entries;
    return out;
}

py::object series_outlier_runner_wrapper(Args& a) {
    Job job(a);
    py::object family = py::dict();
    py::object start = now();

    auto print_and = [](const char* text) {
        return [text](py::error_already_set& e) -> py::object {
            print_traceback(e);
            return error_dict(py::str(text).format(py::str(e.value())));
        };
    };

    // The argument and its columns: an exception here is reported with its own text.
    py::object checked =
        guarded([&] { return or_none(check_input(job)); }, PyExc_Exception, print_and("{}"));
    if (!checked.is_none()) return checked;

    // The caller's table is never changed: the job works on its own copy.
    job.data = job.data.attr("copy")();

    // The time column: any failure is reported as a time-format mismatch.
    if (auto err = convert_time_column(job)) return *err;

    // The training stage: an exception here is reported as a training error.
    py::object stopped = guarded([&] { return or_none(training_stage(job, family)); },
                                 PyExc_Exception, print_and("Error during training: {}."));
    if (!stopped.is_none()) return stopped;
    return assemble(job, family, start);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Prediction-based family

namespace {

// The time column as floating-point numbers (nanoseconds for date-times).
py::object time_as_float(const py::object& column) {
    return time_as_int64(column).attr("astype")(builtin("float"));
}

py::object table_copy(const py::object& table) {
    if (py::isinstance(table, G("pd").attr("DataFrame"))) return table.attr("copy")();
    return table;
}

py::object table_values(const py::object& table) {
    if (py::isinstance(table, G("pd").attr("DataFrame"))) return table.attr("values");
    return table;
}

py::object run_timeseries_deepad(Args& a) {
    py::dict result;
    py::object start = now();
    py::object np = G("np");
    py::object time_column = a["time_column"];
    py::object prediction_type = a["anomaly_prediction_type"];
    py::object scoring_method = a["scoring_method"];
    py::object lookback_win = a["lookback_win"];
    py::object num_estimators = a["num_estimators"];
    const bool scored_training = is_batch_prediction(prediction_type);

    // The callers' tables are left as they are: the time columns are converted on copies.
    py::object train = table_copy(a["train_data"]);
    py::object test = table_copy(a["test_data"]);
    Scored times = scored_times(train, test, time_column, scored_training);
    train[time_column] = time_as_float(train[time_column]);
    test[time_column] = time_as_float(test[time_column]);

    py::object columns = train.attr("columns").attr("tolist")();
    columns.attr("index")(time_column);
    py::list features = positions(columns, a["feature_columns"]);
    py::list targets = positions(columns, a["target_columns"]);
    py::object train_array = table_values(train);
    py::object test_array = table_values(test);

    auto [best_scores, all_scores_pairs] =
        unpack2(G("generate_tsp_models")(**kw({{"X", train_array},
                                               {"feature_columns", features},
                                               {"target_columns", targets},
                                               {"lookback_win", lookback_win},
                                               {"pred_win", py::int_(1)},
                                               {"dag_type", a["dag_type"]},
                                               {"total_execution_time", a["total_execution_time"]},
                                               {"execution_type", a["execution_type"]},
                                               {"store_lookback_history", py::bool_(true)},
                                               {"num_estimators", num_estimators},
                                               {"n_jobs", a["n_jobs"]}})));
    py::list best_models, all_models, all_scores;
    for (auto pair : best_scores) best_models.append(pair[py::int_(0)]);
    for (auto pair : all_scores_pairs) {
        all_models.append(pair[py::int_(0)]);
        all_scores.append(pair[py::int_(1)]);
    }
    py::object finished = np.attr("where")(
        np.attr("isnan")(np.attr("asarray")(all_scores, py::arg("dtype") = builtin("float")))
            .attr("__invert__")())[py::int_(0)];

    auto member = [&](const py::object& candidate) {
        return G("PredAD")(**kw({{"steps", candidate.attr("steps")},
                                 {"lookback_win", lookback_win},
                                 {"feature_columns", features},
                                 {"target_columns", targets},
                                 {"time_column", py::none()},
                                 {"store_lookback_history", py::bool_(true)},
                                 {"pred_win", py::int_(1)},
                                 {"observation_window", a["observation_window"]},
                                 {"scoring_method", scoring_method.attr("value")},
                                 {"scoring_threshold", a["scoring_threshold"]}}));
    };
    const bool single = num_estimators.equal(py::int_(1));
    py::object pipeline;
    if (single) {
        pipeline = member(best_models[py::int_(0)]);
    } else {
        py::list members;
        py::object count = py::int_(py::len(best_models));
        if (!(count < num_estimators)) count = num_estimators;
        py::object range = builtin("range")(count);
        for (auto i : range) members.append(member(best_models[i]));
        pipeline = G("DeepAD")(**kw({{"steps", members},
                                     {"observation_window", a["observation_window"]},
                                     {"scoring_method", scoring_method.attr("value")},
                                     {"scoring_threshold", a["scoring_threshold"]}}));
    }

    pipeline.attr("fit")(train_array);
    py::object X = scored_training ? py::object(py::none()) : test_array;
    py::object prediction_value = prediction_type.attr("value");
    py::object predictions =
        pipeline.attr("predict")(X, py::arg("prediction_type") = prediction_value);
    auto [scores, thresholds] = unpack2(pipeline.attr("anomaly_score")(
        py::arg("X") = X, py::arg("prediction_type") = prediction_value,
        py::arg("return_threshold") = true));

    result["timestamps"] =
        align_timestamps(times, py::len(scores), scored_training, prediction_type, scoring_method);
    result["model_summary"] =
        summary_of(single ? pipeline : py::object(pipeline.attr("steps")[py::int_(0)]));
    result["run_time"] = now() - start;
    result["anomaly_score"] = scores;
    result["anomaly_threshold"] = thresholds;
    result["predictions"] = predictions;
    result["lookback_win"] = lookback_win;
    result["num_pipelines_explored"] = py::int_(py::len(all_models));
    result["num_pipelines_finished"] = py::int_(py::len(finished));
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Window-, relationship- and reconstruction-based families: one pipeline from a collection,
// fitted and scored on the feature columns.

namespace {

struct Columns {
    py::object time_position;
    py::list targets;   // positions among the feature columns
    py::list features;  // positions among the feature columns
};

Columns column_positions(const py::object& train, const py::object& time_column,
                         const py::object& feature_columns, const py::object& target_columns) {
    Columns out;
    out.time_position = train.attr("columns").attr("tolist")().attr("index")(time_column);
    py::object names = train[feature_columns].attr("columns").attr("tolist")();
    out.targets = positions(names, target_columns);
    out.features = positions(names, feature_columns);
    return out;
}

// The feature columns as a two-dimensional array, one column per feature.
py::object feature_array(const py::object& table, const py::object& feature_columns, bool several) {
    py::object selected = table[feature_columns];
    if (several) return G("np").attr("array")(selected);
    return selected.attr("values").attr("reshape")(-1, 1);
}

struct Arrays {
    py::object train, test;
};

Arrays feature_arrays(const py::object& train, const py::object& test,
                      const py::object& feature_columns, const Columns& columns) {
    const bool several = py::len(columns.targets) > 1 || py::len(feature_columns) > 1;
    return {feature_array(train, feature_columns, several),
            feature_array(test, feature_columns, several)};
}

struct Settings {
    py::object lookback_win, scoring_method, scoring_threshold, prediction_type;
    bool return_threshold;
    bool scored_training;
};

Settings settings_of(Args& a) {
    Settings s{a["lookback_win"],
               a["scoring_method"],
               a["scoring_threshold"],
               a["prediction_type"],
               is_true(a["return_threshold"]),
               false};
    s.scored_training = is_batch_prediction(s.prediction_type);
    return s;
}

// One run of a family that fits a single pipeline from its collection.
struct SinglePipelineRun {
    Settings s;
    py::dict result;
    py::object start;
    py::object train, test, feature_columns;
    Scored times;
    Columns columns;

    SinglePipelineRun(Args& a, Settings settings)
        : s(std::move(settings)),
          start(now()),
          train(a["train_data"]),
          test(a["test_data"]),
          feature_columns(a["feature_columns"]),
          times(scored_times(train, test, a["time_column"], s.scored_training)),
          columns(column_positions(train, a["time_column"], feature_columns, a["target_columns"])) {
    }

    // The collection's pipeline: `first`, the keywords every collection takes, then `last`.
    py::object pipeline(const char* collection, Args& a, KwList first, KwList last = {}) const {
        py::dict kwargs = kw(first);
        add_kw(kwargs, {{"anomaly_estimator", a["anomaly_estimator"].attr("value")},
                        {"lookback_win", s.lookback_win},
                        {"target_columns", columns.targets},
                        {"time_column", columns.time_position},
                        {"scoring_method", s.scoring_method.attr("value")},
                        {"observation_window", a["observation_window"]},
                        {"scoring_threshold", s.scoring_threshold}});
        add_kw(kwargs, last);
        py::object out = G(collection)(**kwargs);
        out.attr("lookback_win") = s.lookback_win;
        return out;
    }

    Arrays arrays() const { return feature_arrays(train, test, feature_columns, columns); }

    // Predicts, sets the scoring, scores, and stores the scores, labels and timestamps.
    void score(const py::object& pipeline, const Arrays& arrays) {
        py::object X = s.scored_training ? py::object(py::none()) : arrays.test;
        py::object prediction_value = s.prediction_type.attr("value");
        py::object predictions =
            pipeline.attr("predict")(X, py::arg("prediction_type") = prediction_value);
        pipeline.attr("set_anomaly_scoring_params")(
            py::arg("scoring_method") = s.scoring_method.attr("value"),
            py::arg("scoring_threshold") = s.scoring_threshold);
        py::object anomalies =
            pipeline.attr("anomaly_score")(X, py::arg("return_threshold") = s.return_threshold,
                                           py::arg("prediction_type") = prediction_value);
        result["run_time"] = now() - start;
        py::object scores = s.return_threshold ? py::object(anomalies[py::int_(0)]) : anomalies;
        result["anomaly_score"] = scores;
        if (s.return_threshold) result["anomaly_threshold"] = anomalies[py::int_(1)];
        result["predictions"] = predictions;
        result["lookback_win"] = s.lookback_win;
        result["timestamps"] = align_timestamps(times, py::len(scores), s.scored_training,
                                                s.prediction_type, s.scoring_method);
    }

    // The result, with the pipeline's summary; one pipeline was explored and finished.
    py::dict summarised(const py::object& pipeline) {
        result["model_summary"] = summary_of(pipeline);
        result["num_pipelines_explored"] = py::int_(1);
        result["num_pipelines_finished"] = py::int_(1);
        return result;
    }
};

py::object run_timeseries_windowad(Args& a) {
    SinglePipelineRun run(a, settings_of(a));
    py::object pipeline = run.pipeline("get_windowad_anomaly_estimator", a, {});
    Arrays arrays = run.arrays();

    if (is_true(a["data_stationarizer"]) && run.s.scored_training) {
        py::object stationarizer =
            G("DataStationarizer")(py::arg("feature_columns") = run.columns.features,
                                   py::arg("target_columns") = run.columns.targets);
        py::object transformed =
            stationarizer.attr("fit_transform")(arrays.train, py::arg("y") = py::none());
        if (py::len(arrays.train) != py::len(transformed)) {
            py::list first;
            first.append(transformed[py::int_(0)]);
            arrays.train = G("np").attr("insert")(transformed, 0, first, py::arg("axis") = 0);
        }
    }

    pipeline.attr("fit")(arrays.train);
    run.score(pipeline, arrays);
    return run.summarised(pipeline);
}

py::object run_timeseries_relationshipAD(Args& a) {
    Settings s = settings_of(a);
    if (s.scoring_method.not_equal(G("AnomalyScoringAlgorithmType").attr("IID"))) {
        return error_dict(py::str("RelationshipAD requires Anomaly Scoring Method to be IID"));
    }
    SinglePipelineRun run(a, s);
    py::object pipeline = run.pipeline("get_relationshipad_anomaly_estimator", a,
                                       {{"feature_columns", run.feature_columns}});
    Arrays arrays = run.arrays();
    pipeline.attr("steps")[py::int_(0)][py::int_(1)].attr("feature_columns") = run.columns.features;
    pipeline.attr("feature_columns") = run.columns.features;

    pipeline.attr("fit")(arrays.train);
    run.score(pipeline, arrays);
    return run.summarised(pipeline);
}

// A CNN whose input does not fit the look-back window fails to fit; the caller gets one
// message for every such failure, with the original failure attached as its context.
void fit_reconstruction(const py::object& pipeline, const py::object& train_array, bool cnn) {
    if (!cnn) {
        pipeline.attr("fit")(train_array);
        return;
    }
    guarded(
        [&]() -> py::object {
            pipeline.attr("fit")(train_array);
            return py::none();
        },
        PyExc_BaseException,
        [](py::error_already_set& e) -> py::object {
            py::object error = py::reinterpret_borrow<py::object>(PyExc_Exception)(
                "Lookback window not compatible with input dim of CNN");
            error.attr("__context__") = e.value();
            PyErr_SetObject(PyExc_Exception, error.ptr());
            throw py::error_already_set();
        });
}

py::object run_timeseries_reconstructAD(Args& a) {
    SinglePipelineRun run(a, settings_of(a));
    py::object estimator = a["anomaly_estimator"];
    py::object pipeline = run.pipeline("get_reconstructad_anomaly_estimator", a,
                                       {{"feature_columns", run.columns.features}},
                                       {{"store_lookback_history", py::bool_(true)}});
    Arrays arrays = run.arrays();
    py::object steps = pipeline.attr("steps");
    if (py::isinstance(steps[py::int_(-1)][py::int_(1)], G("NMT_anomaly"))) {
        steps[py::int_(0)][py::int_(1)].attr("feature_columns") = run.columns.features;
        pipeline.attr("feature_columns") = run.columns.features;
    }

    const bool cnn = estimator.equal(G("ReconstructADAlgorithmType").attr("CNN"));
    fit_reconstruction(pipeline, arrays.train, cnn);
    run.score(pipeline, arrays);

    // The second step is shown by its own text form in the summary.
    py::object second = pipeline.attr("steps")[py::int_(1)];
    pipeline.attr("steps")[py::int_(1)] =
        py::make_tuple(second[py::int_(0)], second[py::int_(1)].attr("__str__")());
    return run.summarised(pipeline);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Job entry: files in, JSON out

namespace {

// A copy of `value` that strict JSON readers accept: non-finite numbers become None, numpy
// scalars and arrays become plain numbers and lists.
py::object json_ready(const py::object& value) {
    py::object np = G("np");
    if (PyFloat_Check(value.ptr())) {
        const double v = value.cast<double>();
        return std::isfinite(v) ? value : py::object(py::none());
    }
    if (py::isinstance(value, np.attr("generic")) || py::isinstance(value, np.attr("ndarray"))) {
        return json_ready(value.attr("tolist")());
    }
    if (py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            out[item.first] = json_ready(py::reinterpret_borrow<py::object>(item.second));
        }
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list out;
        for (auto item : value) out.append(json_ready(py::reinterpret_borrow<py::object>(item)));
        return out;
    }
    return value;
}

void write_json(const py::object& path, const py::object& value) {
    py::object json = py::module_::import("json");
    py::object file = builtin("open")(path, "w");
    try {
        json.attr("dump")(json_ready(value), file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

bool ends_with(const py::object& name, const char* suffix) {
    return is_true(name.attr("endswith")(suffix));
}

// Stage 1: the table, or an error result.
py::object load_table(const py::object& source) {
    py::object pd = G("pd");
    if (py::isinstance(source, pd.attr("DataFrame"))) return source;
    if (ends_with(source, ".csv")) return pd.attr("read_csv")(source);
    if (ends_with(source, ".json")) return pd.attr("read_json")(source);
    if (ends_with(source, ".csv.gz")) {
        py::object stream = py::module_::import("gzip").attr("GzipFile")(source, "rb");
        try {
            py::object table = pd.attr("read_csv")(stream);
            stream.attr("close")();
            return table;
        } catch (...) {
            stream.attr("close")();
            throw;
        }
    }
    return error_dict(py::str("provide a csv or a json file path"));
}

const char* kJobKeywords[] = {"execution_mode",
                              "train_test_split_ratio",
                              "feature_columns",
                              "target_columns",
                              "time_column",
                              "time_format",
                              "algorithm_type",
                              "num_estimators",
                              "dag_type",
                              "total_execution_time",
                              "execution_time_per_pipeline",
                              "execution_type",
                              "lookback_win",
                              "observation_window",
                              "scoring_method",
                              "scoring_threshold",
                              "prediction_type",
                              "anomaly_estimator",
                              "n_jobs"};

py::object series_outlier_runner(Args& a) {
    py::object output = a["outputdataName"];
    py::object table = guarded([&]() { return load_table(a["dataName"]); }, PyExc_BaseException,
                               [](py::error_already_set&) -> py::object {
                                   return error_dict(py::str("provide valid data path"));
                               });
    if (py::isinstance<py::dict>(table)) return table;

    return guarded(
        [&]() -> py::object {
            py::dict kwargs;
            for (const char* key : kJobKeywords) kwargs[key] = a[key];
            py::object result = G("series_outlier_runner_wrapper")(table, **kwargs);
            if (py::len(output) > 0) write_json(output, result);
            return result;
        },
        PyExc_Exception,
        [&](py::error_already_set& e) -> py::object {
            print_traceback(e);
            py::dict error = error_dict(py::str(e.value()));
            if (py::len(output) > 0) write_json(output, error);
            return error;
        });
}

// ---------------------------------------------------------------------------------------------
// Command line

void add_text_option(py::object& parser, const char* short_name, const char* long_name,
                     py::object type, py::object default_value, const char* help) {
    parser.attr("add_argument")(short_name, long_name, py::arg("type") = type,
                                py::arg("default") = default_value, py::arg("help") = help);
}

void add_list_option(py::object& parser, const char* short_name, const char* long_name,
                     const char* help) {
    py::list default_value;
    default_value.append("sensor_1");
    parser.attr("add_argument")(short_name, long_name, py::arg("nargs") = "+",
                                py::arg("type") = builtin("str"),
                                py::arg("default") = default_value, py::arg("help") = help);
}

void add_choice_option(py::object& parser, const char* short_name, const char* long_name,
                       py::object default_value, const char* action,
                       std::initializer_list<const char*> choices, const char* help) {
    py::list names;
    for (const char* c : choices) names.append(c);
    parser.attr("add_argument")(short_name, long_name, py::arg("default") = default_value,
                                py::arg("action") = G(action), py::arg("choices") = names,
                                py::arg("help") = help);
}

py::object main_function(Args&) {
    py::object str = builtin("str"), integer = builtin("int"), real = builtin("float");
    py::object parser = G("argparse").attr("ArgumentParser")();
    add_text_option(parser, "-df", "--dataName", str, py::str("./price.csv"),
                    "Name or full path of time series datafile");
    add_text_option(parser, "-output_df", "--outputdataName", str, py::str(""),
                    "Name or full path of output place");
    add_choice_option(parser, "-em", "--execution_mode",
                      G("AnomalyExecutionModeType").attr("BATCH"), "AnomalyExecutionModeAction",
                      {"STREAM", "BATCH"}, "Run in 'BATCH','STREAM' or '...' mode");
    add_text_option(parser, "-sp", "--train_test_split_ratio", real, py::str("0.7"),
                    "Ratio of train-test split");
    add_list_option(parser, "-fc", "--feature_columns", "List of names of the feature columns");
    add_list_option(parser, "-tc", "--target_columns", "List of names of the target columns");
    add_text_option(parser, "-tmc", "--time_column", str, py::str("Time"),
                    "Name of the time column");
    add_text_option(parser, "-tf", "--time_format", str, py::str("%Y-%m-%d %H:%M:%S"),
                    "Format of the time column");
    add_choice_option(parser, "-al", "--algorithm_type", G("AnomalyAlgorithmType").attr("DEEPAD"),
                      "AnomalyAlgoAction", {"DEEPAD", "WINDOWAD"},
                      "Type of algorithm to use among [DEEPAD, WINDOWAD]");
    add_text_option(parser, "-n", "--num_estimators", integer, py::int_(4),
                    "Number of models/estimators to use");
    add_choice_option(parser, "-dt", "--dag_type", G("TSPDAGType").attr("EXT_ML"), "DagAction",
                      {"EXT_ML", "STATS", "BENCHMARK_ML", "DL", "TS_DL"},
                      "Type of algorithm to use among [EXT_ML, STATS, BENCHMARK_ML, DL, TS_DL]");
    add_text_option(parser, "-te", "--total_execution_time", integer, py::int_(240),
                    "Total execution time allowed to explore models/estimators");
    {
        py::list choices;
        choices.append("single_node_random_search");
        parser.attr("add_argument")("-et", "--execution_type", py::arg("type") = str,
                                    py::arg("default") = "single_node_random_search",
                                    py::arg("choices") = choices,
                                    py::arg("help") =
                                        "Execution type to use to explore models/estimators among "
                                        "[single_node_random_search]");
    }
    add_text_option(parser, "-lb", "--lookback_win", G("lookback_win_type"), py::str("auto"),
                    "Lookback window or steps of previous indices to consider");
    add_text_option(parser, "-ob", "--observation_window", integer, py::int_(10),
                    "Observation window to use during anomaly detection");
    add_choice_option(parser, "-sc", "--scoring_method",
                      G("AnomalyScoringAlgorithmType").attr("CHISQUARE"),
                      "AnomalyScoringAlgoAction",
                      {"CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", "ADAPTIVE_SLIDING_WINDOW",
                       "CONTEXTUAL_ANOMALY"},
                      "Scoring method to use among [\"CHISQUARE\", \"IID\", \"QSCORE\", "
                      "\"SLIDING_WINDOW\", \"ADAPTIVE_SLIDING_WINDOW\", \"CONTEXTUAL_ANOMALY\",]");
    add_text_option(parser, "-st", "--scoring_threshold", real, py::int_(10),
                    "Threshold to use for scoring anomalies");
    add_choice_option(parser, "-pt", "--prediction_type",
                      G("AnomalyScoringPredictionType").attr("RECENT"), "PredTypeAction",
                      {"TRAINING", "RECENT", "BATCH", "SLIDING"},
                      "Prediction type to use among [\"TRAINING\", \"RECENT\", \"BATCH\", "
                      "\"SLIDING\"]");
    add_choice_option(parser, "-ae", "--anomaly_estimator",
                      G("WindowADAlgorithmType").attr("ISOLATION_FOREST"), "AnomalyEstimatorAction",
                      {"ISOLATION_FOREST", "NEAREST_NEIGHBOR", "ELLIPTIC_ENVELOPE", "MIN_COV_DET",
                       "ANOMALY_ENSEMBLER"},
                      "Anomaly model estimator to perform windowAD, among "
                      "['ISOLATION_FOREST','NEAREST_NEIGHBOR','ELLIPTIC_ENVELOPE','MIN_COV_DET',"
                      "'ANOMALY_ENSEMBLER']");

    py::dict args = builtin("vars")(parser.attr("parse_args")());
    print_line(py::str("run parameters are: ") + py::str(args));
    py::object result = G("series_outlier_runner")(**args);
    print_line(py::str("results: {}").format(result));
    py::object mp = py::module_::import("multiprocessing");
    print_line(py::str("num cpus: ") + py::str(mp.attr("cpu_count")()));
    return py::none();
}

// The program: main() and the total run time, as when the module runs as the main program.
py::object run_as_program(Args&) {
    (*g_globals)["start_time"] = now();
    G("main")();
    py::object elapsed = now() - G("start_time");
    print_line(py::str("\n\n== DONE with TOTAL TIME: %d seconds").attr("__mod__")(elapsed));
    return py::none();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module body

namespace {

void bind_imports(py::module_& m) {
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("copy") = py::module_::import("copy");
    m.attr("sys") = py::module_::import("sys");
    m.attr("time") = py::module_::import("time");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("Counter") = tessil::import("collections.Counter");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("is_numeric_dtype") = tessil::import("pandas.api.types.is_numeric_dtype");
    m.attr("train_test_split") = tessil::import("sklearn.model_selection.train_test_split");

    const std::string brenk = "tessil_ts_libs.deps.brenk.";
    auto from = [&](const std::string& module, std::initializer_list<const char*> names) {
        py::module_ source = py::module_::import((brenk + module).c_str());
        for (const char* name : names) {
            if (!py::hasattr(source, name)) {
                PyErr_SetString(PyExc_ImportError, ("cannot import name '" + std::string(name) +
                                                    "' from '" + brenk + module + "'")
                                                       .c_str());
                throw py::error_already_set();
            }
            m.attr(name) = source.attr(name);
        }
    };
    from("anomaly_detection.algorithms.NMT_anomaly", {"NMT_anomaly"});
    from("preprocessing.transformer", {"DataStationarizer"});
    from("time_series.pipeline", {"PredAD", "DeepAD"});
    from("time_series.utils.lookback", {"intelligent_lookback_window"});
    from("time_series.utils.reconstructad_pipeline_collection",
         {"get_reconstructad_anomaly_estimator"});
    from("time_series.utils.relationshipad_pipeline_collection",
         {"get_relationshipad_anomaly_estimator"});
    from("time_series.utils.tsp_pipeline_collection", {"generate_tsp_models"});
    from("time_series.utils.types",
         {"TSPDAGType", "AnomalyAlgorithmType", "AnomalyScoringPredictionType",
          "AnomalyScoringAlgorithmType", "lookback_win_type", "AnomalyAlgoAction", "DagAction",
          "AnomalyScoringAlgoAction", "PredTypeAction", "WindowADAlgorithmType",
          "AnomalyEstimatorAction", "AnomalyExecutionModeType", "AnomalyExecutionModeAction",
          "RelationshipADAlgorithmType", "ReconstructADAlgorithmType"});
    from("time_series.utils.windowad_pipeline_collection", {"get_windowad_anomaly_estimator"});
    from("utils.data_utils", {"is_present"});
}

void bind_constants(py::module_& m) {
    m.attr("MAX_DATA_SIZE") = py::int_(50000);
    m.attr("MAX_COLUMN_SIZE") = py::int_(100);
    m.attr("MAX_MISSING_VALUES_RATIO") = py::float_(0.1);
    m.attr("MIN_DATA_SIZE") = py::int_(50);
    m.attr("OBSERVATION_WINDOW_SIZE") = py::float_(0.1);
    m.attr("UNIFORM_SAMPLING_THRESHOLD") = py::float_(0.9);
    m.attr("DEFAULT_TIME_FORMAT") = py::str("%Y-%m-%d %H:%M:%S");
}

py::object member(py::module_& m, const char* enumeration, const char* name) {
    return m.attr(enumeration).attr(name);
}

}  // namespace

TESSIL_MODULE(m) {
    g_globals = new py::dict(m.attr("__dict__"));
    bind_imports(m);
    bind_constants(m);

    py::object stream = member(m, "AnomalyExecutionModeType", "STREAM");
    py::object deepad = member(m, "AnomalyAlgorithmType", "DEEPAD");
    py::object benchmark_ml = member(m, "TSPDAGType", "BENCHMARK_ML");
    py::object chisquare = member(m, "AnomalyScoringAlgorithmType", "CHISQUARE");
    py::object recent = member(m, "AnomalyScoringPredictionType", "RECENT");
    py::object isolation_forest = member(m, "WindowADAlgorithmType", "ISOLATION_FOREST");
    py::object none = py::none();

    tessil::def_function(m, "series_outlier_runner_wrapper",
                         {"data",
                          {"execution_mode", stream},
                          {"train_test_split_ratio", py::int_(1)},
                          {"feature_columns", none},
                          {"target_columns", none},
                          {"time_column", none},
                          {"time_format", m.attr("DEFAULT_TIME_FORMAT")},
                          {"algorithm_type", deepad},
                          {"num_estimators", py::int_(1)},
                          {"dag_type", benchmark_ml},
                          {"total_execution_time", py::int_(240)},
                          {"execution_time_per_pipeline", py::int_(-1)},
                          {"execution_type", py::str("single_node_random_search")},
                          {"lookback_win", py::str("auto")},
                          {"observation_window", py::int_(10)},
                          {"scoring_method", chisquare},
                          {"scoring_threshold", py::int_(10)},
                          {"prediction_type", recent},
                          {"anomaly_estimator", isolation_forest},
                          {"n_jobs", py::int_(4)},
                          {"from_service", py::bool_(false)}},
                         series_outlier_runner_wrapper,
                         "Validates a time-series table, regularises its sampling, runs one family "
                         "of anomaly pipelines on it and returns timestamped anomaly results.");

    tessil::def_function(m, "series_outlier_runner",
                         {"dataName",
                          {"execution_mode", stream},
                          {"train_test_split_ratio", py::int_(1)},
                          {"feature_columns", none},
                          {"target_columns", none},
                          {"time_column", none},
                          {"time_format", py::str("%Y-%m-%d %H:%M:%S")},
                          {"algorithm_type", deepad},
                          {"num_estimators", py::int_(1)},
                          {"dag_type", benchmark_ml},
                          {"total_execution_time", py::int_(240)},
                          {"execution_time_per_pipeline", py::int_(-1)},
                          {"execution_type", py::str("single_node_random_search")},
                          {"lookback_win", none},
                          {"observation_window", py::int_(10)},
                          {"scoring_method", chisquare},
                          {"scoring_threshold", py::int_(10)},
                          {"prediction_type", recent},
                          {"anomaly_estimator", isolation_forest},
                          {"outputdataName", py::str("")},
                          {"n_jobs", py::int_(4)}},
                         series_outlier_runner,
                         "Runs one anomaly-detection job on a table or on a .csv, .json or .csv.gz "
                         "file, writes the result as JSON when an output name is given, and "
                         "returns it.");

    tessil::def_function(m, "run_timeseries_deepad",
                         {"train_data",
                          "test_data",
                          "feature_columns",
                          "target_columns",
                          "time_column",
                          {"lookback_win", none},
                          {"num_estimators", py::int_(4)},
                          {"total_execution_time", py::int_(240)},
                          {"execution_time_per_pipeline", py::int_(-1)},
                          {"execution_type", py::str("single_node_random_search")},
                          {"dag_type", benchmark_ml},
                          {"observation_window", py::int_(10)},
                          {"scoring_method", chisquare},
                          {"scoring_threshold", py::int_(10)},
                          {"anomaly_prediction_type", recent},
                          {"n_jobs", py::int_(4)}},
                         run_timeseries_deepad,
                         "Runs Deep Prediction Based Anomaly (DeepAD) and returns anomaly scores "
                         "based on selected anomaly score method.");

    tessil::def_function(m, "run_timeseries_windowad",
                         {"train_data",
                          "test_data",
                          "time_column",
                          "feature_columns",
                          "target_columns",
                          {"lookback_win", none},
                          {"observation_window", py::int_(10)},
                          {"scoring_method", chisquare},
                          {"scoring_threshold", py::int_(10)},
                          {"prediction_type", recent},
                          {"return_threshold", py::bool_(true)},
                          {"anomaly_estimator", isolation_forest},
                          {"data_stationarizer", py::bool_(true)}},
                         run_timeseries_windowad,
                         "Runs Window Based Anomaly (WindowAD) and returns anomaly scores based on "
                         "selected anomaly score method.");

    py::object iid = member(m, "AnomalyScoringAlgorithmType", "IID");
    tessil::def_function(
        m, "run_timeseries_relationshipAD",
        {"train_data",
         "test_data",
         "feature_columns",
         "target_columns",
         {"time_column", none},
         {"lookback_win", none},
         {"observation_window", py::int_(10)},
         {"scoring_method", iid},
         {"scoring_threshold", py::int_(10)},
         {"prediction_type", recent},
         {"return_threshold", py::bool_(true)},
         {"anomaly_estimator", member(m, "RelationshipADAlgorithmType", "GMM_L1")}},
        run_timeseries_relationshipAD,
        "Runs Relationship Based Anomaly (RelationshipAD) and returns anomaly "
        "scores based on selected anomaly score method.");

    tessil::def_function(m, "run_timeseries_reconstructAD",
                         {"train_data",
                          "test_data",
                          "feature_columns",
                          "target_columns",
                          {"time_column", none},
                          {"lookback_win", none},
                          {"observation_window", py::int_(10)},
                          {"scoring_method", chisquare},
                          {"scoring_threshold", py::int_(10)},
                          {"prediction_type", recent},
                          {"return_threshold", py::bool_(true)},
                          {"anomaly_estimator", member(m, "ReconstructADAlgorithmType", "DNN_AE")}},
                         run_timeseries_reconstructAD,
                         "Runs Reconstruction Based Anomaly (ReconstructAD) and returns anomaly "
                         "scores based on selected anomaly score method.");

    tessil::def_function(m, "get_sklearn_str_repr", {"sk_pipeline"}, get_sklearn_str_repr);

    tessil::def_function(m, "main", {}, main_function,
                         "Runs one anomaly-detection job from the command-line options and prints "
                         "the parameters, the result and the number of processors.");

    tessil::def_function(m, "run_as_program", {}, run_as_program,
                         "Entry point of the series-outlier-runner program: runs main() and prints "
                         "the total run time.");
}
