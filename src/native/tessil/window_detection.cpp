#include "tessil/window_detection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/kernels/otsu_threshold.hpp"
#include "tessil/kernels/residual_scoring.hpp"
#include "tessil/operator_support.hpp"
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

// ---------------------------------------------------------------------------------------------
// Window pipelines calibrated on held-out windows

namespace {

// The training windows are cut into blocks dealt to this many folds in turn.
constexpr py::ssize_t kFolds = 5;
// The window family's shape step.
constexpr const char* kShapeStep =
    "tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection.ShapeAndLevel";
// Up to this many training windows, each is scored by a clone fitted on the other folds (a fit
// per fold and a final one); beyond it one fold is held out of a single fit, which leaves
// thousands of windows to calibrate on at the cost of one fit instead of six.
constexpr py::ssize_t kFoldedWindows = 10000;
// Temperature of the soft minimum, as a share of the robust spread of the window scores.
constexpr double kSoftness = 0.1;
// Weight, in independent runs of windows, of the single windows' spread in that of minima.
constexpr double kShrinkRuns = 5.0;
// Share of a window's score above the typical one that is handed to its rows by how far each
// lies from the window's median; the rest goes to every row alike, since a block of odd rows (a
// level shift filling half the window) leaves those distances a poor guide to which row is odd.
constexpr double kAttributedShare = 0.7;

// The (count, length, channels) training windows of X, laid out as the fitted pipeline lays
// them out (`lookback_` rows of the `window_channels_` columns, each ending at its own row).
py::array_t<double> training_windows_of(py::handle self, py::handle X) {
    auto A = float64_table(X);
    const py::ssize_t length = integer_of(self.attr("lookback_"), "lookback_");
    std::vector<std::int64_t> channels;
    for (auto c : self.attr("window_channels_")) channels.push_back(integer_of(c, "channel"));
    const auto nch = static_cast<py::ssize_t>(channels.size());
    const py::ssize_t count = A.shape(0) - length + 1;
    py::array_t<double> W({count, length, nch});
    const double* src = A.data();
    double* dst = W.mutable_data();
    const py::ssize_t cols = A.shape(1);
    {
        py::gil_scoped_release release;
        kernels::gather_windows(src, cols, channels.data(), nch, length, 0, count, dst);
    }
    return W;
}

// Positions where `flags` is `wanted`, as an index array.
py::array_t<std::int64_t> positions_where(const std::vector<unsigned char>& flags,
                                          unsigned char wanted) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] == wanted) out.push_back(static_cast<std::int64_t>(i));
    }
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(out.size()), out.data());
}

// Contiguous runs [begin, end) of windows.
using Blocks = std::vector<std::pair<py::ssize_t, py::ssize_t>>;

// The folds of n windows of `length` rows: blocks of at least two window lengths (a held-out
// block loses a window length of neighbours on each side), about four per fold on long series,
// and at least kFolds blocks, dealt to the folds in turn so that each fold lies all over the
// series.
struct FoldLayout {
    py::ssize_t n, gap, block, blocks, folds;

    FoldLayout(py::ssize_t count, py::ssize_t length)
        : n(count),
          gap(length - 1),
          block(std::max<py::ssize_t>(
              1, std::min(std::max(2 * length, (count + 4 * kFolds - 1) / (4 * kFolds)),
                          (count + kFolds - 1) / kFolds))),
          blocks((count + block - 1) / block),
          folds(std::min(kFolds, blocks)) {}

    // The role of every window when fold f is held out: 2 a window of the fold, 1 a window that
    // shares a row with one (left out of the fit too), 0 the others; the fold's blocks go to
    // `held` when given.
    std::vector<unsigned char> roles(py::ssize_t f, Blocks* held = nullptr) const {
        std::vector<unsigned char> role(static_cast<std::size_t>(n), 0);
        for (py::ssize_t b = f; b < blocks; b += folds) {
            const py::ssize_t lo = b * block, hi = std::min(n, lo + block);
            for (py::ssize_t i = std::max<py::ssize_t>(0, lo - gap); i < std::min(n, hi + gap); ++i)
                role[i] = std::max<unsigned char>(role[i], 1);
            for (py::ssize_t i = lo; i < hi; ++i) role[i] = 2;
            if (held != nullptr) held->emplace_back(lo, hi);
        }
        return role;
    }
};

// Raw score of every window from a clone of the steps that saw neither it nor any window that
// shares a row with it, a clone per fold; when too few windows are left, a fold leaves out its
// own windows only, and with fewer than two windows in all the clone sees every window.
py::array_t<double> out_of_fold_scores(py::handle self, py::handle W) {
    const auto n = static_cast<py::ssize_t>(py::len(W));
    const FoldLayout layout(n, W.attr("shape")[py::int_(1)].cast<py::ssize_t>());
    auto scores = new_f64(n);
    py::object windows = py::reinterpret_borrow<py::object>(W);
    for (py::ssize_t f = 0; f < layout.folds; ++f) {
        auto role = layout.roles(f);
        py::object train = positions_where(role, 0);
        if (py::len(train) < 2) {
            for (auto& r : role) r = r == 1 ? 0 : r;
            train = positions_where(role, 0);
        }
        py::object fitted_on = py::len(train) < 2 ? windows : py::object(windows[train]);
        auto held = positions_where(role, 2);
        py::object model = cloned_pipeline(self.attr("steps"), false);
        fit_quietly(model, fitted_on);
        auto fold = as_f64(member_scores(model, windows[held]));
        const std::int64_t* at = held.data();
        for (py::ssize_t i = 0; i < held.size(); ++i) scores.mutable_data()[at[i]] = fold.data()[i];
    }
    return scores;
}

// Scores of every window from steps fitted once, on the windows outside the middle fold and its
// neighbours; the middle fold's blocks, whose windows the fit did not see, go to `held`.
py::array_t<double> held_out_fold_scores(py::handle self, py::handle W, Blocks* held) {
    const auto n = static_cast<py::ssize_t>(py::len(W));
    const FoldLayout layout(n, W.attr("shape")[py::int_(1)].cast<py::ssize_t>());
    py::object windows = py::reinterpret_borrow<py::object>(W);
    fit_window_steps(self, windows[positions_where(layout.roles(layout.folds / 2, held), 0)]);
    py::object model = self.attr("model_");
    return as_f64(sized_threads(windows, [&] { return member_scores(model, windows); }));
}

// What each window says of each of its rows: its score, less the part of its excess over the
// typical window score `center` that rows nearer the window's median do not explain.  A window
// scored high for one odd row then counts against that row, not against the clean rows it shares
// with it.  evidence is (n x length): evidence[w * length + j] for row j (oldest first) of
// window w, whose values are win[w] (length x chans); the row's distance from the median is the
// largest over the channels, as a share of the window's largest.  Without `win` every row gets
// the window's score.
void row_evidence(const double* scores, const double* win, std::ptrdiff_t n, std::ptrdiff_t length,
                  std::ptrdiff_t chans, double center, double* evidence) {
    std::vector<double> column(static_cast<std::size_t>(length));
    std::vector<double> distance(static_cast<std::size_t>(length));
    for (std::ptrdiff_t w = 0; w < n; ++w) {
        double* dst = evidence + w * length;
        const double excess = scores[w] > center ? scores[w] - center : 0.0;
        std::fill(distance.begin(), distance.end(), 0.0);
        bool known = win != nullptr && excess > 0.0;
        for (std::ptrdiff_t c = 0; known && c < chans; ++c) {
            const double* src = win + w * length * chans + c;
            for (std::ptrdiff_t l = 0; l < length; ++l) column[l] = src[l * chans];
            // The middle of the two central values: the upper one of an even window lies in a
            // block raised over half of it (a level shift), whose rows would then look the
            // nearest to the median and leave the window's score to the clean half.
            const double median = kernels::detail::median_of(column);
            for (std::ptrdiff_t l = 0; l < length; ++l) {
                const double d = std::fabs(src[l * chans] - median);
                if (!std::isfinite(d)) known = false;
                distance[l] = std::max(distance[l], d);
            }
        }
        const double largest = *std::max_element(distance.begin(), distance.end());
        for (std::ptrdiff_t l = 0; l < length; ++l) {
            const double share = known && largest > 0.0 ? distance[l] / largest : 1.0;
            dst[l] = scores[w] - kAttributedShare * (1.0 - share) * excess;
        }
    }
}

// The (n x length) evidence of the windows W of a fitted pipeline (see row_evidence): the
// window scores alone for a pipeline fitted before rows were told apart.
py::array_t<double> evidence_of(const py::array_t<double>& scores, py::handle W, double center,
                                bool attribute) {
    const py::ssize_t n = scores.size();
    auto windows = as_f64(W);
    const py::ssize_t length = windows.ndim() > 1 ? windows.shape(1) : 1;
    const py::ssize_t chans = windows.ndim() > 2 ? windows.shape(2) : 1;
    auto out = new_f64(n, length);
    const double* s = scores.data();
    const double* win =
        attribute && windows.size() == n * length * chans ? windows.data() : nullptr;
    double* dst = out.mutable_data();
    py::gil_scoped_release release;
    row_evidence(s, win, n, length, chans, center, dst);
    return out;
}

// Soft minima (kernels::covering_softmin_table) of what the windows holding a row say of it, for
// every count k = 1 .. length of such windows: row w is the newest row of window w and sits at
// position length - k of window w + k - 1.  out[r * length + (k - 1)] for the rows listed in
// `rows`, NaN where window w + k - 1 is beyond the n windows.
void covering_evidence_softmin(const double* evidence, std::ptrdiff_t n, std::ptrdiff_t length,
                               double tau, const std::ptrdiff_t* rows, std::ptrdiff_t nrows,
                               double* out) {
    std::vector<double> held(static_cast<std::size_t>(length));
    const std::ptrdiff_t first = 0;
    for (std::ptrdiff_t r = 0; r < nrows; ++r) {
        const std::ptrdiff_t w = rows[r];
        const std::ptrdiff_t m = std::min(length, n - w);
        for (std::ptrdiff_t k = 1; k <= m; ++k)
            held[k - 1] = evidence[(w + k - 1) * length + length - k];
        kernels::covering_softmin_table(held.data(), m, length, tau, &first, 1, out + r * length);
    }
}

// Location and scale of the soft minima over k consecutive windows, k = 1 .. length, each run
// of k taken inside one of `blocks` (where no block holds such a run, as for k - 1).
struct CoverLevels {
    py::array_t<double> center, scale;
};

CoverLevels cover_levels(const py::array_t<double>& evidence, const Blocks& blocks,
                         py::ssize_t length, double tau, double single_scale) {
    const double* e = evidence.data();
    CoverLevels out{new_f64(length), new_f64(length)};
    double* c = out.center.mutable_data();
    double* sc = out.scale.mutable_data();
    py::gil_scoped_release release;
    std::vector<std::vector<double>> columns(static_cast<std::size_t>(length));
    std::vector<double> table;
    std::vector<std::ptrdiff_t> rows;
    for (auto [lo, hi] : blocks) {
        const py::ssize_t m = hi - lo;
        rows.resize(static_cast<std::size_t>(m));
        for (py::ssize_t r = 0; r < m; ++r) rows[r] = r;
        table.assign(static_cast<std::size_t>(m * length), 0.0);
        covering_evidence_softmin(e + lo * length, m, length, tau, rows.data(), m, table.data());
        for (py::ssize_t r = 0; r < m; ++r) {
            for (py::ssize_t k = 0; k < length; ++k) {
                const double v = table[r * length + k];
                if (std::isfinite(v)) columns[k].push_back(v);
            }
        }
    }
    for (py::ssize_t k = 0; k < length; ++k) {
        if (columns[k].size() < 2 && k > 0) {
            c[k] = c[k - 1];
            sc[k] = sc[k - 1];
            continue;
        }
        std::tie(c[k], sc[k]) = kernels::upper_tail_location_scale(
            columns[k].data(), static_cast<py::ssize_t>(columns[k].size()));
    }
    // Minima over k neighbouring windows come in about (n - k + 1) / k independent runs, too few
    // on a short series for a trustworthy spread: it is drawn towards `single_scale`, the spread
    // of single window scores, as if that were kShrinkRuns more runs.
    py::ssize_t n = 0;
    for (auto [lo, hi] : blocks) n += hi - lo;
    for (py::ssize_t k = 1; k < length; ++k) {
        const double runs = static_cast<double>(std::max<py::ssize_t>(1, n - k)) / (k + 1.0);
        sc[k] = (runs * sc[k] + kShrinkRuns * single_scale) / (runs + kShrinkRuns);
    }
    return out;
}

// The window scores inside `blocks`.
std::vector<double> held_scores(const py::array_t<double>& scores, const Blocks& blocks) {
    std::vector<double> pooled;
    for (auto [lo, hi] : blocks)
        pooled.insert(pooled.end(), scores.data() + lo, scores.data() + hi);
    return pooled;
}

// (count, 1) raw scores of the rows of a block of windows, from their (count x length) evidence:
// each row's soft minimum over the windows that hold it, in robust standard deviations from the
// soft minima over as many.
py::array_t<double> rows_against(const py::array_t<double>& evidence, py::ssize_t length,
                                 double tau, const py::array_t<double>& center,
                                 const py::array_t<double>& scale) {
    const py::ssize_t n = evidence.shape(0);
    if (center.size() < length || scale.size() < length) {
        raise(PyExc_ValueError, "The pipeline was calibrated for shorter windows; fit it again");
    }
    auto out = new_f64(n, 1);
    const double* e = evidence.data();
    const double* c = center.data();
    const double* sc = scale.data();
    double* dst = out.mutable_data();
    py::gil_scoped_release release;
    std::vector<double> table(static_cast<std::size_t>(length));
    for (std::ptrdiff_t w = 0; w < n; ++w) {
        covering_evidence_softmin(e, n, length, tau, &w, 1, table.data());
        const std::ptrdiff_t k = std::min<std::ptrdiff_t>(length, n - w) - 1;
        dst[w] = (table[k] - c[k]) / sc[k];
    }
    return out;
}

py::object calibrated_residuals(py::handle self, py::handle W) {
    // The anomaly pipeline's own fit, which runs first, only lays out the windows: what it
    // would calibrate on is replaced once the detector is fitted (see fit_calibrated).
    if (!py::hasattr(self, "cover_center_")) {
        return numpy().attr("zeros")(py::make_tuple(py::len(W), 1));
    }
    py::object model = self.attr("model_");
    auto window_scores = as_f64(sized_threads(W, [&] { return member_scores(model, W); }));
    // Pipelines fitted before rows were told apart have no window_center_.
    py::object center = getattr_or(self, "window_center_", py::none());
    auto evidence = evidence_of(window_scores, W, center.is_none() ? 0.0 : center.cast<double>(),
                                !center.is_none());
    return rows_against(evidence, W.attr("shape")[py::int_(1)].cast<py::ssize_t>(),
                        self.attr("row_softness_").cast<double>(),
                        as_f64(self.attr("cover_center_")), as_f64(self.attr("cover_scale_")));
}

// Whether the first step describes windows by their shapes (values about the window's level),
// whose distances from the window's median tell which row made a window odd.  Detectors of the
// relations between columns take no such step: a broken relation lies on no one row.
bool measures_shapes(py::handle self) {
    py::object steps = self.attr("steps");
    if (steps.is_none() || py::len(steps) == 0) return false;
    py::object first = steps.attr("__getitem__")(0).attr("__getitem__")(1);
    return py::isinstance(first, import(kShapeStep));
}

// Fits the steps and calibrates the scoring on windows they did not see: on every training
// window's out-of-fold score, or on a long series on the held-out fold of a single fit.
py::object fit_calibrated(py::handle self, py::handle X, const py::object& base) {
    for (const char* name : {"row_softness_", "window_center_", "cover_center_", "cover_scale_"}) {
        if (py::hasattr(self, name)) py::delattr(self, name);
    }
    // The anomaly pipeline's fit checks the table, lays out the windows and keeps the history;
    // the detector is fitted here, after it.
    base.attr("fit")(self, X);
    auto W = training_windows_of(self, X);
    const py::ssize_t n = W.shape(0), length = W.shape(1);
    py::array_t<double> scores;
    Blocks held;
    if (n <= kFoldedWindows) {
        scores = out_of_fold_scores(self, W);
        held.assign(1, {0, n});
        fit_window_steps(self, W);
    } else {
        scores = held_out_fold_scores(self, W, &held);
    }
    const auto pooled = held_scores(scores, held);
    const auto count = static_cast<py::ssize_t>(pooled.size());
    const auto [center, spread] = kernels::robust_location_scale(pooled.data(), count);
    const double tau = kSoftness * spread;
    const bool attribute = measures_shapes(self);
    auto evidence = evidence_of(scores, W, center, attribute);
    auto levels = cover_levels(evidence, held, length, tau,
                               kernels::upper_tail_location_scale(pooled.data(), count).second);
    py::setattr(self, "row_softness_", py::float_(tau));
    py::setattr(self, "window_center_", attribute ? py::object(py::float_(center)) : py::none());
    py::setattr(self, "cover_center_", levels.center);
    py::setattr(self, "cover_scale_", levels.scale);
    auto rows = rows_against(evidence, length, tau, levels.center, levels.scale);
    // The rows are already in robust standard deviations.
    py::object np = numpy();
    py::list quartiles;
    quartiles.append(25);
    quartiles.append(75);
    py::object q = np.attr("nanpercentile")(rows, quartiles, py::arg("axis") = 0);
    py::setattr(self, "train_residuals_", rows);
    py::setattr(self, "center_", np.attr("zeros")(1));
    py::setattr(self, "scale_", np.attr("ones")(1));
    py::setattr(self, "q1_", f64_copy(q[py::int_(0)]));
    py::setattr(self, "q3_", f64_copy(q[py::int_(1)]));
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace

py::object calibrated_window_pipeline_class(py::module_& m, const char* name, py::object base,
                                            const std::string& doc) {
    py::object none = py::none();
    py::object parent = base;
    return ClassBuilder(m, name)
        .bases(std::vector<py::object>{std::move(base)})
        .doc(doc)
        .attr("_window_includes_current", py::bool_(true))
        .attr("_one_sided_residuals", py::bool_(true))
        .init(window_pipeline_params("chisquare"))
        .method(
            "fit", {"self", "X", {"y", none}},
            [parent](Args& a) { return fit_calibrated(a.self(), a["X"], parent); },
            "Fits the steps on the look-back windows of X and calibrates the scoring on "
            "scores of windows they did not see (out of fold; on long series, of one held-out "
            "fold).")
        .method("_fit_model", {"self", "W", "Y"}, [](Args&) { return py::none(); })
        .method("_residuals", {"self", "W", "Y"},
                [](Args& a) { return calibrated_residuals(a.self(), a["W"]); })
        .finish();
}

namespace {

[[noreturn]] void bad_setting(const char* name, py::handle value, long long minimum) {
    raise(PyExc_ValueError, std::string(name) + " must be a whole number of at least " +
                                std::to_string(minimum) + " and below 2**63; got " +
                                py::repr(value).cast<std::string>());
}

void check_whole_setting(py::handle value, const char* name, long long minimum) {
    if (PyIndex_Check(value.ptr())) {
        const auto given = maybe_index(value);
        if (!given || *given < minimum) bad_setting(name, value, minimum);
        return;
    }
    const double v = float_of(value, name);  // a TypeError naming the setting
    if (!(std::isfinite(v) && v == std::floor(v) && v >= static_cast<double>(minimum) &&
          v < 9223372036854775808.0)) {
        bad_setting(name, value, minimum);
    }
}

}  // namespace

py::array_t<double> column_magnitudes(py::handle table) {
    py::object np = numpy();
    py::object largest =
        np.attr("max")(np.attr("where")(np.attr("isfinite")(table), np.attr("abs")(table), 0.0),
                       py::arg("axis") = 0);
    return f64_copy(np.attr("where")(greater(largest, py::float_(0.0)), largest, 1.0));
}

void check_window_settings(py::handle lookback_win, py::handle observation_window,
                           py::handle scoring_threshold) {
    const bool automatic = lookback_win.is_none() ||
                           (py::isinstance<py::str>(lookback_win) &&
                            py::str(lookback_win).attr("lower")().cast<std::string>() == "auto");
    if (!automatic) check_whole_setting(lookback_win, "lookback_win", 0);
    if (!observation_window.is_none())
        check_whole_setting(observation_window, "observation_window", 1);
    (void)float_of(scoring_threshold, "scoring_threshold");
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
