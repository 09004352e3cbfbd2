#include "tessil/pipeline_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessil/convert.hpp"
#include "tessil/kernels/score_scales.hpp"
#include "tessil/pipeline_scoring.hpp"
#include "tessil/pipeline_support.hpp"
#include "tessil/pipeline_windows.hpp"

namespace tessil::pipeline {

namespace {

// Per column, how much the scores widen the robust scale to cover the tail of the held-out
// residuals (see kernels/score_scales.hpp), for pipelines whose residuals are heavy-tailed; 1
// for the others, and where no rows were held out: the residuals of the rows a model was
// fitted on tell little about its errors' tail on new rows (a tree fits most of them exactly).
py::array_t<double> tail_factors(py::handle self, py::handle held_out, const double* c,
                                 const double* s, py::ssize_t d) {
    auto factors = tessil::new_f64(d);
    double* k = factors.mutable_data();
    std::fill(k, k + d, 1.0);
    if (held_out.is_none() ||
        !py::bool_(tessil::getattr_or(self, "_heavy_tailed_residuals", py::bool_(false))))
        return factors;
    auto r = tessil::as_f64(held_out);
    const py::ssize_t n = r.shape(0);
    const double* rows = r.data();
    py::gil_scoped_release release;
    for (py::ssize_t j = 0; j < d; ++j)
        k[j] = tessil::kernels::tail_factor(rows, n, d, j, c[j], s[j]);
    return factors;
}

// From this many training windows on, the last fifth is held out of the fit and calibrates the
// scores.
constexpr py::ssize_t kHeldOutWindows = 50;
// Below that, pipelines that ask for it (`_calibrate_out_of_fold`, keeping their fitted steps
// in `model_`) calibrate on out-of-fold residuals of this many contiguous blocks...
constexpr py::ssize_t kCalibrationFolds = 5;
// ...from this many windows on: with fewer, folds would leave the steps too few rows to fit,
// and the scores are calibrated on the residuals of the rows the steps were fitted on.
constexpr py::ssize_t kFewestFoldedWindows = 20;

// Residuals of every window, each of kCalibrationFolds contiguous blocks forecast by the steps
// fitted on the other blocks, so that the scale measures errors on rows the steps did not see
// (a tree fits its training rows almost exactly), and a few anomalies, with the errors they
// echo through the windows that hold them, fill only a share of the residuals.
py::object out_of_fold_residuals(py::handle self, py::handle W, py::handle Y, py::ssize_t nwin) {
    py::object np = numpy();
    py::object fit_model = self.attr("_fit_model"), residuals = self.attr("_residuals");
    py::list parts;
    for (py::ssize_t k = 0; k < kCalibrationFolds; ++k) {
        const py::ssize_t start = nwin * k / kCalibrationFolds;
        const py::ssize_t stop = nwin * (k + 1) / kCalibrationFolds;
        py::slice block(start, stop, 1);
        fit_model(np.attr("delete")(W, block, 0), np.attr("delete")(Y, block, 0));
        parts.append(as_residuals(residuals(slice_rows(W, start, stop), slice_rows(Y, start, stop)),
                                  stop - start));
    }
    return np.attr("vstack")(parts);
}

// Residuals that carry from row to row (a forecast from a window holding an anomaly misses too)
// are measured on the held-out rows twice: forecast from their windows as observed, and as part
// of the residuals of every window, where the rows out of line before and inside the held-out
// block are found against the errors of every row and repaired in the windows after them, as
// batch scoring repairs them.  The first errs high where a few anomalies echo through the
// windows after them, until the anomalies themselves look in line; the second where the errors
// of the fitted rows are far smaller than those of new rows, so that real moves of the series
// are repaired and the forecasts built on the replacements drift.  The repaired ones are kept
// only where they are clearly narrower (see kernels/score_scales.hpp).
py::object echo_free_held_out(py::handle observed, py::handle repaired) {
    auto o = tessil::as_f64(observed), r = tessil::as_f64(repaired);
    auto out = tessil::new_f64(o.shape(0), o.shape(1));
    const double* po = o.data();
    const double* pr = r.data();
    double* kept = out.mutable_data();
    py::gil_scoped_release release;
    tessil::kernels::echo_free_columns(po, pr, o.shape(0), o.shape(1), kept);
    return out;
}

// Sets `center_` and `scale_` to the given ones while it lives, so that the repairs of
// pipeline_forecast_errors.cpp cut at 4 of that scale widened by `tail_factor_`, as every repair
// of a calibrated pipeline cuts; the fitted attributes come back however the measurement ends.
class RepairCutSwapped {
   public:
    RepairCutSwapped(py::handle self, py::handle center, py::handle scale)
        : self_(self), center_(self.attr("center_")), scale_(self.attr("scale_")) {
        self_.attr("center_") = center;
        self_.attr("scale_") = scale;
    }
    ~RepairCutSwapped() {
        try {
            self_.attr("center_") = center_;
            self_.attr("scale_") = scale_;
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring a pipeline's calibration");
        }
    }
    RepairCutSwapped(const RepairCutSwapped&) = delete;
    RepairCutSwapped& operator=(const RepairCutSwapped&) = delete;

   private:
    py::handle self_;
    py::object center_, scale_;
};

// Residuals of the windows W whose rows beyond 4 of `scale` (widened by `tail_factor_`) from
// `center` are repaired (replaced by their forecasts in the windows after them).
py::array_t<double> residuals_repaired_against(py::handle self, py::handle W, py::handle Y,
                                               py::ssize_t nwin, py::handle center,
                                               py::handle scale) {
    RepairCutSwapped cut(self, center, scale);
    return as_residuals(self.attr("_residuals")(W, Y), nwin);
}

// The residuals of every training window, which batch scoring scores, are measured before there
// is a calibration: the forecasts repair the rows out of line against the robust scale of these
// very errors.  Where those errors are heavy-tailed, that scale of their bulk puts clean rows
// beyond 4 of it (the steep rises of sunspots, at 4.7-6), and the forecasts built on their
// replacements fall far below the rows after them (by 60-100, against a scale of 12-14), which
// are then labelled.  Such errors are measured again against their scale widened by its own tail
// factor (and, as every repair of a calibrated pipeline, by the held-out errors'); `train`
// (measured against the plain scale) is kept where no tail widens it, which `train` itself tells
// first, so that errors near normal cost no more forecasts.
py::array_t<double> training_residuals_repaired_past_their_tail(py::handle self, py::handle W,
                                                                py::handle Y, py::ssize_t nwin,
                                                                py::array_t<double> train) {
    const py::ssize_t d = train.shape(1);
    auto center = tessil::new_f64(d), scale = tessil::new_f64(d);
    auto widens = [&](const py::array_t<double>& r) {
        const double* e = r.data();
        double* c = center.mutable_data();
        double* s = scale.mutable_data();
        py::gil_scoped_release release;
        return tessil::kernels::tail_covering_scales(e, nwin, d, c, s);
    };
    if (!widens(train)) return train;
    // The errors from the windows as observed: no row is out of line against an infinite scale.
    auto none_center = tessil::new_f64(d), infinite = tessil::new_f64(d);
    std::fill(none_center.mutable_data(), none_center.mutable_data() + d, 0.0);
    std::fill(infinite.mutable_data(), infinite.mutable_data() + d,
              std::numeric_limits<double>::infinity());
    if (!widens(residuals_repaired_against(self, W, Y, nwin, none_center, infinite))) return train;
    return residuals_repaired_against(self, W, Y, nwin, center, scale);
}

}  // namespace

py::object anomaly_fit(Args& a) {
    py::object self = a.self();
    py::object np = numpy();
    Table A = tessil::float64_table(a["X"]);
    Layout lay = layout_of(self, A.shape(1));
    // A refit starts from nothing: no calibration of an earlier fit may leak into this one.
    for (const char* name : {"center_", "scale_", "tail_factor_", "q1_", "q3_", "train_residuals_",
                             "model_", "relative_to_last_row_", "calibrated_on_unseen_rows_"}) {
        if (py::hasattr(self, name)) py::delattr(self, name);
    }
    const py::ssize_t nwin = training_windows(A, lay, 2);
    auto [W, Y] = windows(A, lay);
    // Where the hooks find things: the table column of each window channel, and the channel
    // of each target.
    py::list channels;
    for (auto c : lay.channels) channels.append(c);
    self.attr("window_channels_") = channels;
    self.attr("target_channels_") = target_channels(lay);
    py::object fit_model = self.attr("_fit_model");
    py::object residuals = self.attr("_residuals");

    // Residuals of rows the steps did not see calibrate the scores, so that steps that fit
    // their training rows closely do not make every new row look anomalous: those of the last
    // fifth, held out of the fit, or on a short series out-of-fold ones.
    py::object held_out = py::none();
    const bool folded =
        py::bool_(tessil::getattr_or(self, "_calibrate_out_of_fold", py::bool_(false)));
    const bool echoing =
        py::bool_(tessil::getattr_or(self, "_residuals_echo_through_windows", py::bool_(false)));
    const py::ssize_t split = nwin * 4 / 5;
    if (nwin >= kHeldOutWindows) {
        fit_model(slice_rows(W, 0, split), slice_rows(Y, 0, split));
        held_out = as_residuals(residuals(slice_rows(W, split, nwin), slice_rows(Y, split, nwin)),
                                nwin - split);
        // A model that can take in the held-out windows cheaply does so before it is kept:
        // otherwise it never sees the most recent training rows.
        py::object extend = tessil::getattr_or(self, "_extend_model", py::none());
        if (!extend.is_none()) extend(W, Y);
    } else {
        // The fit on every window, made first, also chooses what the steps learn (see
        // fit_forecaster); the steps keep it.
        fit_model(W, Y);
        if (folded && nwin >= kFewestFoldedWindows) {
            py::object kept = self.attr("model_");
            held_out = out_of_fold_residuals(self, W, Y, nwin);
            self.attr("model_") = kept;
        }
    }
    auto train = as_residuals(residuals(W, Y), nwin);
    if (nwin >= kHeldOutWindows && echoing)
        held_out = echo_free_held_out(held_out, slice_rows(train, split, nwin));
    py::object calibration = held_out.is_none() ? py::object(train) : held_out;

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

    self.attr("center_") = center_v;
    self.attr("scale_") = scale_v;
    // An ensemble compares its members by their scales only where these measure errors on rows
    // the steps did not see (see pipeline_ensemble.cpp).
    self.attr("calibrated_on_unseen_rows_") = py::bool_(!held_out.is_none());
    self.attr("tail_factor_") = tail_factors(self, held_out, center_v.data(), sc, scale_v.size());
    self.attr("q1_") = tessil::f64_copy(quart[py::int_(0)]);
    self.attr("q3_") = tessil::f64_copy(quart[py::int_(1)]);
    if (py::bool_(tessil::getattr_or(self, "_heavy_tailed_training_repairs", py::bool_(false))))
        train = training_residuals_repaired_past_their_tail(self, W, Y, nwin, train);
    self.attr("train_residuals_") = train;
    self.attr("lookback_") = lay.length;
    self.attr("n_features_in_") = A.shape(1);
    const bool keep_history =
        py::bool_(tessil::getattr_or(self, "store_lookback_history", py::bool_(true)));
    self.attr("history_") = stored_history(A, lay, keep_history);
    return self;
}

}  // namespace tessil::pipeline
