// Turning raw anomaly scores into values in [0, 1] calibrated on the scores of healthy data,
// and an anomaly threshold taken from the scores of clean training data.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessil/kernels/calibration.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Python rich comparison under `op`. With numpy arrays this gives an element-wise boolean array; a
// NULL result rethrows the pending Python error.
py::object compare(py::handle a, py::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Formats the shape like a Python tuple, so a 1-D shape of 5 reads "(5,)" and a 3 x 2 shape reads
// "(3, 2)".
std::string shape_text(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(a.shape(i));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// The scores to transform as one contiguous float64 vector: a 1-D sequence, or a table with a
// single column (as the detectors' (n, 1) scores).
py::array_t<double, py::array::c_style> score_vector(py::handle anomaly_score) {
    // A 0-d input raises numpy's TypeError text for iterating a scalar array.
    auto scores = tessil::as_f64(anomaly_score);
    if (scores.ndim() == 0) tessil::raise(PyExc_TypeError, "iteration over a 0-d array");
    if (scores.ndim() == 1) return scores;
    // An (n, 1) column is flattened to n scores, so the detectors' column output can be passed
    // directly.
    if (scores.ndim() == 2 && scores.shape(1) == 1) {
        return tessil::as_f64(scores.attr("reshape")(-1));
    }
    tessil::raise(PyExc_ValueError,
                  "anomaly_score must be a 1-D sequence of scores or a single column; got shape " +
                      shape_text(scores) + ".");
}

// ---------------------------------------------------------------------------------------------
// VanillaAnomalyScore2Prob

// At fit, numeric healthy scores are sorted once (NaNs left out) and kept with a copy of the
// values they came from; transform uses them while s_healthy_ still holds exactly those values.
void remember_sorted(py::handle self, py::handle healthy) {
    // Both caches are cleared first, so a non-array, non-numeric or 0-d healthy input leaves no
    // stale sorted copy from an earlier fit.
    py::object none = py::none();
    self.attr("_healthy_sorted") = none;
    self.attr("_healthy_at_fit") = none;
    if (!py::isinstance(healthy, tessil::global("np").attr("ndarray"))) return;
    const std::string kind = py::str(healthy.attr("dtype").attr("kind"));
    // Only float, signed and unsigned integer dtypes are cached; any other kind is sorted again at
    // each transform.
    if (kind != "f" && kind != "i" && kind != "u") return;
    auto values = tessil::as_f64(healthy);
    if (values.ndim() == 0) return;
    const double* data = values.data();
    const py::ssize_t size = values.size();
    // `seen` is a separate copy of the healthy values at fit. Transform compares it with
    // s_healthy_ to tell whether the array was changed in place or replaced.
    auto seen = tessil::new_f64(size);
    std::vector<double> sorted;
    {
        py::gil_scoped_release release;
        // Both the copy and the sort run without the GIL on raw buffers that `values` keeps alive.
        std::copy(data, data + size, seen.mutable_data());
        sorted = tessil::kernels::sorted_without_nan(data, size);
    }
    // The sorted copy lacks the NaNs, so its length can be below the healthy count that transform
    // uses as the denominator.
    auto kept = tessil::new_f64(static_cast<py::ssize_t>(sorted.size()));
    std::copy(sorted.begin(), sorted.end(), kept.mutable_data());
    self.attr("_healthy_sorted") = kept;
    self.attr("_healthy_at_fit") = seen;
}

py::object vanilla_transform(Args& a) {
    py::object self = a.self();
    py::object healthy = self.attr("s_healthy_");
    // A list is rejected here, unlike in score_vector; s_healthy_ must be an ndarray.
    if (!py::isinstance(healthy, tessil::global("np").attr("ndarray"))) {
        tessil::raise(PyExc_TypeError,
                      "s_healthy_ must be a numpy array to compare scores with; got " +
                          std::string(py::str(py::type::of(healthy).attr("__name__"))) + ".");
    }
    auto healthy_f64 = tessil::as_f64(healthy);
    if (healthy_f64.ndim() == 0) {
        tessil::raise(PyExc_ValueError, "s_healthy_ must be a 1-D array of healthy scores.");
    }
    // The denominator counts NaN healthy scores too, although they are left out of the sorted
    // values.
    const bool conformal = py::bool_(self.attr("conformal"));
    auto scores = score_vector(a["anomaly_score"]);
    const py::ssize_t n = scores.shape(0);
    const py::ssize_t n_healthy = healthy_f64.shape(0);
    // For example, 4 healthy scores [1, 2, 3, 4] and score 2.5 give 2/5 = 0.4 when conformal, and
    // 2/4 = 0.5 when not.
    const double denominator = static_cast<double>(conformal ? n_healthy + 1 : n_healthy);

    auto out = tessil::new_f64(n);
    double* dst = out.mutable_data();
    const double* src = scores.data();
    const double* healthy_data = healthy_f64.data();
    const py::ssize_t healthy_size = healthy_f64.size();
    // The scores sorted at fit serve while s_healthy_ still holds the values they came from.
    std::vector<double> sorted;
    const double* seen = nullptr;
    // -1 cannot equal any array size, so a missing cache never passes the unchanged test.
    py::ssize_t seen_size = -1;
    py::object cached_sorted = py::getattr(self, "_healthy_sorted", py::none());
    py::object cached_seen = py::getattr(self, "_healthy_at_fit", py::none());
    py::array_t<double, py::array::c_style> seen_array, sorted_array;
    // Both caches are required. The arrays are kept in locals so that their buffers outlive the
    // GIL-free block below.
    if (!cached_sorted.is_none() && !cached_seen.is_none()) {
        seen_array = tessil::as_f64(cached_seen);
        sorted_array = tessil::as_f64(cached_sorted);
        seen = seen_array.data();
        seen_size = seen_array.size();
    }
    {
        py::gil_scoped_release release;
        // The check compares bits with memcmp, so a NaN matches the same NaN bits while -0.0 and
        // 0.0 differ. Any change in place or a replaced array forces a fresh sort.
        const bool unchanged =
            seen != nullptr && seen_size == healthy_size &&
            std::equal(healthy_data, healthy_data + healthy_size, seen,
                       [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; });
        if (unchanged) {
            tessil::kernels::share_at_or_below(sorted_array.data(), sorted_array.size(), src, n,
                                               denominator, dst);
        } else {
            // Without a matching cache, the healthy values are sorted again on each call, with
            // NaNs left out as at fit.
            sorted = tessil::kernels::sorted_without_nan(healthy_data, healthy_size);
            tessil::kernels::share_at_or_below(sorted.data(), sorted.size(), src, n, denominator,
                                               dst);
        }
    }
    // An empty s_healthy_ without conformal gives a zero denominator; the same RuntimeWarning
    // numpy gives for 0/0 is raised, and an error from the warning filter propagates.
    if (denominator == 0.0 && n > 0) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in divide", 1) < 0) {
            throw py::error_already_set();
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// conformal_percentile

py::object conformal_percentile(py::object scores, py::object percentile) {
    py::object np = tessil::global("np");
    scores = np.attr("array")(scores);
    // The arithmetic stays on Python and numpy objects, so percentile can be a scalar or an array,
    // with numpy's rounding and broadcasting.
    py::object n = scores.attr("shape")[py::int_(0)];
    // ceil((n + 1) * (percentile / 100)) / n, in exactly this order.
    py::object q = np.attr("ceil")((n + py::int_(1)) * (percentile / py::int_(100))) / n;
    // q is capped at 1. For example, n=9 and percentile 90 give ceil(9)/9 = 1, the largest score;
    // percentile 50 gives ceil(5)/9 = 5/9.
    q = np.attr("minimum")(q, 1);
    // The "higher" method takes the upper neighbour instead of interpolating, so the result is
    // always one of the scores.
    return np.attr("quantile")(scores, q, py::arg("method") = "higher");
}

// ---------------------------------------------------------------------------------------------
// CalibratedRarityScore2Prob

// conformal_percentile(scores, p) for every p at once, for a 1-D numeric `scores` and float
// percentiles that give levels in [0, 1]: the scores are sorted once and each level is read at
// numpy's "higher" position, ceil((n - 1) * q) (NaN for all when a score is NaN, as numpy
// gives).  Nothing (None) when the inputs are of another kind; the caller then asks numpy level
// by level, which also raises numpy's errors.
py::object all_conformal_percentiles(py::handle healthy, const py::list& percentiles) {
    py::object np = tessil::global("np");
    py::object scores = np.attr("array")(healthy);
    const std::string kind = py::str(scores.attr("dtype").attr("kind"));
    // Only a 1-D numeric array takes this fast path; anything else returns None and is computed
    // level by level.
    if (py::int_(scores.attr("ndim")).cast<int>() != 1 ||
        (kind != "f" && kind != "i" && kind != "u")) {
        return py::none();
    }
    py::object n = scores.attr("shape")[py::int_(0)];
    // An empty score set or no levels goes to the slow path, where numpy gives its own result or
    // error.
    if (n.cast<py::ssize_t>() == 0 || py::len(percentiles) == 0) return py::none();
    py::object p = np.attr("array")(percentiles);
    // The percentiles must be float; integer levels such as [0, 1] give integer percentiles and
    // use numpy's path instead.
    if (std::string(py::str(p.attr("dtype").attr("kind"))) != "f") return py::none();
    py::object q = np.attr("ceil")((n + py::int_(1)) * (p / py::int_(100))) / n;
    q = np.attr("minimum")(q, 1);
    // A negative or NaN level, which comes from a level above 1 or a NaN level, fails this test,
    // so numpy's own error is raised on the slow path.
    if (!py::bool_(np.attr("all")(compare(q, py::int_(0), Py_GE)))) return py::none();
    // For example, n=9 and q=5/9: (8)(5/9) = 4.44, and the ceiling gives position 5 in the sorted
    // scores, as numpy's "higher" does.
    py::object position = np.attr("ceil")((n - py::int_(1)) * q).attr("astype")(np.attr("intp"));
    py::object sorted = np.attr("sort")(scores);
    py::object values = sorted[position];
    // np.sort puts NaNs last, so a NaN at the end means at least one score is NaN, and every
    // quantile becomes NaN.
    if (kind == "f" && py::bool_(np.attr("isnan")(sorted[py::int_(-1)]))) {
        values.attr("fill")(np.attr("nan"));
    }
    return py::list(values);
}

py::object calibrated_fit(Args& a) {
    py::object self = a.self();
    py::object healthy = a["s_healthy"];
    py::object levels = self.attr("outlier_levels");
    // alpha_list_ keeps the levels in their given order, one per quantile.
    py::list alphas(levels);
    py::list percentiles;
    // Each level gives percentile 100 * (1 - alpha). For example, alpha 0.05 gives 95, so small
    // levels map to high quantiles of the healthy scores.
    for (py::handle alpha : levels) {
        percentiles.append(py::int_(100) *
                           (py::int_(1) - py::reinterpret_borrow<py::object>(alpha)));
    }
    // This tries the single-sort path first; None means that the inputs are not of the kind it
    // handles.
    py::object found = all_conformal_percentiles(healthy, percentiles);
    py::list quantiles;
    if (!found.is_none()) {
        quantiles = found;
    } else {
        for (py::handle percentile : percentiles) {
            quantiles.append(
                conformal_percentile(healthy, py::reinterpret_borrow<py::object>(percentile)));
        }
    }
    // The fitted state changes only once every quantile is known.
    self.attr("s_healthy_") = healthy;
    self.attr("quantile_list_") = quantiles;
    self.attr("alpha_list_") = alphas;
    return self;
}

py::object calibrated_transform(Args& a) {
    py::object self = a.self();
    py::object np = tessil::global("np");
    py::object alpha_list = self.attr("alpha_list_");
    py::object quantile_list = self.attr("quantile_list_");
    auto scores = score_vector(a["anomaly_score"]);
    const py::ssize_t n = scores.shape(0);
    // An empty input returns an empty array before alpha_list_ or quantile_list_ are checked.
    if (n == 0) return np.attr("array")(py::list());

    // The level table is kept as a numpy array, so the output can take levels from it in its own
    // dtype.
    py::object level_table = np.attr("array")(alpha_list);
    auto levels = tessil::as_f64(level_table);
    auto quantiles = tessil::as_f64(np.attr("array")(quantile_list));
    // The fitted lists are validated here because they are plain attributes that may have been
    // changed after fit.
    if (levels.ndim() != 1 || quantiles.ndim() != 1 || levels.shape(0) != quantiles.shape(0)) {
        tessil::raise(PyExc_ValueError,
                      "alpha_list_ and quantile_list_ must be flat lists of the same length; "
                      "fit the calibrator again.");
    }
    const py::ssize_t n_levels = levels.shape(0);
    if (n_levels == 0) {
        tessil::raise(PyExc_IndexError,
                      "outlier_levels is empty, so there is no level to give a score.");
    }

    // One int64 index into the levels per score; the kernel fills them without the GIL.
    py::array_t<std::int64_t> picked(n);
    std::int64_t* dst = picked.mutable_data();
    const double* src = scores.data();
    const double* level_data = levels.data();
    const double* quantile_data = quantiles.data();
    {
        py::gil_scoped_release release;
        // The picker reads levels and quantiles in their fitted order, and pick_levels applies it
        // to each score.
        tessil::kernels::LevelPicker picker(level_data, quantile_data, n_levels);
        tessil::kernels::pick_levels(picker, src, n, dst);
    }
    // The levels themselves, taken from the level table so that they keep its dtype.
    return level_table.attr("take")(picked);
}

// ---------------------------------------------------------------------------------------------
// get_ad_threshold

py::object get_ad_threshold(Args& a) {
    py::object np = tessil::global("np");
    py::object train_score = a["train_score"];
    py::object prob = a["prob"];
    py::object unique_scores = np.attr("unique")(np.attr("array")(train_score));
    // There is one level per distinct training score. For example, 5 distinct scores give levels
    // 0, 0.25, 0.5, 0.75 and 1.
    py::object levels = np.attr("linspace")(0, 1, unique_scores.attr("shape")[py::int_(0)]);
    py::object model =
        tessil::global("CalibratedRarityScore2Prob")(py::arg("outlier_levels") = levels);
    model.attr("fit")(train_score);
    // A low outlier level means anomalous, so 1 - level gives a probability that grows with the
    // score.
    py::object train_score_prob = py::int_(1) - model.attr("transform")(train_score);
    // The branch tests for a strict excess of `prob`, but the scores are then taken where the
    // probability reaches at least `prob`; train_score must accept a boolean mask.
    py::object above = np.attr("where")(compare(train_score_prob, prob, Py_GT))[py::int_(0)];
    if (py::len(above) != 0) {
        py::object selected = train_score[compare(train_score_prob, prob, Py_GE)];
        return np.attr("min")(selected);
    }
    // When no probability exceeds `prob`, the threshold is the largest training score.
    return np.attr("max")(train_score);
}

}  // namespace

TESSIL_MODULE(m) {
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("TransformerMixin") = tessil::import("sklearn.base.TransformerMixin");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");

    tessil::ClassBuilder(m, "VanillaAnomalyScore2Prob")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Turns anomaly scores into the share of healthy scores at or below them (an "
            "empirical distribution function); larger means more anomalous.\n\n"
            "Parameters\n----------\nconformal : bool, default True\n"
            "    Divide by the number of healthy scores plus one instead of their number.")
        .init({{"conformal", py::bool_(true)}})
        .method(
            "fit", {"self", "s_healthy"},
            [](Args& a) -> py::object {
                py::object self = a.self();
                py::object healthy = a["s_healthy"];
                // fit stores s_healthy_ unchanged and may cache a sorted copy, so a later
                // transform sees the current s_healthy_ values.
                self.attr("s_healthy_") = healthy;
                remember_sorted(self, healthy);
                return self;
            },
            "Keep the healthy scores (a numpy array) as they are; returns the instance.")
        .method("transform", {"self", "anomaly_score"}, vanilla_transform,
                "Share of healthy scores at or below each score, as a 1-D float array.")
        .finish();

    // conformal_percentile is also exported as a plain module function.
    tessil::def_function(
        m, "conformal_percentile", {"scores", "percentile"},
        [](Args& a) { return conformal_percentile(a["scores"], a["percentile"]); },
        "Finite-sample corrected percentile of `scores`: the score at the level\n"
        "ceil((n + 1) * percentile / 100) / n (at most 1), taken with numpy's 'higher' rule,\n"
        "so the result is always one of the scores.");

    // The default levels are an array that compares unequal to the signature's "no default"
    // marker: scikit-learn's printer compares every default with it, which a plain array answers
    // element-wise (so printing the calibrator, or a Pipeline holding it, would fail).  It
    // prints and pickles as a plain array.
    py::object ndarray_eq = np.attr("ndarray").attr("__eq__");
    py::object ndarray_ne = np.attr("ndarray").attr("__ne__");
    py::object levels_type =
        tessil::ClassBuilder(m, "_DefaultLevels")
            .bases({"numpy.ndarray"})
            .method("__eq__", {"self", "other"},
                    [ndarray_eq](Args& a) -> py::object {
                        // Only inspect.Parameter.empty gets a fixed answer; every other comparison
                        // uses ndarray's element-wise __eq__.
                        if (a["other"].is(tessil::import("inspect.Parameter").attr("empty"))) {
                            return py::bool_(false);
                        }
                        return ndarray_eq(a.self(), a["other"]);
                    })
            .method("__ne__", {"self", "other"},
                    [ndarray_ne](Args& a) -> py::object {
                        if (a["other"].is(tessil::import("inspect.Parameter").attr("empty"))) {
                            return py::bool_(true);
                        }
                        return ndarray_ne(a.self(), a["other"]);
                    })
            .method("__repr__", {"self"},
                    [](Args& a) -> py::object {
                        return py::repr(tessil::global("np").attr("asarray")(a.self()));
                    })
            .method("__reduce__", {"self"},
                    [](Args& a) -> py::object {
                        // Pickling goes through np.asarray, so an unpickled default is a plain
                        // ndarray.
                        return tessil::global("np").attr("asarray")(a.self()).attr("__reduce__")();
                    })
            .finish();
    // view() reinterprets the linspace data as _DefaultLevels without copying it: 121 levels from
    // 0 to 1 in steps of 1/120.
    py::object default_levels = np.attr("linspace")(0, 1, 121).attr("view")(levels_type);

    tessil::ClassBuilder(m, "CalibratedRarityScore2Prob")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Turns anomaly scores into outlier levels: for each score, the smallest level whose "
            "calibrated healthy-score quantile the score exceeds (the last level always "
            "counts); smaller means more anomalous.\n\n"
            "Parameters\n----------\noutlier_levels : sequence of float in [0, 1], "
            "default np.linspace(0, 1, 121)\n    The levels, one calibrated quantile each.")
        .init({{"outlier_levels", default_levels}})
        .method("fit", {"self", "s_healthy"}, calibrated_fit,
                "Calibrate one quantile of the healthy scores per level; returns the instance.")
        .method("transform", {"self", "anomaly_score"}, calibrated_transform,
                "Outlier level of each score, as a 1-D array.")
        .finish();

    // prob defaults to 0.99, so the threshold is the smallest training score whose probability
    // reaches 0.99.
    tessil::def_function(m, "get_ad_threshold", {"train_score", {"prob", py::float_(0.99)}},
                         get_ad_threshold,
                         "Anomaly threshold from the scores of clean training data: the "
                         "smallest training score whose calibrated probability reaches `prob`, "
                         "or the largest training score when none exceeds it.");
}
