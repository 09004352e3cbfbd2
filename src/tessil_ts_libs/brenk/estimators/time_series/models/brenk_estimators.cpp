// Stand-in: provides the blending forecaster `StepdiffBlend` that the delivered modules call.
//
// A forecaster over look-back windows built on the step-difference blend of
// tessil_ts_libs.deps.brenk.time_series.models.stepdiff_blend, which searches a catalogue of
// regression pipelines within `total_execution_time` seconds and averages the
// `n_leaders_for_ensemble` best (or, when `estimator` is given, fits that estimator alone on
// the step differences of the windows).
//
// - `fit(X, y=None)`: X holds the feature and target columns (positions); y is not used.  An
//   optional `data_transformation_scheme` transforms the feature and target values first
//   ("auto": "log" when every value is positive, else none); forecasts are transformed back.
// - `predict(X=None, prediction_type="forecast")`: the next `pred_win` rows of the targets after
//   the end of X (None: after the training rows), shape (pred_win, targets).  Strategy
//   "recursive" uses one one-step model and feeds each forecast back (feature columns that are
//   not targets keep their last value); None and "multioutput" use one model per step ahead.
//   `prediction_type="sliding"` gives the one-step forecast of every row of X that has a full
//   look-back window before it.
// - `predict_proba(X=None)`: prediction intervals of the forecast, shape (pred_win, 2 x
//   targets): the lower bounds of every target, then the upper bounds.  They are the 2.5% and
//   97.5% quantiles of the one-step training residuals, averaged over
//   `n_estimators_for_pred_interval` resamples of `max_samples_for_pred_interval` of them, and
//   widen with the square root of the step.
//
// `time_column`, `dag_granularity`, `multistep_prediction_win`, `multivariate_column_encoding`
// and `look_ahead_fcolumns` are checked and kept for callers; the blend picks its catalogue
// from the number of targets and steps.
#include <cmath>
#include <string>
#include <vector>

#include "tessil/blend_forecaster_params.hpp"
#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/invertible_value_transforms.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;
using tessil::kernels::ValueTransform;

namespace {

using Columns = std::vector<std::ptrdiff_t>;

// Maps each accepted data_transformation_scheme name to its kernel transform. scheme_of compares
// names exactly, so the spellings here, such as "mean_substraction", are the ones callers must
// pass. "auto" and None are handled before this table is searched.
const std::vector<std::pair<const char*, ValueTransform>> kSchemes = {
    {"log", ValueTransform::Log},
    {"mean_division", ValueTransform::MeanDivision},
    {"mean_substraction", ValueTransform::MeanSubtraction},
    {"mean_division_log", ValueTransform::MeanDivisionLog},
    {"mean_substraction_log", ValueTransform::MeanSubtractionLog},
    {"sqrt", ValueTransform::Sqrt},
    {"reciprocal", ValueTransform::Reciprocal},
    {"anscombe", ValueTransform::Anscombe},
    {"fisher", ValueTransform::Fisher}};

// check_kept_options checks dag_granularity only for membership in this list. The value is never
// passed to the blend, because it is not in kBlendKeywords.
const char* const kGranularities[] = {"default",
                                      "tiny",
                                      "flat",
                                      "multioutput_tiny",
                                      "multioutput_flat",
                                      "regression_chain_flat",
                                      "regression_chain_tiny",
                                      "MIMO_flat",
                                      "MINO_complete_flat",
                                      "multi_xgboost",
                                      "multi_lgbm",
                                      "xgboost",
                                      "lgbm"};

// Keywords handed unchanged to the step-difference blend.
const char* const kBlendKeywords[] = {"feature_columns",
                                      "target_columns",
                                      "lookback_win",
                                      "store_lookback_history",
                                      "total_execution_time",
                                      "execution_time_per_pipeline",
                                      "execution_platform",
                                      "n_leaders_for_ensemble",
                                      "n_estimators_for_pred_interval",
                                      "max_samples_for_pred_interval",
                                      "ensemble_type",
                                      "init_time_optimization",
                                      "n_jobs"};

// Non-string values become an empty text, which matches none of the names the callers compare
// against. They therefore fall through to bad_option, whose message shows the real value through
// repr.
std::string text_of(py::handle value) {
    return py::isinstance<py::str>(value) ? std::string(py::str(value)) : std::string();
}

// Raises ValueError and never returns; for example "pred_win must be a positive integer, got 0.".
// The [[noreturn]] mark lets scheme_of end on this call without a return statement.
[[noreturn]] void bad_option(const char* name, py::handle value, const std::string& allowed) {
    tessil::raise(PyExc_ValueError, std::string(name) + " must be " + allowed + ", got " +
                                        std::string(py::repr(value)) + ".");
}

// Reads the attribute when called, so a bad value is reported at fit or predict time, not at
// construction. Integers outside 1..PY_SSIZE_T_MAX, or values maybe_index cannot give, raise
// ValueError. For example, lookback_win = -3 fails here.
py::ssize_t positive(py::handle self, const char* name) {
    py::object value = self.attr(name);
    if (!PyIndex_Check(value.ptr())) tessil::integer_of(value, name);  // the TypeError naming it
    const auto n = tessil::maybe_index(value);
    if (!n || *n < 1 || *n > PY_SSIZE_T_MAX) bad_option(name, value, "a positive integer");
    return static_cast<py::ssize_t>(*n);
}

// None gives an empty text, which fit and forecast_window treat like "multioutput": one model per
// step ahead.
std::string strategy_of(py::handle self) {
    py::object s = self.attr("multistep_prediction_strategy");
    if (s.is_none()) return "";
    const std::string text = text_of(s);
    if (text != "recursive" && text != "multioutput") {
        bad_option("multistep_prediction_strategy", s, "None, 'recursive' or 'multioutput'");
    }
    return text;
}

// The scheme named by data_transformation_scheme; "auto" picks "log" for positive values.
ValueTransform scheme_of(py::handle self, const double* values, py::ssize_t rows, py::ssize_t cols,
                         const Columns& columns) {
    // None means no transform, so forecasts are returned unchanged.
    py::object s = self.attr("data_transformation_scheme");
    if (s.is_none()) return ValueTransform::None;
    const std::string text = text_of(s);
    // "auto" scans every row of the value columns only. The negated comparison also catches NaN,
    // so a single 0.0 or NaN in a feature or target column turns the transform off.
    if (text == "auto") {
        for (py::ssize_t r = 0; r < rows; ++r) {
            for (auto c : columns) {
                if (!(values[r * cols + c] > 0.0)) return ValueTransform::None;
            }
        }
        return ValueTransform::Log;
    }
    // An unknown name falls out of the loop into bad_option, which raises, so the function never
    // returns without a transform.
    for (const auto& [name, t] : kSchemes) {
        if (text == name) return t;
    }
    bad_option("data_transformation_scheme", s,
               "None, 'auto' or one of the names of the transformation schemes");
}

// Validates options that fit otherwise only keeps (time_column is also read by new_model). A bad
// value makes fit raise before any model is built or any fitted attribute is written.
void check_kept_options(py::handle self) {
    const std::string granularity = text_of(self.attr("dag_granularity"));
    bool known = false;
    for (const char* g : kGranularities) known |= granularity == g;
    if (!known) bad_option("dag_granularity", self.attr("dag_granularity"), "a catalogue name");
    tessil::index_of(self.attr("time_column"));
    positive(self, "multistep_prediction_win");
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    if (!look_ahead.is_none() && !py::isinstance<py::list>(look_ahead)) {
        bad_option("look_ahead_fcolumns", look_ahead, "a list or None");
    }
}

// check_array with copy=True always gives a fresh C-ordered float64 array. transform_table can
// then overwrite it in place without touching the caller's data.
py::array_t<double, py::array::c_style> checked_table(py::handle X, const char* what) {
    if (X.is_none()) tessil::raise(PyExc_ValueError, std::string(what) + " must be a table.");
    py::object checked = py::module_::import("sklearn.utils.validation")
                             .attr("check_array")(X, py::arg("dtype") = "float64",
                                                  py::arg("order") = "C", py::arg("copy") = true);
    return tessil::as_f64(checked);
}

// Copies the positions into the plain column vector that the kernels and pybind11 casts use.
Columns as_columns(const tessil::Positions& p) { return Columns(p.begin(), p.end()); }

// The transform state that predict needs. fit writes it to attributes, and fitted_of rebuilds it,
// so nothing else has to be stored on the instance.
struct Fitted {
    Columns values;   // transformed columns: features and targets
    Columns targets;  // target columns
    ValueTransform scheme = ValueTransform::None;
    // Zero for schemes without a column statistic. For mean-based schemes, the statistic of each
    // value column, computed on the untransformed training rows.
    std::vector<double> params;  // one per entry of `values`
};

// Reads the attributes written in fit. The scheme is stored as an int and cast back to the enum
// here.
Fitted fitted_of(py::handle self) {
    Fitted f;
    f.values = self.attr("_value_columns").cast<Columns>();
    f.targets = self.attr("_target_positions").cast<Columns>();
    f.scheme = static_cast<ValueTransform>(self.attr("_scheme").cast<int>());
    f.params = self.attr("_scheme_params").cast<std::vector<double>>();
    return f;
}

// Transforms the value columns of `table` in place.
void transform_table(const Fitted& f, py::array_t<double, py::array::c_style>& table,
                     const char* what) {
    // Returns at once, so tables for the None scheme never reach the kernel.
    if (f.scheme == ValueTransform::None) return;
    double* data = table.mutable_data();
    const py::ssize_t rows = table.shape(0), cols = table.shape(1);
    bool ok = true;
    {
        // The GIL is released only around the kernel, which works on raw pointers into an array
        // that the caller keeps alive.
        py::gil_scoped_release release;
        // false selects the forward direction (untransform_forecasts passes true). A false result
        // means some value lay outside the scheme's domain, for example a negative value under
        // "log", and that is reported as ValueError.
        ok = tessil::kernels::apply_transform(f.scheme, false, data, rows, cols, f.values.data(),
                                              static_cast<std::ptrdiff_t>(f.values.size()),
                                              f.params.data());
    }
    if (!ok) {
        tessil::raise(PyExc_ValueError, std::string(what) +
                                            " holds values outside the domain of the "
                                            "data_transformation_scheme.");
    }
}

// Transforms forecasts of the targets (rows x targets) back in place.
void untransform_forecasts(const Fitted& f, py::array_t<double, py::array::c_style>& out) {
    // Forecast arrays hold only the targets, in target order, not at their table positions. The
    // parameters are therefore gathered per target, and the columns are renumbered 0..targets-1.
    // For example, values [2, 5, 7] with targets [7, 5] use the parameters of 7 and then 5 on
    // columns 0 and 1.
    if (f.scheme == ValueTransform::None) return;
    std::vector<double> params;
    for (auto t : f.targets) {
        for (std::size_t j = 0; j < f.values.size(); ++j) {
            if (f.values[j] == t) params.push_back(f.params[j]);
        }
    }
    Columns all;
    for (std::size_t j = 0; j < f.targets.size(); ++j)
        all.push_back(static_cast<std::ptrdiff_t>(j));
    double* data = out.mutable_data();
    const py::ssize_t rows = out.shape(0), cols = out.shape(1);
    py::gil_scoped_release release;
    tessil::kernels::apply_transform(f.scheme, true, data, rows, cols, all.data(),
                                     static_cast<std::ptrdiff_t>(all.size()), params.data());
}

// Builds the unfitted model for one step ahead (pred_win = step). A negative time_column means no
// time column, so None is passed on.
py::object new_model(py::handle self, py::ssize_t step) {
    py::object estimator = self.attr("estimator");
    py::object time_column = self.attr("time_column");
    if (tessil::index_of(time_column) < 0) time_column = py::none();
    // With a user estimator, the model is a pipeline of DifferenceFlatten and a clone of that
    // estimator. Each step gets its own fresh copy, and the user's object is never fitted.
    if (!estimator.is_none()) {
        py::list steps;
        steps.append(py::make_tuple("flatten", tessil::global("DifferenceFlatten")()));
        steps.append(py::make_tuple("estimator",
                                    py::module_::import("sklearn.base").attr("clone")(estimator)));
        return tessil::global("Forecaster")(
            py::arg("steps") = steps, py::arg("feature_columns") = self.attr("feature_columns"),
            py::arg("target_columns") = self.attr("target_columns"),
            py::arg("time_column") = time_column,
            py::arg("lookback_win") = self.attr("lookback_win"), py::arg("pred_win") = step,
            py::arg("store_lookback_history") = self.attr("store_lookback_history"));
    }
    // Without an estimator, the blend receives each keyword of kBlendKeywords from the instance,
    // plus the adjusted time_column and this step count.
    py::dict kw;
    for (const char* name : kBlendKeywords) kw[name] = self.attr(name);
    kw["time_column"] = time_column;
    kw["pred_win"] = step;
    return tessil::global("StepdiffBlendBase")(**kw);
}

// One-step residual quantiles per target (2.5% and 97.5%), averaged over resamples.
void fit_intervals(py::handle self, py::handle model, py::handle table, const Fitted& f,
                   py::array_t<double, py::array::c_style> original) {
    // Called by fit with the one-step model. The residuals are formed in original units: actual
    // target values minus back-transformed predictions. This lets predict_proba add them directly
    // to back-transformed forecasts.
    py::object np = tessil::numpy();
    const py::ssize_t nt = static_cast<py::ssize_t>(f.targets.size());
    // One row of target forecasts per training window, whatever shape the model returns.
    auto predicted =
        tessil::as_f64(np.attr("array")(model.attr("predict")(table), py::arg("dtype") = "float64")
                           .attr("reshape")(-1, nt));
    const py::ssize_t n = predicted.shape(0);
    // A separate copy is made because untransform_forecasts works in place and predicted must stay
    // as the model returned it.
    py::array_t<double, py::array::c_style> pred_copy = np.attr("array")(predicted);
    untransform_forecasts(f, pred_copy);
    std::vector<double> residuals;
    const py::ssize_t rows = original.shape(0), cols = original.shape(1);
    // The n predictions are paired with the last n rows of X. For example, 100 rows and 90
    // predictions pair prediction 0 with row 10.
    const py::ssize_t first = rows - n;
    for (py::ssize_t i = 0; i < n; ++i) {
        for (py::ssize_t j = 0; j < nt; ++j) {
            residuals.push_back(original.at(first + i, f.targets[j]) - pred_copy.at(i, j));
        }
    }
    py::array_t<double> lows(nt), highs(nt);
    // With no predictions, both bounds are zero, so predict_proba returns the forecast itself as
    // both the lower and upper bound.
    if (n == 0) {
        std::fill(lows.mutable_data(), lows.mutable_data() + nt, 0.0);
        std::fill(highs.mutable_data(), highs.mutable_data() + nt, 0.0);
    } else {
        py::object res = np.attr("array")(residuals).attr("reshape")(n, nt);
        // n_estimators_for_pred_interval and max_samples_for_pred_interval are only checked on
        // this path, that is, when there are residuals.
        const auto draws = positive(self, "n_estimators_for_pred_interval");
        const double share = py::float_(self.attr("max_samples_for_pred_interval"));
        if (!(share > 0.0 && share <= 1.0)) {
            bad_option("max_samples_for_pred_interval", self.attr("max_samples_for_pred_interval"),
                       "in (0, 1]");
        }
        // The resample size is share × n, rounded and at least 1. For example, 0.5 × 7 gives
        // lround(3.5) = 4, and 0.01 × 30 rounds to 0 and is raised to 1.
        const auto size =
            std::max<py::ssize_t>(1, static_cast<py::ssize_t>(std::lround(share * n)));
        // A fixed seed makes repeated fits on the same data give the same intervals. randint draws
        // row indices with replacement.
        py::object rng = np.attr("random").attr("RandomState")(0);
        py::object low = np.attr("zeros")(nt), high = np.attr("zeros")(nt);
        for (py::ssize_t d = 0; d < draws; ++d) {
            py::object pick = res[rng.attr("randint")(0, n, size)];
            // Per-target quantiles that skip NaN residuals. They are summed over the draws and
            // divided by draws below, which gives their mean.
            low = low.attr("__add__")(np.attr("nanquantile")(pick, 0.025, py::arg("axis") = 0));
            high = high.attr("__add__")(np.attr("nanquantile")(pick, 0.975, py::arg("axis") = 0));
        }
        lows = tessil::f64_copy(low.attr("__truediv__")(draws));
        highs = tessil::f64_copy(high.attr("__truediv__")(draws));
    }
    // One entry per target; predict_proba reads these as the base widths for step 1.
    self.attr("interval_low_") = lows;
    self.attr("interval_high_") = highs;
}

// Checks the table, columns and every option before anything is stored. A failed fit therefore
// leaves no new fitted attributes, and predict still raises "not fitted" after it.
py::object fit(Args& a) {
    py::object self = a.self();
    auto original = checked_table(a["X"], "X");
    const py::ssize_t rows = original.shape(0), cols = original.shape(1);
    tessil::PositionRules rules;
    rules.reject_text = true;
    rules.reject_empty = true;
    auto [feats, targets] = tessil::features_and_targets(self.attr("feature_columns"),
                                                         self.attr("target_columns"), cols, rules);
    const std::string strategy = strategy_of(self);
    const py::ssize_t steps = positive(self, "pred_win");
    const py::ssize_t lookback = positive(self, "lookback_win");
    check_kept_options(self);
    // The model of the farthest step needs two windows of X, each paired with a row that far on.
    const py::ssize_t farthest = strategy == "recursive" ? 1 : steps;
    // This requires rows ≥ lookback_win + farthest + 1. For example, with 20 rows and lookback_win
    // 10, direct pred_win 9 passes and pred_win 10 fails. The recursive strategy needs only 12
    // rows, whatever pred_win is.
    if (lookback > rows || farthest > rows - lookback - 1) {
        tessil::raise(PyExc_ValueError,
                      "X has " + std::to_string(rows) + " rows, too few for lookback_win = " +
                          std::to_string(lookback) + " and pred_win = " + std::to_string(steps) +
                          ": every step ahead needs lookback_win + step + 1 rows.");
    }

    Fitted f;
    // The value columns are the features followed by the targets. Both the transform and its
    // parameters follow this order.
    f.values = as_columns(tessil::joined(feats, targets));
    f.targets = as_columns(targets);
    f.scheme = scheme_of(self, original.data(), rows, cols, f.values);
    f.params.assign(f.values.size(), 0.0);
    // Mean-based schemes take their statistics from the untransformed training rows. Predict
    // reuses these statistics unchanged on new data.
    if (tessil::kernels::uses_mean(f.scheme)) {
        tessil::kernels::column_params(f.scheme, original.data(), rows, cols, f.values.data(),
                                       static_cast<std::ptrdiff_t>(f.values.size()),
                                       f.params.data());
    }
    // Stored so that fitted_of can rebuild the same transform in predict and predict_proba.
    self.attr("_value_columns") = py::cast(f.values);
    self.attr("_target_positions") = py::cast(f.targets);
    self.attr("_scheme") = static_cast<int>(f.scheme);
    self.attr("_scheme_params") = py::cast(f.params);

    // This is a second copy, so the transformed table and the untransformed original both survive.
    // fit_intervals needs both.
    py::array_t<double, py::array::c_style> table = tessil::numpy().attr("array")(original);
    transform_table(f, table, "X");

    py::list models;
    const py::ssize_t n_models = strategy == "recursive" ? 1 : steps;
    // Each model h is fitted on the whole transformed table, with pred_win = h. y is passed
    // through untouched.
    for (py::ssize_t h = 1; h <= n_models; ++h) {
        py::object model = new_model(self, h);
        model.attr("fit")(table, a["y"]);
        models.append(model);
    }
    self.attr("models_") = models;
    // models[0] is the one-step model under both strategies, so the intervals always come from
    // one-step residuals.
    fit_intervals(self, models[0], table, f, original);
    // The row check above ensures lookback_win ≤ rows, so this keeps the last lookback_win
    // transformed rows. predict forecasts after them when X is None.
    const py::ssize_t keep = std::min(lookback, rows);
    self.attr("last_window_") = table[py::slice(rows - keep, rows, 1)];
    // window_of compares new tables against this width.
    self.attr("n_features_in_") = py::int_(cols);
    return self;
}

// `window` (transformed) followed by `extra` empty rows.
py::object padded(py::handle window, py::ssize_t extra) {
    // Appends `extra` NaN rows, which stand for the steps to forecast. For example, a 10×3 window
    // with extra 2 becomes 12×3. forecast_window reads the last values the model returns for them.
    py::object np = tessil::numpy();
    py::object cols = window.attr("shape")[py::int_(1)];
    return np.attr("vstack")(
        py::make_tuple(window, np.attr("full")(py::make_tuple(extra, cols), np.attr("nan"))));
}

// The forecast rows after `window` in transformed units, shape (pred_win, targets).
py::array_t<double, py::array::c_style> forecast_window(py::handle self, py::object window,
                                                        const Fitted& f) {
    // Works entirely in transformed units; the callers convert the result back. pred_win is read
    // again here, and the strategy is inferred from the number of fitted models.
    py::object np = tessil::numpy();
    py::list models = self.attr("models_");
    const py::ssize_t steps = positive(self, "pred_win");
    const py::ssize_t nt = static_cast<py::ssize_t>(f.targets.size());
    auto out = tessil::new_f64(steps, nt);
    // A single model with pred_win = 1 takes the direct path. This gives the same result as the
    // recursive path, since both would make one prediction with one padded row.
    const bool recursive = py::len(models) == 1 && steps > 1;
    py::object current = np.attr("array")(window, py::arg("dtype") = "float64");
    for (py::ssize_t h = 1; h <= steps; ++h) {
        py::object model = recursive ? py::object(models[0]) : py::object(models[h - 1]);
        const py::ssize_t lead = recursive ? 1 : h;
        // Model h receives the window padded with h NaN rows. The last `targets` values of its
        // output are taken as the forecast for step h, whatever shape the model returns.
        auto row = tessil::as_f64(np.attr("asarray")(model.attr("predict")(padded(current, lead)),
                                                     py::arg("dtype") = "float64"));
        if (row.size() < nt) {
            tessil::raise(PyExc_RuntimeError, "The forecasting model gave no forecast.");
        }
        const double* last = row.data() + (row.size() - nt);
        for (py::ssize_t j = 0; j < nt; ++j) out.mutable_at(h - 1, j) = last[j];
        // For the recursive strategy, the window shifts by one row. The last row is copied, its
        // target columns are set to the forecast, and the oldest row is dropped. For example,
        // window [a, b, c] becomes [b, c, c'], keeping the length at lookback_win.
        if (recursive) {
            const auto n = static_cast<py::ssize_t>(py::len(current));
            py::object next = current[py::slice(n - 1, n, 1)].attr("copy")();
            for (py::ssize_t j = 0; j < nt; ++j) {
                next[py::make_tuple(0, f.targets[j])] = py::float_(last[j]);
            }
            current = np.attr("vstack")(py::make_tuple(current[py::slice(1, n, 1)], next));
        }
    }
    return out;
}

// Returns the transformed window to forecast after. With None it is the stored training window.
// Otherwise the last lookback_win rows of X are used: for example, rows 40..49 of a 50-row X with
// lookback_win 10.
py::object window_of(py::handle self, py::handle X, const Fitted& f) {
    tessil::require_fitted(self, "models_",
                           "This StepdiffBlend instance is not fitted yet. Call 'fit' first.");
    if (X.is_none()) return self.attr("last_window_");
    auto table = checked_table(X, "X");
    const auto expected = tessil::index_of(self.attr("n_features_in_"));
    if (table.shape(1) != expected) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(table.shape(1)) +
                                            " features, but StepdiffBlend is expecting " +
                                            std::to_string(expected) + " features as input.");
    }
    const py::ssize_t lookback = positive(self, "lookback_win");
    if (table.shape(0) < lookback) {
        tessil::raise(PyExc_ValueError, "X needs at least lookback_win = " +
                                            std::to_string(lookback) + " rows to forecast from.");
    }
    // The whole table is transformed before slicing, so an out-of-domain value anywhere in X
    // raises, even outside the window.
    transform_table(f, table, "X");
    return table[py::slice(table.shape(0) - lookback, table.shape(0), 1)];
}

// prediction_type is checked before fitting is, so a bad option raises ValueError even on an
// unfitted instance.
py::object predict(Args& a) {
    py::object self = a.self();
    const std::string kind = text_of(a["prediction_type"]);
    if (kind != "forecast" && kind != "sliding") {
        bad_option("prediction_type", a["prediction_type"], "'forecast' or 'sliding'");
    }
    tessil::require_fitted(self, "models_",
                           "This StepdiffBlend instance is not fitted yet. Call 'fit' first.");
    const Fitted f = fitted_of(self);
    if (kind == "sliding") {
        if (a["X"].is_none()) tessil::raise(PyExc_ValueError, "X cannot be None for this option");
        // Only used to check the fit, the width and the row count; the window it returns is not
        // used.
        window_of(self, a["X"], f);  // checks the width
        auto table = checked_table(a["X"], "X");
        transform_table(f, table, "X");
        py::list models = self.attr("models_");
        // The one-step model predicts over the whole table. Its output is then back-transformed as
        // columns of targets.
        py::array_t<double, py::array::c_style> out = tessil::numpy().attr("array")(
            models[0].attr("predict")(table), py::arg("dtype") = "float64");
        untransform_forecasts(f, out);
        return out;
    }
    // The forecast comes back in transformed units and is converted back here.
    auto out = forecast_window(self, window_of(self, a["X"], f), f);
    untransform_forecasts(f, out);
    return out;
}

// Each bound is forecast + √step × residual quantile. For example, at step 4 the factor is 2: a
// forecast of 10 with quantiles −1.5 and 2 gives 7 and 14. The output columns hold the lower
// bounds of every target, then the upper bounds.
py::object predict_proba(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "models_",
                           "This StepdiffBlend instance is not fitted yet. Call 'fit' first.");
    const Fitted f = fitted_of(self);
    auto forecast = forecast_window(self, window_of(self, a["X"], f), f);
    untransform_forecasts(f, forecast);
    auto low = tessil::as_f64(self.attr("interval_low_"));
    auto high = tessil::as_f64(self.attr("interval_high_"));
    const py::ssize_t steps = forecast.shape(0), nt = forecast.shape(1);
    auto out = tessil::new_f64(steps, 2 * nt);
    for (py::ssize_t h = 0; h < steps; ++h) {
        const double widen = std::sqrt(static_cast<double>(h + 1));
        for (py::ssize_t j = 0; j < nt; ++j) {
            out.mutable_at(h, j) = forecast.at(h, j) + widen * low.at(j);
            out.mutable_at(h, nt + j) = forecast.at(h, j) + widen * high.at(j);
        }
    }
    return out;
}

}  // namespace

// Registers the three classes that new_model looks up through tessil::global. They are imported
// once when the module loads.
TESSIL_MODULE(m) {
    m.attr("StepdiffBlendBase") =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.models.stepdiff_blend.StepdiffBlend");
    m.attr("Forecaster") =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.pipeline.Forecaster");
    m.attr("DifferenceFlatten") =
        tessil::import("tessil_ts_libs.deps.brenk.preprocessing.ts_transformer.DifferenceFlatten");

    // Made once: every instance built without look_ahead_fcolumns shares it.
    py::list look_ahead;
    // Subclassing BaseEstimator gives get_params and set_params over the constructor keywords
    // built by blend_forecaster_params. __sklearn_is_fitted__ reports a fit once models_ is set,
    // which fit does only after all its checks pass.
    tessil::ClassBuilder(m, "StepdiffBlend")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Forecaster over look-back windows: a time-budgeted search over a catalogue of "
            "regression pipelines on step differences, whose best pipelines are averaged; "
            "multi-step forecasts (direct or recursive) and prediction intervals.")
        .init(tessil::blend_forecaster_params(look_ahead))
        .method("fit", {"self", "X", {"y", py::none()}}, fit,
                "Fits one model per step ahead (one model for the recursive strategy) on the "
                "feature and target columns of X; y is not used.")
        .method("predict", {"self", {"X", py::none()}, {"prediction_type", py::str("forecast")}},
                predict,
                "The next pred_win rows of the targets after X (None: after the training rows); "
                "\"sliding\": the one-step forecast of every row of X with a full window.")
        .method("predict_proba", {"self", {"X", py::none()}}, predict_proba,
                "Prediction intervals of the forecast: the lower bounds of every target, then "
                "the upper bounds.")
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("models_"))
        .finish();
}
