// Stand-in: provides the window-based anomaly pipelines that the delivered modules call.
// Window-based anomaly pipelines: a detector over look-back windows flattened into rows.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/kernels/residual_scoring.hpp"
#include "tessil/kernels/window_features.hpp"
#include "tessil/module.hpp"
#include "tessil/operator_support.hpp"
#include "tessil/pipeline_support.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr int kRandomState = 42;

constexpr const char* kModule =
    "tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection";

using tessil::make;
using tessil::numpy;

// More and deeper trees than the library's defaults: even in a window's outline an anomaly often
// stands out along one dimension, which few random splits would pick.
py::object isolation_forest() {
    return make("sklearn.ensemble.IsolationForest",
                py::dict(py::arg("n_estimators") = 200, py::arg("max_samples") = 512,
                         py::arg("random_state") = kRandomState));
}

// The robust covariance fits cost far more per row than the other detectors: they learn from a
// bounded sample of the training rows.
py::object row_sample(py::object estimator) {
    return py::module_::import(kModule).attr("RowSample")(py::arg("estimator") = estimator);
}

py::object nearest_windows() {
    return py::module_::import(kModule).attr("NearestWindowDistance")();
}

// Covariance-based detectors need far fewer dimensions than rows, and none without variance: a
// step that keeps the leading principal components.
py::tuple leading_components() {
    return py::make_tuple("leading_components",
                          py::module_::import(kModule).attr("LeadingComponents")());
}

py::list default_ensemble() {
    py::list members;
    members.append(py::make_tuple("isolation_forest", isolation_forest()));
    members.append(py::make_tuple("nearest_neighbor", nearest_windows()));
    py::list gaussian;
    gaussian.append(leading_components());
    gaussian.append(py::make_tuple("covariance", make("sklearn.covariance.EmpiricalCovariance")));
    members.append(
        py::make_tuple("gaussian_distance", tessil::import("sklearn.pipeline.Pipeline")(gaussian)));
    return members;
}

// Detector pipeline named by an estimator value, behind the windows' shapes and levels and the
// window flattening step.  The isolation forest splits on one dimension at a time, picked at
// random: a spike, which moves one value of a window, hides among the values of a long window,
// so the forest sees the window's outline instead.
py::list detector_steps(const std::string& name) {
    py::list steps;
    steps.append(
        py::make_tuple("shape_and_level", py::module_::import(kModule).attr("ShapeAndLevel")()));
    if (name == "isolation_forest") {
        steps.append(
            py::make_tuple("shape_outline", py::module_::import(kModule).attr("ShapeOutline")()));
    }
    steps.append(tessil::flatten_step());
    if (name == "isolation_forest") {
        steps.append(py::make_tuple("isolation_forest", isolation_forest()));
    } else if (name == "nearest_neighbor") {
        steps.append(py::make_tuple("nearest_neighbor", nearest_windows()));
    } else if (name == "elliptic_envelope") {
        steps.append(leading_components());
        steps.append(
            py::make_tuple("elliptic_envelope",
                           row_sample(make("sklearn.covariance.EllipticEnvelope",
                                           py::dict(py::arg("random_state") = kRandomState)))));
    } else if (name == "min_cov_det") {
        steps.append(leading_components());
        steps.append(py::make_tuple(
            "min_cov_det", row_sample(make("sklearn.covariance.MinCovDet",
                                           py::dict(py::arg("random_state") = kRandomState)))));
    } else if (name == "anomaly_ensembler") {
        steps.append(py::make_tuple("anomaly_ensembler",
                                    py::module_::import(kModule).attr("WindowEnsembleDetector")()));
    } else {
        tessil::raise(PyExc_ValueError,
                      "Unknown window anomaly estimator '" + name +
                          "'; use one of: isolation_forest, nearest_neighbor, elliptic_envelope, "
                          "min_cov_det, anomaly_ensembler");
    }
    return steps;
}

// ---------------------------------------------------------------------------------------------
// ShapeAndLevel

// (n, L, c) windows as float64; anything else is refused, in the words of step `step`.
py::array_t<double, py::array::c_style> windows_block(py::handle X,
                                                      const char* step = "ShapeAndLevel") {
    auto W = tessil::as_f64(numpy().attr("asarray")(X, py::arg("dtype") = "float64"));
    // A table's rows are windows of one row.
    if (W.ndim() == 2) return tessil::as_f64(W.attr("reshape")(W.shape(0), 1, W.shape(1)));
    if (W.ndim() != 3) {
        tessil::raise(PyExc_ValueError,
                      std::string(step) +
                          " takes (windows, rows, channels) blocks or tables; got " +
                          std::to_string(W.ndim()) + " dimensions");
    }
    return W;
}

// The windows as their levels (row 0) and shapes (the other rows), before any scaling.
py::array_t<double, py::array::c_style> level_and_shape(
    const py::array_t<double, py::array::c_style>& W,
    const py::array_t<double, py::array::c_style>& magnitude) {
    const py::ssize_t n = W.shape(0), L = W.shape(1), c = W.shape(2);
    py::array_t<double, py::array::c_style> out({n, tessil::kernels::shaped_rows(L), c});
    const double* src = W.data();
    const double* m = magnitude.data();
    double* dst = out.mutable_data();
    py::gil_scoped_release release;
    tessil::kernels::level_and_shape(src, n, L, c, m, dst);
    return out;
}

// Per channel of the (n, c) levels of windows in time order: 1 where a straight line over time
// explains most of their variance (kernels::kLevelTrendShare), else 0.
py::array_t<double> trending_channels(const py::array_t<double, py::array::c_style>& levels) {
    const py::ssize_t n = levels.shape(0), c = levels.shape(1);
    auto out = tessil::new_f64(c);
    const double* v = levels.data();
    double* dst = out.mutable_data();
    py::gil_scoped_release release;
    for (py::ssize_t j = 0; j < c; ++j) {
        dst[j] = tessil::kernels::levels_follow_trend(v, n, c, j) ? 1.0 : 0.0;
    }
    return out;
}

// In place, on the (n, rows, c) output of level_and_shape: on channels whose training levels
// follow a trend, levels outside the training windows' range [low[c], high[c]] are set to their
// median, center[c].  The trend carries every later window past the levels seen in training,
// and a level held at the edge of that range would look like the most extreme training window:
// such windows are judged by their shapes alone.  Elsewhere a level beyond the range is news.
void unseen_levels_to_center(py::array_t<double, py::array::c_style>& parts, const double* low,
                             const double* high, const double* center, const double* trending) {
    const py::ssize_t n = parts.shape(0), rows = parts.shape(1), c = parts.shape(2);
    double* data = parts.mutable_data();
    py::gil_scoped_release release;
    for (py::ssize_t w = 0; w < n; ++w) {
        for (py::ssize_t j = 0; j < c; ++j) {
            double& level = data[w * rows * c + j];
            if (trending[j] > 0.0 && (level < low[j] || level > high[j])) level = center[j];
        }
    }
}

// Median and robust scale of each column of a (rows, c) table.
std::pair<py::array_t<double>, py::array_t<double>> column_location_scale(py::handle table) {
    auto columns = tessil::f64_copy(py::reinterpret_borrow<py::object>(table).attr("T"));
    const py::ssize_t c = columns.shape(0), rows = columns.shape(1);
    auto center = tessil::new_f64(c);
    auto scale = tessil::new_f64(c);
    const double* src = columns.data();
    py::gil_scoped_release release;
    for (py::ssize_t j = 0; j < c; ++j) {
        std::tie(center.mutable_data()[j], scale.mutable_data()[j]) =
            tessil::kernels::robust_location_scale(src + j * rows, rows);
    }
    return {center, scale};
}

// Windows, spread evenly over the training ones, from which ShapeAndLevel learns its medians
// and spreads.
constexpr long kScaleWindows = 4096;

py::object shape_and_level_fit(Args& a) {
    py::object self = a.self();
    py::object np = numpy();
    auto W = windows_block(a["X"]);
    const py::ssize_t L = W.shape(1), c = W.shape(2);
    // Dividing by each channel's largest value first keeps every later step finite.
    auto m = tessil::column_magnitudes(W.attr("reshape")(-1, c));
    py::object parts = level_and_shape(W, m);
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object levels = parts[py::make_tuple(all, 0, all)];
    // Medians and spreads settle long before every window of a long series is seen.
    py::object sample = tessil::evenly_spread(parts, kScaleWindows);
    auto [level_center, level_scale] = column_location_scale(sample[py::make_tuple(all, 0, all)]);
    py::object shape_scale = np.attr("ones")(c);
    if (L > 1) {
        py::object shapes = sample[py::make_tuple(all, py::slice(1, L + 1, 1), all)];
        shape_scale = column_location_scale(shapes.attr("reshape")(-1, c)).second;
        // Levels that hardly move are measured against the noise of a window's mean instead.
        level_scale = tessil::f64_copy(np.attr("maximum")(
            level_scale, shape_scale / py::float_(std::sqrt(static_cast<double>(L)))));
    }
    self.attr("magnitude_") = m;
    self.attr("level_trending_") = trending_channels(tessil::f64_copy(levels));
    self.attr("level_low_") = tessil::f64_copy(np.attr("min")(levels, py::arg("axis") = 0));
    self.attr("level_high_") = tessil::f64_copy(np.attr("max")(levels, py::arg("axis") = 0));
    self.attr("level_center_") = level_center;
    self.attr("level_scale_") = level_scale;
    self.attr("shape_scale_") = tessil::f64_copy(shape_scale);
    self.attr("n_channels_") = c;
    return self;
}

py::object shape_and_level_transform(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "shape_scale_", "This ShapeAndLevel instance is not fitted yet.");
    auto given = tessil::as_f64(numpy().attr("asarray")(a["X"], py::arg("dtype") = "float64"));
    auto W = windows_block(given);
    const py::ssize_t n = W.shape(0), L = W.shape(1), c = W.shape(2);
    const py::ssize_t fitted = tessil::integer_of(self.attr("n_channels_"), "n_channels_");
    if (c != fitted) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(c) +
                                            " channels, but ShapeAndLevel was fitted on " +
                                            std::to_string(fitted));
    }
    auto out = level_and_shape(W, tessil::as_f64(self.attr("magnitude_")));
    const py::ssize_t rows = out.shape(1);
    auto low = tessil::as_f64(self.attr("level_low_"));
    auto high = tessil::as_f64(self.attr("level_high_"));
    auto center = tessil::as_f64(self.attr("level_center_"));
    auto level_scale = tessil::as_f64(self.attr("level_scale_"));
    auto shape_scale = tessil::as_f64(self.attr("shape_scale_"));
    // Pipelines fitted before trends were told apart have no level_trending_.
    if (L > 1 && py::hasattr(self, "level_trending_")) {
        unseen_levels_to_center(out, low.data(), high.data(), center.data(),
                                tessil::as_f64(self.attr("level_trending_")).data());
    }
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // A window of one row has no shape to tell an anomaly by: its level is kept as it is.
        tessil::kernels::scale_level_and_shape(dst, n, rows, c, low.data(), high.data(), L > 1,
                                               center.data(), level_scale.data(),
                                               shape_scale.data());
    }
    // A table comes back as a table.
    if (given.ndim() == 2) return out.attr("reshape")(n, c);
    return out;
}

// ---------------------------------------------------------------------------------------------
// ShapeOutline

// The (n, (rows - 1) * c) shapes of (n, rows, c) level-and-shape windows, one window a row.
py::object shapes_of(const py::array_t<double, py::array::c_style>& W) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object shapes = W[py::make_tuple(all, py::slice(1, W.shape(1), 1), all)];
    return numpy().attr("ascontiguousarray")(shapes.attr("reshape")(W.shape(0), -1));
}

// Root mean squared distance of each of the (n, d) rows x from its projection on orthonormal
// components about `mean`, from its (n, k) coordinates z on them: what the components leave of
// its squared distance from the mean.
py::array_t<double> distances_from_components(const py::array_t<double, py::array::c_style>& x,
                                              const py::array_t<double, py::array::c_style>& mean,
                                              const py::array_t<double, py::array::c_style>& z) {
    const py::ssize_t n = x.shape(0), d = x.shape(1), k = z.shape(1);
    auto out = tessil::new_f64(n);
    const double* rows = x.data();
    const double* m = mean.data();
    const double* coords = z.data();
    double* dst = out.mutable_data();
    py::gil_scoped_release release;
    for (py::ssize_t i = 0; i < n; ++i) {
        double total = 0.0, kept = 0.0;
        for (py::ssize_t j = 0; j < d; ++j) {
            const double e = rows[i * d + j] - m[j];
            total += e * e;
        }
        for (py::ssize_t j = 0; j < k; ++j) kept += coords[i * k + j] * coords[i * k + j];
        dst[i] = std::sqrt(std::max(0.0, total - kept) / static_cast<double>(d));
    }
    return out;
}

// Rows of a 2-D table whose values are all finite, as a boolean mask.
py::object finite_rows(py::handle table) {
    return numpy().attr("isfinite")(table).attr("all")(py::arg("axis") = 1);
}

// The (n, k + 1) outline of finite (n, d) shapes: their coordinates on the fitted components and
// their distance from them.
py::object outline_of(py::handle pca, const py::array_t<double, py::array::c_style>& shapes) {
    auto components = tessil::f64_copy(pca.attr("transform")(shapes));
    return numpy().attr("column_stack")(py::make_tuple(
        components,
        distances_from_components(shapes, tessil::as_f64(pca.attr("mean_")), components)));
}

py::object shape_outline_fit(Args& a) {
    py::object self = a.self();
    auto W = windows_block(a["X"], "ShapeOutline");
    const long wanted = tessil::integer_of(self.attr("n_components"), "n_components");
    if (wanted < 1) tessil::raise(PyExc_ValueError, "n_components must be at least 1");
    py::object pca = py::none();
    if (W.shape(1) > 1) {
        // The leading components settle long before every window of a long series is seen; they
        // are learnt from windows without missing values (the others are outlined as missing).
        py::object shapes = shapes_of(tessil::as_f64(tessil::evenly_spread(W, kScaleWindows)));
        py::object finite = finite_rows(shapes);
        if (!py::bool_(finite.attr("all")())) shapes = shapes[finite];
        const long rows = static_cast<long>(py::len(shapes));
        const long width = shapes.attr("shape")[py::int_(1)].cast<long>();
        const long count = std::min({wanted, width, rows});
        if (rows > 1) {
            pca = make(
                "sklearn.decomposition.PCA",
                py::dict(py::arg("n_components") = count, py::arg("random_state") = kRandomState));
            pca.attr("fit")(shapes);
        }
    }
    self.attr("pca_") = pca;
    self.attr("n_rows_") = W.shape(1);
    self.attr("n_channels_") = W.shape(2);
    return self;
}

py::object shape_outline_transform(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "n_rows_", "This ShapeOutline instance is not fitted yet.");
    auto W = windows_block(a["X"], "ShapeOutline");
    const py::ssize_t rows = tessil::integer_of(self.attr("n_rows_"), "n_rows_");
    const py::ssize_t c = tessil::integer_of(self.attr("n_channels_"), "n_channels_");
    if (W.shape(1) != rows || W.shape(2) != c) {
        tessil::raise(PyExc_ValueError,
                      "ShapeOutline was fitted on windows of " + std::to_string(rows) +
                          " rows and " + std::to_string(c) + " channels; got " +
                          std::to_string(W.shape(1)) + " rows and " + std::to_string(W.shape(2)));
    }
    py::object np = numpy();
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::list parts;
    parts.append(W[py::make_tuple(all, 0, all)]);
    py::object pca = self.attr("pca_");
    if (!pca.is_none()) {
        auto shapes = tessil::as_f64(shapes_of(W));
        py::object finite = finite_rows(shapes);
        if (py::bool_(finite.attr("all")())) {
            parts.append(outline_of(pca, shapes));
        } else {
            // Windows holding missing values are outlined as missing.
            const long width = pca.attr("n_components_").cast<long>();
            py::object outline =
                np.attr("full")(py::make_tuple(W.shape(0), width + 1), np.attr("nan"));
            if (py::bool_(finite.attr("any")())) {
                outline[finite] = outline_of(pca, tessil::as_f64(shapes[finite]));
            }
            parts.append(outline);
        }
    }
    return tessil::f64_copy(np.attr("hstack")(parts));
}

// ---------------------------------------------------------------------------------------------
// LeadingComponents

// Directions whose variance is below this share of the largest are taken for none at all.
constexpr double kNullVariance = 1e-10;

py::object leading_components_fit(Args& a) {
    py::object self = a.self();
    py::object np = numpy();
    py::object X = np.attr("asarray")(a["X"], py::arg("dtype") = "float64");
    const long width = X.attr("shape")[py::int_(1)].cast<long>();
    const long cap = tessil::integer_of(self.attr("max_components"), "max_components");
    const long rows = static_cast<long>(py::len(X));
    auto components = [&](long count) {
        py::object pca =
            make("sklearn.decomposition.PCA",
                 py::dict(py::arg("n_components") = count, py::arg("random_state") = kRandomState));
        pca.attr("fit")(X);
        return pca;
    };
    py::object pca = components(std::max(1L, std::min({cap, rows, width})));
    // Directions along which the rows do not vary (a fixed combination of their values) would
    // make a covariance singular: they are left out.
    py::object variance = pca.attr("explained_variance_");
    const long kept =
        np.attr("count_nonzero")(
              tessil::greater(variance, np.attr("max")(variance) * py::float_(kNullVariance)))
            .cast<long>();
    if (kept >= 1 && kept < static_cast<long>(py::len(variance))) pca = components(kept);
    self.attr("pca_") = pca;
    self.attr("n_features_in_") = width;
    return self;
}

py::object leading_components_transform(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "pca_", "This LeadingComponents instance is not fitted yet.");
    py::object X = numpy().attr("asarray")(a["X"], py::arg("dtype") = "float64");
    return self.attr("pca_").attr("transform")(X);
}

// ---------------------------------------------------------------------------------------------
// RowSample

py::object row_sample_fit(Args& a) {
    py::object self = a.self();
    if (self.attr("estimator").is_none()) {
        tessil::raise(PyExc_ValueError, "RowSample needs an estimator");
    }
    py::object X = numpy().attr("asarray")(a["X"], py::arg("dtype") = "float64");
    X = tessil::evenly_spread(
        X, std::max<long>(2, tessil::integer_of(self.attr("max_rows"), "max_rows")));
    py::object est = tessil::import("sklearn.base.clone")(self.attr("estimator"));
    est.attr("fit")(X);
    self.attr("estimator_") = est;
    return self;
}

py::object row_sample_scores(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "estimator_", "This RowSample instance is not fitted yet.");
    return tessil::raw_scores(self.attr("estimator_"), a["X"]).attr("__neg__")();
}

// ---------------------------------------------------------------------------------------------
// NearestWindowDistance

py::object nearest_fit(Args& a) {
    py::object self = a.self();
    py::object X = numpy().attr("asarray")(a["X"], py::arg("dtype") = "float64");
    X = tessil::evenly_spread(
        X, std::max<long>(1, tessil::integer_of(self.attr("max_reference"), "max_reference")));
    const long k = std::min<long>(tessil::integer_of(self.attr("n_neighbors"), "n_neighbors"),
                                  static_cast<long>(py::len(X)));
    if (k < 1) tessil::raise(PyExc_ValueError, "n_neighbors must be at least 1");
    py::object index =
        make("sklearn.neighbors.NearestNeighbors", py::dict(py::arg("n_neighbors") = k));
    index.attr("fit")(X);
    self.attr("index_") = index;
    return self;
}

py::object nearest_scores(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "index_",
                           "This NearestWindowDistance instance is not fitted yet.");
    return tessil::raw_scores(self.attr("index_"), a["X"]).attr("__neg__")();
}

// ---------------------------------------------------------------------------------------------
// WindowEnsembleDetector

py::object ensemble_fit(Args& a) {
    py::object given = a.self().attr("detectors");
    py::list members = given.is_none() ? default_ensemble() : py::list(given);
    return tessil::fit_ensemble(a.self(), a["X"], members);
}

py::object ensemble_score_samples(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "detectors_",
                           "This WindowEnsembleDetector instance is not fitted yet.");
    return tessil::ensemble_scores(self, a["X"]).attr("__neg__")();
}

// ---------------------------------------------------------------------------------------------
// Collection function

py::object get_windowad_anomaly_estimator(Args& a) {
    tessil::check_window_settings(a["lookback_win"], a["observation_window"],
                                  a["scoring_threshold"]);
    py::list steps = detector_steps(tessil::option_text(a["anomaly_estimator"]));
    return py::module_::import(kModule).attr("WindowADPipeline")(
        py::arg("steps") = steps, py::arg("feature_columns") = py::none(),
        **tessil::passed_on(a, {"target_columns", "time_column", "lookback_win",
                                "observation_window", "scoring_method", "scoring_threshold"}));
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Window-based anomaly pipelines.";
    py::object none = py::none();
    py::object base =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.pipeline.AnomalyPipeline");

    tessil::ClassBuilder(m, "ShapeAndLevel")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Describes each (L, c) window by its level and its shape, per channel, as an\n"
            "(L + 1, c) window: row 0 is the window's mean, held within the range of the\n"
            "training windows' means and taken from their median in units of their robust\n"
            "spread; rows 1 to L are the values minus that mean, in units of the channel's\n"
            "typical spread inside a training window.  A level beyond the training range is\n"
            "held at its edge; where the training levels follow a trend (a straight line over\n"
            "time explains 70% of their variance), which soon carries every window beyond them,\n"
            "it is set to their median instead, and such windows are told apart by their\n"
            "shapes.  A window of one row is its level alone, not held.\n"
            "The rows of a 2-D table are windows of one row.  The values are first divided by\n"
            "the channel's largest training value, which keeps them finite whatever their size.")
        .init({})
        .method("fit", {"self", "X", {"y", none}}, shape_and_level_fit)
        .method("transform", {"self", "X"}, shape_and_level_transform)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("shape_scale_"))
        .finish();

    tessil::ClassBuilder(m, "ShapeOutline")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Outlines ShapeAndLevel's (L + 1, c) windows as rows of few values: the window's\n"
            "levels (row 0), its shape (rows 1 to L, every channel) projected on at most\n"
            "`n_components` leading principal components of the training shapes, and the\n"
            "root mean squared distance of the shape from that projection.  A value unlike\n"
            "its neighbours, which moves one of a window's many values, thereby moves that\n"
            "distance in every window that holds it.  Windows of one row are their levels\n"
            "alone.")
        .init({{"n_components", py::int_(5)}})
        .method("fit", {"self", "X", {"y", none}}, shape_outline_fit)
        .method("transform", {"self", "X"}, shape_outline_transform)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("n_rows_"))
        .finish();

    tessil::ClassBuilder(m, "LeadingComponents")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Projects rows on their leading principal components: at most `max_components`,\n"
            "and none along which the training rows do not vary (such as the sum of a window's\n"
            "deviations from its mean), which would make a covariance singular.")
        .init({{"max_components", py::int_(50)}})
        .method("fit", {"self", "X", {"y", none}}, leading_components_fit)
        .method("transform", {"self", "X"}, leading_components_transform)
        .finish();

    tessil::ClassBuilder(m, "RowSample")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Fits a clone of `estimator` on at most `max_rows` training rows, spread evenly\n"
            "over the input.  score_samples is the negated raw anomaly score of the fitted\n"
            "detector (its own negated score_samples, Mahalanobis distance, or neighbour\n"
            "distance), so larger is more normal.")
        .init({{"estimator", none}, {"max_rows", py::int_(5000)}})
        .method("fit", {"self", "X", {"y", none}}, row_sample_fit)
        .method("score_samples", {"self", "X"}, row_sample_scores)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("estimator_"))
        .finish();

    tessil::ClassBuilder(m, "NearestWindowDistance")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Mean distance of a row to its `n_neighbors` nearest reference rows: at most\n"
            "`max_reference` training rows, spread evenly over the training input.\n"
            "score_samples is the negated distance (higher is more normal).")
        .init({{"n_neighbors", py::int_(5)}, {"max_reference", py::int_(5000)}})
        .method("fit", {"self", "X", {"y", none}}, nearest_fit)
        .method("score_samples", {"self", "X"}, nearest_scores)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("index_"))
        .finish();

    tessil::ClassBuilder(m, "WindowEnsembleDetector")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Mean of several detectors' standardised anomaly scores.\n\n"
            "`detectors` is a list of (name, estimator) pairs (None: an isolation forest, the\n"
            "mean distance to the 5 nearest training rows, and a Gaussian distance over at\n"
            "most 50 leading principal components).  Each member's raw score is standardised by "
            "its\n"
            "median and spread on the training rows; score_samples is the negated mean.")
        .init({{"detectors", none}})
        .method("fit", {"self", "X", {"y", none}}, ensemble_fit)
        .method("score_samples", {"self", "X"}, ensemble_score_samples)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("detectors_"))
        .finish();

    tessil::calibrated_window_pipeline_class(
        m, "WindowADPipeline", base,
        "Window-based anomaly pipeline: every window of `lookback_win` rows up to and\n"
        "including a row goes through the steps and is scored by a detector (last step;\n"
        "larger raw scores are more anomalous).  A window's score above the typical one\n"
        "counts mostly (70%) against its rows in proportion to their distance from the\n"
        "window's median, the farthest row taking all of it.  A row's raw score is the soft\n"
        "minimum of what the windows that hold it say of it, so that an anomaly is put on its\n"
        "own row rather than on the rows around it, set against such minima on training windows\n"
        "that the detector did not see (out-of-fold scores, or on long series those of a\n"
        "held-out fold: from the median, in units of the larger of their robust spread and\n"
        "that of their upper tail; the newest rows, held by fewer windows, are compared\n"
        "with minima over as few).  The raw scores are then scored like residuals (see\n"
        "AnomalyPipeline), counting only unusually high ones.\n"
        "Feature columns are positions (None: every column).");

    tessil::def_function(
        m, "get_windowad_anomaly_estimator",
        {{"anomaly_estimator", py::str("isolation_forest")},
         {"lookback_win", none},
         {"target_columns", none},
         {"time_column", none},
         {"scoring_method", py::str("chisquare")},
         {"observation_window", py::int_(10)},
         {"scoring_threshold", py::int_(10)}},
        get_windowad_anomaly_estimator,
        "A window-based anomaly pipeline (WindowADPipeline) for an estimator value of\n"
        "WindowADAlgorithmType: isolation_forest (over the windows' outlines, ShapeOutline),\n"
        "nearest_neighbor (mean distance to the 5 nearest of at most 5000 training windows),\n"
        "elliptic_envelope or min_cov_det (robust Gaussian distance over at most 50 leading\n"
        "principal components, learnt from at most 5000 training windows), anomaly_ensembler\n"
        "(WindowEnsembleDetector).\n"
        "The pipeline scores every column of the arrays it is given.");
}
