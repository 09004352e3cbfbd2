#include "tessil/pipeline_forecast_errors.hpp"

#include <cstdint>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/kernels/out_of_line_rows.hpp"
#include "tessil/module.hpp"
#include "tessil/operator_support.hpp"
#include "tessil/pipeline_steps.hpp"
#include "tessil/pipeline_windows.hpp"

namespace tessil::pipeline {

namespace {

// Forecast errors beyond this many robust standard deviations mark a row as out of line.
constexpr double kRepairCutoff = 4.0;
// Rounds of repairs of out-of-line rows, earliest first, before the rest are repaired at once.
constexpr int kRepairRounds = 16;

// Fewer training windows than this leave too few held-out rows to choose between forecasting
// levels and changes: the steps then learn levels.
constexpr py::ssize_t kChoiceWindows = 20;

// Changes are learned only when the held-out error of levels is this many times theirs: a linear
// regressor forecasts as well either way (it can add the last row itself), and a choice made on
// noise would cost it the level shifts that a level forecast keeps visible.
constexpr double kChangesMargin = 1.05;
// Only a tail that leaves the range of the training targets can defeat a level forecast: with
// no more than this share of its targets out of range (a spike or two), levels are kept unfitted.
constexpr double kOutOfRangeShare = 0.05;

// Whether a prediction pipeline's steps learn the change of its targets from the window's last
// row instead of their level (see changes_forecast_better).  A pipeline pickled without
// `relative_to_last_row_` forecasts levels, as its steps were fitted to.
bool forecasts_changes(py::handle self) {
    return py::bool_(tessil::getattr_or(self, "relative_to_last_row_", py::bool_(false)));
}

// What the steps of a prediction pipeline learn for the rows Y paired with windows W.
py::object learned_targets(py::handle self, py::handle W, py::handle Y) {
    py::object y = py::reinterpret_borrow<py::object>(Y);
    if (!forecasts_changes(self)) return y;
    return y - last_rows(W, self.attr("target_channels_"));
}

// Forecasts (levels) of a prediction pipeline for the rows paired with windows W.
py::object forecasts_of(py::handle self, py::handle W, py::ssize_t ntargets) {
    py::object pred = predict_steps(self, W, ntargets);
    if (!forecasts_changes(self)) return pred;
    return pred + last_rows(W, self.attr("target_channels_"));
}

// The mean absolute error of the steps fitted on the rows of `head`, in forecasting the rows
// of `tail`, when they learn changes or levels.
double held_out_error(py::handle self, py::handle W, py::handle Y, py::ssize_t split,
                      bool changes) {
    self.attr("relative_to_last_row_") = py::bool_(changes);
    const auto count = static_cast<py::ssize_t>(py::len(W));
    py::object head = slice_rows(W, 0, split), tail = slice_rows(W, split, count);
    fit_steps(self, head, learned_targets(self, head, slice_rows(Y, 0, split)));
    py::object truth = slice_rows(Y, split, count);
    py::object errors =
        truth - forecasts_of(self, tail, truth.attr("shape")[py::int_(1)].cast<py::ssize_t>());
    py::object np = numpy();
    return np.attr("mean")(np.attr("abs")(errors)).cast<double>();
}

// Whether more than kOutOfRangeShare of the rows Y after `split` lie outside the range of the
// rows before it, in some target.
bool tail_leaves_range(py::handle Y, py::ssize_t split) {
    py::object np = numpy();
    const auto count = static_cast<py::ssize_t>(py::len(Y));
    py::object head = slice_rows(Y, 0, split), tail = slice_rows(Y, split, count);
    py::object outside =
        np.attr("logical_or")(tessil::greater(tail, np.attr("nanmax")(head, py::arg("axis") = 0)),
                              tessil::greater(np.attr("nanmin")(head, py::arg("axis") = 0), tail));
    py::object share = np.attr("mean")(outside, py::arg("axis") = 0);
    return np.attr("any")(tessil::greater(share, py::float_(kOutOfRangeShare))).cast<bool>();
}

// Whether the steps forecast the most recent training rows (the last fifth of the windows)
// clearly better as changes from each window's last row than as levels.  A regressor that
// cannot extrapolate (a tree) forecasts levels no higher than the ones it was fitted on: on a
// trending series its errors grow with every row past the training range and flood the scores,
// while a change goes on from the current level.  On a series that keeps to its range the levels
// are kept without a trial: a change forecast follows a level shift one row later, which would
// hide the shift.
bool changes_forecast_better(py::handle self, py::handle W, py::handle Y) {
    const auto count = static_cast<py::ssize_t>(py::len(W));
    if (count < kChoiceWindows) return false;
    const py::ssize_t split = count * 4 / 5;
    if (!tail_leaves_range(Y, split)) return false;
    const double levels = held_out_error(self, W, Y, split, false);
    return held_out_error(self, W, Y, split, true) * kChangesMargin < levels;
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
    auto pred = tessil::as_f64(forecasts_of(self, W, d));
    auto errors = tessil::as_f64(Y - pred);
    if (count < 2) return {pred, W, py::none()};
    // Out of line: beyond kRepairCutoff robust standard deviations of the calibration errors,
    // widened by their tail as the scores widen them, or of these errors while the pipeline is
    // being calibrated.  A row the scores find within the tail of the held-out errors is the
    // series' own move that the steps miss: replacing it by its forecast would hand that miss on
    // to the forecasts after it (twice the miss, on clean CO2, for a member forecasting changes).
    py::object center, scale;
    if (py::hasattr(self, "center_")) {
        center = self.attr("center_");
        scale = self.attr("scale_");
        py::object tail = tessil::getattr_or(self, "tail_factor_", py::none());
        if (!tail.is_none()) scale = scale * tail;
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
    // Which rows may be repaired once they are out of line.  A forecast of a change goes on from
    // the window's last row, so a replaced row hands the error of its own forecast on whole to the
    // next row's forecast: there only rows out of line with the windows as observed are repaired
    // (a reach of 0), since repairing a row out of line only once an earlier row was replaced
    // would build forecasts on forecasts, row after row.  A forecast of a level also repairs rows
    // out of line only once earlier rows were replaced (the rows of a level shift, whose windows
    // hold the shift), but no further than a window's reach from a row out of line as observed:
    // past it, its windows hold only replacements, and the forecasts go on from the steps' own
    // extrapolation instead of the series (on clean CO2 a ridge repairing one row just over the
    // cut drifts 9 deviations off in two years).
    const py::ssize_t reach = forecasts_changes(self) ? 0 : history;
    auto within_reach = py::array_t<unsigned char, py::array::c_style>({count, d});
    {
        const unsigned char* m = marked.data();
        unsigned char* r = within_reach.mutable_data();
        py::gil_scoped_release release;
        tessil::kernels::rows_within_reach(m, count, d, reach, r);
    }
    auto still_out_of_line = [&](const py::object& errs) {
        return py::array_t<unsigned char, py::array::c_style>::ensure(
            np.attr("logical_and")(out_of_line(errs), within_reach).attr("astype")("uint8"));
    };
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
        renewed[at] = forecasts_of(self, py::object(repaired)[at], d);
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
        marked = still_out_of_line(Y - pred);
    }
    // Long runs of out-of-line rows (level shifts) outlast the rounds: the rest at once.
    {
        const unsigned char* m = marked.data();
        for (std::size_t k = 0; k < done.size(); ++k) chosen[k] = m[k] && !done[k];
    }
    replace(chosen.data());
    return {pred, repaired, out_of_line(Y - pred)};
}

}  // namespace

py::object forecast_residuals(py::handle self, py::handle W, py::handle Y) {
    return tessil::as_f64(Y) - repaired_forecasts(self, W, Y).pred;
}

// Fits the steps; when some training rows are out of line, fits them again on the repaired
// windows without those rows, so that the model keeps nothing of an anomaly (a spike among the
// training targets, or in the windows of the rows after it, would otherwise bend the fit and
// spoil forecasts far from it).
py::object fit_forecaster(py::handle self, py::handle W, py::handle Y) {
    // The first fit of an anomaly fit (on the calibration's training windows) chooses; the final
    // fit, on every window, keeps that choice instead of trying both again.
    if (!py::hasattr(self, "relative_to_last_row_")) {
        const bool changes = changes_forecast_better(self, W, Y);
        self.attr("relative_to_last_row_") = py::bool_(changes);
    }
    py::object model = fit_steps(self, W, learned_targets(self, W, Y));
    Repaired r = repaired_forecasts(self, W, Y);
    if (r.out_of_line.is_none()) return model;
    py::object np = numpy();
    py::object keep = ~np.attr("any")(r.out_of_line, py::arg("axis") = 1);
    const auto kept = np.attr("count_nonzero")(keep).cast<py::ssize_t>();
    if (kept == static_cast<py::ssize_t>(py::len(W)) || kept < 2) return model;
    py::object rows = np.attr("flatnonzero")(keep);
    return fit_steps(self, r.windows[rows], learned_targets(self, r.windows, Y)[rows]);
}

}  // namespace tessil::pipeline
