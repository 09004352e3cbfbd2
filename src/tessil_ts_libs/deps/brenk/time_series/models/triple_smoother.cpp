// Additive triple exponential smoothing of one series: a level, a trend per step and one
// additive offset per season position, fitted by the smoothing recurrences and extrapolated.
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/smoothing.hpp"
#include "tessil/module.hpp"
#include "tessil/size_checks.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Reads season_len through tessil::index_of on every call, so a changed attribute takes effect at
// the next fit or predict. Anything below 1 is refused with ValueError, because the kernels and
// the seasonal array are sized and indexed by this count.
py::ssize_t season_length(py::handle self) {
    const py::ssize_t season = tessil::index_of(self.attr("season_len"));
    if (season < 1) {
        tessil::raise(PyExc_ValueError,
                      "TripleSmoother needs a season_len of at least 1 step, got " +
                          std::to_string(season) + ".");
    }
    return season;
}

// The series as contiguous float64 values.  Like the arithmetic it stands for, it must allow
// indexing by an integer array (a plain list does not) and be one-dimensional.
py::array_t<double, py::array::c_style> series_values(py::handle series) {
    // An empty integer-array index: a plain list refuses it with the interpreter's TypeError.
    py::object probe = series[py::array_t<py::ssize_t>(0)];
    (void)probe;
    // The conversion runs only after the probe has passed, so a plain list fails with the
    // interpreter's TypeError instead of being accepted here.
    auto values = tessil::as_f64(series);
    // The kernels get a bare pointer and a length, so a table of several columns is refused here
    // instead of being read as one long run of values.
    if (values.ndim() != 1) {
        tessil::raise(PyExc_ValueError, "TripleSmoother needs a one-dimensional series, got " +
                                            std::to_string(values.ndim()) + " dimensions.");
    }
    return values;
}

// Raises ValueError unless the series holds at least `seasons` whole seasons of `season` steps.
// Example: season 24, seasons 2 and n 47 give 47 / 2 = 23 < 24, so it raises and reports 2 x
// season_len = 48; n = 48 gives 24 and returns.
void require_length(py::ssize_t n, py::ssize_t seasons, py::ssize_t season) {
    if (n / seasons >= season) return;  // n >= seasons * season, without overflow
    // Only 1 and 2 are passed in this file, so the wording covers just those two counts.
    const std::string what = seasons == 1 ? "one whole season" : "two whole seasons";
    // The product is used only in the message. Widening both factors to unsigned long long keeps
    // it from overflowing a signed multiply when season_len is very large.
    const auto needed =
        static_cast<unsigned long long>(seasons) * static_cast<unsigned long long>(season);
    tessil::raise(PyExc_ValueError, "TripleSmoother needs at least " + what + " of values (" +
                                        std::to_string(seasons) +
                                        " x season_len = " + std::to_string(needed) + "), got " +
                                        std::to_string(n) + ".");
}

// The default initial trend, which fit also calls through the _initial_trend attribute.
// smoothing_initial_trend gets only the pointer and the season, with no length, so the two-season
// check before it is the only bound on the values it may read.
py::object initial_trend(Args& a) {
    const py::ssize_t season = season_length(a.self());
    auto values = series_values(a["series"]);
    require_length(values.shape(0), 2, season);
    const double* x = values.data();
    double trend = 0.0;
    {
        // The kernel works only on raw doubles, so the GIL is dropped around it. The local array
        // `values` lives to the end of this scope, which keeps x valid while other threads run.
        py::gil_scoped_release release;
        trend = tessil::kernels::smoothing_initial_trend(x, season);
    }
    return py::float_(trend);
}

// The default initial seasonal offsets: a fresh float64 array of season values, filled by the
// kernel from all n values of a series that holds at least one whole season.
py::object initial_seasonal(Args& a) {
    const py::ssize_t season = season_length(a.self());
    auto values = series_values(a["series"]);
    require_length(values.shape(0), 1, season);
    auto out = tessil::new_f64(season);
    const double* x = values.data();
    const py::ssize_t n = values.shape(0);
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::smoothing_initial_seasonals(x, n, season, dst);
    }
    return out;
}

// Reads the three smoothing factors and season_len and checks the series. It then gets the
// starting offsets and trend through the overridable methods and runs the recurrences without the
// GIL. Only after that does it write the fitted state. It returns self so calls can be chained.
py::object fit(Args& a) {
    py::object self = a.self();
    py::object series = a["series"];
    // Each factor goes through a Python float to a double. A value with no float conversion raises
    // here, before the series is read.
    const tessil::kernels::SmoothingFactors factors{py::float_(self.attr("alpha")),
                                                    py::float_(self.attr("beta")),
                                                    py::float_(self.attr("gamma"))};
    const py::ssize_t season = season_length(self);
    auto values = series_values(series);
    const py::ssize_t n = values.shape(0);
    // Two whole seasons are required here even when a subclass replaces _initial_trend with one
    // that needs fewer values.
    require_length(n, 2, season);

    // The initial components come from the methods, so a subclass may supply its own.
    auto seasonals = tessil::as_f64(self.attr("_initial_seasonal")(series));
    // smoothing_run indexes the offsets by season position through a bare pointer, so the method's
    // result must be one-dimensional with exactly season values. Any other shape is refused.
    if (seasonals.ndim() != 1 || seasonals.shape(0) != season) {
        tessil::raise(PyExc_ValueError,
                      "_initial_seasonal must return one offset per season "
                      "position (" +
                          std::to_string(season) + " values).");
    }
    // smoothing_run updates the offsets in place through mutable_data, which needs a writeable
    // buffer, so a read-only result is copied first. The updated array is what becomes seasonals_.
    if (!seasonals.writeable()) seasonals = tessil::f64_copy(seasonals);
    // The first element is taken from the series as given, not from the float64 values, and
    // becomes predictions_[0]. The smoothed values fill index 1 onward.
    py::object first = series[py::int_(0)];
    double trend = py::float_(self.attr("_initial_trend")(series));
    // level starts at 0.0. After smoothing_run, the values held in level and trend are stored as
    // smooth_ and trend_, the point that predict extrapolates from.
    double level = 0.0;

    // There is one slot per value. Slot 0 is never copied out, since predictions_[0] is the
    // series' own first element.
    std::vector<double> fitted(static_cast<std::size_t>(n));
    const double* x = values.data();
    double* offsets = seasonals.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::smoothing_run(x, n, season, factors, offsets, fitted.data(), level, trend);
    }

    py::list predictions(n);
    predictions[0] = first;
    for (py::ssize_t i = 1; i < n; ++i) {
        // PyList_SET_ITEM steals the new reference and ignores the old slot. That is right only
        // because every slot of the freshly made list is still empty. A failed allocation leaves
        // the Python error set, and error_already_set carries it out.
        PyObject* value = PyFloat_FromDouble(fitted[static_cast<std::size_t>(i)]);
        if (value == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(predictions.ptr(), i, value);
    }

    // The attributes are written only after the kernel and the list have succeeded. An error
    // earlier in fit therefore leaves the state of a previous fit untouched.
    self.attr("trend_") = py::float_(trend);
    self.attr("smooth_") = py::float_(level);
    self.attr("seasonals_") = seasonals;
    self.attr("predictions_") = predictions;
    // Where the fitted values end in predictions_: forecasts always start from there.
    self.attr("_n_fitted") = py::int_(n);
    return self;
}

// Forecasts horizons 1 .. n_preds from the end of the fitted series.  predictions_ is kept as
// the fitted values followed by the latest forecasts, so repeated calls give the same answer.
py::object predict(Args& a) {
    py::object self = a.self();
    py::object held = self.attr("predictions_");
    if (!PyList_Check(held.ptr())) {
        tessil::raise(PyExc_TypeError, "predictions_ must be the list made by fit.");
    }
    auto predictions = py::reinterpret_borrow<py::list>(held);
    // The fitted length comes from _n_fitted, not len(predictions_), because earlier predict calls
    // have appended forecasts to that list.
    const py::ssize_t n = tessil::index_of(self.attr("_n_fitted"));
    const py::ssize_t steps = tessil::count_of(a["n_preds"], "n_preds");
    // steps is checked against the fitted length before the forecast buffer is allocated.
    tessil::refuse_far_beyond(steps, n, "n_preds", "a fitted series");
    const py::ssize_t season = season_length(self);
    auto seasonals = tessil::as_f64(self.attr("seasonals_"));
    // The kernel reads offsets by season position through a bare pointer, so a seasonals_ replaced
    // since fit must still hold at least season values. Extra values are accepted.
    if (seasonals.ndim() != 1 || seasonals.shape(0) < season) {
        tessil::raise(PyExc_IndexError, "seasonals_ holds fewer offsets than season_len (" +
                                            std::to_string(season) + "); fit the model again.");
    }
    const double level = py::float_(self.attr("smooth_"));
    const double trend = py::float_(self.attr("trend_"));

    std::vector<double> forecasts(static_cast<std::size_t>(steps));
    const double* offsets = seasonals.data();
    {
        py::gil_scoped_release release;
        // Takes the final level and trend, the offsets, season and the fitted length n, and writes
        // one forecast for each horizon 1 .. steps.
        tessil::kernels::smoothing_forecast(level, trend, offsets, season, n, steps,
                                            forecasts.data());
    }
    // A null slice value deletes items n to the end, dropping an earlier call's forecasts.
    // Example: n = 50 and a previous n_preds of 10 leave 60 items; n_preds = 5 removes items 50 ..
    // 59 and appends 5, giving 55.
    if (PyList_SetSlice(predictions.ptr(), n, PY_SSIZE_T_MAX, nullptr) < 0) {
        throw py::error_already_set();
    }
    for (double v : forecasts) predictions.append(py::float_(v));
    // The list returned is predictions_ itself, so changing it changes the model's attribute.
    return predictions;
}

const char* const kComponentDoc =
    "[summary]\n\n"
    "Args:\n"
    "    series ([type]): [description]\n\n"
    "Returns:\n"
    "    [type]: [description]";

}  // namespace

TESSIL_MODULE(m) {
    // Each list default is made once: every instance built without the argument shares it.
    tessil::ParamList params = {{"time_column", tessil::zero_list()},
                                {"feature_columns", tessil::zero_list()},
                                {"target_columns", tessil::zero_list()},
                                {"season_len", py::int_(24)},
                                {"alpha", py::float_(0.5)},
                                {"beta", py::float_(0.5)},
                                {"gamma", py::float_(0.5)}};
    py::object cls =
        tessil::ClassBuilder(m, "TripleSmoother")
            .bases({"sklearn.base.BaseEstimator",
                    "tessil_ts_libs.deps.brenk.time_series.models.base.StateSpaceEstimator"})
            .doc("A Placeholder.")
            .init_custom(
                params,
                [](Args& a) {
                    py::object self = a.self();
                    // Every constructor argument is stored unchanged under its own name. None is
                    // checked here, so a bad season_len or factor raises only when fit or predict
                    // reads it.
                    for (const char* name : {"time_column", "feature_columns", "target_columns",
                                             "beta", "alpha", "gamma", "season_len"}) {
                        py::setattr(self, name, a[name]);
                    }
                })
            .method("fit", {"self", "series"}, fit, kComponentDoc)
            .method("_initial_trend", {"self", "series"}, initial_trend, kComponentDoc)
            .method("_initial_seasonal", {"self", "series"}, initial_seasonal, kComponentDoc)
            .method("predict", {"self", {"n_preds", py::int_(10)}}, predict,
                    "Parameters\n"
                    "----------\n"
                    "n_preds: int, default 10\n"
                    "    Predictions horizon. e.g. If the original input time series to the .fit\n"
                    "    method has a length of 50, then specifying n_preds = 10, will generate\n"
                    "    predictions for the next 10 steps. Resulting in a prediction length of "
                    "60.")
            .finish();
    // This is set after finish, so the text replaces the docstring of the __init__ that the
    // builder made.
    cls.attr("__init__").attr("__doc__") =
        "[summary]\n\n"
        "Args:\n"
        "    season_len (int, optional): [description]. Defaults to 24.\n"
        "    alpha (float, optional): [description]. Defaults to 0.5.\n"
        "    beta (float, optional): [description]. Defaults to 0.5.\n"
        "    gamma (float, optional): [description]. Defaults to 0.5.";
}
