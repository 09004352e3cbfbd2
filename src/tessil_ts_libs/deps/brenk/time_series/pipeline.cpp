// Stand-in: provides the forecasting and anomaly pipelines that the delivered modules call.
// Forecasting and anomaly pipelines over look-back windows.
//
// An anomaly pipeline cuts its training table into look-back windows, fits its steps on them,
// and measures a residual for every window: a forecast error (PredAD), or whatever a
// subclass defines (detector scores, reconstruction errors).  Residuals on a held-out tail of
// the training windows calibrate the scoring; new rows are then scored by one of the scoring
// methods (see kernels/residual_scoring.hpp) and labelled -1 (anomaly) or +1.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/kernels/out_of_line_rows.hpp"
#include "tessil/kernels/residual_scoring.hpp"
#include "tessil/kernels/score_scales.hpp"
#include "tessil/module.hpp"
#include "tessil/operator_support.hpp"
#include "tessil/parallel_support.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;
using tessil::kernels::ScoringMethod;

namespace {

using Table = py::array_t<double, py::array::c_style>;

// Forecast errors beyond this many robust standard deviations mark a row as out of line.
constexpr double kRepairCutoff = 4.0;
// Rounds of repairs of out-of-line rows, earliest first, before the rest are repaired at once.
constexpr int kRepairRounds = 16;

std::string text_of(py::handle o) { return py::repr(o).cast<std::string>(); }

using tessil::numpy;

constexpr double kLongestWindow = 1e15;

// A whole number of at least `minimum` from an int, a whole float or None/"auto" (-> fallback).
long whole_number(py::handle v, const char* what, long fallback, long minimum) {
    if (v.is_none()) return fallback;
    if (py::isinstance<py::str>(v)) {
        if (py::str(v).attr("lower")().cast<std::string>() == "auto") return fallback;
        tessil::raise(PyExc_ValueError,
                      std::string(what) + " must be a whole number; got " + text_of(v));
    }
    const double d = tessil::float_of(v, what);
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(minimum)) {
        tessil::raise(PyExc_ValueError, std::string(what) + " must be a whole number of at least " +
                                            std::to_string(minimum) + "; got " + text_of(v));
    }
    // Window sizes are added up: none may come near what a long holds.
    if (d > kLongestWindow) {
        tessil::raise(PyExc_ValueError,
                      std::string(what) + " is longer than any table can be; got " + text_of(v));
    }
    return static_cast<long>(d);
}

// --------------------------------------------------------------------------------------------
// Names of scoring methods and prediction types (enumeration members, values or names).

using tessil::option_text;

const std::vector<std::pair<std::string, ScoringMethod>>& method_names() {
    static const std::vector<std::pair<std::string, ScoringMethod>> names = {
        {"chisquare", ScoringMethod::ChiSquare},
        {"iid", ScoringMethod::IID},
        {"qscore", ScoringMethod::QScore},
        {"sliding_window", ScoringMethod::SlidingWindow},
        {"adaptive_sliding_window", ScoringMethod::AdaptiveSlidingWindow},
        {"contextual_anomaly", ScoringMethod::Contextual}};
    return names;
}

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

enum class Prediction { Training, Recent, Batch, Sliding };

Prediction prediction_type_of(py::handle v) {
    const std::string text = option_text(v);
    if (text == "training") return Prediction::Training;
    if (text == "recent") return Prediction::Recent;
    if (text == "batch") return Prediction::Batch;
    if (text == "sliding") return Prediction::Sliding;
    tessil::raise(PyExc_ValueError, "Unknown prediction type " + text_of(v) +
                                        "; use one of: training, recent, batch, sliding");
}

// --------------------------------------------------------------------------------------------
// Windows

struct Layout {
    long length = 1;  // rows in a window
    long lead = 0;    // rows between a window's last row and the row it is paired with
    py::ssize_t ncols = 0;
    std::vector<std::int64_t> channels;  // table columns inside a window
    std::vector<std::int64_t> targets;   // table columns of the paired row
    long history() const { return length + lead - 1; }
};

Layout layout_of(py::handle self, py::ssize_t ncols) {
    Layout lay;
    lay.ncols = ncols;
    lay.length = whole_number(self.attr("lookback_win"), "lookback_win", 1, 0);
    if (lay.length < 1) lay.length = 1;  // a window holds at least the row itself
    const bool includes_current =
        py::bool_(tessil::getattr_or(self, "_window_includes_current", py::bool_(false)));
    lay.lead = includes_current ? 0 : whole_number(self.attr("pred_win"), "pred_win", 1, 1);
    tessil::PositionRules rules;
    rules.reject_text = true;
    rules.reject_empty = true;
    auto [feats, targets] = tessil::features_and_targets(self.attr("feature_columns"),
                                                         self.attr("target_columns"), ncols, rules);
    lay.channels = tessil::joined(feats, targets);
    lay.targets = std::move(targets);
    return lay;
}

// Windows over rows [0, rows) of `table`: W is (count, length, channels), Y (count, targets)
// holds the paired rows.
std::pair<py::array_t<double>, py::array_t<double>> windows(const Table& table, const Layout& lay) {
    const py::ssize_t rows = table.shape(0);
    const py::ssize_t count = std::max<py::ssize_t>(0, rows - lay.history());
    const py::ssize_t nch = static_cast<py::ssize_t>(lay.channels.size());
    const py::ssize_t nt = static_cast<py::ssize_t>(lay.targets.size());
    py::array_t<double> W({count, static_cast<py::ssize_t>(lay.length), nch});
    auto Y = tessil::new_f64(count, nt);
    const double* src = table.data();
    double* w = W.mutable_data();
    double* y = Y.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::gather_windows(src, lay.ncols, lay.channels.data(), nch, lay.length, 0,
                                        count, w);
        const py::ssize_t first = lay.history();
        tessil::kernels::gather_windows(src, lay.ncols, lay.targets.data(), nt, 1, first, count, y);
    }
    return {W, Y};
}

// --------------------------------------------------------------------------------------------
// Steps

// A fit on small data runs its libraries on one thread; a large one on a few, not every core
// (their pools spin while waiting, and on a busy machine threads past the free cores only wait).
py::object bounded_threads(py::handle data, const tessil::Body& body) {
    constexpr long kThreadedCells = 2000000;
    if (tessil::in_one_thread_task()) return body();  // already on one thread, side by side
    if (data.attr("size").cast<long>() < kThreadedCells) return tessil::sized_threads(data, body);
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    const long threads = std::max(1L, std::min(4L, cores / 2));
    return tessil::within(
        tessil::import("threadpoolctl.threadpool_limits")(py::arg("limits") = threads), body);
}

py::object fit_steps(py::handle self, py::handle W, py::handle Y) {
    py::object steps = self.attr("steps");
    if (steps.is_none() || py::len(steps) == 0) {
        tessil::raise(PyExc_ValueError,
                      "steps must be a non-empty list of (name, estimator) pairs");
    }
    py::object model = tessil::cloned_pipeline(steps, true);
    py::object y = py::none();
    if (!Y.is_none()) {
        y = py::reinterpret_borrow<py::object>(Y);
        if (y.attr("shape")[py::int_(1)].cast<long>() == 1) y = y.attr("ravel")();
    }
    bounded_threads(W, [&] { return model.attr("fit")(W, y); });
    py::setattr(self, "model_", model);
    return model;
}

py::object predict_steps(py::handle self, py::handle W, py::ssize_t ntargets) {
    py::object raw =
        tessil::sized_threads(W, [&] { return self.attr("model_").attr("predict")(W); });
    py::object pred = numpy().attr("asarray")(raw, py::arg("dtype") = "float64");
    return pred.attr("reshape")(py::len(W), ntargets);
}

// Forecast errors of the rows paired with windows W.  A row whose error is far out of line
// would also spoil the forecasts of the rows after it, whose windows hold it: such rows are
// replaced in those windows by their forecasts, and the later rows forecast again.  Rows are
// repaired in rounds, earliest first (see kernels/out_of_line_rows.hpp), so that a replacement
// never comes from a window that still holds an unrepaired row; what is left after the last
// round is replaced at once.
struct Repaired {
    py::array_t<double> pred;  // forecasts of the rows, from the repaired windows
    py::object windows;        // the repaired windows (W itself when nothing was repaired)
    py::object out_of_line;    // (count, d) flags of the rows still out of line, or None
};

Repaired repaired_forecasts(py::handle self, py::handle Wh, py::handle Yh) {
    py::object np = numpy();
    py::object W = py::reinterpret_borrow<py::object>(Wh);
    auto Y = tessil::as_f64(Yh);
    const py::ssize_t count = Y.shape(0), d = Y.shape(1);
    auto pred = tessil::as_f64(predict_steps(self, W, d));
    auto errors = tessil::as_f64(Y - pred);
    if (count < 2) return {pred, W, py::none()};
    // Out of line: beyond kRepairCutoff robust standard deviations of the calibration errors,
    // or of these errors while the pipeline is being calibrated.
    py::object center, scale;
    if (py::hasattr(self, "center_")) {
        center = self.attr("center_");
        scale = self.attr("scale_");
    } else {
        center = np.attr("nanmedian")(errors, py::arg("axis") = 0);
        scale = np.attr("nanmedian")(np.attr("abs")(errors - center), py::arg("axis") = 0) *
                py::float_(1.4826);
    }
    scale = np.attr("maximum")(scale, 1e-12);
    auto out_of_line = [&](const py::object& errs) {
        py::object z = np.attr("abs")(errs - center) / scale;
        return py::array_t<unsigned char, py::array::c_style>::ensure(np.attr("ascontiguousarray")(
            tessil::greater(z, py::float_(kRepairCutoff)), py::arg("dtype") = "uint8"));
    };
    auto marked = out_of_line(errors);
    if (!np.attr("any")(marked).cast<bool>()) return {pred, W, marked};

    auto repaired = tessil::f64_copy(W);
    const py::ssize_t length = repaired.shape(1), chans = repaired.shape(2);
    std::vector<std::int64_t> target_chans;
    for (auto t : self.attr("target_channels_")) target_chans.push_back(t.cast<std::int64_t>());
    if (static_cast<py::ssize_t>(target_chans.size()) != d) return {pred, W, py::none()};
    const long lead = whole_number(self.attr("pred_win"), "pred_win", 1, 1);
    std::vector<unsigned char> done(static_cast<std::size_t>(count * d), 0);
    std::vector<unsigned char> chosen(done.size(), 0);
    const py::ssize_t history = length + lead - 1;
    auto flagged = py::array_t<unsigned char>(count);
    // Replaces the chosen rows by their current forecasts in the windows after them, and
    // forecasts those windows again.
    auto replace = [&](const unsigned char* rows) {
        py::ssize_t changed = 0;
        {
            double* w = repaired.mutable_data();
            const double* v = pred.data();
            unsigned char* f = flagged.mutable_data();
            py::gil_scoped_release release;
            tessil::kernels::replace_in_windows(w, count, length, chans, lead, rows, v,
                                                target_chans.data(), d);
            changed = tessil::kernels::windows_holding(rows, count, d, lead, history, f);
        }
        if (changed == 0) return;
        py::object at = np.attr("flatnonzero")(flagged);
        py::object renewed = tessil::f64_copy(pred);
        renewed[at] = predict_steps(self, py::object(repaired)[at], d);
        pred = tessil::as_f64(renewed);
    };
    for (int round = 0; round < kRepairRounds; ++round) {
        py::ssize_t picked = 0;
        {
            const unsigned char* m = marked.data();
            py::gil_scoped_release release;
            picked = tessil::kernels::repairable_rows(m, done.data(), count, d, length + lead - 1,
                                                      chosen.data());
            for (std::size_t k = 0; k < done.size(); ++k) done[k] |= chosen[k];
        }
        if (picked == 0) return {pred, repaired, marked};
        replace(chosen.data());
        marked = out_of_line(Y - pred);
    }
    // Long runs of out-of-line rows (level shifts) outlast the rounds: the rest at once.
    {
        const unsigned char* m = marked.data();
        for (std::size_t k = 0; k < done.size(); ++k) chosen[k] = m[k] && !done[k];
    }
    replace(chosen.data());
    return {pred, repaired, out_of_line(Y - pred)};
}

py::object forecast_residuals(py::handle self, py::handle W, py::handle Y) {
    return tessil::as_f64(Y) - repaired_forecasts(self, W, Y).pred;
}

// Fits the steps; when some training rows are out of line, fits them again on the repaired
// windows without those rows, so that the model keeps nothing of an anomaly (a spike among the
// training targets, or in the windows of the rows after it, would otherwise bend the fit and
// spoil forecasts far from it).
py::object fit_forecaster(py::handle self, py::handle W, py::handle Y) {
    py::object model = fit_steps(self, W, Y);
    Repaired r = repaired_forecasts(self, W, Y);
    if (r.out_of_line.is_none()) return model;
    py::object np = numpy();
    py::object keep = ~np.attr("any")(r.out_of_line, py::arg("axis") = 1);
    const auto kept = np.attr("count_nonzero")(keep).cast<py::ssize_t>();
    if (kept == static_cast<py::ssize_t>(py::len(W)) || kept < 2) return model;
    py::object rows = np.attr("flatnonzero")(keep);
    return fit_steps(self, r.windows[rows], py::reinterpret_borrow<py::object>(Y)[rows]);
}

// --------------------------------------------------------------------------------------------
// Anomaly pipeline engine

py::array_t<double> as_residuals(py::handle r, py::ssize_t rows) {
    py::object arr = numpy().attr("array")(r, py::arg("dtype") = "float64");
    if (arr.attr("ndim").cast<int>() == 1) arr = arr.attr("reshape")(-1, 1);
    if (arr.attr("ndim").cast<int>() != 2 || py::len(arr) != static_cast<std::size_t>(rows)) {
        tessil::raise(PyExc_ValueError, "residuals must hold one row per window");
    }
    return tessil::as_f64(arr);
}

py::object slice_rows(py::handle arr, py::ssize_t start, py::ssize_t stop) {
    return py::reinterpret_borrow<py::object>(arr)[py::slice(start, stop, 1)];
}

// The number of windows of a training table: at least `needed`, or ValueError.
py::ssize_t training_windows(const Table& A, const Layout& lay, py::ssize_t needed) {
    const py::ssize_t nwin = A.shape(0) - lay.history();
    if (nwin < needed) {
        tessil::raise(PyExc_ValueError,
                      "Training needs at least " + std::to_string(lay.history() + needed) +
                          " rows for a look-back window of " + std::to_string(lay.length) +
                          "; got " + std::to_string(A.shape(0)));
    }
    return nwin;
}

// The last training rows, which start the windows of the first rows scored later; None when
// they are not to be kept or no window needs them.
py::object stored_history(const Table& A, const Layout& lay, bool keep) {
    if (!keep || lay.history() <= 0) return py::none();
    return numpy().attr("array")(slice_rows(A, A.shape(0) - lay.history(), A.shape(0)));
}

// New rows below the stored training rows.
Table below_history(py::handle history, const Table& B) {
    py::list parts;
    parts.append(history);
    parts.append(B);
    return tessil::as_f64(numpy().attr("vstack")(parts));
}

py::object anomaly_fit(Args& a) {
    py::object self = a.self();
    py::object np = numpy();
    Table A = tessil::float64_table(a["X"]);
    Layout lay = layout_of(self, A.shape(1));
    // A refit starts from nothing: no calibration of an earlier fit may leak into this one.
    for (const char* name : {"center_", "scale_", "q1_", "q3_", "train_residuals_", "model_"}) {
        if (py::hasattr(self, name)) py::delattr(self, name);
    }
    const py::ssize_t nwin = training_windows(A, lay, 2);
    auto [W, Y] = windows(A, lay);
    // Where the hooks find things: the table column of each window channel, and the channel
    // of each target.
    py::list channels, target_channels;
    for (auto c : lay.channels) channels.append(c);
    for (auto t : lay.targets) {
        target_channels.append(std::find(lay.channels.begin(), lay.channels.end(), t) -
                               lay.channels.begin());
    }
    self.attr("window_channels_") = channels;
    self.attr("target_channels_") = target_channels;
    py::object fit_model = self.attr("_fit_model");
    py::object residuals = self.attr("_residuals");

    // The last fifth of the windows is held out: its residuals calibrate the scores, so that a
    // model that fits its training rows closely does not make every new row look anomalous.
    py::object calibration;
    if (nwin >= 50) {
        const py::ssize_t split = nwin * 4 / 5;
        fit_model(slice_rows(W, 0, split), slice_rows(Y, 0, split));
        calibration = as_residuals(
            residuals(slice_rows(W, split, nwin), slice_rows(Y, split, nwin)), nwin - split);
    } else {
        fit_model(W, Y);
    }
    auto train = as_residuals(residuals(W, Y), nwin);
    if (!calibration) calibration = train;

    py::object center = np.attr("nanmedian")(calibration, py::arg("axis") = 0);
    py::object absdev = np.attr("abs")(calibration - center);
    py::object scale = np.attr("nanmedian")(absdev, py::arg("axis") = 0) * py::float_(1.4826);
    py::object spread = np.attr("nanstd")(train, py::arg("axis") = 0);
    auto scale_v = tessil::f64_copy(scale);
    auto spread_v = tessil::as_f64(spread);
    auto center_v = tessil::as_f64(center);
    double* sc = scale_v.mutable_data();
    for (py::ssize_t j = 0; j < scale_v.size(); ++j) {
        // Residuals that are almost all equal: fall back on their spread, then on a tiny scale.
        if (!(sc[j] > 0.0)) sc[j] = spread_v.data()[j];
        const double floor = 1e-9 * std::max(1.0, std::fabs(center_v.data()[j]));
        if (!(sc[j] > floor)) sc[j] = floor;
    }
    py::list qs;
    qs.append(25);
    qs.append(75);
    py::object quart = np.attr("nanpercentile")(calibration, qs, py::arg("axis") = 0);

    self.attr("train_residuals_") = train;
    self.attr("center_") = center_v;
    self.attr("scale_") = scale_v;
    self.attr("q1_") = tessil::f64_copy(quart[py::int_(0)]);
    self.attr("q3_") = tessil::f64_copy(quart[py::int_(1)]);
    self.attr("lookback_") = lay.length;
    self.attr("n_features_in_") = A.shape(1);
    const bool keep_history =
        py::bool_(tessil::getattr_or(self, "store_lookback_history", py::bool_(true)));
    self.attr("history_") = stored_history(A, lay, keep_history);
    return self;
}

// Residuals of the rows of X (the stored history supplies the windows of its first rows).
py::array_t<double> residuals_of(py::handle self, py::handle X) {
    Table B = tessil::float64_table(X);
    const py::ssize_t expected = tessil::integer_of(self.attr("n_features_in_"), "n_features_in_");
    if (B.shape(1) != expected) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(B.shape(1)) +
                                            " columns, but the pipeline was fitted on " +
                                            std::to_string(expected) + " columns");
    }
    Layout lay = layout_of(self, B.shape(1));
    py::object history = self.attr("history_");
    Table C = !history.is_none() && py::len(history) > 0 ? below_history(history, B) : B;
    auto [W, Y] = windows(C, lay);
    const py::ssize_t count = W.shape(0);
    const py::ssize_t width =
        self.attr("train_residuals_").attr("shape")[py::int_(1)].cast<py::ssize_t>();
    if (count == 0) return tessil::new_f64(0, width);
    return as_residuals(self.attr("_residuals")(W, Y), count);
}

struct Scored {
    py::array_t<double> scores;
    py::array_t<double> thresholds;
};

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
        if (method == ScoringMethod::Contextual) {
            keep = series.shape(0);
        } else {
            keep = fresh.shape(0);
            if (pt == Prediction::Recent) keep = std::min<py::ssize_t>(keep, window);
        }
    }

    const py::ssize_t n = series.shape(0), d = series.shape(1);
    auto center = tessil::as_f64(self.attr("center_"));
    auto scale = tessil::as_f64(self.attr("scale_"));
    auto q1 = tessil::as_f64(self.attr("q1_"));
    auto q3 = tessil::as_f64(self.attr("q3_"));
    if (center.size() != d || scale.size() != d || q1.size() != d || q3.size() != d) {
        tessil::raise(PyExc_ValueError, "calibration and residual widths differ");
    }
    auto scores = tessil::new_f64(n, d);
    auto thresholds = tessil::new_f64(n, d);
    {
        const double* r = series.data();
        tessil::kernels::ScoringCalibration cal{center.data(), scale.data(), q1.data(), q3.data()};
        const bool one_sided =
            py::bool_(tessil::getattr_or(self, "_one_sided_residuals", py::bool_(false)));
        double* s = scores.mutable_data();
        double* t = thresholds.mutable_data();
        py::gil_scoped_release release;
        tessil::kernels::score_residuals(method, r, n, d, cal, window, threshold, one_sided, s, t);
        const bool qscore = method == ScoringMethod::QScore;
        if (qscore) tessil::kernels::qscore_as_squared_deviation(s, n * d);
        if (one_sided && (qscore || method == ScoringMethod::ChiSquare)) {
            tessil::kernels::signed_one_sided_scores(qscore, r, n, d, center.data(), scale.data(),
                                                     q1.data(), q3.data(), s);
        }
    }
    Scored out;
    out.scores = tessil::as_f64(np.attr("array")(slice_rows(scores, n - keep, n)));
    out.thresholds = tessil::as_f64(np.attr("array")(slice_rows(thresholds, n - keep, n)));
    return out;
}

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

// `anomaly_score`'s value: the scores, with their thresholds when `return_threshold` is true.
py::object scores_result(const Scored& s, py::handle return_threshold) {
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

const char* kScoringDoc =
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

// --------------------------------------------------------------------------------------------
// Forecaster

// Steps that keep no level (step differences, values relative to the window) cannot tell the
// level of the row to forecast: with such a step the forecaster learns and forecasts the change
// from the last row of the window instead.
bool level_free_steps(py::handle self) {
    py::object steps = self.attr("steps");
    if (steps.is_none()) return false;
    for (auto s : steps) {
        if (!py::isinstance<py::tuple>(s) && !py::isinstance<py::list>(s)) continue;
        py::sequence pair = py::reinterpret_borrow<py::sequence>(s);
        if (pair.size() < 2) continue;
        if (py::bool_(tessil::getattr_or(pair[1], "_level_free", py::bool_(false)))) return true;
    }
    return false;
}

// The targets' values in the last row of every window: (count, targets).
py::object last_target_rows(py::handle W, const Layout& lay) {
    py::list where;
    for (auto t : lay.targets) {
        where.append(std::find(lay.channels.begin(), lay.channels.end(), t) - lay.channels.begin());
    }
    return W.attr("__getitem__")(
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1, where));
}

// The look-back of a forecaster without `lookback_win` whose steps keep no level, and so see
// nothing in a window of one row: the project's look-back estimate over the training rows (the
// dominant cycle of the series, or where their partial autocorrelations end), at least 2 rows.
long estimated_lookback(py::handle self, const Table& A) {
    constexpr long kFewestRows = 2;
    py::object estimate = tessil::import(
        "tessil_ts_libs.deps.brenk.time_series.utils.lookback.intelligent_lookback_window")(
        A, py::arg("feature_columns") = self.attr("feature_columns"),
        py::arg("target_columns") = self.attr("target_columns"));
    const double rows = py::float_(estimate);  // NaN for series too short or flat to tell
    return std::isfinite(rows) ? std::max(kFewestRows, static_cast<long>(rows)) : kFewestRows;
}

py::object forecaster_fit(Args& a) {
    py::object self = a.self();
    Table A = tessil::float64_table(a["X"]);
    Layout lay = layout_of(self, A.shape(1));
    const bool relative = level_free_steps(self);
    if (relative && self.attr("lookback_win").is_none()) lay.length = estimated_lookback(self, A);
    training_windows(A, lay, 1);
    auto [W, Y] = windows(A, lay);
    fit_steps(self, W,
              relative ? py::object(Y.attr("__sub__")(last_target_rows(W, lay))) : py::object(Y));
    self.attr("relative_to_last_row_") = py::bool_(relative);
    self.attr("lookback_") = lay.length;
    self.attr("n_features_in_") = A.shape(1);
    const bool keep = py::bool_(self.attr("store_lookback_history"));
    self.attr("history_") = stored_history(A, lay, keep);
    return self;
}

py::object forecaster_predict(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "model_",
                           "This Forecaster instance is not fitted yet. Call 'fit' first.");
    Table B = tessil::float64_table(a["X"]);
    if (B.shape(1) != tessil::integer_of(self.attr("n_features_in_"), "n_features_in_")) {
        tessil::raise(PyExc_ValueError,
                      "X has " + std::to_string(B.shape(1)) +
                          " columns, but the forecaster was fitted on " +
                          py::str(self.attr("n_features_in_")).cast<std::string>() + " columns");
    }
    Layout lay = layout_of(self, B.shape(1));
    // The windows the steps were fitted on (forecasters pickled before it was kept: as set).
    lay.length = tessil::integer_of(tessil::getattr_or(self, "lookback_", py::int_(lay.length)),
                                    "lookback_");
    py::object history = self.attr("history_");
    Table C = history.is_none() ? B : below_history(history, B);
    auto [W, Y] = windows(C, lay);
    const py::ssize_t nt = static_cast<py::ssize_t>(lay.targets.size());
    if (W.shape(0) == 0) return tessil::new_f64(0, nt);
    py::object forecasts = predict_steps(self, W, nt);
    if (py::bool_(tessil::getattr_or(self, "relative_to_last_row_", py::bool_(false)))) {
        forecasts = forecasts.attr("__add__")(last_target_rows(W, lay));
    }
    return forecasts;
}

// --------------------------------------------------------------------------------------------
// Hooks of the anomaly pipelines

py::object hook_missing_fit(Args&) {
    tessil::raise(PyExc_NotImplementedError, "subclasses define _fit_model");
}

py::object hook_missing_residuals(Args&) {
    tessil::raise(PyExc_NotImplementedError, "subclasses define _residuals");
}

py::object predad_fit_model(Args& a) { return fit_forecaster(a.self(), a["W"], a["Y"]); }

py::object predad_residuals(Args& a) { return forecast_residuals(a.self(), a["W"], a["Y"]); }

// --------------------------------------------------------------------------------------------
// DeepAD: an ensemble of PredAD members, scored by the mean of their scores.

py::object members_of(py::handle self) {
    py::object steps = self.attr("steps");
    if (steps.is_none() || py::len(steps) == 0) {
        tessil::raise(PyExc_ValueError, "DeepAD needs at least one PredAD in steps");
    }
    return steps;
}

Scored member_scores(py::handle self, py::handle X, py::handle pt) {
    py::list members = py::list(members_of(self));
    py::object np = numpy();
    std::vector<py::object> scores, thresholds;
    py::ssize_t k = -1;
    for (auto member : members) {
        py::tuple st = member.attr("anomaly_score")(X, py::arg("prediction_type") = pt,
                                                    py::arg("return_threshold") = true);
        scores.push_back(st[0]);
        thresholds.push_back(st[1]);
        const auto n = static_cast<py::ssize_t>(py::len(st[0]));
        k = k < 0 ? n : std::min(k, n);
    }
    py::list s_parts, t_parts;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const auto n = static_cast<py::ssize_t>(py::len(scores[i]));
        s_parts.append(slice_rows(scores[i], n - k, n));
        t_parts.append(slice_rows(thresholds[i], n - k, n));
    }
    Scored out;
    out.scores = tessil::f64_copy(np.attr("mean")(np.attr("stack")(s_parts), py::arg("axis") = 0));
    out.thresholds =
        tessil::f64_copy(np.attr("mean")(np.attr("stack")(t_parts), py::arg("axis") = 0));
    return out;
}

py::object deepad_lookback(Args& a) {
    py::object steps = a.self().attr("steps");
    if (steps.is_none() || py::len(steps) == 0) return py::none();
    return steps[py::int_(0)].attr("lookback_win");
}

void deepad_set_lookback(Args& a) {
    py::object steps = a.self().attr("steps");
    if (steps.is_none()) return;
    for (auto member : steps) py::setattr(member, "lookback_win", a["value"]);
}

// Members fitted at once, at most (a bounded number, not every core).
constexpr long kDeepadFitThreads = 4;

py::object deepad_fit(Args& a) {
    py::object self = a.self();
    py::object steps = members_of(self);
    scoring_method_of(self.attr("scoring_method"));
    py::list members;
    py::set distinct;
    for (auto member : steps) {
        member.attr("set_anomaly_scoring_params")(
            py::arg("scoring_method") = self.attr("scoring_method"),
            py::arg("scoring_threshold") = self.attr("scoring_threshold"),
            py::arg("observation_window") = self.attr("observation_window"));
        members.append(member);
        distinct.add(py::int_(reinterpret_cast<std::uintptr_t>(member.ptr())));
    }
    // Members are fitted side by side, each with its libraries on one thread; a member listed
    // twice is one object, which two threads must not fit at once.
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    const long workers =
        py::len(distinct) == py::len(members)
            ? std::min({kDeepadFitThreads, static_cast<long>(py::len(members)), cores})
            : 1;
    py::object X = a["X"];
    py::cpp_function fit_member([X](py::object member) { return member.attr("fit")(X); });
    tessil::run_one_thread_tasks(fit_member, members, workers);
    self.attr("n_members_") = py::len(steps);
    return self;
}

py::object deepad_anomaly_score(Args& a) {
    return scores_result(member_scores(a.self(), a["X"], a["prediction_type"]),
                         a["return_threshold"]);
}

py::object deepad_predict(Args& a) {
    return labels_of(member_scores(a.self(), a["X"], a["prediction_type"]));
}

py::object deepad_set_scoring(Args& a) {
    py::object self = a.self();
    set_scoring(a);
    py::object steps = self.attr("steps");
    if (!steps.is_none()) {
        for (auto member : steps) {
            member.attr("set_anomaly_scoring_params")(
                py::arg("scoring_method") = a["scoring_method"],
                py::arg("scoring_threshold") = a["scoring_threshold"],
                py::arg("observation_window") = a["observation_window"]);
        }
    }
    return self;
}

// The scoring parameters of the anomaly pipelines and of DeepAD.
const tessil::ParamList& scoring_params() {
    static const tessil::ParamList params = {"self",
                                             {"scoring_method", py::none()},
                                             {"scoring_threshold", py::none()},
                                             {"observation_window", py::none()}};
    return params;
}

const tessil::ParamList& score_params() {
    static const tessil::ParamList params = {"self",
                                             {"X", py::none()},
                                             {"prediction_type", py::str("recent")},
                                             {"return_threshold", py::bool_(true)}};
    return params;
}

const tessil::ParamList& predict_params() {
    static const tessil::ParamList params = {
        "self", {"X", py::none()}, {"prediction_type", py::str("recent")}};
    return params;
}

tessil::ClassBuilder& anomaly_methods(tessil::ClassBuilder& b) {
    return b
        .method("fit", {"self", "X", {"y", py::none()}}, anomaly_fit,
                "Fits the steps on the look-back windows of X and calibrates the scoring.")
        .method("predict", predict_params(), anomaly_predict,
                "Anomaly labels (-1 anomaly, +1 normal), one row per scored row.")
        .method("anomaly_score", score_params(), anomaly_score,
                "Anomaly scores (larger is more anomalous), with their thresholds when "
                "return_threshold is true: a pair of (rows, columns) arrays.")
        .method("set_anomaly_scoring_params", scoring_params(), set_scoring,
                "Sets the scoring used by the next anomaly_score and predict.")
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("train_residuals_"));
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Forecasting and anomaly pipelines over look-back windows.";
    py::object none = py::none();

    tessil::ClassBuilder(m, "Forecaster")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Forecasting pipeline over look-back windows.\n\n"
            "`fit` cuts the table into windows of `lookback_win` rows of the feature and target\n"
            "columns (positions; None: all columns), pairs each with the target row `pred_win`\n"
            "rows after it, and fits the steps (for instance Flatten, then a regressor) on the\n"
            "(n, L, c) windows.  `predict(X)` forecasts the targets of every row of X that has a\n"
            "full window, using the last training rows as history when `store_lookback_history`\n"
            "is set.  When a step keeps no level (step differences, values relative to the\n"
            "window), the steps learn the change from the window's last row, which the forecasts\n"
            "add back.  Without `lookback_win` a window is one row, or, when a step keeps no\n"
            "level, as many rows as the look-back estimate of the training rows gives (their\n"
            "dominant cycle or partial-autocorrelation cut-off, 2 to 50 rows); `lookback_` holds\n"
            "the rows used.  `time_column`, `id_column` and `scoring` are kept for callers.")
        .init({{"steps", none},
               {"feature_columns", none},
               {"target_columns", none},
               {"time_column", none},
               {"id_column", none},
               {"lookback_win", none},
               {"pred_win", py::int_(1)},
               {"store_lookback_history", py::bool_(false)},
               {"scoring", none}})
        .method("fit", {"self", "X", {"y", none}}, forecaster_fit)
        .method("predict", {"self", "X"}, forecaster_predict,
                "Forecasts, one row per row of X with a full look-back window.")
        .finish();

    py::object base =
        anomaly_methods(
            tessil::ClassBuilder(m, "AnomalyPipeline")
                .bases({"sklearn.base.BaseEstimator"})
                .doc(std::string("Base of the window-based anomaly pipelines.\n\nSubclasses "
                                 "define _fit_model(W, Y) and _residuals(W, Y) over (n, L, c) "
                                 "windows W and their paired rows Y.\n\n") +
                     kScoringDoc)
                .init({{"steps", none},
                       {"feature_columns", none},
                       {"target_columns", none},
                       {"time_column", none},
                       {"lookback_win", none},
                       {"pred_win", py::int_(1)},
                       {"store_lookback_history", py::bool_(true)},
                       {"observation_window", py::int_(10)},
                       {"scoring_method", py::str("chisquare")},
                       {"scoring_threshold", py::int_(10)}})
                .method("_fit_model", {"self", "W", "Y"}, hook_missing_fit)
                .method("_residuals", {"self", "W", "Y"}, hook_missing_residuals))
            .finish();

    tessil::ClassBuilder(m, "PredAD")
        .bases({base})
        .doc(std::string("Prediction-based anomaly pipeline.\n\nThe steps forecast the "
                         "target columns from the previous `lookback_win` rows; the "
                         "forecast errors are scored.  A row whose error is beyond 4 robust "
                         "standard deviations is replaced by its forecast in the windows of "
                         "the rows after it, so that one anomaly does not make its "
                         "successors look anomalous too.\n\n") +
             kScoringDoc)
        .init({{"steps", none},
               {"lookback_win", none},
               {"feature_columns", none},
               {"target_columns", none},
               {"time_column", none},
               {"store_lookback_history", py::bool_(true)},
               {"pred_win", py::int_(1)},
               {"observation_window", py::int_(10)},
               {"scoring_method", py::str("chisquare")},
               {"scoring_threshold", py::int_(10)}})
        .method("_fit_model", {"self", "W", "Y"}, predad_fit_model)
        .method("_residuals", {"self", "W", "Y"}, predad_residuals)
        .finish();

    tessil::ClassBuilder(m, "DeepAD")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Ensemble of PredAD pipelines: every member is fitted on the same rows with the\n"
            "ensemble's scoring settings, and the ensemble's scores and thresholds are the\n"
            "means of the members' (aligned on the most recent rows).")
        .init({{"steps", none},
               {"observation_window", py::int_(10)},
               {"scoring_method", py::str("chisquare")},
               {"scoring_threshold", py::int_(10)}})
        .property("lookback_win", deepad_lookback, deepad_set_lookback,
                  "Look-back window of the members.")
        .method("fit", {"self", "X", {"y", none}}, deepad_fit)
        .method("anomaly_score", score_params(), deepad_anomaly_score)
        .method("predict", predict_params(), deepad_predict)
        .method("set_anomaly_scoring_params", scoring_params(), deepad_set_scoring)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("n_members_"))
        .finish();
}
