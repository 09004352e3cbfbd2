#include "tessil/window_detection.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/kernels/otsu_threshold.hpp"
#include "tessil/pipeline_support.hpp"

namespace tessil {

py::object raw_scores(py::handle detector, py::handle X) {
    py::object np = numpy();
    py::object out;
    if (py::hasattr(detector, "anomaly_score")) {
        out = detector.attr("anomaly_score")(X);
    } else if (py::hasattr(detector, "score_samples")) {
        out = detector.attr("score_samples")(X).attr("__neg__")();
    } else if (py::hasattr(detector, "mahalanobis")) {
        out = np.attr("sqrt")(detector.attr("mahalanobis")(X));
    } else if (py::hasattr(detector, "kneighbors")) {
        py::tuple found = detector.attr("kneighbors")(X);
        out = np.attr("mean")(found[0], py::arg("axis") = 1);
    } else if (py::hasattr(detector, "decision_function")) {
        out = detector.attr("decision_function")(X).attr("__neg__")();
    } else {
        raise(PyExc_TypeError, "The last step " + py::repr(detector).cast<std::string>() +
                                   " offers no way to score rows");
    }
    return np.attr("asarray")(out, py::arg("dtype") = "float64").attr("reshape")(-1);
}

py::object member_scores(py::handle est, py::handle X) {
    if (!py::hasattr(est, "steps")) return raw_scores(est, X);
    py::object head = est.attr("__getitem__")(py::slice(0, -1, 1));
    return raw_scores(est.attr("__getitem__")(py::int_(-1)), head.attr("transform")(X));
}

void fit_quietly(py::handle est, py::handle X) {
    py::object warnings = py::module_::import("warnings");
    within(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("filterwarnings")("ignore", py::arg("message") = "max_samples",
                                        py::arg("category") = py::handle(PyExc_UserWarning));
        return sized_threads(X, [&] { return est.attr("fit")(X); });
    });
}

py::object fit_window_steps(py::handle self, py::handle W) {
    py::object steps = self.attr("steps");
    if (steps.is_none() || py::len(steps) == 0) {
        raise(PyExc_ValueError, "steps must be a non-empty list of (name, estimator) pairs");
    }
    py::object model = cloned_pipeline(steps, false);
    fit_quietly(model, W);
    py::setattr(self, "model_", model);
    return model;
}

namespace {

// A (count, 1) column: each window's row scored by the smallest score of the windows of W
// that hold it.
py::object covering_residuals(const py::array_t<double>& window_scores, py::handle W) {
    const py::ssize_t count = window_scores.size();
    const py::ssize_t length =
        py::len(W) > 0 ? W.attr("shape")[py::int_(1)].cast<py::ssize_t>() : 1;
    auto out = new_f64(count, 1);
    const double* src = window_scores.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        kernels::covering_window_min(src, count, length, dst);
    }
    return out;
}

}  // namespace

py::object window_residuals(py::handle self, py::handle W) {
    py::object model = self.attr("model_");
    return covering_residuals(as_f64(sized_threads(W, [&] { return member_scores(model, W); })), W);
}

py::object fit_ensemble(py::handle self, py::handle X, py::list members) {
    if (py::len(members) == 0) raise(PyExc_ValueError, "detectors is empty");
    py::object np = numpy();
    py::object clone = import("sklearn.base.clone");
    py::list fitted, centers, scales;
    for (auto item : members) {
        py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(item));
        py::object est = clone(pair[1]);
        fit_quietly(est, X);
        py::object raw = member_scores(est, X);
        const double c = np.attr("median")(raw).cast<double>();
        double s =
            1.4826 * np.attr("median")(np.attr("abs")(raw.attr("__sub__")(c))).cast<double>();
        if (!(s > 0)) s = np.attr("std")(raw).cast<double>();
        if (!(s > 0)) s = 1.0;
        fitted.append(py::make_tuple(pair[0], est));
        centers.append(c);
        scales.append(s);
    }
    py::setattr(self, "detectors_", fitted);
    py::setattr(self, "centers_", centers);
    py::setattr(self, "scales_", scales);
    return py::reinterpret_borrow<py::object>(self);
}

py::object ensemble_scores(py::handle self, py::handle X) {
    py::object total = py::none();
    py::list fitted = self.attr("detectors_");
    for (std::size_t i = 0; i < py::len(fitted); ++i) {
        py::object est = fitted[i].cast<py::tuple>()[1];
        py::object z = member_scores(est, X)
                           .attr("__sub__")(self.attr("centers_")[py::int_(i)])
                           .attr("__truediv__")(self.attr("scales_")[py::int_(i)]);
        total = total.is_none() ? z : total.attr("__add__")(z);
    }
    return total.attr("__truediv__")(py::len(fitted));
}

// ---------------------------------------------------------------------------------------------
// Window pipeline bases

namespace {

constexpr const char* kPipeline = "tessil_ts_libs.deps.brenk.time_series.pipeline.AnomalyPipeline";

// Whether a scoring method names an Otsu cut; `global` tells which.
bool otsu_method(py::handle method, bool* global) {
    if (!py::isinstance<py::str>(method)) return false;
    const std::string text = py::str(method).attr("lower")().cast<std::string>();
    *global = text == "otsu_global_label";
    return *global || text == "otsu_label";
}

// Scores by the anomaly pipeline's own code: chi-square scores of the rows, with Otsu
// thresholds computed over them (and over the training rows' scores for the global cut).
py::tuple otsu_scores(py::handle self, py::handle X, py::handle prediction_type, bool global) {
    py::object parent_score = import(kPipeline).attr("anomaly_score");
    py::object twin = py::module_::import("copy").attr("copy")(self);
    twin.attr("scoring_method") = "chisquare";
    py::tuple scored = parent_score(twin, X, prediction_type, true);
    auto scores = f64_copy(scored[0]);
    py::object values = scores;
    if (global) {
        py::list parts;
        parts.append(parent_score(twin, py::none(), "training", false));
        parts.append(scores);
        values = numpy().attr("vstack")(parts);
    }
    auto pool = as_f64(values);
    const double floor = py::float_(self.attr("scoring_threshold")).cast<double>();
    double cut;
    {
        py::gil_scoped_release release;
        cut = kernels::otsu_threshold_log(pool.data(), pool.size());
    }
    if (!(cut >= floor)) cut = floor;
    py::object thresholds = numpy().attr("full_like")(scores, cut);
    return py::make_tuple(scores, thresholds);
}

// -1.0 where a score is above its threshold, 1.0 elsewhere; one column when aggregated.
py::object labels_of(py::handle self, py::tuple scored) {
    py::object np = numpy();
    py::object labels = np.attr("where")(scored[0].attr("__gt__")(scored[1]), -1.0, 1.0);
    if (py::bool_(getattr_or(self, "aggregate_ad_labels", py::bool_(false)))) {
        labels = np.attr("min")(labels, py::arg("axis") = 1, py::arg("keepdims") = true);
    }
    return labels;
}

// With fewer training windows than this the anomaly pipeline holds none out: it calibrates on
// the windows the steps were fitted on.
constexpr py::ssize_t kFewWindows = 50;
constexpr py::ssize_t kFolds = 5;

// Residuals of the windows W, each fifth of them (in order) scored by clones of the steps
// fitted on the other four fifths.
py::object out_of_fold_residuals(py::handle self, py::handle W) {
    py::object np = numpy();
    py::object windows = py::reinterpret_borrow<py::object>(W);
    const auto count = static_cast<py::ssize_t>(py::len(W));
    auto scores = new_f64(count);
    for (py::ssize_t k = 0; k < kFolds; ++k) {
        const py::ssize_t start = count * k / kFolds, stop = count * (k + 1) / kFolds;
        py::object rest = np.attr("concatenate")(
            py::make_tuple(windows[py::slice(0, start, 1)], windows[py::slice(stop, count, 1)]));
        py::object model = cloned_pipeline(self.attr("steps"), false);
        fit_quietly(model, rest);
        auto block = as_f64(member_scores(model, windows[py::slice(start, stop, 1)]));
        std::copy(block.data(), block.data() + (stop - start), scores.mutable_data() + start);
    }
    return covering_residuals(scores, W);
}

// A detector with more values in a window than there are windows (principal components of
// 150-row windows) reconstructs the windows it was fitted on almost exactly, so a calibration on
// them makes every new row look anomalous.  When the steps are fitted on too few windows for
// the pipeline to hold any out, out-of-fold residuals of those windows are kept for the next
// residuals call, which uses them if it is for the same windows (the calibration) and drops
// them otherwise.
py::object fit_base_steps(py::handle self, py::handle W) {
    py::object model = fit_window_steps(self, W);
    const auto count = static_cast<py::ssize_t>(py::len(W));
    py::object kept = py::none();
    if (count < kFewWindows && count >= 2 * kFolds) {
        kept = py::make_tuple(W, out_of_fold_residuals(self, W));
    }
    py::setattr(self, "_out_of_fold", kept);
    return model;
}

py::object base_residuals(py::handle self, py::handle W) {
    py::object kept = getattr_or(self, "_out_of_fold", py::none());
    if (py::hasattr(self, "_out_of_fold")) py::delattr(self, "_out_of_fold");
    if (!kept.is_none() && py::object(kept[py::int_(0)]).is(W)) return kept[py::int_(1)];
    return window_residuals(self, W);
}

// Without stored training rows the first `lookback_win` - 1 rows of X only open windows, so
// fewer rows than a window would score nothing: say so rather than return no scores.
void require_a_window(py::handle self, py::handle X) {
    if (X.is_none() || !py::hasattr(self, "lookback_")) return;  // unfitted: scoring says so
    py::object history = getattr_or(self, "history_", py::none());
    if (!history.is_none() && py::len(history) > 0) return;
    const py::ssize_t length = integer_of(self.attr("lookback_"), "lookback_");
    const auto rows = static_cast<py::ssize_t>(py::len(X));
    if (rows < length) {
        raise(PyExc_ValueError, "Scoring needs at least " + std::to_string(length) +
                                    " rows for a look-back window of " + std::to_string(length) +
                                    " when no training rows are stored "
                                    "(store_lookback_history=False); got " +
                                    std::to_string(rows));
    }
}

py::tuple scored_rows(py::handle self, py::handle X, py::handle prediction_type) {
    require_a_window(self, X);
    bool global = false;
    if (otsu_method(self.attr("scoring_method"), &global))
        return otsu_scores(self, X, prediction_type, global);
    return import(kPipeline).attr("anomaly_score")(self, X, prediction_type, true);
}

// The anomaly pipeline's own setter, which also takes the two Otsu methods.
py::object set_scoring(Args& a) {
    py::object self = a.self();
    py::object method = a["scoring_method"];
    py::object setter = import(kPipeline).attr("set_anomaly_scoring_params");
    bool global = false;
    const bool otsu = otsu_method(method, &global);
    setter(self, otsu ? py::none() : method, a["scoring_threshold"], a["observation_window"]);
    if (otsu) self.attr("scoring_method") = method;
    return self;
}

}  // namespace

ParamList window_base_params(bool aggregate_labels) {
    py::object none = py::none();
    ParamList params = {{"steps", none},
                        {"feature_columns", none},
                        {"target_columns", none},
                        {"lookback_win", none},
                        {"pred_win", py::int_(1)},
                        {"time_column", none},
                        {"store_lookback_history", py::bool_(true)},
                        {"distance_metric", py::str("mse")},
                        {"observation_window", py::int_(10)},
                        {"scoring_method", py::str("otsu_label")},
                        {"scoring_threshold", py::int_(2)}};
    if (aggregate_labels) params.emplace_back("aggregate_ad_labels", py::bool_(true));
    params.push_back(varkw("kwargs"));
    return params;
}

py::object window_base_class(py::module_& m, const char* name, py::object base,
                             const std::string& doc, bool aggregate_labels) {
    py::object none = py::none();
    return ClassBuilder(m, name)
        .bases(std::vector<py::object>{std::move(base)})
        .doc(doc)
        .attr("_window_includes_current", py::bool_(true))
        .attr("_one_sided_residuals", py::bool_(true))
        .init(window_base_params(aggregate_labels),
              [](Args& a) { a.self().attr("kwargs") = a["kwargs"]; })
        .method("_fit_model", {"self", "W", "Y"},
                [](Args& a) { return fit_base_steps(a.self(), a["W"]); })
        .method("_residuals", {"self", "W", "Y"},
                [](Args& a) { return base_residuals(a.self(), a["W"]); })
        .method(
            "anomaly_score",
            {"self",
             {"X", none},
             {"prediction_type", py::str("recent")},
             {"return_threshold", py::bool_(true)}},
            [](Args& a) -> py::object {
                py::tuple scored = scored_rows(a.self(), a["X"], a["prediction_type"]);
                if (py::bool_(a["return_threshold"])) return scored;
                return scored[0];
            },
            "Anomaly scores (larger is more anomalous), with their thresholds when "
            "return_threshold is true: a pair of (rows, columns) arrays.")
        .method(
            "predict", {"self", {"X", none}, {"prediction_type", py::str("recent")}},
            [](Args& a) -> py::object {
                return labels_of(a.self(), scored_rows(a.self(), a["X"], a["prediction_type"]));
            },
            "Anomaly labels (-1 anomaly, +1 normal), one row per scored row.")
        .method("set_anomaly_scoring_params",
                {"self",
                 {"scoring_method", none},
                 {"scoring_threshold", none},
                 {"observation_window", none}},
                set_scoring, "Sets the scoring used by the next anomaly_score and predict.")
        .finish();
}

py::object configured_pipeline_class(py::module_& m, const char* name, py::object base,
                                     const std::string& doc, const PipelineDefaults& defaults) {
    py::object none = py::none();
    ParamList params = {
        {"steps", defaults.steps},
        kwonly("feature_columns", none),
        kwonly("target_columns", none),
        kwonly("lookback_win", defaults.lookback_win),
        kwonly("pred_win", py::int_(defaults.pred_win)),
        kwonly("time_column", none),
        kwonly("store_lookback_history", py::bool_(defaults.store_lookback_history)),
        kwonly("distance_metric", py::str("mse")),
        kwonly("observation_window", py::int_(10)),
        kwonly("scoring_method", py::str(defaults.scoring_method)),
        kwonly("scoring_threshold", py::int_(2))};
    if (defaults.aggregate_labels) params.push_back(kwonly("aggregate_ad_labels", py::bool_(true)));
    params.push_back(varkw("kwargs"));
    // The class itself, known once it is made: the base's __init__ is the next one after it.
    auto cls = std::make_shared<py::object>();
    ClassBuilder builder(m, name);
    builder.bases(std::vector<py::object>{std::move(base)})
        .doc(doc)
        .init_custom(params, [cls](Args& a) {
            py::dict passed;
            const ParamList& table = a.params();
            for (std::size_t i = 1; i < table.size(); ++i) {
                if (table[i].kind == Kind::VarKeyword) continue;
                passed[py::str(table[i].name)] = a[i];
            }
            for (auto item : py::dict(a["kwargs"])) passed[item.first] = item.second;
            py::object super = py::module_::import("builtins").attr("super");
            super(*cls, a.self()).attr("__init__")(**passed);
        });
    if (defaults.pipeline_name != nullptr) {
        std::string pipeline_name = defaults.pipeline_name;
        builder.method(
            "get_pipeline_name", {"self"},
            [pipeline_name](Args&) -> py::object { return py::str(pipeline_name); },
            "The pipeline's unique name.");
    }
    *cls = builder.finish();
    return *cls;
}

py::object sibling(py::module_& m, const char* module, const char* name) {
    py::object package = m.attr("__name__").attr("rpartition")(".")[py::int_(0)];
    return py::module_::import("importlib")
        .attr("import_module")(std::string(".") + module, package)
        .attr(name);
}

}  // namespace tessil
