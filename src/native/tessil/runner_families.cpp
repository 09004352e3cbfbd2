/*
 * Fits and scores the anomaly pipelines of each family and builds the family result dict. The
 * prediction family searches forecasting candidates through `generate_tsp_models`, then wraps the
 * best one in a PredAD, or up to `num_estimators` of them in a DeepAD, before fitting and scoring.
 * The window, relationship and reconstruction families share `SinglePipelineRun` and use it in a
 * fixed order: construct it, build the pipeline from its collection, take the arrays, fit, call
 * `score`, then `summarised`. The run's `result` dict gathers entries from `score` and
 * `summarised`, and `summarised` returns it. Timestamps are kept as text taken before any time
 * conversion, and they are trimmed to the number of scores.
 */
#include "tessil/runner_families.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "tessil/window_detection.hpp"

namespace tessil::runner {

// Joins each step's text into "[s1,s2,]", keeping the trailing comma, then drops newlines, tabs
// and spaces. For example, a step ('a', X()) becomes "[('a',X()),]".
py::object pipeline_summary(Args& a) {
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

namespace {

py::object summary_of(const py::object& pipeline) {
    return global("get_sklearn_str_repr")(pipeline);
}

// ---------------------------------------------------------------------------------------------
// Timestamps of the scored rows

struct Scored {
    py::object train_times;  // text of the training rows' times
    py::object test_times;   // text of the test rows' times (None when not needed)
};

// Compares the enum members by their `name` text. It is true only for SLIDING or RECENT prediction
// combined with CONTEXTUAL_ANOMALY scoring.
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
    py::object np = global("np");
    py::object source;
    if (scored_training) {
        source = times.train_times;
    } else if (is_contextual(prediction_type, scoring_method)) {
        // Putting the training times in front lets the last k times reach back into the training
        // rows when there are more scores than test rows.
        source = np.attr("concatenate")(py::make_tuple(times.train_times, times.test_times));
    } else {
        source = times.test_times;
    }
    const std::size_t m = py::len(source);
    // Example: with k=5 scores and m=8 times, c=5 and the slice is [3:8]. When k exceeds m, c=m
    // and every time is returned.
    const std::size_t c = std::min(k, m);
    return source[py::slice(static_cast<py::ssize_t>(m - c), static_cast<py::ssize_t>(m), 1)];
}

// Text of the test table's time column; needed whenever test rows are scored.
py::object test_times_of(const py::object& test_data, const py::object& time_column,
                         bool scored_training) {
    // Batch scoring scores only training rows, so neither the test times nor the test time column
    // is needed.
    if (scored_training) return py::none();
    py::object columns = test_data.attr("columns");
    // This check runs before the lookup so that a missing column gives this explanatory ValueError
    // rather than a bare lookup failure.
    if (!columns.contains(time_column)) {
        raise(PyExc_ValueError,
              fmt("The rows to score have no time column '{}', so their anomaly scores "
                  "cannot be given time stamps.",
                  time_column));
    }
    return time_texts(test_data[time_column]);
}

// Text of the training and test tables' time columns.
Scored scored_times(const py::object& train, const py::object& test, const py::object& time_column,
                    bool scored_training) {
    // The training time column is looked up without a check, so a missing one fails at the table
    // lookup.
    Scored times{time_texts(train[time_column]), py::none()};
    times.test_times = test_times_of(test, time_column, scored_training);
    return times;
}

bool is_batch_prediction(const py::object& prediction_type) {
    // BATCH is the case where the training rows themselves are scored. Callers then predict and
    // score with X set to None.
    return prediction_type.equal(global("AnomalyScoringPredictionType").attr("BATCH"));
}

// Only DataFrames are copied; any other table comes back as the same object.
py::object table_copy(const py::object& table) {
    if (py::isinstance(table, global("pd").attr("DataFrame"))) return table.attr("copy")();
    return table;
}

py::object table_values(const py::object& table) {
    if (py::isinstance(table, global("pd").attr("DataFrame"))) return table.attr("values");
    return table;
}

}  // namespace

// Prediction family: searches candidates, builds a PredAD or DeepAD from the best ones, fits it on
// the whole training array and scores either the training rows (batch) or the test rows.
py::object run_prediction_family(Args& a) {
    py::dict result;
    // The clock starts here, so `run_time` includes the candidate search as well as fitting and
    // scoring.
    py::object start = now();
    py::object np = global("np");
    py::object time_column = a["time_column"];
    py::object prediction_type = a["anomaly_prediction_type"];
    py::object scoring_method = a["scoring_method"];
    py::object lookback_win = a["lookback_win"];
    py::object num_estimators = a["num_estimators"];
    const bool scored_training = is_batch_prediction(prediction_type);

    // The callers' tables are left as they are: the time columns are converted on copies.
    py::object train = table_copy(a["train_data"]);
    py::object test = table_copy(a["test_data"]);
    // The times are captured as text before the conversion below, so the timestamps keep their
    // original form rather than floats.
    Scored times = scored_times(train, test, time_column, scored_training);
    train[time_column] = time_as_float(train[time_column]);
    test[time_column] = time_as_float(test[time_column]);

    py::object columns = train.attr("columns").attr("tolist")();
    // The result is discarded. The call only raises a ValueError when the time column is missing
    // from the training table.
    columns.attr("index")(time_column);
    // Positions are counted among all training columns, time column included, because the arrays
    // below keep every column.
    py::list features = positions(columns, a["feature_columns"]);
    py::list targets = positions(columns, a["target_columns"]);
    py::object train_array = table_values(train);
    py::object test_array = table_values(test);

    // Both returned sequences hold pairs whose first element is a candidate pipeline. In the
    // second sequence, the second element is that candidate's score.
    auto [best_scores, all_scores_pairs] = unpack2(
        global("generate_tsp_models")(**kw({{"X", train_array},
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
    // A search that finished no candidate and raised nothing (its time was spent before any
    // started): said as such, not as an index error or an empty ensemble.
    if (py::len(best_models) == 0) {
        raise(PyExc_RuntimeError,
              py::str("No candidate pipeline could be trained: the search finished none of the "
                      "{} it explored")
                  .format(py::len(all_models)));
    }
    // A candidate counts as finished when its score is not NaN. Example: scores [0.2, nan, 0.5]
    // give indices [0, 2], so 2 pipelines finished.
    py::object finished = np.attr("where")(~np.attr("isnan")(
        np.attr("asarray")(all_scores, py::arg("dtype") = builtin("float"))))[py::int_(0)];

    // Every PredAD member reuses a candidate's steps with the same window, columns and scoring
    // settings. Its time column is None because it works on plain arrays.
    auto member = [&](const py::object& candidate) {
        return global("PredAD")(**kw({{"steps", candidate.attr("steps")},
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
    // A single estimator yields a bare PredAD; any other value yields a DeepAD ensemble.
    const bool single = num_estimators.equal(py::int_(1));
    py::object pipeline;
    if (single) {
        pipeline = member(best_models[py::int_(0)]);
    } else {
        py::list members;
        py::object count = py::int_(py::len(best_models));
        // The count is the smaller of the candidates found and `num_estimators`. Example: 3 best
        // candidates and 5 estimators give 3 members.
        if (!(count < num_estimators)) count = num_estimators;
        py::object range = builtin("range")(count);
        for (auto i : range) members.append(member(best_models[i]));
        pipeline = global("DeepAD")(**kw({{"steps", members},
                                          {"observation_window", a["observation_window"]},
                                          {"scoring_method", scoring_method.attr("value")},
                                          {"scoring_threshold", a["scoring_threshold"]}}));
    }

    pipeline.attr("fit")(train_array);
    py::object X = scored_training ? py::object(py::none()) : test_array;
    py::object prediction_value = prediction_type.attr("value");
    py::object predictions =
        pipeline.attr("predict")(X, py::arg("prediction_type") = prediction_value);
    // With `return_threshold` true, `anomaly_score` returns a (scores, thresholds) pair.
    auto [scores, thresholds] = unpack2(pipeline.attr("anomaly_score")(
        py::arg("X") = X, py::arg("prediction_type") = prediction_value,
        py::arg("return_threshold") = true));

    result["timestamps"] =
        align_timestamps(times, py::len(scores), scored_training, prediction_type, scoring_method);
    // For an ensemble, only the first member is summarised.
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

// ---------------------------------------------------------------------------------------------
// Window-, relationship- and reconstruction-based families: one pipeline from a collection,
// fitted and scored on the feature columns.

namespace {

// `time_position` counts among all training columns, while `targets` and `features` count among
// the feature columns only.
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
    if (several) return global("np").attr("array")(selected);
    return selected.attr("values").attr("reshape")(-1, 1);
}

struct Arrays {
    py::object train, test;
};

Arrays feature_arrays(const py::object& train, const py::object& test,
                      const py::object& feature_columns, const Columns& columns) {
    // The 2-D array path is used when there is more than one target or more than one feature
    // column.
    const bool several = py::len(columns.targets) > 1 || py::len(feature_columns) > 1;
    return {feature_array(train, feature_columns, several),
            feature_array(test, feature_columns, several)};
}

struct Settings {
    py::object lookback_win, scoring_method, scoring_threshold, prediction_type;
    bool return_threshold;
    bool scored_training;
};

// Unlike the prediction family, the prediction type is read from `prediction_type` here, not from
// `anomaly_prediction_type`.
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
    // Filled by `score` and completed by `summarised`, which returns it.
    py::dict result;
    py::object start;
    py::object train, test, feature_columns;
    Scored times;
    Columns columns;

    // Members initialise in declaration order: `times` reads `s.scored_training` and the tables,
    // so `s`, `train` and `test` must stay declared before `times` and `columns`.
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
        py::object out = global(collection)(**kwargs);
        // The look-back window is also set on the returned pipeline object itself.
        out.attr("lookback_win") = s.lookback_win;
        return out;
    }

    Arrays arrays() const { return feature_arrays(train, test, feature_columns, columns); }

    // Predicts, sets the scoring, scores, and stores the scores, labels and timestamps.
    void score(const py::object& pipeline, const Arrays& arrays) {
        // Batch scoring passes None, so the fitted pipeline scores its own training rows.
        py::object X = s.scored_training ? py::object(py::none()) : arrays.test;
        py::object prediction_value = s.prediction_type.attr("value");
        py::object predictions =
            pipeline.attr("predict")(X, py::arg("prediction_type") = prediction_value);
        // The scoring method and threshold are set on the fitted pipeline before `anomaly_score`
        // is called, so the scores use these settings.
        pipeline.attr("set_anomaly_scoring_params")(
            py::arg("scoring_method") = s.scoring_method.attr("value"),
            py::arg("scoring_threshold") = s.scoring_threshold);
        py::object anomalies =
            pipeline.attr("anomaly_score")(X, py::arg("return_threshold") = s.return_threshold,
                                           py::arg("prediction_type") = prediction_value);
        result["run_time"] = now() - start;
        // Only when thresholds were requested is the result a pair; otherwise it is the scores
        // alone.
        py::object scores = s.return_threshold ? py::object(anomalies[py::int_(0)]) : anomalies;
        result["anomaly_score"] = scores;
        if (s.return_threshold) result["anomaly_threshold"] = anomalies[py::int_(1)];
        result["predictions"] = predictions;
        result["lookback_win"] = s.lookback_win;
        // The timestamps are aligned to the number of scores, not to the number of rows.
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

}  // namespace

namespace {

// Settings that no pipeline can take are refused before the tables are read.
void check_settings(Args& a) {
    // Validates the look-back window, the observation window and the scoring threshold together.
    check_window_settings(a["lookback_win"], a["observation_window"], a["scoring_threshold"]);
}

}  // namespace

py::object run_window_family(Args& a) {
    // The checks run before `SinglePipelineRun` reads any table or column.
    check_settings(a);
    SinglePipelineRun run(a, settings_of(a));
    py::object pipeline = run.pipeline("get_windowad_anomaly_estimator", a, {});
    Arrays arrays = run.arrays();

    // The stationarizer runs only when it is requested and the training rows are the ones scored.
    if (is_true(a["data_stationarizer"]) && run.s.scored_training) {
        py::object stationarizer =
            global("DataStationarizer")(py::arg("feature_columns") = run.columns.features,
                                        py::arg("target_columns") = run.columns.targets);
        py::object transformed =
            stationarizer.attr("fit_transform")(arrays.train, py::arg("y") = py::none());
        // When the transform drops rows, one copy of its first row is inserted at the front.
        // Example: 100 rows transformed to 99 are padded back to 100.
        if (py::len(arrays.train) != py::len(transformed)) {
            py::list first;
            first.append(transformed[py::int_(0)]);
            arrays.train = global("np").attr("insert")(transformed, 0, first, py::arg("axis") = 0);
        }
    }

    // The pipeline is fitted on the stationarized array when that branch ran, and on the raw
    // feature array otherwise.
    pipeline.attr("fit")(arrays.train);
    run.score(pipeline, arrays);
    return run.summarised(pipeline);
}

py::object run_relationship_family(Args& a) {
    Settings s = settings_of(a);
    // A non-IID scoring method is refused as an error result rather than an exception, before any
    // check or table read.
    if (s.scoring_method.not_equal(global("AnomalyScoringAlgorithmType").attr("IID"))) {
        return error_dict(py::str("RelationshipAD requires Anomaly Scoring Method to be IID"));
    }
    check_settings(a);
    SinglePipelineRun run(a, s);
    py::object pipeline = run.pipeline("get_relationshipad_anomaly_estimator", a,
                                       {{"feature_columns", run.feature_columns}});
    Arrays arrays = run.arrays();
    // Both the first step's estimator and the pipeline receive positions among the feature
    // columns, the same numbering the feature arrays use.
    pipeline.attr("steps")[py::int_(0)][py::int_(1)].attr("feature_columns") = run.columns.features;
    pipeline.attr("feature_columns") = run.columns.features;

    pipeline.attr("fit")(arrays.train);
    run.score(pipeline, arrays);
    return run.summarised(pipeline);
}

// A CNN whose input does not fit the look-back window fails to fit; the caller gets one
// message for every such failure, with the original failure attached as its context.
namespace {

// Non-CNN pipelines are fitted directly; for a CNN, any failure during fitting is turned into the
// single message below.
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
            // The original exception becomes the new one's `__context__`, so its traceback still
            // shows the cause.
            py::object error = py::reinterpret_borrow<py::object>(PyExc_Exception)(
                "Lookback window not compatible with input dim of CNN");
            error.attr("__context__") = e.value();
            PyErr_SetObject(PyExc_Exception, error.ptr());
            throw py::error_already_set();
        });
}

}  // namespace

py::object run_reconstruction_family(Args& a) {
    SinglePipelineRun run(a, settings_of(a));
    py::object estimator = a["anomaly_estimator"];
    py::object pipeline = run.pipeline("get_reconstructad_anomaly_estimator", a,
                                       {{"feature_columns", run.columns.features}},
                                       {{"store_lookback_history", py::bool_(true)}});
    Arrays arrays = run.arrays();
    py::object steps = pipeline.attr("steps");
    // Only when the last step is an NMT_anomaly do the first step and the pipeline get the feature
    // positions.
    if (py::isinstance(steps[py::int_(-1)][py::int_(1)], global("NMT_anomaly"))) {
        steps[py::int_(0)][py::int_(1)].attr("feature_columns") = run.columns.features;
        pipeline.attr("feature_columns") = run.columns.features;
    }

    const bool cnn = estimator.equal(global("ReconstructADAlgorithmType").attr("CNN"));
    fit_reconstruction(pipeline, arrays.train, cnn);
    run.score(pipeline, arrays);

    // The second step is shown by its own text form in the summary.
    py::object second = pipeline.attr("steps")[py::int_(1)];
    // This happens after scoring because it replaces the fitted second-step object in `steps` with
    // its text form for the summary.
    pipeline.attr("steps")[py::int_(1)] =
        py::make_tuple(second[py::int_(0)], py::str(second[py::int_(1)]));
    return run.summarised(pipeline);
}

}  // namespace tessil::runner
