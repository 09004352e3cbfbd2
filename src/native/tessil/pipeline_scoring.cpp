/*
 * Turns rows of X into anomaly scores, thresholds and labels for the anomaly pipelines. score_rows
 * first reads the calibration that `fit` leaves on the instance: train_residuals_, center_,
 * scale_, q1_, q3_ and, when present, tail_factor_. It then gets residuals of X through the
 * instance's `_residuals` hook over look-back windows and stacks them under the training
 * residuals, so that window-based methods see the history. The scoring kernel runs without the
 * GIL, and only the trailing rows that the prediction type asks for are kept. labels_of,
 * anomaly_score, anomaly_predict and set_scoring are the Python-facing layer over score_rows.
 */
#include "tessil/pipeline_scoring.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/score_scales.hpp"
#include "tessil/pipeline_support.hpp"
#include "tessil/pipeline_windows.hpp"

namespace tessil::pipeline {

namespace {

// Names of scoring methods and prediction types (enumeration members, values or names).
const std::vector<std::pair<std::string, ScoringMethod>>& method_names() {
    // Built once on first use; its order is also the order the names appear in in
    // scoring_method_of's error message.
    static const std::vector<std::pair<std::string, ScoringMethod>> names = {
        {"chisquare", ScoringMethod::ChiSquare},
        {"iid", ScoringMethod::IID},
        {"qscore", ScoringMethod::QScore},
        {"sliding_window", ScoringMethod::SlidingWindow},
        {"adaptive_sliding_window", ScoringMethod::AdaptiveSlidingWindow},
        {"contextual_anomaly", ScoringMethod::Contextual}};
    return names;
}

enum class Prediction { Training, Recent, Batch, Sliding };

// option_text lower-cases the text and unwraps enumeration members, so "Batch" and a member whose
// value is "batch" both match; non-strings become "" and fall through to the ValueError.
Prediction prediction_type_of(py::handle v) {
    const std::string text = option_text(v);
    if (text == "training") return Prediction::Training;
    if (text == "recent") return Prediction::Recent;
    if (text == "batch") return Prediction::Batch;
    if (text == "sliding") return Prediction::Sliding;
    tessil::raise(PyExc_ValueError, "Unknown prediction type " + text_of(v) +
                                        "; use one of: training, recent, batch, sliding");
}

// Residuals of the rows of X (the stored history supplies the windows of its first rows).
py::array_t<double> residuals_of(py::handle self, py::handle X) {
    // X must have exactly as many columns as at fit, checked against n_features_in_ before any
    // windows are built.
    Table B = tessil::float64_table(X);
    const py::ssize_t expected = tessil::integer_of(self.attr("n_features_in_"), "n_features_in_");
    if (B.shape(1) != expected) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(B.shape(1)) +
                                            " columns, but the pipeline was fitted on " +
                                            std::to_string(expected) + " columns");
    }
    Layout lay = layout_of(self, B.shape(1));
    py::object history = self.attr("history_");
    // When history_ is None or empty, the windows come from X alone, so its first rows may produce
    // no window and count can be 0.
    Table C = !history.is_none() && py::len(history) > 0 ? below_history(history, B) : B;
    auto [W, Y] = windows(C, lay);
    const py::ssize_t count = W.shape(0);
    // The width is read from train_residuals_ so that an empty result still has the column count
    // that the stacking in score_rows needs.
    const py::ssize_t width =
        self.attr("train_residuals_").attr("shape")[py::int_(1)].cast<py::ssize_t>();
    if (count == 0) return tessil::new_f64(0, width);
    return as_residuals(self.attr("_residuals")(W, Y), count);
}

}  // namespace

// Linear search over the six known names; the error lists them all, comma-separated, as
// "chisquare, iid, qscore, ...".
ScoringMethod scoring_method_of(py::handle v) {
    const std::string text = option_text(v);
    for (const auto& [name, method] : method_names()) {
        if (name == text) return method;
    }
    std::string known;
    for (const auto& item : method_names()) known += (known.empty() ? "" : ", ") + item.first;
    tessil::raise(PyExc_ValueError,
                  "Unknown scoring method " + text_of(v) + "; use one of: " + known);
}

// A 1-D result is read as one column, e.g. shape (5,) becomes (5, 1); any other rank, or a row
// count different from `rows`, raises.
py::array_t<double> as_residuals(py::handle r, py::ssize_t rows) {
    py::object arr = numpy().attr("array")(r, py::arg("dtype") = "float64");
    if (arr.attr("ndim").cast<int>() == 1) arr = arr.attr("reshape")(-1, 1);
    if (arr.attr("ndim").cast<int>() != 2 || py::len(arr) != static_cast<std::size_t>(rows)) {
        tessil::raise(PyExc_ValueError, "residuals must hold one row per window");
    }
    return tessil::as_f64(arr);
}

Scored score_rows(py::handle self, py::handle X, py::handle prediction_type) {
    tessil::require_fitted(self, "train_residuals_",
                           "This anomaly pipeline instance is not fitted yet. Call 'fit' with "
                           "appropriate arguments before using this estimator.");
    const Prediction pt = prediction_type_of(prediction_type);
    const ScoringMethod method = scoring_method_of(self.attr("scoring_method"));
    const long window = whole_number(self.attr("observation_window"), "observation_window", 10, 1);
    const double threshold = py::float_(self.attr("scoring_threshold")).cast<double>();
    py::object np = numpy();
    auto train = tessil::as_f64(self.attr("train_residuals_"));

    // With X None the training residuals alone are scored and all are kept; 'recent' and 'sliding'
    // refuse this case below.
    Table series = train;
    py::ssize_t keep = train.shape(0);
    if (X.is_none()) {
        if (pt == Prediction::Recent || pt == Prediction::Sliding) {
            tessil::raise(PyExc_ValueError, "The '" + option_text(prediction_type) +
                                                "' prediction type scores new rows: X is required");
        }
    } else {
        auto fresh = residuals_of(self, X);
        py::list parts;
        parts.append(train);
        parts.append(fresh);
        series = tessil::as_f64(np.attr("vstack")(parts));
        // Contextual scoring looks at residuals on both sides, so every row is returned, training
        // rows first; other methods return only the rows of X.
        if (method == ScoringMethod::Contextual) {
            keep = series.shape(0);
        } else {
            keep = fresh.shape(0);
            // E.g. 50 fresh rows with observation_window 10 keep only the last 10.
            if (pt == Prediction::Recent) keep = std::min<py::ssize_t>(keep, window);
        }
    }

    const py::ssize_t n = series.shape(0), d = series.shape(1);
    auto center = tessil::as_f64(self.attr("center_"));
    auto scale = tessil::f64_copy(self.attr("scale_"));
    auto q1 = tessil::f64_copy(self.attr("q1_"));
    auto q3 = tessil::f64_copy(self.attr("q3_"));
    // Every calibration vector must hold one value per residual column d, since the kernels index
    // them by column.
    if (center.size() != d || scale.size() != d || q1.size() != d || q3.size() != d) {
        tessil::raise(PyExc_ValueError, "calibration and residual widths differ");
    }
    // Pipelines fitted before the scale covered the residuals' tail have no tail factors.
    py::object tail = tessil::getattr_or(self, "tail_factor_", py::none());
    // The kernel adjusts scale, q1 and q3 by the tail factors before scoring, writing into those
    // three arrays while only reading center.
    if (!tail.is_none()) {
        auto k = tessil::as_f64(tail);
        if (k.size() != d)
            tessil::raise(PyExc_ValueError, "calibration and residual widths differ");
        tessil::kernels::widen_calibration(k.data(), d, center.data(), scale.mutable_data(),
                                           q1.mutable_data(), q3.mutable_data());
    }
    auto scores = tessil::new_f64(n, d);
    auto thresholds = tessil::new_f64(n, d);
    {
        const double* r = series.data();
        tessil::kernels::ScoringCalibration cal{center.data(), scale.data(), q1.data(), q3.data()};
        // Class attribute set by window_pipeline_class; false when the class lacks it.
        const bool one_sided =
            py::bool_(tessil::getattr_or(self, "_one_sided_residuals", py::bool_(false)));
        double* s = scores.mutable_data();
        double* t = thresholds.mutable_data();
        // Inside this block only raw pointers taken beforehand are touched; the arrays that own
        // them stay alive in the enclosing scope, so Python objects are not needed while the GIL
        // is released.
        py::gil_scoped_release release;
        tessil::kernels::score_residuals(method, r, n, d, cal, window, threshold, one_sided, s, t);
        const bool qscore = method == ScoringMethod::QScore;
        // The qscore kernel output is rewritten in place over all n * d cells into the squared
        // form that kScoringDoc describes.
        if (qscore) tessil::kernels::qscore_as_squared_deviation(s, n * d);
        // For one-sided pipelines only chisquare and qscore scores are rewritten from the
        // residuals and calibration; the other methods keep the kernel's scores.
        if (one_sided && (qscore || method == ScoringMethod::ChiSquare)) {
            tessil::kernels::signed_one_sided_scores(qscore, r, n, d, center.data(), scale.data(),
                                                     q1.data(), q3.data(), s);
        }
    }
    Scored out;
    // Keeps the last `keep` rows, e.g. 100 training rows plus 20 fresh gives n = 120, keep = 20,
    // rows 100 to 119; numpy.array turns the slice into an array of its own.
    out.scores = tessil::as_f64(np.attr("array")(slice_rows(scores, n - keep, n)));
    out.thresholds = tessil::as_f64(np.attr("array")(slice_rows(thresholds, n - keep, n)));
    return out;
}

// Scores and thresholds share one shape, so label_scores compares them cell by cell over the flat
// size.
py::array_t<double> labels_of(const Scored& s) {
    auto labels = tessil::new_f64(s.scores.shape(0), s.scores.shape(1));
    const double* sc = s.scores.data();
    const double* th = s.thresholds.data();
    double* lb = labels.mutable_data();
    const auto n = s.scores.size();
    {
        py::gil_scoped_release release;
        tessil::kernels::label_scores(sc, th, n, lb);
    }
    return labels;
}

py::object scores_result(const Scored& s, py::handle return_threshold) {
    // Any truthy return_threshold gives the (scores, thresholds) pair.
    if (py::bool_(py::reinterpret_borrow<py::object>(return_threshold)))
        return py::make_tuple(s.scores, s.thresholds);
    return s.scores;
}

py::object anomaly_score(Args& a) {
    return scores_result(score_rows(a.self(), a["X"], a["prediction_type"]), a["return_threshold"]);
}

py::object anomaly_predict(Args& a) {
    return labels_of(score_rows(a.self(), a["X"], a["prediction_type"]));
}

// Each parameter that is given is checked before it is stored, and None keeps the current value; a
// bad later parameter raises after earlier ones have already been set. Returns self, so calls can
// be chained.
py::object set_scoring(Args& a) {
    py::object self = a.self();
    if (!a["scoring_method"].is_none()) {
        scoring_method_of(a["scoring_method"]);  // reject unknown methods now
        self.attr("scoring_method") = a["scoring_method"];
    }
    if (!a["scoring_threshold"].is_none()) {
        (void)tessil::float_of(a["scoring_threshold"], "scoring_threshold");
        self.attr("scoring_threshold") = a["scoring_threshold"];
    }
    if (!a["observation_window"].is_none()) {
        whole_number(a["observation_window"], "observation_window", 10, 1);
        self.attr("observation_window") = a["observation_window"];
    }
    return self;
}

const char* const kScoringDoc =
    "Scoring methods (`scoring_method`; enumeration members, their values or names):\n"
    "  chisquare   squared standardised residual (threshold in squared standard deviations);\n"
    "  iid         -log10 of the Gaussian tail probability of the residual;\n"
    "  qscore      distance outside the calibration inter-quartile box, in robust standard\n"
    "              deviations (box width / 1.349), squared;\n"
    "  sliding_window / adaptive_sliding_window / contextual_anomaly   squared deviation from\n"
    "              the previous `observation_window` residuals, from an adaptive level, or from\n"
    "              the `observation_window` residuals on either side.\n"
    "A row is labelled -1 when its score exceeds `scoring_threshold`, +1 otherwise.\n"
    "Prediction types: 'training' and 'batch' score every row of X, or the training rows when\n"
    "X is None; 'sliding' scores every row of X; 'recent' the last `observation_window` rows\n"
    "of X.  So that every score belongs to a row of X, only contextual scoring of X returns\n"
    "the training rows too (first).";

}  // namespace tessil::pipeline
