// Anomaly-detection run driver: loads and validates a time-series table, regularises its
// sampling, splits it, chooses a look-back window, runs one family of anomaly pipelines and
// returns timestamped anomaly scores, labels and thresholds.
//
// The job's stages live in tessil/runner_*.cpp; this module binds the names they read at call
// time (outside modules, services, enumerations, constants) and registers the functions.
#include <initializer_list>
#include <string>

#include "tessil/module.hpp"
#include "tessil/runner_cli.hpp"
#include "tessil/runner_families.hpp"
#include "tessil/runner_job.hpp"
#include "tessil/runner_support.hpp"

namespace py = pybind11;
using tessil::Args;
using tessil::ParamList;
namespace runner = tessil::runner;

namespace {

// Binds outside modules and names as attributes of this module, where the runner stages find them
// at call time. All imports happen when the module loads, so a missing module or name makes
// importing this module fail.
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
    // Works like 'from module import names'. An absent module raises from py::module_::import. A
    // name the module lacks raises ImportError in the interpreter's own wording instead of
    // AttributeError.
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

// Limits and defaults are plain module attributes, readable and rebindable from Python like the
// imported names.
void bind_constants(py::module_& m) {
    m.attr("MAX_DATA_SIZE") = py::int_(50000);
    m.attr("MAX_COLUMN_SIZE") = py::int_(100);
    m.attr("MAX_MISSING_VALUES_RATIO") = py::float_(0.1);
    m.attr("MIN_DATA_SIZE") = py::int_(50);
    m.attr("OBSERVATION_WINDOW_SIZE") = py::float_(0.1);
    m.attr("UNIFORM_SAMPLING_THRESHOLD") = py::float_(0.9);
    m.attr("DEFAULT_TIME_FORMAT") = py::str("%Y-%m-%d %H:%M:%S");
}

// The program: main()'s output and the total run time, as when the module runs as the main
// program.  Returns the exit status (1 for a failed job), which the installed script passes to
// sys.exit.
py::object run_as_program(Args&) {
    // start_time is set on the module object, found by its dotted name, before the job runs. It
    // can then be read back through tessil::global below, and the elapsed time covers the whole
    // job.
    py::module_::import(TESSIL_MODULE_DOTTED).attr("start_time") = runner::now();
    py::object result = runner::run_command_line();
    py::object elapsed = runner::now() - tessil::global("start_time");
    runner::print_line(
        py::str("\n\n== DONE with TOTAL TIME: {} seconds").format(runner::builtin("int")(elapsed)));
    return py::int_(runner::exit_status(result));
}

// Looks an enumeration member up among the names bind_imports bound, so it works only after
// bind_imports has run.
py::object member(py::module_& m, const char* enumeration, const char* name) {
    return m.attr(enumeration).attr(name);
}

// `first`, the job's keyword parameters with `extra` before `n_jobs` (the last), then `last`.
ParamList job_signature(const char* first, ParamList job,
                        std::initializer_list<tessil::Param> extra,
                        std::initializer_list<tessil::Param> last) {
    // Example: job (a, b, n_jobs), extra (x) and last (y) give (first, a, b, x, n_jobs, y). job
    // must not be empty, since its last entry is read and the rest is copied up to it.
    ParamList out{first};
    out.insert(out.end(), job.begin(), job.end() - 1);
    out.insert(out.end(), extra.begin(), extra.end());
    out.push_back(job.back());
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// The parameters the window-, relationship- and reconstruction-based runners share, after the
// tables and columns; `scoring` is the default scoring method and `estimator` the default
// anomaly estimator.
ParamList family_params(ParamList head, py::object scoring, py::object recent, py::object estimator,
                        std::initializer_list<tessil::Param> last = {}) {
    // Example: the window runner's five table and column names, the seven shared parameters, then
    // data_stationarizer as last, give thirteen parameters.
    py::object none = py::none();
    ParamList out = std::move(head);
    for (tessil::Param p :
         {tessil::Param{"lookback_win", none}, tessil::Param{"observation_window", py::int_(10)},
          tessil::Param{"scoring_method", scoring},
          tessil::Param{"scoring_threshold", py::int_(10)},
          tessil::Param{"prediction_type", recent},
          tessil::Param{"return_threshold", py::bool_(true)},
          tessil::Param{"anomaly_estimator", estimator}}) {
        out.push_back(p);
    }
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

}  // namespace

TESSIL_MODULE(m) {
    // use_names, bind_imports and bind_constants run before any member lookup, because the
    // enumeration members read below exist only once bind_imports has set them on the module.
    runner::use_names(&tessil::global);
    bind_imports(m);
    bind_constants(m);

    py::object none = py::none();
    py::object chisquare = member(m, "AnomalyScoringAlgorithmType", "CHISQUARE");
    py::object recent = member(m, "AnomalyScoringPredictionType", "RECENT");
    py::object benchmark_ml = member(m, "TSPDAGType", "BENCHMARK_ML");

    // The table runner takes data first, then the job parameters from job_params given "auto", and
    // from_service last, after n_jobs.
    tessil::def_function(
        m, "series_outlier_runner_wrapper",
        job_signature("data", runner::job_params(m, py::str("auto")), {},
                      {{"from_service", py::bool_(false)}}),
        runner::run_job,
        "Validates a time-series table, regularises its sampling, runs one family of anomaly "
        "pipelines on it and returns timestamped anomaly results.");

    // The file runner takes dataName first and puts outputdataName just before n_jobs; here
    // job_params is given None instead of "auto".
    tessil::def_function(
        m, "series_outlier_runner",
        job_signature("dataName", runner::job_params(m, none), {{"outputdataName", py::str("")}},
                      {}),
        runner::run_job_on_file,
        "Runs one anomaly-detection job on a table or on a .csv, .json or .csv.gz file, writes "
        "the result as JSON when an output name is given, and returns it.");

    // DeepAD's runner lists its parameters directly, with 4 estimators and n_jobs 4 by default.
    // Its scoring defaults are the CHISQUARE and RECENT members looked up above.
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
                         runner::run_prediction_family,
                         "Runs Deep Prediction Based Anomaly (DeepAD) and returns anomaly scores "
                         "based on selected anomaly score method.");

    // Here time_column is required and comes before the column lists. The relationship and
    // reconstruction runners take it last in the head, with a default of None, so positional calls
    // differ between them.
    tessil::def_function(
        m, "run_timeseries_windowad",
        family_params(
            {"train_data", "test_data", "time_column", "feature_columns", "target_columns"},
            chisquare, recent, member(m, "WindowADAlgorithmType", "ISOLATION_FOREST"),
            {{"data_stationarizer", py::bool_(true)}}),
        runner::run_window_family,
        "Runs Window Based Anomaly (WindowAD) and returns anomaly scores based on selected "
        "anomaly score method.");

    // This is the only runner whose default scoring method is IID instead of CHISQUARE.
    tessil::def_function(
        m, "run_timeseries_relationshipAD",
        family_params(
            {"train_data", "test_data", "feature_columns", "target_columns", {"time_column", none}},
            member(m, "AnomalyScoringAlgorithmType", "IID"), recent,
            member(m, "RelationshipADAlgorithmType", "GMM_L1")),
        runner::run_relationship_family,
        "Runs Relationship Based Anomaly (RelationshipAD) and returns anomaly scores based on "
        "selected anomaly score method.");

    tessil::def_function(
        m, "run_timeseries_reconstructAD",
        family_params(
            {"train_data", "test_data", "feature_columns", "target_columns", {"time_column", none}},
            chisquare, recent, member(m, "ReconstructADAlgorithmType", "DNN_AE")),
        runner::run_reconstruction_family,
        "Runs Reconstruction Based Anomaly (ReconstructAD) and returns anomaly scores based on "
        "selected anomaly score method.");

    // Exposes runner::pipeline_summary as get_sklearn_str_repr, with sk_pipeline as its one
    // parameter.
    tessil::def_function(m, "get_sklearn_str_repr", {"sk_pipeline"}, runner::pipeline_summary);

    // Takes no parameters; the job's settings come from the command-line options.
    tessil::def_function(m, "main", {}, runner::command_line,
                         "Runs one anomaly-detection job from the command-line options and prints "
                         "the parameters, the result and the number of processors.");

    tessil::def_function(m, "run_as_program", {}, run_as_program,
                         "Entry point of the series-outlier-runner program: runs the job as main() "
                         "does, prints the total run time and returns the exit status, 1 when the "
                         "result holds an error.");
}
