// Stand-in: provides the forecasting pipeline search that the delivered modules call.
// Search over candidate forecasting pipelines (look-back window flattening followed by a
// regressor), ranked by their error on the most recent rows of the training table.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/module.hpp"
#include "tessil/parallel_support.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr const char* kModule =
    "tessil_ts_libs.deps.brenk.time_series.utils.tsp_pipeline_collection";
// The search fits its candidates on at most this many of the most recent rows.
constexpr long kSearchRows = 10000;

using tessil::make;

// A single-output regressor, wrapped for several targets.
py::object per_target(py::object regressor, long ntargets) {
    if (ntargets <= 1) return regressor;
    return make("sklearn.multioutput.MultiOutputRegressor",
                py::dict(py::arg("estimator") = regressor));
}

// (name, steps) of every candidate of a catalogue, in catalogue order.
std::vector<std::pair<std::string, py::list>> catalogue(const std::string& dag, long ntargets) {
    std::vector<std::pair<std::string, py::list>> out;
    auto add = [&](const std::string& name, std::vector<std::pair<const char*, py::object>> tail) {
        py::list steps;
        steps.append(tessil::flatten_step());
        for (auto& [step, est] : tail) steps.append(py::make_tuple(step, est));
        out.emplace_back(name, steps);
    };
    auto ridge = [] {
        return make("sklearn.linear_model.Ridge", py::dict(py::arg("alpha") = 1.0));
    };
    auto tree = [] {
        return make("sklearn.tree.DecisionTreeRegressor",
                    py::dict(py::arg("max_depth") = 8, py::arg("min_samples_leaf") = 5,
                             py::arg("random_state") = 0));
    };
    auto boosting = [&] {
        return per_target(make("sklearn.ensemble.HistGradientBoostingRegressor",
                               py::dict(py::arg("max_iter") = 100, py::arg("random_state") = 0)),
                          ntargets);
    };
    auto scaler = [] { return make("sklearn.preprocessing.StandardScaler"); };
    auto mlp = [](py::tuple layers) {
        return make("sklearn.neural_network.MLPRegressor",
                    py::dict(py::arg("hidden_layer_sizes") = layers, py::arg("max_iter") = 300,
                             py::arg("early_stopping") = true, py::arg("random_state") = 0));
    };
    if (dag == "benchmark_ml") {
        add("ridge", {{"ridge", ridge()}});
        add("decision_tree", {{"decision_tree", tree()}});
        add("gradient_boosting", {{"gradient_boosting", boosting()}});
    } else if (dag == "ext_ml") {
        add("ridge", {{"ridge", ridge()}});
        add("lasso",
            {{"scaler", scaler()},
             {"lasso", make("sklearn.linear_model.Lasso",
                            py::dict(py::arg("alpha") = 0.001, py::arg("max_iter") = 5000))}});
        add("decision_tree", {{"decision_tree", tree()}});
        add("extra_trees",
            {{"extra_trees",
              make("sklearn.ensemble.ExtraTreesRegressor",
                   py::dict(py::arg("n_estimators") = 50, py::arg("max_depth") = 12,
                            py::arg("min_samples_leaf") = 2, py::arg("max_features") = 0.5,
                            py::arg("random_state") = 0))}});
        add("random_forest",
            {{"random_forest",
              make("sklearn.ensemble.RandomForestRegressor",
                   py::dict(py::arg("n_estimators") = 30, py::arg("max_depth") = 10,
                            py::arg("max_features") = 0.5, py::arg("random_state") = 0))}});
        add("gradient_boosting", {{"gradient_boosting", boosting()}});
    } else if (dag == "stats") {
        add("linear_regression",
            {{"linear_regression", make("sklearn.linear_model.LinearRegression")}});
        add("ridge", {{"ridge", ridge()}});
        add("huber", {{"scaler", scaler()},
                      {"huber", per_target(make("sklearn.linear_model.HuberRegressor",
                                                py::dict(py::arg("max_iter") = 500)),
                                           ntargets)}});
    } else if (dag == "dl") {
        add("mlp", {{"scaler", scaler()}, {"mlp", mlp(py::make_tuple(64))}});
        add("ridge", {{"ridge", ridge()}});
    } else if (dag == "ts_dl") {
        add("deep_mlp", {{"scaler", scaler()}, {"mlp", mlp(py::make_tuple(64, 32))}});
        add("mlp", {{"scaler", scaler()}, {"mlp", mlp(py::make_tuple(32))}});
        add("ridge", {{"ridge", ridge()}});
    } else {
        tessil::raise(PyExc_ValueError, "Unknown dag_type " +
                                            py::repr(py::str(dag)).cast<std::string>() +
                                            "; use one of: benchmark_ml, ext_ml, stats, dl, ts_dl");
    }
    return out;
}

// The dag_type option as text; a value that is no option at all (None, a number, ...) is refused
// as given.
std::string dag_option(py::handle value) {
    std::string dag = tessil::option_text(value);
    if (dag.empty()) {
        tessil::raise(PyExc_ValueError, "Unknown dag_type " + std::string(py::repr(value)) +
                                            "; use one of: benchmark_ml, ext_ml, stats, dl, ts_dl");
    }
    return dag;
}

// The search table: X as float64 rows, at most its last kSearchRows.
py::object search_table(py::handle X) {
    py::object table = tessil::numpy().attr("asarray")(X, py::arg("dtype") = "float64");
    if (table.attr("ndim").cast<int>() == 1) table = table.attr("reshape")(-1, 1);
    if (table.attr("ndim").cast<int>() != 2)
        tessil::raise(PyExc_ValueError, "X must be a 2-D table");
    const long rows = static_cast<long>(py::len(table));
    if (rows > kSearchRows) table = table[py::slice(rows - kSearchRows, rows, 1)];
    return table;
}

// The number of forecast columns: the targets, else the features, else every column.
long target_count(Args& a, py::handle table) {
    if (!a["target_columns"].is_none()) return static_cast<long>(py::len(a["target_columns"]));
    if (!a["feature_columns"].is_none()) return static_cast<long>(py::len(a["feature_columns"]));
    return table.attr("shape")[py::int_(1)].cast<long>();
}

// Random search: the candidates are tried in a shuffled, seeded order, so that a short time
// budget does not always favour the same ones.
std::vector<std::pair<std::string, py::list>> shuffled(
    const std::vector<std::pair<std::string, py::list>>& candidates) {
    py::object order = tessil::numpy().attr("random").attr("RandomState")(0).attr("permutation")(
        candidates.size());
    std::vector<std::pair<std::string, py::list>> out;
    for (auto i : order) out.push_back(candidates[i.cast<std::size_t>()]);
    return out;
}

void log_failure(py::error_already_set& e) {
    py::module_::import("logging").attr("getLogger")(kModule).attr("warning")(
        "candidate pipeline failed: %s", py::str(e.value()));
}

// What every candidate of one search shares: the table, the split between its training rows
// and the held-out rows, the Forecaster settings and the time budget.
struct Search {
    py::object table, train;
    long split = 0, used = 0;
    py::object features, targets, lookback, horizon, forecaster_type;
    double budget = 0;
    std::chrono::steady_clock::time_point start;

    py::object forecaster(py::object steps) const {
        return forecaster_type(py::arg("steps") = steps, py::arg("feature_columns") = features,
                               py::arg("target_columns") = targets,
                               py::arg("lookback_win") = lookback, py::arg("pred_win") = horizon,
                               py::arg("store_lookback_history") = true);
    }

    // (candidate, score, failure): the score is the negated mean absolute error of its forecasts
    // of the held-out rows, or NaN when the budget is spent or the candidate fails; the failure
    // is the text of what the candidate raised, or None.
    py::tuple evaluate(py::object steps) const {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        py::object model = forecaster(std::move(steps));
        py::object none = py::none();
        if (elapsed > budget) return py::make_tuple(model, nan, none);
        try {
            model.attr("fit")(train);
            // Forecasts of the held-out rows, which have the training rows as history.
            py::object held_out = table[py::slice(split, used, 1)];
            py::object pred = model.attr("predict")(held_out);
            py::object truth = held_out;
            py::object scored_columns = targets.is_none() ? features : targets;
            if (!scored_columns.is_none()) {
                truth = truth[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                             py::list(scored_columns))];
            }
            truth = truth.attr("reshape")(py::len(truth), -1);
            const auto k = static_cast<py::ssize_t>(py::len(pred));
            if (k == 0) return py::make_tuple(model, nan, none);
            const auto n = static_cast<py::ssize_t>(py::len(truth));
            truth = truth[py::slice(n - k, n, 1)];
            py::object np = tessil::numpy();
            const double score = -np.attr("mean")(np.attr("abs")(truth - pred)).cast<double>();
            return py::make_tuple(model, score, none);
        } catch (py::error_already_set& e) {
            log_failure(e);
            return py::make_tuple(model, nan, py::str(e.value()));
        }
    }
};

// Every candidate's (candidate, score, failure), run in `n_jobs` threads.  Candidates run side by
// side then, so each one's libraries (OpenMP, BLAS) are limited to one thread while it runs: their
// own pools would only compete for the same cores.
py::list run_candidates(const py::cpp_function& evaluate, const py::list& candidates, long n_jobs) {
    if (n_jobs == 1) {
        py::object joblib = py::module_::import("joblib");
        py::list tasks;
        for (auto c : candidates) tasks.append(joblib.attr("delayed")(evaluate)(c));
        return joblib.attr("Parallel")(py::arg("n_jobs") = 1)(tasks);
    }
    return tessil::run_one_thread_tasks(evaluate, candidates, n_jobs);
}

// Up to `keep` finished (candidate, score) pairs, best (highest score) first.
py::list best_of(const py::list& finished, py::handle num_estimators) {
    py::object key = py::module_::import("operator").attr("itemgetter")(1);
    py::list ranked =
        py::module_::import("builtins")
            .attr("sorted")(finished, py::arg("key") = key, py::arg("reverse") = true);
    long keep = num_estimators.is_none() ? 1 : tessil::integer_of(num_estimators, "num_estimators");
    keep = std::max<long>(keep, 1);
    py::list best;
    for (long i = 0; i < std::min<long>(keep, static_cast<long>(py::len(ranked))); ++i)
        best.append(ranked[i]);
    return best;
}

// The error for a search whose every started candidate failed: which failed, and why (each
// distinct reason once, with the candidates it stopped).
[[noreturn]] void raise_none_trained(const std::vector<std::string>& names,
                                     const std::vector<std::string>& failures) {
    std::vector<std::pair<std::string, std::string>> reasons;  // (reason, candidates)
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto same = std::find_if(reasons.begin(), reasons.end(),
                                 [&](const auto& r) { return r.first == failures[i]; });
        if (same == reasons.end()) {
            reasons.emplace_back(failures[i], names[i]);
        } else {
            same->second += ", " + names[i];
        }
    }
    std::string text = "No candidate pipeline could be trained: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i > 0) text += " ";
        std::string reason = reasons[i].first;
        while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
        text += reason + " (" + reasons[i].second + ")" + (i + 1 < reasons.size() ? "." : "");
    }
    tessil::raise(PyExc_RuntimeError, text);
}

py::object generate_tsp_models(Args& a) {
    const std::string execution = py::str(a["execution_type"]).cast<std::string>();
    if (execution != "single_node_random_search") {
        tessil::raise(PyExc_ValueError, "Unknown execution_type '" + execution +
                                            "'; use 'single_node_random_search'");
    }
    Search search;
    search.budget = tessil::float_of(a["total_execution_time"], "total_execution_time");
    if (!(search.budget > 0))
        tessil::raise(PyExc_ValueError, "total_execution_time must be positive");

    search.table = search_table(a["X"]);
    search.used = static_cast<long>(py::len(search.table));
    auto candidates = shuffled(catalogue(dag_option(a["dag_type"]), target_count(a, search.table)));
    // Hold out the most recent fifth of the rows (after the look-back history).
    search.split = search.used - std::max<long>(1, search.used / 5);
    search.train = search.table[py::slice(0, search.split, 1)];
    search.features = a["feature_columns"];
    search.targets = a["target_columns"];
    search.lookback = a["lookback_win"];
    search.horizon = a["pred_win"];
    search.forecaster_type =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.pipeline.Forecaster");
    search.start = std::chrono::steady_clock::now();
    py::cpp_function evaluate([search](py::object steps) { return search.evaluate(steps); });

    py::list steps;
    for (auto& c : candidates) steps.append(c.second);
    py::list results = run_candidates(
        evaluate, steps, a["n_jobs"].is_none() ? 1 : tessil::integer_of(a["n_jobs"], "n_jobs"));

    py::list all_models, finished;
    std::vector<std::string> failed_names, failures;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        py::tuple r = results[i].cast<py::tuple>();
        py::tuple pair = py::make_tuple(r[0], r[1]);
        all_models.append(pair);
        if (std::isfinite(r[1].cast<double>())) finished.append(pair);
        if (!r[2].is_none()) {
            failed_names.push_back(candidates[i].first);
            failures.push_back(r[2].cast<std::string>());
        }
    }
    if (py::len(finished) == 0 && !failures.empty()) raise_none_trained(failed_names, failures);
    py::list best = best_of(finished, a["num_estimators"]);
    py::module_::import("logging").attr("getLogger")(kModule).attr("info")(
        "explored %d pipelines, %d finished", py::len(all_models), py::len(finished));
    return py::make_tuple(best, all_models);
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Search over candidate forecasting pipelines.";
    py::object benchmark =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.utils.types.TSPDAGType")
            .attr("BENCHMARK_ML");

    tessil::def_function(
        m, "generate_tsp_models",
        {"X",
         {"feature_columns", py::none()},
         {"target_columns", py::none()},
         {"lookback_win", py::int_(10)},
         {"pred_win", py::int_(1)},
         {"dag_type", benchmark},
         {"total_execution_time", py::int_(240)},
         {"execution_type", py::str("single_node_random_search")},
         {"store_lookback_history", py::bool_(true)},
         {"num_estimators", py::int_(4)},
         {"n_jobs", py::int_(1)}},
        generate_tsp_models,
        "Explores the candidate forecasting pipelines of `dag_type` (a TSPDAGType member or its\n"
        "value: benchmark_ml, ext_ml, stats, dl, ts_dl), each a Forecaster whose steps are\n"
        "Flatten and a regressor over windows of `lookback_win` rows.  Each candidate is fitted\n"
        "on the training table (at most its last 10000 rows) without its most recent fifth and\n"
        "scored on that fifth by the negated mean absolute error of its forecasts.  Candidates\n"
        "run in `n_jobs` threads, in a seeded random order; one that starts after\n"
        "`total_execution_time` seconds, or fails, has the score NaN.  When no candidate\n"
        "finishes and some failed, RuntimeError says so with their reasons.\n\n"
        "Returns (best, all): lists of (pipeline, score) pairs, `best` holding up to\n"
        "`num_estimators` finished pipelines, best first, and `all` every candidate explored.");
}
