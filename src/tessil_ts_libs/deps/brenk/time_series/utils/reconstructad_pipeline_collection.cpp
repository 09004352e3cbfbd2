// Stand-in: provides the reconstruction-based anomaly pipelines that the delivered modules call.
// Reconstruction-based anomaly pipelines: a model learns to reproduce look-back windows, and
// the error with which it reproduces the current row's targets is scored.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/kernels/residual_scoring.hpp"
#include "tessil/kernels/window_features.hpp"
#include "tessil/module.hpp"
#include "tessil/operator_support.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr const char* kModule =
    "tessil_ts_libs.deps.brenk.time_series.utils.reconstructad_pipeline_collection";
// The convolutional model projects windows in blocks of this many, to bound memory.
constexpr long kBlock = 2048;

using tessil::numpy;

// ---------------------------------------------------------------------------------------------
// Convolutional autoencoder

struct Shape {
    long rows, length, chans, kernel;
};

Shape window_shape(py::handle self, py::handle X) {
    const long width = X.attr("shape")[py::int_(1)].cast<long>();
    const long kernel = tessil::integer_of(self.attr("kernel_size"), "kernel_size");
    py::object lookback = self.attr("lookback_win");
    long length = 0;
    if (!lookback.is_none()) {
        const double v = tessil::float_of(lookback, "lookback_win");
        if (std::fabs(v) < 1e18 && v == static_cast<double>(static_cast<long>(v))) {
            length = static_cast<long>(v);
        }
    }
    // Windows shorter than the kernel are encoded by a kernel as long as they are; a run must
    // hold at least two values, so that the filters have something to leave out.
    const long used = std::min(kernel, length);
    if (kernel < 1 || length < 1 || width % length != 0 || used * (width / length) < 2) {
        tessil::raise(PyExc_ValueError,
                      "Rows of " + std::to_string(width) + " values cannot be read as windows of " +
                          py::str(lookback).cast<std::string>() +
                          " rows for a convolution kernel of up to " + std::to_string(kernel) +
                          " rows (at least two values per window)");
    }
    return {static_cast<long>(py::len(X)), length, width / length, used};
}

// (count * (L - k + 1), k * c) patches of standardised windows.
py::array_t<double> patches_of(const py::array_t<double, py::array::c_style>& Z, const Shape& s,
                               long first, long count) {
    const long npatch = s.length - s.kernel + 1;
    auto out = tessil::new_f64(count * npatch, s.kernel * s.chans);
    const double* src = Z.data() + first * s.length * s.chans;
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::window_patches(src, count, s.length, s.chans, s.kernel, dst);
    }
    return out;
}

py::array_t<double, py::array::c_style> standardise(py::handle self, py::handle X, const Shape& s) {
    py::object np = numpy();
    py::object W = np.attr("asarray")(X, py::arg("dtype") = "float64")
                       .attr("reshape")(s.rows, s.length, s.chans);
    return tessil::f64_copy((W - self.attr("channel_mean_")) / self.attr("channel_scale_"));
}

py::object conv_fit(Args& a) {
    py::object self = a.self();
    py::object np = numpy();
    py::object X = np.attr("asarray")(a["X"], py::arg("dtype") = "float64");
    if (X.attr("ndim").cast<int>() != 2 || py::len(X) < 2) {
        tessil::raise(PyExc_ValueError, "ConvAutoencoder needs a 2-D array of at least 2 windows");
    }
    Shape s = window_shape(self, X);
    py::object W = X.attr("reshape")(s.rows, s.length, s.chans);
    auto [mean, scale] = tessil::location_and_scale(W, py::make_tuple(0, 1));
    self.attr("channel_mean_") = mean;
    self.attr("channel_scale_") = scale;
    auto Z = standardise(self, X, s);

    // Learn the filters from at most max_train_windows windows spread over the input.
    const long cap =
        std::max<long>(1, tessil::integer_of(self.attr("max_train_windows"), "max_train_windows"));
    auto sample = tessil::as_f64(tessil::evenly_spread(Z, cap));
    auto P = patches_of(sample, s, 0, sample.shape(0));
    // The best linear encoder-decoder with tied weights over patches is given by their leading
    // principal directions: these are the convolution filters.
    py::object centre = np.attr("mean")(P, py::arg("axis") = 0);
    py::tuple svd = np.attr("linalg").attr("svd")(P - centre, py::arg("full_matrices") = false);
    const long width = s.kernel * s.chans;
    // At most half as many filters as values in a run: nearly as many would reproduce every
    // run, anomalies included.
    const long filters =
        std::min<long>(std::max<long>(1, tessil::integer_of(self.attr("n_filters"), "n_filters")),
                       std::max<long>(1, width / 2));
    self.attr("filters_") = py::object(svd[2])[py::slice(0, filters, 1)];
    self.attr("patch_mean_") = centre;
    self.attr("n_features_in_") = s.length * s.chans;
    return self;
}

py::object conv_reconstruct(py::handle self, py::handle Xin) {
    tessil::require_fitted(self, "filters_", "This ConvAutoencoder instance is not fitted yet.");
    py::object np = numpy();
    py::object X = np.attr("asarray")(Xin, py::arg("dtype") = "float64");
    if (X.attr("ndim").cast<int>() != 2 ||
        X.attr("shape")[py::int_(1)].cast<long>() !=
            tessil::integer_of(self.attr("n_features_in_"), "n_features_in_")) {
        tessil::raise(PyExc_ValueError,
                      "X must be a 2-D array with " +
                          py::str(self.attr("n_features_in_")).cast<std::string>() +
                          " values per row");
    }
    Shape s = window_shape(self, X);
    auto Z = standardise(self, X, s);
    auto out = tessil::new_f64(s.rows, s.length * s.chans);
    py::object filters = self.attr("filters_");
    py::object centre = self.attr("patch_mean_");
    py::object projector = tessil::matmul(filters.attr("T"), filters);
    for (long first = 0; first < s.rows; first += kBlock) {
        const long count = std::min(kBlock, s.rows - first);
        auto P = patches_of(Z, s, first, count);
        // Encode each patch with the filters and decode it again.
        py::object rec = tessil::matmul(P - centre, projector) + centre;
        auto R = tessil::as_f64(rec);
        const double* src = R.data();
        double* dst = out.mutable_data() + first * s.length * s.chans;
        {
            py::gil_scoped_release release;
            tessil::kernels::overlap_add_mean(src, count, s.length, s.chans, s.kernel, dst);
        }
    }
    py::object W = out.attr("reshape")(s.rows, s.length, s.chans);
    W = W * self.attr("channel_scale_") + self.attr("channel_mean_");
    return W.attr("reshape")(s.rows, s.length * s.chans);
}

// ---------------------------------------------------------------------------------------------
// Pipeline hooks

// Windows as the reconstruction model learns and reproduces them: each window's shape (its
// values less its mean, per channel) plus its level (that mean), each in units of its own
// spread over the training windows.  Raw values would leave the model a level that varies far
// more than any shape: it reproduces shapes coarsely and floods a trending series whose new
// windows lie above every level it saw.  Without the level it could not tell a level shift that
// outlasts a window.  So the level stays, held within the training windows' range (a window of
// one row is its level alone and keeps it as it is), and measured against the noise of a
// window's mean when it hardly moves, and against the shapes' spread when it follows no trend.
//
// Attributes of the fitted pipeline, per channel: the training windows' lowest and highest
// level, the levels' centre and scale, and the shapes' scale.
constexpr const char* kScaleAttrs[] = {"window_level_low_", "window_level_high_",
                                       "window_level_center_", "window_level_scale_",
                                       "window_shape_scale_"};
constexpr int kScaleCount = 5;

py::array_t<double, py::array::c_style> window_block(py::handle W) {
    auto block = tessil::as_f64(numpy().attr("asarray")(W, py::arg("dtype") = "float64"));
    if (block.ndim() != 3) {
        tessil::raise(PyExc_ValueError, "Windows must be a (windows, rows, channels) block");
    }
    return block;
}

// The network learns from windows whose values are held within this many spreads: the few
// outlying rows of its training windows would otherwise take up its capacity and widen its
// standardisation, and it would reproduce the ordinary windows (and their levels) coarsely.
// Scored windows keep every value.
constexpr double kTrainingLimit = 5.0;

// The kScaleAttrs values of channel c of a (count x length x chans) block, whose window levels
// are `levels` (count x chans, in time order).  Where the levels follow no trend, their spread
// comes from slow swings or changes of regime (the Nile's fall by a fifth); measured in it, a
// level shift that outlasts a window looked smaller than a row's ordinary departure from its
// window.  There a level is measured in units no coarser than the shapes' spread, unless those
// would put training levels beyond kTrainingLimit of their centre (the limit is for outlying
// rows, not for the ordinary levels of wide slow swings); never coarser than its own spread.  A
// trend spreads the levels far beyond any row's noise, and the network would spend itself on
// reproducing them: trending levels keep their own spread.
std::array<double, kScaleCount> channel_scaling(const double* win, const double* levels,
                                                py::ssize_t count, py::ssize_t length,
                                                py::ssize_t chans, py::ssize_t c) {
    std::vector<double> level(static_cast<std::size_t>(count)), shape;
    shape.reserve(static_cast<std::size_t>(count * length));
    for (py::ssize_t w = 0; w < count; ++w) {
        level[w] = levels[w * chans + c];
        for (py::ssize_t l = 0; l < length; ++l) {
            shape.push_back(win[(w * length + l) * chans + c] - level[w]);
        }
    }
    const auto [low, high] = std::minmax_element(level.begin(), level.end());
    const auto [center, level_spread] = tessil::kernels::robust_location_scale(level.data(), count);
    const double shape_scale =
        tessil::kernels::robust_location_scale(shape.data(), count * length).second;
    const bool trending = tessil::kernels::levels_follow_trend(levels, count, chans, c);
    const double widest = std::max(center - *low, *high - center);
    const double level_scale =
        trending ? level_spread
                 : std::min(level_spread, std::max(shape_scale, widest / kTrainingLimit));
    const double mean_noise = shape_scale / std::sqrt(static_cast<double>(length));
    return {*low, *high, center, std::max(level_scale, mean_noise), shape_scale};
}

void fit_window_scale(py::handle self, py::handle Win) {
    auto W = window_block(Win);
    const py::ssize_t count = W.shape(0), length = W.shape(1), chans = W.shape(2);
    auto table = tessil::new_f64(kScaleCount, chans);
    double* out = table.mutable_data();
    {
        py::gil_scoped_release release;
        std::vector<double> levels(static_cast<std::size_t>(count * chans));
        tessil::kernels::window_levels(W.data(), count, length, chans, levels.data());
        for (py::ssize_t c = 0; c < chans; ++c) {
            const auto values = channel_scaling(W.data(), levels.data(), count, length, chans, c);
            for (int i = 0; i < kScaleCount; ++i) out[i * chans + c] = values[i];
        }
    }
    for (int i = 0; i < kScaleCount; ++i) {
        py::setattr(self, kScaleAttrs[i], tessil::f64_copy(table[py::int_(i)]));
    }
}

// Widens the range that levels are held within (the first two kScaleAttrs) to the levels of
// the windows Win; the units levels and shapes are measured in stay as fitted.
void widen_level_range(py::handle self, py::handle Win) {
    auto W = window_block(Win);
    const py::ssize_t count = W.shape(0), length = W.shape(1), chans = W.shape(2);
    auto low = tessil::f64_copy(self.attr(kScaleAttrs[0]));
    auto high = tessil::f64_copy(self.attr(kScaleAttrs[1]));
    if (low.size() != chans || high.size() != chans) {
        tessil::raise(PyExc_ValueError, "Windows of " + std::to_string(chans) +
                                            " channels do not match the fitted level range");
    }
    double* lo = low.mutable_data();
    double* hi = high.mutable_data();
    {
        py::gil_scoped_release release;
        std::vector<double> levels(static_cast<std::size_t>(count * chans));
        tessil::kernels::window_levels(W.data(), count, length, chans, levels.data());
        for (py::ssize_t w = 0; w < count; ++w) {
            for (py::ssize_t c = 0; c < chans; ++c) {
                lo[c] = std::min(lo[c], levels[w * chans + c]);
                hi[c] = std::max(hi[c], levels[w * chans + c]);
            }
        }
    }
    py::setattr(self, kScaleAttrs[0], low);
    py::setattr(self, kScaleAttrs[1], high);
}

py::object scaled_windows(py::handle self, py::handle Win, double limit = HUGE_VAL) {
    auto W = window_block(Win);
    // The convolutional model standardises the windows as they are (measured no better on
    // shapes and levels); so did the network of pipelines fitted before windows were scaled.
    if (!py::hasattr(self, kScaleAttrs[kScaleCount - 1])) return std::move(W);
    std::vector<py::array_t<double, py::array::c_style>> s;
    for (const char* name : kScaleAttrs) s.push_back(tessil::as_f64(self.attr(name)));
    const py::ssize_t count = W.shape(0), length = W.shape(1), chans = W.shape(2);
    if (s[0].size() != chans) {
        tessil::raise(PyExc_ValueError, "Windows of " + std::to_string(chans) +
                                            " channels, but the pipeline was fitted on " +
                                            std::to_string(s[0].size()));
    }
    py::array_t<double, py::array::c_style> out({count, length, chans});
    {
        py::gil_scoped_release release;
        tessil::kernels::shape_plus_level(W.data(), count, length, chans, s[0].data(), s[1].data(),
                                          length > 1, s[2].data(), s[3].data(), s[4].data(), limit,
                                          out.mutable_data());
    }
    return std::move(out);
}

py::object fit_steps(py::handle self, py::handle Win) {
    py::object steps = self.attr("steps");
    if (steps.is_none() || py::len(steps) < 2) {
        tessil::raise(PyExc_ValueError,
                      "steps must list a window step and a reconstruction model as (name, "
                      "estimator) pairs");
    }
    py::object model = tessil::cloned_pipeline(steps, false);
    for (const char* name : kScaleAttrs) {
        if (py::hasattr(self, name)) py::delattr(self, name);
    }
    if (!py::isinstance(steps[py::int_(-1)][py::int_(1)],
                        py::module_::import(kModule).attr("ConvAutoencoder"))) {
        fit_window_scale(self, Win);
    }
    py::object W = scaled_windows(self, Win, kTrainingLimit);
    tessil::sized_threads(W, [&] { return model.attr("fit")(W); });
    py::setattr(self, "model_", model);
    return model;
}

// Reconstruction error of each row's target values: the median of the errors that the windows
// holding the row make at its position.
py::object reconstruction_residuals(py::handle self, py::handle Win) {
    py::object np = numpy();
    py::object W = scaled_windows(self, Win);
    py::object model = self.attr("model_");
    const long nsteps = static_cast<long>(py::len(model.attr("steps")));
    py::object Xt = np.attr("asarray")(model[py::slice(0, nsteps - 1, 1)].attr("transform")(W),
                                       py::arg("dtype") = "float64");
    py::object last = model[py::int_(nsteps - 1)];
    py::object R =
        np.attr("asarray")(tessil::sized_threads(Xt, [&] { return last.attr("predict")(Xt); }),
                           py::arg("dtype") = "float64");
    R = R.attr("reshape")(Xt.attr("shape"));
    const long length = W.attr("shape")[py::int_(1)].cast<long>();
    const long chans = W.attr("shape")[py::int_(2)].cast<long>();
    // Channels kept by the window step (its feature_columns), in order.
    std::vector<long> kept;
    py::object first = model[py::int_(0)];
    py::object chosen = tessil::getattr_or(first, "feature_columns", py::none());
    if (chosen.is_none()) {
        for (long c = 0; c < chans; ++c) kept.push_back(c);
    } else {
        for (auto c : chosen) kept.push_back(c.cast<long>());
    }
    const long width = static_cast<long>(kept.size());
    if (Xt.attr("shape")[py::int_(1)].cast<long>() != length * width) {
        tessil::raise(PyExc_ValueError, "The window step must flatten each window row by row");
    }
    py::list columns;
    for (auto t : self.attr("target_channels_")) {
        const long ch = t.cast<long>();
        auto it = std::find(kept.begin(), kept.end(), ch);
        if (it == kept.end()) {
            tessil::raise(PyExc_ValueError, "Target channel " + std::to_string(ch) +
                                                " is not among the window step's feature_columns");
        }
        columns.append(it - kept.begin());
    }
    const long n = static_cast<long>(py::len(Xt));
    const long d = static_cast<long>(py::len(columns));
    // Errors of the target channels at every position of every window: (n, L, d).
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object errors = (Xt - R).attr("reshape")(n, length, width);
    auto E = tessil::f64_copy(errors[py::make_tuple(all, all, columns)]);
    auto out = tessil::new_f64(n, d);
    const double* src = E.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::covering_position_median(src, n, length, d, dst);
    }
    return out;
}

// Passes over every training window that bring the network fitted without the held-out last
// fifth to the windows it has not seen (the fit itself takes 70-80 on 50,000 rows; 10 to 40
// further passes scored the benchmark's planted cases alike; a network trained in two
// mini-batches a pass labels fewer rows of the clean series with 15 than with 10).
constexpr long kFurtherEpochs = 15;

// The model kept, brought to every training window Win once the held-out last fifth has
// calibrated the scores: levels there were held within those before them (a level shift late
// in the rows a batch job scores was held away), and the most recent rows were unseen.  The
// range of levels held grows to every window's and a network able to train further from its
// weights does so; any other model stays as fitted (a second full fit would double the job).
py::object train_on_every_window(py::handle self, py::handle Win) {
    py::object model = self.attr("model_");
    const long nsteps = static_cast<long>(py::len(model.attr("steps")));
    py::object last = model[py::int_(nsteps - 1)];
    if (!py::hasattr(self, kScaleAttrs[0]) || !py::hasattr(last, "_train_further")) {
        return model;
    }
    // The units the held-out residuals were measured in stay.
    widen_level_range(self, Win);
    py::object W = scaled_windows(self, Win, kTrainingLimit);
    py::object Xt = model[py::slice(0, nsteps - 1, 1)].attr("transform")(W);
    tessil::sized_threads(Xt, [&] { return last.attr("_train_further")(Xt, kFurtherEpochs); });
    return model;
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Reconstruction-based anomaly pipelines.";
    py::object none = py::none();
    py::object base =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.pipeline.AnomalyPipeline");

    tessil::ClassBuilder(m, "ConvAutoencoder")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Linear convolutional autoencoder over flattened windows of `lookback_win` rows.\n\n"
            "Each run of `kernel_size` rows (all channels) is encoded by `n_filters` filters and\n"
            "decoded again with the same filters; overlapping decoded runs are averaged.  The\n"
            "filters are the leading principal directions of the standardised runs, the best\n"
            "such linear model; there are at most half as many filters as values in a run.  "
            "Windows shorter\n"
            "than `kernel_size` rows are encoded by runs as long as the window.  Fitting fails\n"
            "with ValueError when the rows cannot be read as windows of `lookback_win` rows, or\n"
            "a window holds fewer than two values (one row of one column).  predict returns the\n"
            "reconstruction; score_samples the negated mean squared reconstruction error.")
        .init({{"lookback_win", none},
               {"kernel_size", py::int_(5)},
               {"n_filters", py::int_(4)},
               {"max_train_windows", py::int_(2000)}})
        .method("fit", {"self", "X", {"y", none}}, conv_fit)
        .method("predict", {"self", "X"},
                [](Args& a) { return conv_reconstruct(a.self(), a["X"]); })
        .method("score_samples", {"self", "X"},
                [](Args& a) -> py::object {
                    py::object np = numpy();
                    py::object X = np.attr("asarray")(a["X"], py::arg("dtype") = "float64");
                    py::object e = X - conv_reconstruct(a.self(), X);
                    return -np.attr("mean")(e * e, py::arg("axis") = 1);
                })
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("filters_"))
        .finish();

    py::object pipeline = tessil::window_pipeline_class(
        m, "ReconstructADPipeline", base,
        "Reconstruction-based anomaly pipeline: each window of `lookback_win` rows up to\n"
        "and including a row is flattened (first step) and reproduced by a reconstruction\n"
        "model (last step, whose predict returns the reconstruction).  A model other than\n"
        "ConvAutoencoder gets each window as its shape plus its level (held within the range\n"
        "of the training windows' levels), each in units of its spread over the training\n"
        "windows (a level that follows no trend in units no coarser than the shapes').  The\n"
        "residual of a row is the median error with which the windows holding it reproduce\n"
        "its target values;\n"
        "see AnomalyPipeline for the scoring.  Columns are positions (feature_columns None: "
        "every column).",
        false, fit_steps, reconstruction_residuals);
    pipeline.attr("_extend_model") = tessil::make_callable(
        kModule, "ReconstructADPipeline._extend_model", {"self", "W", "Y"},
        [](Args& a) { return train_on_every_window(a.self(), a["W"]); },
        "Brings the model kept to every training window once the held-out ones have "
        "calibrated\nthe scores.");

    tessil::def_function(
        m, "get_reconstructad_anomaly_estimator",
        {{"feature_columns", none},
         {"anomaly_estimator", py::str("dnn_ae")},
         {"lookback_win", none},
         {"target_columns", none},
         {"time_column", none},
         {"scoring_method", py::str("chisquare")},
         {"observation_window", py::int_(10)},
         {"scoring_threshold", py::int_(10)},
         {"store_lookback_history", py::bool_(true)}},
        [](Args& a) -> py::object {
            const std::string name = tessil::option_text(a["anomaly_estimator"]);
            py::module_ self_module = py::module_::import(kModule);
            py::list steps;
            steps.append(tessil::flatten_step());
            if (name == "cnn") {
                steps.append(py::make_tuple(
                    "cnn_autoencoder", self_module.attr("ConvAutoencoder")(py::arg("lookback_win") =
                                                                               a["lookback_win"])));
            } else {
                // 'dnn_ae', and any other value: a job passes its window estimator by default.
                steps.append(py::make_tuple(
                    "dnn_autoencoder", tessil::import("tessil_ts_libs.deps.brenk.anomaly_detection."
                                                      "algorithms.NMT_anomaly.NMT_anomaly")()));
            }
            return self_module.attr("ReconstructADPipeline")(
                py::arg("steps") = steps,
                **tessil::passed_on(
                    a, {"feature_columns", "target_columns", "time_column", "lookback_win",
                        "store_lookback_history", "observation_window", "scoring_method",
                        "scoring_threshold"}));
        },
        "A reconstruction-based anomaly pipeline (ReconstructADPipeline) for an estimator value\n"
        "of ReconstructADAlgorithmType: 'cnn' (window flattening, then ConvAutoencoder over\n"
        "windows of `lookback_win` rows) or 'dnn_ae' (window flattening, then the\n"
        "encoder-decoder network NMT_anomaly).  Any other value, such as the window estimator\n"
        "that a job passes by default, gets the 'dnn_ae' pipeline.");
}
