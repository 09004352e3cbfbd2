// Stand-in: provides the per-target model T2RForecaster that the delivered modules call.
//
// One target column is split into a trend (a straight line over the row number, or step
// differences) and a residual.  A multi-horizon linear model over look-back windows of the
// residual (and of the exogenous columns, standardised) predicts the next `prediction_win`
// residuals at once; the trend turns them back into target levels.  A second, target-only
// residual model serves `predict_interval`, which receives the target column alone.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/forecast_support.hpp"
#include "tessil/kernels/lagged_least_squares.hpp"
#include "tessil/kernels/trend_residual_levels.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;
namespace kn = tessil::kernels;

namespace {

// The interval half-width is this quantile times the per-step root-mean-square level error, so a
// step with error 2.0 gets bounds at the forecast ± 3.92.
constexpr double kInterval95 = 1.959963984540054;  // two-sided 95% normal quantile
// "auto" look-back caps the largest lag examined at 50, and also at a third of the residual rows
// left after the horizon.
constexpr py::ssize_t kMaxAutoLookback = 50;
// The ridge added to the normal equations is this fraction of the mean diagonal of the lag
// columns, plus 1e-12 so that an all-zero system still gets a positive ridge.
constexpr double kRelativeRidge = 1e-8;

using Table = py::array_t<double, py::array::c_style>;

// Python's repr of a parameter, so error messages show strings quoted and other types as Python
// prints them.
std::string repr_of(py::handle v) { return py::repr(v).cast<std::string>(); }

// True only for a Python str equal to `text`; bytes or any other type give false without raising.
bool is_str(py::handle v, const char* text) {
    return py::isinstance<py::str>(v) && v.cast<std::string>() == text;
}

// True for the "Difference" trend, false for "Linear".
bool difference_trend(py::handle self) {
    // The flag is read from the current `trend` parameter on every call, not from a fitted
    // attribute; any value other than the two names raises.
    py::object t = self.attr("trend");
    if (is_str(t, "Linear")) return false;
    if (is_str(t, "Difference")) return true;
    tessil::raise(PyExc_ValueError,
                  "trend must be \"Linear\" or \"Difference\", got " + repr_of(t) + ".");
}

// Only "Linear" passes; the value is checked and never stored, since fit has a single residual
// model kind.
void check_residual(py::handle self) {
    py::object r = self.attr("residual");
    if (!is_str(r, "Linear")) {
        tessil::raise(PyExc_ValueError, "residual must be \"Linear\", got " + repr_of(r) + ".");
    }
}

// A positive integer (booleans excluded) from a parameter.
py::ssize_t positive_int(py::handle value, const char* name) {
    // Python bool is an int subclass, so True would otherwise pass as 1; it is refused along with
    // zero, negatives and non-integers.
    auto n = tessil::maybe_index(value);
    if (!n || py::isinstance<py::bool_>(value) || *n < 1) {
        tessil::raise(PyExc_ValueError, std::string(name) + " must be a positive integer, got " +
                                            repr_of(value) + ".");
    }
    return static_cast<py::ssize_t>(*n);
}

// The input positions the model reads: the target first, then the exogenous columns.
std::vector<py::ssize_t> input_positions(py::handle self) {
    // None selects column 0 as the target; a list must hold exactly one entry.
    py::object targets = self.attr("target_columns");
    py::ssize_t target = 0;
    if (!targets.is_none()) {
        py::list t = py::list(targets);
        if (py::len(t) != 1) {
            tessil::raise(PyExc_ValueError,
                          "T2RForecaster models one target column; target_columns holds " +
                              std::to_string(py::len(t)) + ".");
        }
        target = tessil::index_of(t[0]);
    }
    // The target always comes first, and the residual, error and interval code rely on this by
    // reading channel 0 or column 0. Feature entries equal to the target are dropped, while other
    // repeats stay. Example: target_columns [2] and feature_columns [0, 2, 3] give positions {2,
    // 0, 3} and C = 3.
    std::vector<py::ssize_t> positions{target};
    py::object features = self.attr("feature_columns");
    if (!features.is_none()) {
        for (py::handle f : py::list(features)) {
            const py::ssize_t c = tessil::index_of(f);
            if (c != target) positions.push_back(c);
        }
    }
    return positions;
}

// The selected columns of X as a contiguous (rows x positions) table.
std::vector<double> select_columns(py::handle X, const std::vector<py::ssize_t>& positions,
                                   py::ssize_t* rows, py::ssize_t* columns = nullptr) {
    // X is converted to a 2-D float64 table in row-major order before columns are picked.
    Table T = tessil::table_2d(tessil::float64_array(X));
    const py::ssize_t m = T.shape(0), cols = T.shape(1);
    for (py::ssize_t p : positions) {
        // Negative positions are refused rather than counted from the end.
        if (p < 0 || p >= cols) {
            tessil::raise(PyExc_IndexError, "column " + std::to_string(p) +
                                                " is out of range for an input of " +
                                                std::to_string(cols) + " column(s).");
        }
    }
    const auto C = static_cast<py::ssize_t>(positions.size());
    std::vector<double> Y(static_cast<std::size_t>(m * C));
    const double* src = T.data();
    // Row i, selected column c lands at Y[i*C + c]. With positions {2, 0}, row i holds X[i,2] then
    // X[i,0].
    for (py::ssize_t i = 0; i < m; ++i) {
        for (py::ssize_t c = 0; c < C; ++c) Y[i * C + c] = src[i * cols + positions[c]];
    }
    *rows = m;
    // The full width of X, reported back so fit can record n_features_in_.
    if (columns != nullptr) *columns = cols;
    return Y;
}

// Copies v into a new (rows x cols) array; v must hold exactly rows*cols values.
py::array_t<double> to_array(const std::vector<double>& v, py::ssize_t rows, py::ssize_t cols) {
    auto out = tessil::new_f64(rows, cols);
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Flattens any array-like in C order into a plain vector, so a (p x h) coefficient table reads
// back row by row.
std::vector<double> to_vector(py::handle obj) {
    Table a = tessil::float64_array(obj);
    return std::vector<double>(a.data(), a.data() + a.size());
}

// One fitted residual model: its coefficients (p x h) and its level errors per step.
struct Residual {
    // Row-major (1 + L*chans) x h: one intercept row, then one row per lag and channel, with one
    // column per forecast step.
    std::vector<double> coef;
    std::vector<double> error_std;
    // Channels each window reads: all C inputs for the main model, only the target for the
    // interval model.
    py::ssize_t chans = 1;
};

// The fitted state, read back from the instance and checked before any kernel runs.
struct Model {
    // The Difference trend loses one row to the step differences, so every window and tail needs
    // one more raw row.
    bool difference = false;
    py::ssize_t L = 1, h = 1, C = 1, rows = 0;
    double intercept = 0.0, slope = 0.0;
    std::vector<double> centre, scale, tail;
    Residual main, interval;

    py::ssize_t offset() const { return difference ? 1 : 0; }
    // Raw rows needed to build one full look-back window. Example: L = 3 gives 3 rows for Linear
    // and 4 for Difference.
    py::ssize_t tail_rows() const { return L + offset(); }
};

// Raised when fitted attributes disagree in size, or when the column lists no longer match what
// fit saw.
[[noreturn]] void bad_state(const char* what) {
    tessil::raise(PyExc_ValueError,
                  std::string("The fitted state of this T2RForecaster is inconsistent (") + what +
                      "); fit it again.");
}

Model load(py::handle self) {
    // The presence of coef_ alone marks the instance as fitted.
    if (!py::hasattr(self, "coef_")) {
        tessil::raise(tessil::import("sklearn.exceptions.NotFittedError"),
                      "This T2RForecaster instance is not fitted yet. Call 'fit' with "
                      "appropriate arguments before using this estimator.");
    }
    Model m;
    m.difference = difference_trend(self);
    m.L = positive_int(self.attr("lookback_win_"), "lookback_win_");
    m.h = positive_int(self.attr("horizon_"), "horizon_");
    m.C = positive_int(self.attr("n_inputs_"), "n_inputs_");
    m.rows = positive_int(self.attr("n_rows_"), "n_rows_");
    auto trend = to_vector(self.attr("trend_line_"));
    if (trend.size() != 2) bad_state("trend_line_");
    m.intercept = trend[0];
    m.slope = trend[1];
    m.centre = to_vector(self.attr("centre_"));
    m.scale = to_vector(self.attr("scale_"));
    m.tail = to_vector(self.attr("tail_"));
    m.main.coef = to_vector(self.attr("coef_"));
    m.main.error_std = to_vector(self.attr("error_std_"));
    m.main.chans = m.C;
    m.interval.coef = to_vector(self.attr("interval_coef_"));
    m.interval.error_std = to_vector(self.attr("interval_error_std_"));
    m.interval.chans = 1;
    const auto C = static_cast<std::size_t>(m.C), h = static_cast<std::size_t>(m.h);
    if (m.centre.size() != C || m.scale.size() != C) bad_state("centre_/scale_");
    // The tail size depends on the trend flag read from the parameter, so changing `trend` between
    // Linear and Difference after fit is rejected here.
    if (m.tail.size() != static_cast<std::size_t>(m.tail_rows()) * C) bad_state("tail_");
    // Example: L = 3, C = 2, h = 4 needs (1 + 6) * 4 = 28 main coefficients and (1 + 3) * 4 = 16
    // interval coefficients.
    if (m.main.coef.size() != static_cast<std::size_t>(1 + m.L * m.C) * h) bad_state("coef_");
    if (m.interval.coef.size() != static_cast<std::size_t>(1 + m.L) * h) {
        bad_state("interval_coef_");
    }
    if (m.main.error_std.size() != h || m.interval.error_std.size() != h) {
        bad_state("error_std_");
    }
    return m;
}

// Level predictions (count x h) of the windows that predict rows first_row .. first_row+count-1
// of Y (m x C), with the given residual model.  The caller guarantees
// L + offset <= first_row and first_row + count - 1 <= m.
std::vector<double> window_levels(const Model& md, const Residual& res, const double* Y,
                                  py::ssize_t m, py::ssize_t C, double intercept,
                                  py::ssize_t first_row, py::ssize_t count) {
    // Nothing is built when there are no windows, so an input with no full window costs no channel
    // table.
    std::vector<double> out(static_cast<std::size_t>(count * md.h));
    if (count <= 0) return out;
    // The residual table has one row fewer than Y under the Difference trend. Its row j
    // corresponds to Y row j + offset, hence first_row - offset below.
    const py::ssize_t nz = kn::residual_rows(m, md.difference);
    std::vector<double> Z(static_cast<std::size_t>(nz * C));
    std::vector<double> zhat(out.size());
    // fit calls this with centre 0 and scale 1 and standardises afterwards. Here the fitted centre
    // and scale are passed directly, together with the caller's intercept.
    kn::residual_channels(Y, m, C, md.difference, intercept, md.slope, md.centre.data(),
                          md.scale.data(), Z.data());
    kn::lag_predict(Z.data(), C, res.chans, md.L, md.h, res.coef.data(), first_row - md.offset(),
                    count, zhat.data());
    // Turns the predicted residuals of channel 0 back into target levels, using the trend and the
    // target's centre and scale.
    kn::residual_levels(Y, C, md.difference, intercept, md.slope, md.centre[0], md.scale[0],
                        zhat.data(), first_row, count, md.h, out.data());
    return out;
}

// The straight line's intercept for a table that does not continue the training rows: the one
// that leaves the table's residuals with the training residual mean (zero).
double anchored_intercept(const Model& md, const double* Y, py::ssize_t m, py::ssize_t C) {
    // Only the straight-line trend has an intercept to anchor; an empty table keeps the fitted
    // one.
    if (md.difference || m == 0) return md.intercept;
    double sum = 0.0;
    // The result is the mean of y_i - slope*i over the target column, so the table's residuals sum
    // to zero. Example: slope 2 and targets 1, 3, 5 give 1, 1, 1, so the intercept is 1.
    for (py::ssize_t i = 0; i < m; ++i) sum += Y[i * C] - md.slope * static_cast<double>(i);
    return sum / static_cast<double>(m);
}

// The residual model of the first `chans` channels, solved from the channel table.
Residual solve_residual(const std::vector<double>& Z, py::ssize_t nz, py::ssize_t C,
                        py::ssize_t chans, py::ssize_t L, py::ssize_t h) {
    // One intercept column plus L lags of each channel read; chans = 1 takes only the first
    // channel, which is the target.
    const py::ssize_t p = 1 + L * chans;
    std::vector<double> G(static_cast<std::size_t>(p * p)), B(static_cast<std::size_t>(p * h));
    kn::lag_normal_equations(Z.data(), nz, C, chans, L, h, G.data(), B.data());
    double trace = 0.0;
    // Index 0 is the intercept column and is left out, so the ridge follows the scale of the lag
    // columns only.
    for (py::ssize_t a = 1; a < p; ++a) trace += G[a * p + a];
    double ridge = kRelativeRidge * (p > 1 ? trace / static_cast<double>(p - 1) : 1.0) + 1e-12;
    // Each retry restarts from these copies, so every attempt solves the unmodified system with a
    // larger ridge.
    const std::vector<double> G0 = G, B0 = B;
    // Six attempts with the ridge growing 100-fold each time. With a mean diagonal of 1, they run
    // from about 1e-8 up to about 100 before giving up.
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (kn::ridge_solve(G.data(), p, B.data(), h, ridge)) {
            Residual r;
            r.coef = std::move(B);
            r.chans = chans;
            return r;
        }
        G = G0;
        B = B0;
        ridge *= 100.0;
    }
    throw std::runtime_error("The look-back regression could not be solved.");
}

// Root-mean-square level error of each step over the training windows, from the fitted channel
// table Z, in blocks of windows so that no (windows x steps) table is held.
void level_errors(const Model& md, Residual& res, const std::vector<double>& Z, const double* Y,
                  py::ssize_t n) {
    constexpr py::ssize_t kBlock = 256;
    // The first row a window can predict. Example: L = 3 with Linear gives 3, and with Difference
    // gives 4.
    const py::ssize_t first_row = md.L + md.offset();
    // Each window needs h true rows after it. Example: n = 20, L = 3, Linear, h = 4 gives 14
    // windows, the last predicting rows 16 to 19. fit's row checks keep this at least 1 for an
    // explicit look-back.
    const py::ssize_t count = n - md.h - first_row + 1;
    std::vector<double> zhat(static_cast<std::size_t>(kBlock * md.h));
    std::vector<double> levels(zhat.size());
    res.error_std.assign(static_cast<std::size_t>(md.h), 0.0);
    for (py::ssize_t w0 = 0; w0 < count; w0 += kBlock) {
        const py::ssize_t b = count - w0 < kBlock ? count - w0 : kBlock;
        // Windows are indexed in residual rows, where first_row + w0 - offset equals L + w0.
        kn::lag_predict(Z.data(), md.C, res.chans, md.L, md.h, res.coef.data(), md.L + w0, b,
                        zhat.data());
        kn::residual_levels(Y, md.C, md.difference, md.intercept, md.slope, md.centre[0],
                            md.scale[0], zhat.data(), first_row + w0, b, md.h, levels.data());
        for (py::ssize_t w = 0; w < b; ++w) {
            const double* truth = Y + (first_row + w0 + w) * md.C;
            for (py::ssize_t s = 0; s < md.h; ++s) {
                // Step s of a window is compared with the target of raw row first_row + w0 + w +
                // s.
                const double e = truth[s * md.C] - levels[w * md.h + s];
                res.error_std[s] += e * e;
            }
        }
    }
    // Squared errors are summed over every window and then averaged, giving one root-mean-square
    // error per step.
    for (auto& v : res.error_std) v = std::sqrt(v / static_cast<double>(count));
}

py::object fit(Args& a) {
    py::object self = a.self();
    Model md;
    md.difference = difference_trend(self);
    check_residual(self);
    // All parameters are validated before X is read, so a bad parameter raises before any data is
    // converted.
    md.h = positive_int(self.attr("prediction_win"), "prediction_win");
    py::object lookback = self.attr("lookback_win");
    const bool automatic = is_str(lookback, "auto");
    if (!automatic) md.L = positive_int(lookback, "lookback_win (or \"auto\")");
    const auto positions = input_positions(self);
    md.C = static_cast<py::ssize_t>(positions.size());
    py::ssize_t n = 0, n_columns = 0;
    std::vector<double> Y = select_columns(a["X"], positions, &n, &n_columns);
    // Every selected column must be finite, since one NaN would spread through the line fit, the
    // statistics and the regression.
    for (double v : Y) {
        if (!std::isfinite(v)) {
            tessil::raise(PyExc_ValueError,
                          "T2RForecaster cannot fit on missing or infinite values.");
        }
    }
    // Compared by differences and counted unsigned, so that windows up to the largest integer
    // are refused without a sum wrapping around.
    using Count = unsigned long long;
    const py::ssize_t nz = kn::residual_rows(n, md.difference);
    // At least one residual row must remain after the horizon. The bound in the message is h +
    // offset, summed unsigned.
    if (nz <= md.h) {
        tessil::raise(PyExc_ValueError, "T2RForecaster needs more than " +
                                            std::to_string(Count(md.h) + Count(md.offset())) +
                                            " rows to fit with prediction_win " +
                                            std::to_string(md.h) +
                                            "; got n_samples=" + std::to_string(n) + ".");
    }
    // Example: L = 10, h = 12, Difference needs at least 23 rows.
    if (!automatic && nz - md.h < md.L) {
        const Count needed = Count(md.L) + Count(md.h) + Count(md.offset());
        tessil::raise(PyExc_ValueError, "T2RForecaster needs at least " + std::to_string(needed) +
                                            " rows for lookback_win " + std::to_string(md.L) +
                                            " and prediction_win " + std::to_string(md.h) +
                                            "; got n_samples=" + std::to_string(n) + ".");
    }
    md.rows = n;
    // Centre 0 and scale 1 make the first residual_channels pass produce unscaled channels.
    // channel_stats then replaces them with the fitted values.
    md.centre.assign(static_cast<std::size_t>(md.C), 0.0);
    md.scale.assign(static_cast<std::size_t>(md.C), 1.0);
    {
        // Only C++ vectors are touched inside this block, so the Python lock is released while the
        // kernels run.
        py::gil_scoped_release release;
        // The Difference trend keeps intercept and slope at 0.
        if (!md.difference) kn::fit_line(Y.data(), n, md.C, &md.intercept, &md.slope);
        std::vector<double> Z(static_cast<std::size_t>(nz * md.C));
        kn::residual_channels(Y.data(), n, md.C, md.difference, md.intercept, md.slope,
                              md.centre.data(), md.scale.data(), Z.data());
        kn::channel_stats(Z.data(), nz, md.C, md.centre.data(), md.scale.data());
        kn::standardise(Z.data(), nz, md.C, md.centre.data(), md.scale.data());
        if (automatic) {
            // Example: nz = 100 and h = 12 give 88 / 3 = 29 lags to examine. When fewer than 3
            // rows remain after the horizon, the look-back falls back to 1.
            py::ssize_t max_lag = (nz - md.h) / 3;
            if (max_lag > kMaxAutoLookback) max_lag = kMaxAutoLookback;
            if (max_lag < 1) {
                md.L = 1;
            } else {
                std::vector<double> acf(static_cast<std::size_t>(max_lag + 1));
                kn::autocorrelation(Z.data(), nz, md.C, max_lag, acf.data());
                md.L = kn::lookback_from_acf(acf.data(), max_lag, nz);
            }
        }
        md.main = solve_residual(Z, nz, md.C, md.C, md.L, md.h);
        // With the target as the only input, the main model already reads the target alone and is
        // reused. Otherwise a second model is solved on channel 0 only.
        md.interval = md.C > 1 ? solve_residual(Z, nz, md.C, 1, md.L, md.h) : md.main;
        md.interval.chans = 1;
        level_errors(md, md.main, Z, Y.data(), n);
        if (md.C > 1) {
            // The interval model's errors are measured with its own coefficients over the same
            // training windows.
            level_errors(md, md.interval, Z, Y.data(), n);
        } else {
            md.interval.error_std = md.main.error_std;
        }
    }
    const py::ssize_t K = md.tail_rows();
    // The last L + offset rows of all selected columns are kept, so predict and predict_interval
    // can run without X.
    std::vector<double> tail(Y.end() - K * md.C, Y.end());
    py::list line;
    line.append(md.intercept);
    line.append(md.slope);
    self.attr("lookback_win_") = py::int_(md.L);
    self.attr("horizon_") = py::int_(md.h);
    self.attr("n_inputs_") = py::int_(md.C);
    self.attr("n_rows_") = py::int_(n);
    self.attr("n_features_in_") = py::int_(n_columns);
    // Stored as [intercept, slope]; load requires exactly these two values.
    self.attr("trend_line_") = tessil::as_f64(line);
    self.attr("centre_") = to_array(md.centre, md.C, 1).attr("reshape")(-1);
    self.attr("scale_") = to_array(md.scale, md.C, 1).attr("reshape")(-1);
    self.attr("tail_") = to_array(tail, K, md.C);
    self.attr("coef_") = to_array(md.main.coef, 1 + md.L * md.C, md.h);
    self.attr("error_std_") = to_array(md.main.error_std, md.h, 1).attr("reshape")(-1);
    self.attr("interval_coef_") = to_array(md.interval.coef, 1 + md.L, md.h);
    self.attr("interval_error_std_") = to_array(md.interval.error_std, md.h, 1).attr("reshape")(-1);
    return self;
}

// The input rows of a prediction call: the given table's selected columns (with a trend line
// anchored on them), or the stored training tail.
struct Rows {
    // Row-major (m x C) selected input columns, with the target in column 0.
    std::vector<double> Y;
    py::ssize_t m = 0, C = 1;
    // The trend-line intercept that matches row 0 of Y.
    double intercept = 0.0;
};

Rows rows_for(const Model& md, py::handle self, py::handle X, bool target_only) {
    Rows r;
    // Without X, the stored tail continues the training rows. For target_only, only column 0 of
    // each tail row is copied.
    if (X.is_none()) {
        const py::ssize_t K = md.tail_rows();
        r.m = K;
        r.C = target_only ? 1 : md.C;
        r.Y.resize(static_cast<std::size_t>(K * r.C));
        for (py::ssize_t i = 0; i < K; ++i) {
            for (py::ssize_t c = 0; c < r.C; ++c) r.Y[i * r.C + c] = md.tail[i * md.C + c];
        }
        // The tail starts at training row rows - K, so the line is shifted there. Example: 100
        // training rows and K = 3 give intercept + 97 * slope.
        r.intercept = md.intercept + md.slope * static_cast<double>(md.rows - K);
        return r;
    }
    std::vector<py::ssize_t> positions =
        target_only ? std::vector<py::ssize_t>{0} : input_positions(self);
    // Without this check, coefficients fitted for C channels would read a table of a different
    // width.
    if (!target_only && static_cast<py::ssize_t>(positions.size()) != md.C) {
        bad_state("the column lists changed after fit");
    }
    r.C = static_cast<py::ssize_t>(positions.size());
    r.Y = select_columns(X, positions, &r.m);
    // A given table is treated as a new series, so the intercept is re-estimated from its own
    // target column, not carried over from training.
    r.intercept = anchored_intercept(md, r.Y.data(), r.m, r.C);
    return r;
}

void need_rows(const Model& md, py::ssize_t m, const char* what) {
    // A single window needs L + offset rows.
    if (m < md.tail_rows()) {
        tessil::raise(PyExc_ValueError,
                      std::string(what) + " needs at least " + std::to_string(md.tail_rows()) +
                          " rows (the look-back window); got " + std::to_string(m) + ".");
    }
}

// The level forecast of the h rows after the input rows.
std::vector<double> forecast(const Model& md, const Residual& res, const Rows& r) {
    py::gil_scoped_release release;
    // One window ending at the last input row, predicting the h rows that follow it.
    return window_levels(md, res, r.Y.data(), r.m, r.C, r.intercept, r.m, 1);
}

py::object predict(Args& a) {
    py::object self = a.self();
    Model md = load(self);
    // supporting_features is accepted but never read.
    Rows r = rows_for(md, self, a["X"], false);
    need_rows(md, r.m, "predict");
    auto out = forecast(md, md.main, r);
    return to_array(out, md.h, 1);
}

// Every row's predictions 1..steps rows ahead from the look-back window before it (NaN where a
// row has no full window before it): (rows x steps).
py::array_t<double> sliding(py::handle self, py::handle X, py::ssize_t steps) {
    Model md = load(self);
    if (X.is_none())
        tessil::raise(PyExc_ValueError, "X is required for sliding-window prediction.");
    // Only the first `steps` of the h fitted step columns are kept, so more than h cannot be
    // served.
    if (steps > md.h) {
        tessil::raise(PyExc_ValueError, "prediction_win " + std::to_string(steps) +
                                            " exceeds the " + std::to_string(md.h) +
                                            " steps this model was fitted for.");
    }
    Rows r = rows_for(md, self, X, false);
    auto out = tessil::new_f64(r.m, steps);
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // Rows before `first` have no full window. When X is shorter than a window, first = m and
        // every row is NaN. Example: L = 3, Linear, 10 rows, steps 1 leaves rows 0 to 2 NaN and
        // predicts rows 3 to 9.
        const py::ssize_t first = md.tail_rows() < r.m ? md.tail_rows() : r.m;
        const py::ssize_t count = r.m - first;
        auto levels = window_levels(md, md.main, r.Y.data(), r.m, r.C, r.intercept, first, count);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (py::ssize_t i = 0; i < first * steps; ++i) dst[i] = nan;
        for (py::ssize_t w = 0; w < count; ++w) {
            for (py::ssize_t s = 0; s < steps; ++s) {
                // Window w predicts from the rows before row first + w. Its step s lands in column
                // s of that row.
                dst[(first + w) * steps + s] = levels[w * md.h + s];
            }
        }
    }
    return out;
}

py::object predict_sliding_window(Args& a) {
    // One step per row, flattened from (rows x 1) to (rows,).
    return sliding(a.self(), a["X"], 1).attr("reshape")(-1);
}

py::object predict_multi_step_sliding_window(Args& a) {
    const py::ssize_t steps = positive_int(a["prediction_win"], "prediction_win");
    return sliding(a.self(), a["X"], steps);
}

py::object predict_interval(Args& a) {
    py::object self = a.self();
    Model md = load(self);
    py::object X = a["X"];
    if (!X.is_none()) {
        Table column = tessil::float64_array(X);
        // A single-column 2-D input is flattened to 1-D; anything else with more than one
        // dimension is refused.
        if (column.ndim() == 2 && column.shape(1) == 1)
            column = tessil::as_f64(column.attr("ravel")());
        if (column.ndim() != 1) {
            tessil::raise(PyExc_ValueError,
                          "predict_interval takes the target column alone (one dimension).");
        }
        X = column;
    }
    // Column 0 of the given column, or the target column of the tail, feeds the target-only
    // interval model.
    Rows r = rows_for(md, self, X, true);
    need_rows(md, r.m, "predict_interval");
    auto centre = forecast(md, md.interval, r);
    auto out = tessil::new_f64(md.h, 2);
    double* dst = out.mutable_data();
    for (py::ssize_t s = 0; s < md.h; ++s) {
        // Each step gets its own half-width from that step's training error. Row s of the output
        // holds the lower bound, then the upper bound.
        const double half = kInterval95 * md.interval.error_std[s];
        dst[2 * s] = centre[s] - half;
        dst[2 * s + 1] = centre[s] + half;
    }
    return out;
}

py::object i_lookback_win(Args& a) {
    py::object self = a.self();
    // Before fit this returns the parameter itself, which may still be the string "auto".
    return tessil::getattr_or(self, "lookback_win_", self.attr("lookback_win"));
}

}  // namespace

TESSIL_MODULE(m) {
    // Registers the class with scikit-learn's BaseEstimator as base and these parameter defaults.
    // fit accepts y but never reads it.
    tessil::ClassBuilder(m, "T2RForecaster")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Trend-to-residual forecaster of one target column.\n\n"
            "Parameters\n----------\n"
            "trend : str, default \"Linear\"\n"
            "    \"Linear\" (a straight line over the row number) or \"Difference\" (step\n"
            "    differences).\n"
            "residual : str, default \"Linear\"\n"
            "    \"Linear\": a multi-step linear model over look-back windows.\n"
            "lookback_win : int or \"auto\", default \"auto\"\n"
            "    Rows in a look-back window; \"auto\" picks it from the autocorrelation of the\n"
            "    residual when fitting (read it back from `i_lookback_win`).\n"
            "prediction_win : int, default 12\n"
            "    Number of steps predicted ahead.\n"
            "target_columns : list of one int or None, default None\n"
            "    Position of the target in the input; None means column 0.\n"
            "feature_columns : list of int or None, default None\n"
            "    Input columns the model reads (the target among them); None means the target\n"
            "    alone.  The others are exogenous columns of the look-back windows.")
        .init({{"trend", py::str("Linear")},
               {"residual", py::str("Linear")},
               {"lookback_win", py::str("auto")},
               {"prediction_win", py::int_(12)},
               {"target_columns", py::none()},
               {"feature_columns", py::none()}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit,
                "Fits the trend and the look-back residual models on the input rows.\n\n"
                "Returns\n-------\nself")
        .method("predict", {"self", {"X", py::none()}, {"supporting_features", py::none()}},
                predict,
                "Forecast of the `prediction_win` rows after the training rows, or after the "
                "rows of X.\n\nFuture exogenous values (`supporting_features`) are not used.\n\n"
                "Returns\n-------\nnumpy array (prediction_win, 1)")
        .method("predict_sliding_window", {"self", "X"}, predict_sliding_window,
                "One-step prediction of every row of X from the look-back window before it "
                "(NaN for the first rows, which have no full window).\n\n"
                "Returns\n-------\nnumpy array (rows,)")
        .method("predict_multi_step_sliding_window", {"self", "X", "prediction_win"},
                predict_multi_step_sliding_window,
                "Predictions 1..prediction_win steps ahead from the look-back window before "
                "every row of X; row r, column s predicts row r + s.\n\n"
                "Returns\n-------\nnumpy array (rows, prediction_win)")
        .method("predict_interval", {"self", {"X", py::none()}}, predict_interval,
                "95% prediction interval of the forecast after the training rows, or after the "
                "given target column.\n\nReturns\n-------\nnumpy array (prediction_win, 2): "
                "lower and upper bound per step")
        .property("i_lookback_win", i_lookback_win, {},
                  "The look-back window: the fitted one, or the lookback_win parameter before "
                  "fitting.")
        .finish();
}
