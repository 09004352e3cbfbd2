#include "tessil/runner_job.hpp"

#include <optional>

#include "tessil/runner_checks.hpp"
#include "tessil/runner_output.hpp"
#include "tessil/runner_result.hpp"
#include "tessil/runner_sampling.hpp"
#include "tessil/runner_split.hpp"

namespace tessil::runner {

namespace {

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
    py::object families = global("AnomalyAlgorithmType");
    const bool deep = job.algorithm_type.equal(families.attr("DEEPAD"));
    if (deep || job.algorithm_type.equal(families.attr("PREDAD"))) {
        py::int_ num_estimators(deep ? 5 : 1);
        family = global("run_timeseries_deepad")(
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
    family = global(runner)(**window_family_kwargs(job));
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

}  // namespace

py::object run_job(Args& a) {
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

namespace {

bool ends_with(const py::object& name, const char* suffix) {
    return is_true(name.attr("endswith")(suffix));
}

// Stage 1: the table, or an error result.
py::object load_table(const py::object& source) {
    py::object pd = global("pd");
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

bool is_text_or_bytes(const py::object& name) {
    return py::isinstance<py::str>(name) || py::isinstance<py::bytes>(name);
}

// The path an output name gives, as open reads it: a text or bytes as they are, a path object's
// os.fspath.  Nothing for anything else, for a path object whose __fspath__ fails, or for a name
// the system cannot be given whole (one that does not encode, or holds a NUL byte, which would
// end it there and make the job write the file at the shorter name).
std::optional<py::object> output_path(const py::object& name) {
    py::object os = py::module_::import("os");
    if (!is_text_or_bytes(name) && !py::isinstance(name, os.attr("PathLike"))) return std::nullopt;
    py::object path = guarded(
        [&]() -> py::object {
            py::object given = os.attr("fspath")(name);
            return system_name(given) ? given : py::object(py::none());
        },
        PyExc_Exception, [](py::error_already_set&) -> py::object { return py::none(); });
    if (path.is_none()) return std::nullopt;
    return path;
}

py::dict refuse_output_name(const py::object& name) {
    return error_dict(
        py::str("Provided output name {!r} is not accepted: outputdataName takes a path, such as "
                "'result.json', or '' for no output file.")
            .format(name));
}

// A path object names a file even when its text is empty, as open takes it; an empty text asks
// for no file.
bool names_a_file(const py::object& name) { return !is_text_or_bytes(name) || py::len(name) > 0; }

}  // namespace

py::object run_job_on_file(Args& a) {
    const py::object given = a["outputdataName"];
    const std::optional<py::object> path = output_path(given);
    if (!path) return refuse_output_name(given);
    const py::object& output = *path;
    const bool named = names_a_file(given);
    py::object table = guarded([&]() { return load_table(a["dataName"]); }, PyExc_BaseException,
                               [](py::error_already_set&) -> py::object {
                                   return error_dict(py::str("provide valid data path"));
                               });
    if (py::isinstance<py::dict>(table)) return table;

    return guarded(
        [&]() -> py::object {
            py::dict kwargs;
            for (const auto& param : a.params()) {
                if (param.name != "dataName" && param.name != "outputdataName") {
                    kwargs[param.name.c_str()] = a[param.name];
                }
            }
            py::object result = global("series_outlier_runner_wrapper")(table, **kwargs);
            if (named) write_json(output, result);
            return result;
        },
        PyExc_Exception,
        [&](py::error_already_set& e) -> py::object {
            print_traceback(e);
            py::dict error = error_dict(py::str(e.value()));
            if (named) write_json(output, error);
            return error;
        });
}
}  // namespace tessil::runner
