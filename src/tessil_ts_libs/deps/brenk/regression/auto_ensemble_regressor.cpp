// Stand-in: provides the searching ensemble regressor EnsembleRegressor that the delivered
// modules call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double positive_seconds(py::handle v, const char* what) {
    double d = std::nan("");
    try {
        d = py::reinterpret_borrow<py::object>(v).cast<double>();
    } catch (py::cast_error&) {
    }
    if (py::isinstance<py::bool_>(v) || !(d > 0.0) || !std::isfinite(d)) {
        tessil::raise(PyExc_ValueError, std::string(what) + " must be a positive number of " +
                                            "seconds; got " + py::repr(v).cast<std::string>());
    }
    return d;
}

struct Step {
    py::object name;
    py::object estimator;
};
using Stage = std::vector<Step>;

std::vector<Stage> stages_of(py::handle stages) {
    const char* shape_msg =
        "stages must be a non-empty list of non-empty lists of (step name, estimator) pairs";
    if (stages.is_none() || py::isinstance<py::str>(stages) || !py::hasattr(stages, "__iter__")) {
        tessil::raise(PyExc_ValueError, shape_msg);
    }
    std::vector<Stage> out;
    for (auto st : stages) {
        if (py::isinstance<py::str>(st) || !py::hasattr(st, "__iter__"))
            tessil::raise(PyExc_ValueError, shape_msg);
        Stage stage;
        for (auto s : st) {
            if (py::isinstance<py::str>(s) || !py::hasattr(s, "__len__") || py::len(s) != 2 ||
                !py::isinstance<py::str>(s[py::int_(0)])) {
                tessil::raise(PyExc_ValueError, shape_msg);
            }
            stage.push_back({s[py::int_(0)], s[py::int_(1)]});
        }
        if (stage.empty()) tessil::raise(PyExc_ValueError, shape_msg);
        out.push_back(std::move(stage));
    }
    if (out.empty()) tessil::raise(PyExc_ValueError, shape_msg);
    return out;
}

// The candidate pipelines in search order: each is one choice per stage (mixed-radix digits).
std::vector<std::vector<std::size_t>> search_order(const std::vector<Stage>& stages,
                                                   bool shuffled) {
    std::vector<std::vector<std::size_t>> order;
    std::vector<std::size_t> digits(stages.size(), 0);
    for (;;) {
        order.push_back(digits);
        bool wrapped = true;  // every digit wrapped: all choices are listed
        for (std::size_t i = stages.size(); i-- > 0;) {
            if (++digits[i] < stages[i].size()) {
                wrapped = false;
                break;
            }
            digits[i] = 0;
        }
        if (wrapped) break;
        if (order.size() >= 1000000) break;  // a search never gets this far within its budget
    }
    if (shuffled) {
        py::object perm =
            tessil::numpy().attr("random").attr("RandomState")(0).attr("permutation")(order.size());
        std::vector<std::vector<std::size_t>> mixed;
        mixed.reserve(order.size());
        for (auto i : perm) mixed.push_back(order[i.cast<std::size_t>()]);
        order.swap(mixed);
    }
    return order;
}

py::object pipeline_of(const std::vector<Stage>& stages, const std::vector<std::size_t>& choice) {
    py::object clone = py::module_::import("sklearn.base").attr("clone");
    py::list steps;
    for (std::size_t s = 0; s < stages.size(); ++s) {
        const Step& st = stages[s][choice[s]];
        steps.append(py::make_tuple(st.name, clone(st.estimator)));
    }
    return py::module_::import("sklearn.pipeline").attr("Pipeline")(steps);
}

std::string describe(const std::vector<Stage>& stages, const std::vector<std::size_t>& choice) {
    std::string text;
    for (std::size_t s = 0; s < stages.size(); ++s) {
        if (!text.empty()) text += " -> ";
        text += stages[s][choice[s]].name.cast<std::string>();
    }
    return text;
}

// Multi-output wrappers want a 2-D target even for one output.
bool wants_2d_target(py::handle pipeline) {
    py::object last = pipeline.attr("steps")[py::int_(-1)][py::int_(1)];
    py::object mo = py::module_::import("sklearn.multioutput");
    return py::isinstance(last, mo.attr("MultiOutputRegressor")) ||
           py::isinstance(last, mo.attr("RegressorChain"));
}

py::object rows_of(py::handle arr, py::ssize_t start, py::ssize_t stop) {
    return arr.attr("__getitem__")(py::slice(start, stop, 1));
}

py::object fit_pipeline(py::object pipeline, py::handle X, py::handle y) {
    py::object target = py::reinterpret_borrow<py::object>(y);
    if (wants_2d_target(pipeline) && target.attr("ndim").cast<int>() == 1) {
        target = target.attr("reshape")(-1, 1);
    }
    tessil::without_convergence_warnings(
        [&] { return tessil::sized_threads(X, [&] { return pipeline.attr("fit")(X, target); }); });
    return pipeline;
}

py::object predict_pipeline(py::handle pipeline, py::handle X, py::ssize_t outputs) {
    py::object raw = tessil::sized_threads(X, [&] { return pipeline.attr("predict")(X); });
    return tessil::numpy()
        .attr("asarray")(raw, py::arg("dtype") = "float64")
        .attr("reshape")(py::len(X), outputs);
}

struct Result {
    std::vector<std::size_t> choice;
    double score = 0.0;
    double seconds = 0.0;
    std::string status;  // "finished", "over budget" or the error
};

py::object fit(Args& a) {
    py::object self = a.self();
    py::object np = tessil::numpy();
    const double total =
        positive_seconds(self.attr("total_execution_time"), "total_execution_time");
    const double per_pipeline =
        positive_seconds(self.attr("execution_time_per_pipeline"), "execution_time_per_pipeline");
    const std::string platform = tessil::option_text(self.attr("execution_platform"));
    if (platform != "single_node" && platform != "spark_node_random_search") {
        tessil::raise(PyExc_ValueError,
                      "execution_platform must be 'single_node' or 'spark_node_random_search'; "
                      "got " +
                          py::repr(self.attr("execution_platform")).cast<std::string>());
    }
    if (tessil::option_text(self.attr("ensemble_type")) != "voting") {
        tessil::raise(PyExc_ValueError,
                      "ensemble_type must be 'voting'; got " +
                          py::repr(self.attr("ensemble_type")).cast<std::string>());
    }
    const py::ssize_t n_leaders =
        tessil::count_of(self.attr("n_leaders_for_ensemble"), "n_leaders_for_ensemble");
    if (n_leaders < 1) tessil::raise(PyExc_ValueError, "n_leaders_for_ensemble must be at least 1");
    auto stages = stages_of(self.attr("stages"));

    auto X = tessil::float64_table(a["X"]);
    if (a["y"].is_none()) tessil::raise(PyExc_ValueError, "EnsembleRegressor needs the target y");
    py::object y = np.attr("asarray")(tessil::frame_values(a["y"]), py::arg("dtype") = "float64");
    const int ydim = y.attr("ndim").cast<int>();
    const py::ssize_t rows = X.shape(0);
    if (ydim < 1 || ydim > 2 || static_cast<py::ssize_t>(py::len(y)) != rows) {
        tessil::raise(PyExc_ValueError, "y must hold one value or one row of values per row of X");
    }
    if (rows < 2) {
        tessil::raise(PyExc_ValueError,
                      "EnsembleRegressor needs at least 2 rows; got " + std::to_string(rows));
    }
    const py::ssize_t outputs = ydim == 1 ? 1 : y.attr("shape")[py::int_(1)].cast<py::ssize_t>();

    // The most recent fifth of the rows judges the candidates (all rows for tiny tables).
    const py::ssize_t held = rows >= 5 ? std::max<py::ssize_t>(1, rows / 5) : 0;
    const py::ssize_t split = rows - held;
    py::object X_fit = held ? rows_of(X, 0, split) : py::object(X);
    py::object y_fit = held ? rows_of(y, 0, split) : y;
    py::object X_val = held ? rows_of(X, split, rows) : py::object(X);
    py::object y_val =
        (held ? rows_of(y, split, rows) : y).attr("reshape")(held ? held : rows, outputs);

    const auto order = search_order(stages, platform == "spark_node_random_search");
    const auto start = Clock::now();
    std::vector<Result> results;
    std::size_t finished = 0;
    for (const auto& choice : order) {
        // The budget bounds the search, but it always gets one pipeline through.
        if (finished > 0 && seconds_since(start) >= total) break;
        Result r;
        r.choice = choice;
        const auto t0 = Clock::now();
        try {
            py::object pipeline = fit_pipeline(pipeline_of(stages, choice), X_fit, y_fit);
            py::object pred = predict_pipeline(pipeline, X_val, outputs);
            const double mae =
                np.attr("mean")(np.attr("abs")(pred.attr("__sub__")(y_val))).cast<double>();
            r.seconds = seconds_since(t0);
            if (!std::isfinite(mae)) {
                r.status = "non-finite predictions";
            } else {
                r.score = -mae;
                r.status = r.seconds > per_pipeline ? "over budget" : "finished";
                ++finished;
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            r.seconds = seconds_since(t0);
            r.status = std::string("failed: ") + py::str(e.value()).cast<std::string>();
        }
        results.push_back(std::move(r));
    }

    // Leaders: the best pipelines that kept to the per-pipeline budget, or, when none did, the
    // best of those that finished at all.
    std::vector<const Result*> ranked;
    for (const auto& r : results) {
        if (r.status == "finished") ranked.push_back(&r);
    }
    if (ranked.empty()) {
        for (const auto& r : results) {
            if (r.status == "over budget") ranked.push_back(&r);
        }
    }
    if (ranked.empty()) {
        std::string why = results.empty() ? std::string("no candidate") : results.front().status;
        tessil::raise(PyExc_RuntimeError,
                      "No pipeline of the stages could be fitted; the first one " + why);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Result* l, const Result* r) { return l->score > r->score; });
    if (static_cast<py::ssize_t>(ranked.size()) > n_leaders) ranked.resize(n_leaders);

    py::list leaders, names;
    for (const Result* r : ranked) {
        leaders.append(fit_pipeline(pipeline_of(stages, r->choice), X, y));
        names.append(describe(stages, r->choice));
    }
    py::list board;
    for (const auto& r : results) {
        py::dict row;
        row["pipeline"] = describe(stages, r.choice);
        const bool scored = r.status == "finished" || r.status == "over budget";
        row["score"] = scored ? r.score : std::nan("");
        row["seconds"] = r.seconds;
        row["status"] = r.status;
        board.append(row);
    }
    self.attr("leaderboard_") = board;
    self.attr("leader_names_") = names;
    self.attr("leaders_") = leaders;
    self.attr("n_pipelines_explored_") = results.size();
    self.attr("n_pipelines_finished_") = finished;
    self.attr("n_features_in_") = X.shape(1);
    self.attr("n_outputs_") = outputs;
    self.attr("_one_dimensional_target") = py::bool_(ydim == 1);
    return self;
}

py::object predict(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "leaders_",
                           "This EnsembleRegressor instance is not fitted yet. Call 'fit' first.");
    auto X = tessil::float64_table(a["X"]);
    const py::ssize_t expected = self.attr("n_features_in_").cast<py::ssize_t>();
    if (X.shape(1) != expected) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(X.shape(1)) +
                                            " columns, but EnsembleRegressor was fitted on " +
                                            std::to_string(expected) + " columns");
    }
    const py::ssize_t outputs = self.attr("n_outputs_").cast<py::ssize_t>();
    // Voting: the mean of the leaders' predictions.
    py::list preds;
    for (auto leader : self.attr("leaders_")) preds.append(predict_pipeline(leader, X, outputs));
    py::object mean = tessil::numpy().attr("mean")(preds, py::arg("axis") = 0);
    if (self.attr("_one_dimensional_target").cast<bool>()) mean = mean.attr("ravel")();
    return mean;
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "A regressor that searches a catalogue of pipelines and ensembles the best.";
    py::object base = tessil::import("tessil_ts_libs.deps.brenk.auto.base_auto.BRENKAutoPipeline");
    tessil::ClassBuilder(m, "EnsembleRegressor")
        .bases({tessil::import("sklearn.base.RegressorMixin"), base})
        .doc(
            "Searches the pipelines of a catalogue and averages the best.\n\n"
            "`stages` is a catalogue: a list of stages, each a list of alternative (step name,\n"
            "estimator) pairs; a candidate pipeline takes one step of every stage.  `fit` tries\n"
            "the candidates in catalogue order (`execution_platform` 'single_node') or in a\n"
            "seeded random order ('spark_node_random_search'), fitting each on the older four\n"
            "fifths of the rows and scoring its mean absolute error on the newest fifth.  No new\n"
            "candidate starts once `total_execution_time` seconds have passed (one always\n"
            "finishes); a candidate that took longer than `execution_time_per_pipeline` seconds\n"
            "is only used when no other finished.  The `n_leaders_for_ensemble` best are refitted\n"
            "on all rows and `predict` averages their predictions ('voting', the one\n"
            "`ensemble_type`).  `leaderboard_` lists every candidate tried, with its score\n"
            "(negated mean absolute error), time and status.  `n_estimators_for_pred_interval`\n"
            "and `max_samples_for_pred_interval` are kept for interval estimates.")
        .init({{"stages", py::none()},
               {"total_execution_time", py::int_(2)},
               {"execution_time_per_pipeline", py::int_(1)},
               {"execution_platform", py::str("single_node")},
               {"n_leaders_for_ensemble", py::int_(1)},
               {"n_estimators_for_pred_interval", py::int_(30)},
               {"max_samples_for_pred_interval", py::float_(1.0)},
               {"ensemble_type", py::str("voting")}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method("predict", {"self", "X"}, predict)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("leaders_"))
        .finish();
}
