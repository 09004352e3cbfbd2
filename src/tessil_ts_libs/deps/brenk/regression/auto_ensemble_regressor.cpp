// Stand-in: provides the searching ensemble regressor EnsembleRegressor that the delivered
// modules call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/fitted_width_support.hpp"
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
    double expected = std::nan("");  // expected seconds of a skipped candidate
    std::string status;              // "finished", "over budget", "skipped: ..." or the error
    py::object fitted;               // the pipeline as fitted on the search rows
};

bool scored(const Result& r) { return r.status == "finished" || r.status == "over budget"; }
bool skipped(const Result& r) { return r.status.rfind("skipped", 0) == 0; }

// The leaders among `results`: the best `n` that kept to the per-pipeline budget, or, when none
// did, the best `n` of those that finished at all.
std::vector<const Result*> leaders_of(const std::vector<Result>& results, py::ssize_t n) {
    std::vector<const Result*> ranked;
    for (const auto& r : results) {
        if (r.status == "finished") ranked.push_back(&r);
    }
    if (ranked.empty()) {
        for (const auto& r : results) {
            if (r.status == "over budget") ranked.push_back(&r);
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Result* l, const Result* r) { return l->score > r->score; });
    if (static_cast<py::ssize_t>(ranked.size()) > n) ranked.resize(n);
    return ranked;
}

// The rows the search fits its candidates on and the newest rows that judge them.
struct Split {
    py::object X_fit, y_fit, X_val, y_val;
    py::ssize_t fit_rows = 0, rows = 0, outputs = 1;
};

// Fits one candidate on the search rows and scores it on the judging rows.
Result try_candidate(const std::vector<Stage>& stages, const std::vector<std::size_t>& choice,
                     const Split& d, double per_pipeline) {
    py::object np = tessil::numpy();
    Result r;
    r.choice = choice;
    const auto t0 = Clock::now();
    try {
        py::object pipeline = fit_pipeline(pipeline_of(stages, choice), d.X_fit, d.y_fit);
        py::object pred = predict_pipeline(pipeline, d.X_val, d.outputs);
        const double mae =
            np.attr("mean")(np.attr("abs")(pred.attr("__sub__")(d.y_val))).cast<double>();
        r.seconds = seconds_since(t0);
        if (!std::isfinite(mae)) {
            r.status = "non-finite predictions";
        } else {
            r.score = -mae;
            r.status = r.seconds > per_pipeline ? "over budget" : "finished";
            r.fitted = pipeline;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        r.seconds = seconds_since(t0);
        r.status = std::string("failed: ") + py::str(e.value()).cast<std::string>();
    }
    return r;
}

// Trials foretell the time of a candidate not yet fitted: fits on the newest 1/kTrialShare of
// the search rows (at least kTrialMinRows), then on twice as many, and so on up to a quarter of
// them.  Tables too small for a trial to be much cheaper than the fit itself are not probed.
constexpr py::ssize_t kTrialShare = 64;
constexpr py::ssize_t kTrialMinRows = 64;
constexpr py::ssize_t kTrialMinSpeedup = 4;

// Seconds of a fit on the newest `rows` search rows and a prediction of a quarter as many
// judging rows; NaN when the trial fails (the candidate is then simply tried).
double trial_seconds(const std::vector<Stage>& stages, const std::vector<std::size_t>& choice,
                     const Split& d, py::ssize_t rows) {
    const auto t0 = Clock::now();
    try {
        py::object pipeline = fit_pipeline(pipeline_of(stages, choice),
                                           rows_of(d.X_fit, d.fit_rows - rows, d.fit_rows),
                                           rows_of(d.y_fit, d.fit_rows - rows, d.fit_rows));
        predict_pipeline(pipeline, rows_of(d.X_val, 0, std::max<py::ssize_t>(1, rows / 4)),
                         d.outputs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nan("");
    }
    return seconds_since(t0);
}

struct Foretold {
    bool fits = true;               // the candidate is to be tried
    double seconds = std::nan("");  // its expected time (NaN: not foretold)
};

// Whether a candidate not yet fitted can be expected to finish within `left` seconds.  A trial's
// time scaled up with the rows bounds the fit from above unless the candidate's cost grows
// faster than its rows; the growth between two trials, which leaves out what a fit costs
// whatever its rows (set-up, a fixed number of trees), bounds it from below.  Trials double
// until one bound settles the question; one still open at a quarter of the rows is tried.
Foretold foretold(const std::vector<Stage>& stages, const std::vector<std::size_t>& choice,
                  const Split& d, double left) {
    const auto fit_rows = static_cast<double>(d.fit_rows);
    double before = std::nan(""), optimistic = std::nan("");
    py::ssize_t before_rows = 0;
    for (py::ssize_t rows = std::max(kTrialMinRows, d.fit_rows / kTrialShare);
         rows * kTrialMinSpeedup <= d.fit_rows; rows *= 2) {
        const double t = trial_seconds(stages, choice, d, rows);
        if (!std::isfinite(t)) return {};
        left -= t;
        const double pessimistic = t * fit_rows / static_cast<double>(rows);
        if (pessimistic <= left) return {true, pessimistic};
        if (std::isfinite(before)) {
            const double per_row =
                std::max(0.0, (t - before) / static_cast<double>(rows - before_rows));
            optimistic = t + per_row * (fit_rows - static_cast<double>(rows));
            if (optimistic > left) return {false, optimistic};
        }
        if (2.0 * t > left) return {false, std::isfinite(optimistic) ? optimistic : pessimistic};
        before = t;
        before_rows = rows;
    }
    return {true, optimistic};
}

// The final step's name: candidates that share it take about the same time.
std::string kind_of(const std::vector<Stage>& stages, const std::vector<std::size_t>& choice) {
    return stages.back()[choice.back()].name.cast<std::string>();
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

// The search: candidates in `order` until the total budget is spent.  A candidate that cannot
// be expected to finish in what is left of the budget (by the time of a candidate with the same
// final step, or else by trials) is skipped; when nothing else finished, the one expected to be
// quickest is tried last, so that one pipeline always gets through.
std::vector<Result> search(const std::vector<Stage>& stages,
                           const std::vector<std::vector<std::size_t>>& order, const Split& d,
                           double total, double per_pipeline, Clock::time_point start) {
    std::map<std::string, double> expected;  // by kind: the last full fit, or what trials told
    std::vector<Result> results;
    std::size_t finished = 0;
    for (const auto& choice : order) {
        if (finished > 0 && seconds_since(start) >= total) break;
        const std::string kind = kind_of(stages, choice);
        const double left = total - seconds_since(start);
        Foretold f;
        if (expected.count(kind)) {
            f.seconds = expected[kind];
            f.fits = !(f.seconds > left);
        } else {
            f = foretold(stages, choice, d, left);
            expected[kind] = f.seconds;
        }
        if (!f.fits) {
            Result r;
            r.choice = choice;
            r.expected = f.seconds;
            r.status = "skipped: expected " + seconds_text(f.seconds) + ", " +
                       seconds_text(std::max(0.0, total - seconds_since(start))) + " left";
            results.push_back(std::move(r));
            continue;
        }
        results.push_back(try_candidate(stages, choice, d, per_pipeline));
        if (scored(results.back())) {
            ++finished;
            expected[kind] = results.back().seconds;
        }
    }
    if (finished == 0) {
        Result* quickest = nullptr;
        for (auto& r : results) {
            if (skipped(r) && (!quickest || r.expected < quickest->expected)) quickest = &r;
        }
        if (quickest) *quickest = try_candidate(stages, quickest->choice, d, per_pipeline);
    }
    return results;
}

py::object fit(Args& a) {
    const auto start = Clock::now();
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
    Split d;
    d.rows = rows;
    d.fit_rows = rows - held;
    d.outputs = outputs;
    d.X_fit = held ? rows_of(X, 0, d.fit_rows) : py::object(X);
    d.y_fit = held ? rows_of(y, 0, d.fit_rows) : y;
    d.X_val = held ? rows_of(X, d.fit_rows, rows) : py::object(X);
    d.y_val =
        (held ? rows_of(y, d.fit_rows, rows) : y).attr("reshape")(held ? held : rows, outputs);

    const auto order = search_order(stages, platform == "spark_node_random_search");
    const std::vector<Result> results = search(stages, order, d, total, per_pipeline, start);
    const auto ranked = leaders_of(results, n_leaders);
    if (ranked.empty()) {
        std::string why = "no candidate";
        for (const auto& r : results) {
            if (!skipped(r)) {
                why = r.status;
                break;
            }
        }
        tessil::raise(PyExc_RuntimeError,
                      "No pipeline of the stages could be fitted; the first one " + why);
    }

    // Each leader is refitted on all rows when what is left of the budget holds the refit (its
    // search time, grown with the rows); otherwise it keeps its fit on the search rows.
    const double refit_share = static_cast<double>(rows) / static_cast<double>(d.fit_rows);
    py::list leaders, names;
    for (const Result* r : ranked) {
        const bool refit = seconds_since(start) + r->seconds * refit_share <= total;
        leaders.append(refit ? fit_pipeline(pipeline_of(stages, r->choice), X, y) : r->fitted);
        names.append(describe(stages, r->choice));
    }
    py::list board;
    for (const auto& r : results) {
        py::dict row;
        row["pipeline"] = describe(stages, r.choice);
        row["score"] = scored(r) ? r.score : std::nan("");
        row["seconds"] = r.seconds;
        row["status"] = r.status;
        board.append(row);
    }
    self.attr("leaderboard_") = board;
    self.attr("leader_names_") = names;
    self.attr("leaders_") = leaders;
    self.attr("n_pipelines_explored_") =
        std::count_if(results.begin(), results.end(), [](const Result& r) { return !skipped(r); });
    self.attr("n_pipelines_finished_") = std::count_if(results.begin(), results.end(), scored);
    self.attr("n_features_in_") = X.shape(1);
    self.attr("n_outputs_") = outputs;
    self.attr("_one_dimensional_target") = py::bool_(ydim == 1);
    return self;
}

py::object predict(Args& a) {
    py::object self = a.self();
    auto X = tessil::float64_table(a["X"]);
    tessil::require_fitted_width(self, "leaders_", "EnsembleRegressor", X.shape(1));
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
            "fifths of the rows and scoring its mean absolute error on the newest fifth.\n"
            "`total_execution_time` bounds the whole fit: no new candidate starts once it has\n"
            "passed, nor one that cannot be expected to finish in what is left (by the time of a\n"
            "candidate with the same final step, or else by trial fits on 1/64, 1/32, ... of the\n"
            "rows).  One pipeline always finishes: when nothing else did, the skipped candidate\n"
            "expected to be quickest is tried.  A candidate that took longer than\n"
            "`execution_time_per_pipeline` seconds is only used when no other finished.  The\n"
            "`n_leaders_for_ensemble` best are refitted on all rows where the budget leaves time\n"
            "for it (else they keep their fit on the older rows), and `predict` averages their\n"
            "predictions ('voting', the one `ensemble_type`).  `leaderboard_` lists every\n"
            "candidate considered, with its score (negated mean absolute error), time and status\n"
            "('finished', 'over budget', 'failed: ...', or 'skipped: ...' with its expected "
            "time);\n"
            "`n_pipelines_explored_` counts those tried.  `n_estimators_for_pred_interval` and\n"
            "`max_samples_for_pred_interval` are kept for interval estimates.")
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
