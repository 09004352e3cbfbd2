// Helpers shared by the stages of the anomaly-detection run driver: the driver module's namespace,
// keyword lists, error results, exception handling, time columns and plain Python values.
//
// Every outside name the stages use (pandas, the pipeline collections, the enumerations, the
// module constants, the family runners themselves) is read from the driver module's namespace
// when a stage runs, so that the module behaves like a Python module whose globals can be
// replaced.  The driver hands its lookup (tessil::global) to `use_names` when it starts.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "tessil/module.hpp"

namespace tessil::runner {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// The driver module's namespace

using Lookup = py::object (*)(const char*);

// Sets the lookup of the driver module's names (done once, by the module body).
void use_names(Lookup lookup);

// The driver module's global `name`, looked up now.
py::object global(const char* name);

py::object builtin(const char* name);

// time.time() of the driver's `time` name.
py::object now();

// print(text, file=sys.stdout) with the driver's `sys`.
void print_line(const py::object& text);

// ---------------------------------------------------------------------------------------------
// Values

// Keyword arguments in the order given.
using KwList = std::initializer_list<std::pair<const char*, py::object>>;
void add_kw(py::dict& d, KwList items);
py::dict kw(KwList items);

// {"error": str(message)}.
py::dict error_dict(const py::object& message);

py::str fmt(const char* text, const py::object& a);
py::str fmt(const char* text, const py::object& a, const py::object& b);

bool is_true(const py::handle& obj);

// (a, b) = value, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack2(const py::object& value);

// Position of each name in `columns` (list.index semantics: first match, ValueError if absent).
py::list positions(const py::object& columns, const py::object& names);

// numpy's scalar and array types, looked up once per use site.
struct NumpyTypes {
    py::object generic, ndarray;
    NumpyTypes();
    bool is_numpy(const py::handle& v) const;
};

// Plain Python numbers and lists in place of numpy scalars and arrays.
py::object plain(const py::object& value, const NumpyTypes& types);
py::object plain(const py::object& value);

// ---------------------------------------------------------------------------------------------
// Exceptions

// Runs `body`.  A Python exception matching `kind` (C++ exceptions first take their Python form)
// is handed to `on_error`, whose value is returned; anything else propagates, and so do
// KeyboardInterrupt and SystemExit.
py::object guarded(const std::function<py::object()>& body, py::handle kind,
                   const std::function<py::object(py::error_already_set&)>& on_error);

// traceback.print_exception(..., file=sys.stdout) for an exception caught on the C++ side.
void print_traceback(py::error_already_set& e);

// ---------------------------------------------------------------------------------------------
// Time columns

bool is_datetime(const py::object& column);

// A time column as int64: nanoseconds for date-times, the values themselves otherwise.
py::object time_as_int64(const py::object& column);

// The time column as floating-point numbers (nanoseconds for date-times).
py::object time_as_float(const py::object& column);

// The text form of every time value (date-times with their time of day), as a numpy array of
// str.
py::object time_texts(const py::object& column);

// ---------------------------------------------------------------------------------------------
// The job

// An error result, or nothing: go on.
using Outcome = std::optional<py::dict>;

py::object or_none(const Outcome& outcome);

std::size_t rows_of(const py::object& table);

// The settings of one job, as the wrapper received them, and the tables it works on.
struct Job {
    py::object data;
    py::object execution_mode, train_test_split_ratio, feature_columns, target_columns;
    py::object time_column, time_format, algorithm_type, num_estimators, dag_type;
    py::object total_execution_time, execution_time_per_pipeline, execution_type, lookback_win;
    py::object observation_window, scoring_method, scoring_threshold, prediction_type;
    py::object anomaly_estimator, n_jobs, from_service;
    py::object train, test;

    explicit Job(Args& a);
};

// The keyword parameters a job takes from its caller, in order, with their defaults:
// `execution_mode` to `anomaly_estimator`, then `n_jobs`.  `names` holds the enumerations and
// DEFAULT_TIME_FORMAT; `lookback_default` is the default of `lookback_win`.
ParamList job_params(py::handle names, py::object lookback_default);

}  // namespace tessil::runner
