/*
 * Builds the command-line parser for a run, parses the arguments and hands them to
 * series_outlier_runner as keywords, printing the parameters, the result and the CPU count.
 * Options are plain typed values, lists of names, or enumeration choices whose conversion is left
 * to action classes looked up by name. After parsing, the split ratio and threshold are checked
 * with the same rules the job checks use, so a bad value stops with a parser error before the run.
 * command_line wraps the whole run, and exit_status maps its result to a process status.
 */
#include "tessil/runner_cli.hpp"

#include <initializer_list>

#include "tessil/runner_checks.hpp"

namespace tessil::runner {

namespace {

void add_text_option(py::object& parser, const char* short_name, const char* long_name,
                     py::object type, py::object default_value, const char* help) {
    // argparse applies type only to a default given as text, so the "0.7" and "auto" defaults are
    // converted, while an integer default such as 4 is kept as it is.
    parser.attr("add_argument")(short_name, long_name, py::arg("type") = type,
                                py::arg("default") = default_value, py::arg("help") = help);
}

void add_list_option(py::object& parser, const char* short_name, const char* long_name,
                     const char* help) {
    // Each of -fc and -tc takes one or more names and, when left out, defaults to the one-name
    // list ['sensor_1']; each option gets its own fresh list.
    py::list default_value;
    default_value.append("sensor_1");
    parser.attr("add_argument")(short_name, long_name, py::arg("nargs") = "+",
                                py::arg("type") = builtin("str"),
                                py::arg("default") = default_value, py::arg("help") = help);
}

void add_choice_option(py::object& parser, const char* short_name, const char* long_name,
                       py::object default_value, const char* action,
                       std::initializer_list<const char*> choices, const char* help) {
    // No type is given, so the choices are checked against the raw text typed, which must match a
    // listed name exactly. The action class, found by name, then stores the value, while the
    // default member is stored without that check.
    py::list names;
    for (const char* c : choices) names.append(c);
    parser.attr("add_argument")(short_name, long_name, py::arg("default") = default_value,
                                py::arg("action") = global(action), py::arg("choices") = names,
                                py::arg("help") = help);
}

// Numbers that the parser reads but the job cannot take are refused as the parser refuses an
// option's value: the usage, an error line naming the option, and exit status 2.
void refuse_numbers_the_job_cannot_take(const py::object& parser, const py::dict& args) {
    py::object ratio = args["train_test_split_ratio"];
    // Both checks read the values after parsing, so the ratio is already a float and the execution
    // mode is whatever its action stored; the ratio is checked only in stream mode.
    if (splits_rows(args["execution_mode"]) && !is_split_ratio(ratio)) {
        parser.attr("error")(
            py::str("argument -sp/--train_test_split_ratio: {} is not accepted: it takes {}")
                .format(ratio, kSplitRatioTakes));
    }
    py::object threshold = args["scoring_threshold"];
    if (!is_threshold(threshold)) {
        parser.attr("error")(
            py::str("argument -st/--scoring_threshold: {} is not accepted: it takes {}")
                .format(threshold, kThresholdTakes));
    }
}

}  // namespace

py::object run_command_line() {
    py::object str = builtin("str"), integer = builtin("int"), real = builtin("float");
    py::object parser = global("argparse").attr("ArgumentParser")();
    add_text_option(parser, "-df", "--dataName", str, py::str("./price.csv"),
                    "Name or full path of time series datafile");
    add_text_option(parser, "-output_df", "--outputdataName", str, py::str(""),
                    "Name or full path of output place");
    add_choice_option(
        parser, "-em", "--execution_mode", global("AnomalyExecutionModeType").attr("BATCH"),
        "AnomalyExecutionModeAction", {"STREAM", "BATCH"}, "Run in 'BATCH','STREAM' or '...' mode");
    add_text_option(parser, "-sp", "--train_test_split_ratio", real, py::str("0.7"),
                    "Ratio of train-test split");
    add_list_option(parser, "-fc", "--feature_columns", "List of names of the feature columns");
    add_list_option(parser, "-tc", "--target_columns", "List of names of the target columns");
    add_text_option(parser, "-tmc", "--time_column", str, py::str("Time"),
                    "Name of the time column");
    add_text_option(parser, "-tf", "--time_format", str, py::str("%Y-%m-%d %H:%M:%S"),
                    "Format of the time column");
    add_choice_option(parser, "-al", "--algorithm_type",
                      global("AnomalyAlgorithmType").attr("DEEPAD"), "AnomalyAlgoAction",
                      {"DEEPAD", "WINDOWAD"}, "Type of algorithm to use among [DEEPAD, WINDOWAD]");
    add_text_option(parser, "-n", "--num_estimators", integer, py::int_(4),
                    "Number of models/estimators to use");
    add_choice_option(parser, "-dt", "--dag_type", global("TSPDAGType").attr("EXT_ML"), "DagAction",
                      {"EXT_ML", "STATS", "BENCHMARK_ML", "DL", "TS_DL"},
                      "Type of algorithm to use among [EXT_ML, STATS, BENCHMARK_ML, DL, TS_DL]");
    add_text_option(parser, "-te", "--total_execution_time", integer, py::int_(240),
                    "Total execution time allowed to explore models/estimators");
    {
        // -et has both a type and choices and no action, so it is added directly rather than
        // through add_choice_option.
        py::list choices;
        choices.append("single_node_random_search");
        parser.attr("add_argument")("-et", "--execution_type", py::arg("type") = str,
                                    py::arg("default") = "single_node_random_search",
                                    py::arg("choices") = choices,
                                    py::arg("help") =
                                        "Execution type to use to explore models/estimators among "
                                        "[single_node_random_search]");
    }
    add_text_option(parser, "-lb", "--lookback_win", global("lookback_win_type"), py::str("auto"),
                    "Lookback window or steps of previous indices to consider");
    add_text_option(parser, "-ob", "--observation_window", integer, py::int_(10),
                    "Observation window to use during anomaly detection");
    add_choice_option(parser, "-sc", "--scoring_method",
                      global("AnomalyScoringAlgorithmType").attr("CHISQUARE"),
                      "AnomalyScoringAlgoAction",
                      {"CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", "ADAPTIVE_SLIDING_WINDOW",
                       "CONTEXTUAL_ANOMALY"},
                      "Scoring method to use among [\"CHISQUARE\", \"IID\", \"QSCORE\", "
                      "\"SLIDING_WINDOW\", \"ADAPTIVE_SLIDING_WINDOW\", \"CONTEXTUAL_ANOMALY\",]");
    // The default 10 is an integer and is not passed through float, but it still satisfies
    // is_threshold.
    add_text_option(parser, "-st", "--scoring_threshold", real, py::int_(10),
                    "Threshold to use for scoring anomalies");
    add_choice_option(parser, "-pt", "--prediction_type",
                      global("AnomalyScoringPredictionType").attr("RECENT"), "PredTypeAction",
                      {"TRAINING", "RECENT", "BATCH", "SLIDING"},
                      "Prediction type to use among [\"TRAINING\", \"RECENT\", \"BATCH\", "
                      "\"SLIDING\"]");
    add_choice_option(parser, "-ae", "--anomaly_estimator",
                      global("WindowADAlgorithmType").attr("ISOLATION_FOREST"),
                      "AnomalyEstimatorAction",
                      {"ISOLATION_FOREST", "NEAREST_NEIGHBOR", "ELLIPTIC_ENVELOPE", "MIN_COV_DET",
                       "ANOMALY_ENSEMBLER"},
                      "Anomaly model estimator to perform windowAD, among "
                      "['ISOLATION_FOREST','NEAREST_NEIGHBOR','ELLIPTIC_ENVELOPE','MIN_COV_DET',"
                      "'ANOMALY_ENSEMBLER']");

    py::dict args = builtin("vars")(parser.attr("parse_args")());
    // This runs before anything is printed or run, so a refused number ends the process through
    // parser.error.
    refuse_numbers_the_job_cannot_take(parser, args);
    print_line(py::str("run parameters are: ") + py::str(args));
    // Every parsed option becomes a keyword named after its long option, such as dataName or
    // train_test_split_ratio, so these names must be ones series_outlier_runner takes.
    py::object result = global("series_outlier_runner")(**args);
    print_line(py::str("results: {}").format(result));
    py::object mp = py::module_::import("multiprocessing");
    print_line(py::str("num cpus: ") + py::str(mp.attr("cpu_count")()));
    return result;
}

// The arguments come from the process's command line, so Args is unused and nothing is returned;
// the run's result is only printed.
py::object command_line(Args&) {
    run_command_line();
    return py::none();
}

int exit_status(const py::object& result) {
    // Gives 1 only when the run returned a dict holding an "error" key; any other result,
    // including a dict without that key, gives 0.
    return py::isinstance<py::dict>(result) && result.contains("error") ? 1 : 0;
}

}  // namespace tessil::runner
