// Multi-step, multi-variate trend-to-residual forecaster: one T2RForecaster per target column,
// fitted and queried one after another or in joblib workers.  The per-target results are joined
// natively over their float64 buffers.
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/forecast_support.hpp"
#include "tessil/kernels/column_joins.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;
namespace kn = tessil::kernels;

namespace {

using Table = py::array_t<double, py::array::c_style>;

// The builtins module is imported for Python's own `range`, `min`, `max`, `set` and `super`.
py::object builtins() { return py::module_::import("builtins"); }

// This is the slice `:` used as the row part of a 2-D index.
py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// X[:, columns] (columns a list of positions, or one position); a DataFrame is read through its
// values, so that positions mean its columns in order, as for an array.
py::object take_columns(py::handle X, py::handle columns) {
    // A list of positions gives a 2-D selection in the order given: for example `[2, 0]` gives
    // column 2, then column 0. A single position gives a 1-D column.
    py::object table = tessil::frame_values(py::reinterpret_borrow<py::object>(X));
    return table[py::make_tuple(all_rows(), columns)];
}

// A plain Exception carrying the catalogue's text for `id` (with an optional argument).
[[noreturn]] void raise_message(const char* id, py::object argument = py::object()) {
    py::object get = tessil::global("Messages").attr("get_message");
    // The optional argument is passed positionally in front of the message id, so the catalogue
    // can put it into its text.
    py::object text =
        argument ? get(argument, py::arg("message_id") = id) : get(py::arg("message_id") = id);
    tessil::raise(PyExc_Exception, text);
}

bool is_integer(py::handle v) {
    // A string is refused before `maybe_index` is asked, so only values that the index conversion
    // accepts count as integers.
    return !py::isinstance<py::str>(v) && tessil::maybe_index(v).has_value();
}

// The match is exact and case-sensitive: "Auto" or " auto" does not count.
bool is_auto(py::handle v) { return py::isinstance<py::str>(v) && v.cast<std::string>() == "auto"; }

// The comparison uses Python's `>` against the int 1, so n_jobs = 1 or `prediction_win` = 1 is
// false.
bool above_one(py::handle v) { return py::reinterpret_borrow<py::object>(v) > py::int_(1); }

// When `trained_models` is a list, this returns that same list object. The appends in `fit`
// therefore add to the stored model set.
py::list models_of(py::handle self) { return self.attr("trained_models"); }

// The exogenous positions, or an empty list without feature columns.
py::list exogenous_or_empty(py::handle self) {
    // Without feature columns `_get_exogenous_cols` cannot be called, because it iterates
    // `feature_columns`; every target then sees only its own column.
    if (self.attr("feature_columns").is_none()) return py::list();
    return self.attr("_get_exogenous_cols")();
}

// [column] followed by the exogenous positions.
py::list input_columns(py::handle column, const py::list& exogenous) {
    // The target's own column comes first, so it sits at position 0 of the model's sub-table.
    // Column 2 with exogenous [4, 5] gives [2, 4, 5].
    py::list cols;
    cols.append(column);
    for (py::handle e : exogenous) cols.append(e);
    return cols;
}

// The keywords that reach a per-target predict: supporting_features only with feature columns.
py::dict model_keywords(py::handle self, py::handle supporting_features) {
    py::dict kw;
    // Without feature columns, any `supporting_features` the caller passes are dropped and the
    // per-target predict never sees them.
    if (!self.attr("feature_columns").is_none()) kw["supporting_features"] = supporting_features;
    return kw;
}

// Predictions need one trained model per target column; changed targets are named plainly.
void check_targets_match_models(py::handle self) {
    const auto targets = py::len(self.attr("target_columns"));
    const auto models = py::len(models_of(self));
    // An empty target list is refused before any model is asked for a prediction.
    if (targets == 0)
        tessil::raise(PyExc_ValueError, "target_columns is empty: nothing to predict.");
    // An empty model list passes this check; only a non-empty list of the wrong length is refused.
    if (models > 0 && targets != models) {
        tessil::raise(PyExc_ValueError,
                      "target_columns names " + std::to_string(targets) + " column(s) but " +
                          std::to_string(models) +
                          " model(s) were trained; empty trained_models and fit again.");
    }
}

void require_rows(py::handle X) {
    // Sliding-window paths select columns from X, so unlike forecasting they cannot run without
    // rows.
    if (X.is_none()) {
        tessil::raise(PyExc_ValueError,
                      "X is required for sliding-window prediction; it cannot be None.");
    }
}

// joblib.Parallel(n_jobs=self.n_jobs)(tasks)
py::list run_parallel(py::handle self, const py::list& tasks) {
    // `joblib.Parallel` returns its results in the order the tasks were given, so result k belongs
    // to target k.
    py::object parallel = tessil::global("Parallel")(py::arg("n_jobs") = self.attr("n_jobs"));
    return py::list(parallel(tasks));
}

py::object delayed(py::handle self, const char* method) {
    // This wraps the bound method, so each task calls it on this estimator with the arguments
    // given below.
    return tessil::global("delayed")(self.attr(method));
}

// self.<method>(X, k, <columns>, *extra, **kw) for every target k, through
// joblib.Parallel(n_jobs=self.n_jobs), in target order.  The columns are the target's input
// columns (its own position followed by the exogenous ones), or its own position alone when
// `own_column` is set.
py::list run_per_target(py::handle self, const char* method, py::handle X, bool own_column,
                        const py::tuple& extra = py::tuple(), const py::dict& kw = py::dict()) {
    // The exogenous list is worked out once and shared by all tasks; with `own_column` it is never
    // worked out at all.
    py::list exogenous = own_column ? py::list() : exogenous_or_empty(self);
    py::object task = delayed(self, method);
    py::list tasks;
    std::size_t k = 0;
    for (py::handle c : self.attr("target_columns")) {
        py::list args;
        args.append(X);
        // The arguments line up with the worker methods' `(X, idx, i)` or `(X, idx, index)`
        // parameters, followed by any `extra` positionals.
        args.append(k++);
        args.append(own_column ? py::reinterpret_borrow<py::object>(c)
                               : py::object(input_columns(c, exogenous)));
        for (py::handle e : extra) args.append(e);
        tasks.append(task(*args, **kw));
    }
    return run_parallel(self, tasks);
}

// ---------------------------------------------------------------------------------------------
// Native joins of the per-target results

// The float64 buffers of the per-target results, kept alive while a kernel reads them, with one
// size per buffer (its rows, or its row stride).
struct Buffers {
    // The arrays own the buffers that the pointers in `data` point into, so the arrays must
    // outlive every kernel call that reads `data`.
    std::vector<Table> arrays;
    std::vector<const double*> data;
    std::vector<std::ptrdiff_t> sizes;

    bool empty() const { return arrays.empty(); }
    void add(Table a, std::ptrdiff_t size) {
        // The pointer is taken before the move. Moving the `array_t` keeps the same underlying
        // buffer, so the pointer stays valid.
        data.push_back(a.data());
        sizes.push_back(size);
        arrays.push_back(std::move(a));
    }
};

// Blocks of `width` values per row side by side: (rows, M) for width 1, else (rows, M, width).
// Every block must hold the same number of rows unless `pad` allows shorter ones (NaN below).
py::object join_blocks(const py::list& results, py::ssize_t width, bool pad, const char* what) {
    const auto M = static_cast<py::ssize_t>(py::len(results));
    // An empty result list would leave no row count to build the output shape from.
    if (M == 0) tessil::raise(PyExc_ValueError, std::string("No ") + what + " to join.");
    Buffers blocks;
    py::ssize_t rows = 0;
    for (py::handle r : results) {
        Table a = tessil::float64_array(r);
        // An interval result with 25 values cannot form rows of 2 and is refused. With a width of
        // 1 every size passes.
        if (a.size() % width != 0) {
            tessil::raise(PyExc_ValueError,
                          std::string("A per-target ") + what + " of " + std::to_string(a.size()) +
                              " values does not split into rows of " + std::to_string(width) + ".");
        }
        // For example, 24 values at width 2 make n = 12 rows.
        const py::ssize_t n = a.size() / width;
        // The first block sets the row count and every later block must match it, unless `pad` is
        // set.
        if (!pad && !blocks.empty() && n != rows) {
            tessil::raise(PyExc_ValueError, std::string("The per-target ") + what +
                                                " differ in length: " + std::to_string(rows) +
                                                " and " + std::to_string(n) + " rows.");
        }
        // With `pad` the output takes the longest block: lengths 10 and 12 give 12 rows, with the
        // first target's last two rows filled with NaN.
        rows = blocks.empty() ? n : std::max(rows, n);
        blocks.add(std::move(a), n);
    }
    // Three 12-row forecasts make a 12 × 3 table. Interval results at width 2 make a 12 × 3 × 2
    // table.
    py::array_t<double> out =
        width == 1 ? py::array_t<double>({rows, M}) : py::array_t<double>({rows, M, width});
    double* dst = out.mutable_data();
    {
        // The GIL is released only around the kernel, which reads the held float64 buffers and
        // writes into `out`'s buffer without touching any Python object.
        py::gil_scoped_release release;
        kn::stack_blocks(blocks.data, blocks.sizes, rows, width, dst);
    }
    return out;
}

// The step-major (windows, steps * M) table of per-target (window, step) arrays.
py::object interleave(const py::list& results, py::ssize_t steps, py::ssize_t M) {
    if (py::len(results) == 0) tessil::raise(PyExc_ValueError, "No predictions to join.");
    Buffers blocks;
    py::ssize_t R = 0;
    for (py::handle r : results) {
        Table a = tessil::float64_array(r);
        if (a.ndim() != 2) {
            tessil::raise(
                PyExc_IndexError,
                "A per-target multi-step prediction must be a (window, step) array; got " +
                    std::to_string(a.ndim()) + " dimension(s).");
        }
        // The first result fixes the number of windows R that every later result must reach.
        if (blocks.empty()) R = a.shape(0);
        // Results may be larger than needed; only their first R rows and first `steps` columns go
        // into the join.
        if (a.shape(0) < R || a.shape(1) < steps) {
            tessil::raise(PyExc_IndexError, "A per-target multi-step prediction of shape (" +
                                                std::to_string(a.shape(0)) + ", " +
                                                std::to_string(a.shape(1)) +
                                                ") is smaller than the (" + std::to_string(R) +
                                                ", " + std::to_string(steps) + ") the join needs.");
        }
        // Each buffer's row stride is its own column count, so a result wider than `steps` is
        // still read row by row correctly.
        const std::ptrdiff_t stride = a.shape(1);
        blocks.add(std::move(a), stride);
    }
    const auto joined = static_cast<py::ssize_t>(blocks.data.size());
    // The number of joined predictions must equal the number of trained models passed in as M.
    if (joined != M) {
        tessil::raise(PyExc_ValueError, std::to_string(joined) + " per-target predictions for " +
                                            std::to_string(M) + " trained models.");
    }
    auto out = tessil::new_f64(R, steps * M);
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        kn::interleave_steps(blocks.data, blocks.sizes, R, steps, dst);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Constructor, look-back window and column roles

void construct(Args& a) {
    py::object self = a.self();
    self.attr("time_column") = a["time_column"];
    self.attr("feature_columns") = a["feature_columns"];
    self.attr("target_columns") = a["target_columns"];
    self.attr("trained_models") = py::list();
    self.attr("trend") = a["trend"];
    self.attr("residual") = a["residual"];
    py::object lookback = a["lookback_win"];
    // Anything that is neither exactly "auto" nor an integer is refused with the catalogue message
    // before any model is built.
    if (!is_auto(lookback) && !is_integer(lookback)) raise_message("TESSILTSLIBS0086E");
    // This assignment goes through the `lookback_window` property setter, which stores the value
    // in `lookback_window_` and records whether it is "auto".
    self.attr("lookback_window") = lookback;
    self.attr("prediction_win") = a["prediction_win"];
    // The `lookback_window` read here goes through the getter. With no models yet, it hands the
    // forecaster the stored value, either "auto" or the integer.
    self.attr("base_model") = tessil::global("T2RForecaster")(
        py::arg("trend") = self.attr("trend"), py::arg("residual") = self.attr("residual"),
        py::arg("lookback_win") = self.attr("lookback_window"),
        py::arg("prediction_win") = self.attr("prediction_win"));
    self.attr("target_columns") = a["target_columns"];
    py::object n_jobs = a["n_jobs"];
    if (n_jobs.equal(py::int_(-1))) n_jobs = tessil::global("cpu_count")() - py::int_(1);
    if (n_jobs < py::int_(1)) n_jobs = py::int_(1);
    // Running more jobs than there are targets would leave workers idle. With 7 jobs and 3
    // targets, n_jobs becomes 3; with no targets it becomes 0, which selects the sequential paths.
    self.attr("n_jobs") = builtins().attr("min")(n_jobs, py::len(a["target_columns"]));
}

py::object get_lookback_window(Args& a) {
    py::object self = a.self();
    // An object lacking the attribute, for example one restored from a pickle without it, starts
    // out as "auto".
    if (!py::hasattr(self, "lookback_window_")) {
        self.attr("lookback_window_") = py::str("auto");
        self.attr("is_auto_lookback_win_") = py::bool_(true);
    }
    py::object stored = self.attr("lookback_window_");
    // With "auto", the window is the largest look-back the models chose. Models at 24 and 36 give
    // 36. With no models, the stored "auto" is returned.
    if (py::bool_(self.attr("is_auto_lookback_win_"))) {
        py::list models = models_of(self);
        if (py::len(models) == 0) return stored;
        py::list windows;
        for (py::handle m : models) windows.append(m.attr("i_lookback_win"));
        return builtins().attr("max")(windows);
    }
    if (is_integer(stored)) return stored;
    raise_message("TESSILTSLIBS0086E");
}

void set_lookback_window(Args& a) {
    py::object self = a.self();
    // The "auto" flag is worked out from the value being set, so setting an integer later turns
    // automatic choice off.
    self.attr("is_auto_lookback_win_") = py::bool_(is_auto(a["value"]));
    self.attr("lookback_window_") = a["value"];
}

// This reads through the `lookback_window` property, so after fitting with "auto" it returns the
// models' largest window, not "auto".
py::object get_lookback_win(Args& a) { return a.self().attr("lookback_window"); }

py::object is_exogenous(Args& a) {
    py::object self = a.self();
    py::object features = self.attr("feature_columns");
    if (features.is_none()) return py::bool_(false);
    py::object targets = self.attr("target_columns");
    // Equal lengths count as non-exogenous even if the two lists hold different positions.
    if (py::len(features) == py::len(targets)) return py::bool_(false);
    py::object set = builtins().attr("set");
    return py::bool_(set(targets).attr("issubset")(set(features)));
}

// The result is the feature columns that are not targets, in feature order: features [3, 0, 5]
// with targets [0] give [3, 5]. This needs `feature_columns` to be set.
py::object get_exogenous_cols(Args& a) {
    py::object self = a.self();
    py::object targets = self.attr("target_columns");
    py::list out;
    for (py::handle c : self.attr("feature_columns")) {
        if (!targets.contains(c)) out.append(c);
    }
    return out;
}

py::object check_meta_data(Args& a) {
    py::object self = a.self();
    py::object set = builtins().attr("set");
    // Every target must also be a feature, because each model's sub-table puts the target in front
    // of the exogenous columns.
    if (!py::bool_(
            set(self.attr("target_columns")).attr("issubset")(set(self.attr("feature_columns"))))) {
        tessil::raise(PyExc_Exception,
                      "1 or more `target_col_index` are not present in `feature_col_index`");
    }
    return py::none();
}

py::object adjust_indices(Args& a, const py::object& default_targets,
                          const py::object& default_features) {
    py::object self = a.self();
    // The check runs before anything is assigned, so a refused call leaves the column roles as
    // they were.
    if (py::bool_(self.attr("is_exogenous_pipeline_"))) {
        tessil::raise(PyExc_RuntimeError,
                      "Should not call adjust_indices on an exogenous pipeline");
    }
    // An omitted list is a fresh one per call (never the signature's shared default), and
    // omitted feature columns mean none: the models then see their target column alone, so
    // the forecaster can always be fitted again.
    py::object targets = a["target_columns"];
    // The signature's defaults are recognised by identity. An explicitly passed empty list is kept
    // as given, while the shared default is replaced by a new list.
    if (targets.is(default_targets)) targets = py::list();
    py::object features = a["feature_columns"];
    if (features.is(default_features)) features = py::none();
    self.attr("target_columns") = targets;
    self.attr("feature_columns") = features;
    return py::none();
}

py::object set_state(Args& a) {
    py::object self = a.self();
    py::object cls = tessil::global("LayeredSignalPredictor");
    // The parent class is looked up by name from the module, so `__setstate__` restores the
    // pickled state before the missing attributes are filled in below.
    builtins().attr("super")(cls, self).attr("__setstate__")(a["state"]);
    // The fill-ins match the constructor's defaults, so a state lacking these attributes behaves
    // like an object built without them.
    if (!py::hasattr(self, "feature_columns")) self.attr("feature_columns") = py::none();
    if (!py::hasattr(self, "time_column")) self.attr("time_column") = py::int_(-1);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Fitting

void check_enough_models(py::handle self) {
    const auto targets = py::len(self.attr("target_columns"));
    const auto models = py::len(models_of(self));
    // Extra models beyond the target count are allowed. The fitting loops go by target, so those
    // models are left as they are.
    if (targets > models) {
        tessil::raise(PyExc_IndexError,
                      "target_columns names " + std::to_string(targets) + " column(s) but only " +
                          std::to_string(models) +
                          " model(s) exist; empty trained_models to build a new set.");
    }
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::object targets = self.attr("target_columns");
    if (!self.attr("feature_columns").is_none()) {
        // This refuses targets that are not features before any model is created, so a refused fit
        // adds nothing to `trained_models`.
        self.attr("_check_meta_data")();
        py::list exogenous = self.attr("_get_exogenous_cols")();
        py::list model_features;
        // The positions are within the sub-table [target, *exogenous], not within X. With
        // exogenous [3, 5] the models get features [0, 1, 2] and target [0].
        for (std::size_t i = 0; i <= py::len(exogenous); ++i) model_features.append(i);
        // Models are only created when the list is empty. A second fit reuses and refits the
        // existing models, even if the column roles have changed.
        if (py::len(models_of(self)) == 0) {
            py::object make = tessil::global("T2RForecaster");
            for (std::size_t k = 0; k < py::len(targets); ++k) {
                py::list target;
                target.append(0);
                models_of(self).append(
                    make(py::arg("trend") = self.attr("trend"), py::arg("target_columns") = target,
                         py::arg("feature_columns") = model_features,
                         py::arg("residual") = self.attr("residual"),
                         py::arg("lookback_win") = self.attr("lookback_win"),
                         py::arg("prediction_win") = self.attr("prediction_win")));
            }
        }
    } else if (py::len(models_of(self)) == 0) {
        py::object clone = tessil::global("clone");
        for (std::size_t k = 0; k < py::len(targets); ++k) {
            // Each target gets its own clone of the template forecaster, so no two targets share
            // fitted state.
            models_of(self).append(clone(self.attr("base_model")));
        }
    }
    if (above_one(self.attr("n_jobs"))) {
        self.attr("_parallel_fit")(a["X"]);
    } else {
        self.attr("_sequential_fit")(a["X"]);
    }
    return self;
}

py::object sequential_fit(Args& a) {
    py::object self = a.self();
    check_enough_models(self);
    py::list exogenous = exogenous_or_empty(self);
    py::list models = models_of(self);
    std::size_t idx = 0;
    for (py::handle t : self.attr("target_columns")) {
        // The models are fitted in place, in target order, each on its target column followed by
        // the exogenous columns.
        models[idx++].attr("fit")(take_columns(a["X"], input_columns(t, exogenous)));
    }
    return py::none();
}

py::object parallel_fit(Args& a) {
    py::object self = a.self();
    check_enough_models(self);
    // The model list is replaced by the models the workers return, so fitted state from worker
    // copies comes back to this object.
    self.attr("trained_models") = run_per_target(self, "_fit_single_model", a["X"], false);
    return py::none();
}

py::object fit_single_model(Args& a) {
    py::object selection = take_columns(a["X"], a["i"]);
    py::object model = models_of(a.self())[a["idx"]];
    model.attr("fit")(selection);
    // The fitted model is returned so that the parallel caller can gather it.
    return model;
}

// ---------------------------------------------------------------------------------------------
// Forecasting and dispatch

py::object check_array_f64(py::object X) {
    py::object check_array = tessil::global("check_array");
    py::object params =
        py::module_::import("inspect").attr("signature")(check_array).attr("parameters");
    // Whichever of the two keyword names `check_array` accepts is used, so the call works with
    // either signature.
    const char* finite =
        params.contains("ensure_all_finite") ? "ensure_all_finite" : "force_all_finite";
    py::dict kw;
    kw["dtype"] = tessil::global("np").attr("float64");
    kw[finite] = py::bool_(false);
    // 1-D input, zero rows and non-finite values all pass this conversion; only the float64 dtype
    // is enforced.
    kw["ensure_2d"] = py::bool_(false);
    kw["ensure_min_samples"] = py::int_(0);
    return check_array(X, **kw);
}

py::object predict(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    if (!X.is_none()) {
        X = check_array_f64(X);
        py::object np = tessil::global("np");
        // NaN is refused here after the conversion, while infinities get through.
        if (np.attr("count_nonzero")(np.attr("isnan")(X)) > py::int_(0)) {
            raise_message("TESSILTSLIBS0067E");
        }
    }
    py::object given = a["prediction_type"];
    if (!given.is_none()) {
        // The type is lower-cased before comparison, so "Sliding_Window" is treated the same as
        // the lower-case form if the Score constant is lower case.
        py::object type = given.attr("lower")();
        py::object score = tessil::global("Score");
        if (type.equal(score.attr("PREDICT_SLIDING_WINDOW"))) {
            py::object window = self.attr("prediction_win");
            // Sliding-window paths take neither `supporting_features` nor the `n_jobs` dispatch
            // below, and always go through joblib.
            if (window.equal(py::int_(1))) return self.attr("predict_sliding_window")(X);
            if (above_one(window)) {
                return self.attr("predict_multi_step_sliding_window")(X, window);
            }
            // A `prediction_win` of 0 or less has no sliding form, so the given type is reported
            // in the error.
            raise_message("TESSILTSLIBS0046E", given);
        }
        // None is treated as forecasting; any other text is refused.
        if (!type.equal(score.attr("PREDICT_FORECAST"))) raise_message("TESSILTSLIBS0046E", given);
    }
    py::dict kw = model_keywords(self, a["supporting_features"]);
    const char* path = above_one(self.attr("n_jobs")) ? "_parallel_predict" : "_sequential_predict";
    return self.attr(path)(X, **kw);
}

py::object sequential_predict(Args& a) {
    py::object self = a.self();
    check_targets_match_models(self);
    py::object X = a["X"];
    py::list exogenous = exogenous_or_empty(self);
    py::dict kw = model_keywords(self, a["supporting_features"]);
    py::list models = models_of(self);
    py::list forecasts;
    std::size_t k = 0;
    for (py::handle c : self.attr("target_columns")) {
        if (X.is_none()) {
            // With no X each model forecasts from its own fitted state.
            forecasts.append(models[k].attr("predict")(**kw));
        } else {
            py::list cols = input_columns(c, exogenous);
            try {
                forecasts.append(
                    models[k].attr("predict")(py::arg("X") = take_columns(X, cols), **kw));
            } catch (py::error_already_set& e) {
                // Only Exception subclasses are wrapped. `KeyboardInterrupt` and other
                // `BaseException` types propagate unchanged.
                if (!e.matches(PyExc_Exception)) throw;
                py::object caught = e.value();
                py::object text =
                    tessil::global("Messages")
                        .attr("get_message")(py::str(caught),
                                             py::arg("message_id") = "TESSILTSLIBS0055E");
                py::object raised = py::reinterpret_borrow<py::object>(PyExc_Exception)(text);
                // Setting `__context__` keeps the model's original error visible in the traceback
                // under the catalogue message.
                raised.attr("__context__") = caught;
                PyErr_SetObject(PyExc_Exception, raised.ptr());
                throw py::error_already_set();
            }
        }
        ++k;
    }
    // With `prediction_win` 12 and 3 targets the result is a 12 × 3 table. Forecasts of different
    // lengths are refused, not padded.
    return join_blocks(forecasts, 1, false, "forecasts");
}

py::object parallel_predict(Args& a) {
    py::object self = a.self();
    check_targets_match_models(self);
    py::dict kw = model_keywords(self, a["supporting_features"]);
    // The keywords reach each `_predict` task, and `_predict` builds them again from `self`.
    py::list forecasts = run_per_target(self, "_predict", a["X"], false, py::tuple(), kw);
    return join_blocks(forecasts, 1, false, "forecasts");
}

py::object predict_task(Args& a) {
    py::object self = a.self();
    py::dict kw = model_keywords(self, a["supporting_features"]);
    py::object model = models_of(self)[a["idx"]];
    if (a["X"].is_none()) return model.attr("predict")(**kw);
    // `index` is the target's input-column list, so the model receives the same column layout it
    // was fitted on.
    return model.attr("predict")(py::arg("X") = take_columns(a["X"], a["index"]), **kw);
}

// ---------------------------------------------------------------------------------------------
// Sliding-window and multi-step prediction

py::object predict_sliding_window(Args& a) {
    py::object self = a.self();
    py::object table = self.attr("_parallel_predict_sliding_window")(a["X"]);
    // `reshape` keeps the joined (rows, M) table as it is and turns any other layout into M
    // columns.
    return table.attr("reshape")(-1, py::len(models_of(self)));
}

py::object parallel_predict_sliding_window(Args& a) {
    py::object self = a.self();
    require_rows(a["X"]);
    check_targets_match_models(self);
    py::list results = run_per_target(self, "_predict_single_model", a["X"], false);
    // The raw per-target results are kept on the instance as `ret_ans` next to the joined table.
    self.attr("ret_ans") = results;
    // Padding lets targets whose models return fewer sliding rows join with the rest, with NaN
    // below their last row.
    return join_blocks(results, 1, true, "predictions");
}

py::object predict_single_model(Args& a) {
    py::object columns = a["i"];
    // The `reshape` keeps the selection as a (rows, number of columns) table.
    py::object selection = take_columns(a["X"], columns).attr("reshape")(-1, py::len(columns));
    return models_of(a.self())[a["idx"]].attr("predict_sliding_window")(selection);
}

py::object predict_multi_step_sliding_window(Args& a) {
    py::object self = a.self();
    py::object wide =
        self.attr("_parallel_predict_multi_step_sliding_window")(a["X"], a["prediction_win"]);
    return wide.attr("reshape")(-1, py::len(models_of(self)));
}

py::object parallel_predict_multi_step_sliding_window(Args& a) {
    py::object self = a.self();
    require_rows(a["X"]);
    check_targets_match_models(self);
    // `prediction_win` is converted once to a C++ size, and that value shapes the interleaved
    // table.
    const py::ssize_t steps = tessil::index_of(a["prediction_win"]);
    if (steps < 0) {
        tessil::raise(PyExc_ValueError,
                      "prediction_win must not be negative, got " + std::to_string(steps) + ".");
    }
    py::list results = run_per_target(self, "_predict_single_multi_step_model", a["X"], false,
                                      py::make_tuple(a["prediction_win"]));
    self.attr("ret_ans") = results;
    return interleave(results, steps, static_cast<py::ssize_t>(py::len(models_of(self))));
}

py::object predict_single_multi_step_model(Args& a) {
    return models_of(a.self())[a["idx"]].attr("predict_multi_step_sliding_window")(
        take_columns(a["X"], a["i"]), a["prediction_win"]);
}

// ---------------------------------------------------------------------------------------------
// Prediction intervals

py::object interval_of(py::handle self, py::handle X, py::handle idx, py::handle column) {
    py::object model = models_of(self)[idx];
    if (X.is_none()) return model.attr("predict_interval")();
    // The column is the target's own position alone, so the model receives a 1-D column without
    // the exogenous columns.
    return model.attr("predict_interval")(take_columns(X, column));
}

py::object predict_proba(Args& a) {
    py::object self = a.self();
    const char* path =
        above_one(self.attr("n_jobs")) ? "_parallel_predict_proba" : "_sequential_predict_proba";
    return self.attr(path)(a["X"]);
}

py::object sequential_predict_proba(Args& a) {
    py::object self = a.self();
    check_targets_match_models(self);
    py::list intervals;
    std::size_t k = 0;
    for (py::handle c : self.attr("target_columns")) {
        intervals.append(interval_of(self, a["X"], py::int_(k++), c));
    }
    // At width 2, a per-target result of 24 values becomes 12 rows of 2, and the joined table is
    // 12 × M × 2.
    return join_blocks(intervals, 2, false, "intervals");
}

py::object parallel_predict_proba(Args& a) {
    py::object self = a.self();
    check_targets_match_models(self);
    // `own_column` is true, so each `_predict_proba` task gets the bare target position, matching
    // the sequential path.
    return join_blocks(run_per_target(self, "_predict_proba", a["X"], true), 2, false, "intervals");
}

py::object predict_proba_task(Args& a) {
    return interval_of(a.self(), a["X"], a["idx"], a["index"]);
}

// Type hints of a method, in `__annotations__` and in its signature.
void annotate_list_params(py::object fn) {
    // This is `typing.List[int]`.
    py::object hint = py::module_::import("typing").attr("List")[builtins().attr("int")];
    py::dict hints;
    py::object sig = fn.attr("__signature__");
    py::list params;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        py::object name = p.attr("name");
        // Every parameter except `self` gets the hint, and the parameter order is kept.
        if (name.equal(py::str("self"))) {
            params.append(p);
            continue;
        }
        hints[name] = hint;
        params.append(p.attr("replace")(py::arg("annotation") = hint));
    }
    // The whole `__annotations__` dict is replaced by one that names only these parameters, so any
    // other entry, such as a return hint, is dropped.
    fn.attr("__annotations__") = hints;
    fn.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = params);
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("clone") = tessil::import("sklearn.base.clone");
    m.attr("check_array") = tessil::import("sklearn.utils.validation.check_array");
    m.attr("Parallel") = tessil::import("joblib.Parallel");
    m.attr("delayed") = tessil::import("joblib.delayed");
    m.attr("cpu_count") = tessil::import("multiprocessing.cpu_count");
    m.attr("List") = tessil::import("typing.List");
    m.attr("BRENKTimeSeriesForecaster") = tessil::import(
        "tessil_ts_libs.brenk.estimators.time_series.models.base.BRENKTimeSeriesForecaster");
    m.attr("T2RForecaster") = tessil::import(
        "tessil_ts_libs.brenk.estimators.time_series.models.T2RForecaster.T2RForecaster");
    m.attr("Messages") = tessil::import("tessil_ts_libs.utils.messages.messages.Messages");
    m.attr("Score") = tessil::import("tessil_ts_libs.utils.score.Score");

    // Made once: every instance built without target_columns shares this list.
    py::list default_targets;
    // Every instance built without `target_columns` starts from this one target at position 0.
    default_targets.append(0);
    // These two lists are compared by identity in `adjust_indices` to tell an omitted argument
    // from one that was passed.
    py::list adjust_targets, adjust_features;  // shown as the defaults of _adjust_indices

    py::object cls =
        tessil::ClassBuilder(m, "LayeredSignalPredictor")
            .bases(std::vector<py::object>{m.attr("BaseEstimator"),
                                           m.attr("BRENKTimeSeriesForecaster")})
            .doc(
                "Trend-to-residual, multi-step, multi-variate signal predictor.\n\n"
                "Parameters\n----------\n"
                "target_columns : list of int\n    Indices of the target columns.\n"
                "trend : str, default \"Linear\"\n    Trend model: \"Linear\" or \"Difference\".\n"
                "residual : str, default \"Linear\"\n    Residual model: \"Linear\".\n"
                "lookback_win : int or str, default \"auto\"\n    Look-back window.\n"
                "prediction_win : int, default 12\n    Look-ahead window.\n"
                "n_jobs : int, default -1\n    Number of jobs.")
            .init_custom({{"time_column", py::int_(-1)},
                          {"feature_columns", py::none()},
                          {"target_columns", default_targets},
                          {"trend", py::str("Linear")},
                          {"residual", py::str("Linear")},
                          {"lookback_win", py::str("auto")},
                          {"prediction_win", py::int_(12)},
                          {"n_jobs", py::int_(-1)}},
                         construct)
            .method("name", {"self"},
                    [](Args&) -> py::object { return py::str("LayeredSignalPredictor"); })
            .property("lookback_window", get_lookback_window, set_lookback_window)
            .property("lookback_win", get_lookback_win)
            .property("is_exogenous_pipeline_", is_exogenous)
            .property("is_future_exogenous_pipeline_",
                      [](Args& a) -> py::object { return a.self().attr("is_exogenous_pipeline_"); })
            .method("_get_exogenous_cols", {"self"}, get_exogenous_cols)
            .method("_check_meta_data", {"self"}, check_meta_data)
            .method(
                "_adjust_indices",
                {"self", {"target_columns", adjust_targets}, {"feature_columns", adjust_features}},
                [adjust_targets, adjust_features](Args& a) {
                    // The lambda holds its own references to the two default lists, so they stay
                    // alive for as long as the method does.
                    return adjust_indices(a, adjust_targets, adjust_features);
                })
            .method("__setstate__", {"self", "state"}, set_state)
            // Fitted once per-target models exist (the constructor's attributes with a
            // trailing underscore would otherwise pass for fitted state).
            .method(
                "__sklearn_is_fitted__", {"self"},
                [](Args& a) -> py::object { return py::bool_(py::len(models_of(a.self())) > 0); })
            .method("fit", {"self", "X", {"y", py::none()}}, fit,
                    "Fits one trend-to-residual model per target column.\n\n"
                    "Parameters\n----------\nX : numpy array or pandas DataFrame\n    Input rows "
                    "in time "
                    "order.\n"
                    "y : ignored\n\nReturns\n-------\nself")
            .method("_sequential_fit", {"self", "X", {"y", py::none()}}, sequential_fit)
            .method("_parallel_fit", {"self", "X", {"y", py::none()}}, parallel_fit)
            .method("_fit_single_model", {"self", "X", "idx", "i"}, fit_single_model)
            .method("predict",
                    {"self",
                     {"X", py::none()},
                     {"supporting_features", py::none()},
                     {"prediction_type", py::none()}},
                    predict,
                    "This is to predict.\n\n"
                    "Parameters\n----------\n"
                    "X : (numpy array) input data. It can be none as well.\n"
                    "supporting_features : future values handed to the per-target models.\n"
                    "prediction_type : It can be sliding_window or forecast. Default is "
                    "forecast.\n\n"
                    "Returns\n-------\nnumpy array.")
            .method("_sequential_predict",
                    {"self", {"X", py::none()}, {"supporting_features", py::none()}},
                    sequential_predict, "This function is for predicting future.")
            .method("_parallel_predict",
                    {"self", {"X", py::none()}, {"supporting_features", py::none()}},
                    parallel_predict, "Utility to parallelize the code.")
            .method("_predict", {"self", "X", "idx", "index", {"supporting_features", py::none()}},
                    predict_task)
            .method("predict_sliding_window", {"self", "X"}, predict_sliding_window,
                    "This method is for single step prediction.\n\n"
                    "Parameters\n----------\nX : (numpy array) input data.\n\n"
                    "Returns\n-------\nnumpy array.")
            .method("_parallel_predict_sliding_window", {"self", "X"},
                    parallel_predict_sliding_window, "utility to parallelize the code.")
            .method("_predict_single_model", {"self", "X", "idx", "i"}, predict_single_model)
            .method("predict_multi_step_sliding_window", {"self", "X", "prediction_win"},
                    predict_multi_step_sliding_window,
                    "This method is for multi step prediction.\n\n"
                    "Parameters\n----------\nX : (numpy array) input data.\n"
                    "prediction_win : look-ahead used for prediction.\n\n"
                    "Returns\n-------\nnumpy array.")
            .method("_parallel_predict_multi_step_sliding_window", {"self", "X", "prediction_win"},
                    parallel_predict_multi_step_sliding_window, "internal function for predict.")
            .method("_predict_single_multi_step_model", {"self", "X", "idx", "i", "prediction_win"},
                    predict_single_multi_step_model)
            .method("predict_proba", {"self", {"X", py::none()}}, predict_proba,
                    "Prediction probability.\n\n"
                    "Parameters\n----------\nX : numpy array.\n\n"
                    "Returns\n-------\ny : numpy array")
            .method("_sequential_predict_proba", {"self", {"X", py::none()}},
                    sequential_predict_proba, "Helper function for predict_proba.")
            .method("_parallel_predict_proba", {"self", {"X", py::none()}}, parallel_predict_proba,
                    "Helper function for predict_proba.")
            .method("_predict_proba", {"self", "X", "idx", "index"}, predict_proba_task)
            .finish();
    // This runs after `finish()`, because it edits the built method's `__signature__` and
    // `__annotations__`.
    annotate_list_params(cls.attr("_adjust_indices"));
}
