// Window-based local-outlier-factor pipeline configuration.
#include "tessil/module.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;

namespace {

// This is the package prefix shared by the detector imports in the module body.
constexpr const char* kDetectors = "tessil_ts_libs.deps.brenk.anomaly_detection.";

py::list default_steps() {
    // A new detector is made on every call to `default_steps`. This keeps two pipeline instances
    // from sharing one fitted LOF.
    py::object lof = tessil::global("ExtendedLocalOutlierFactor")(
        py::arg("n_neighbors") = 20, py::arg("algorithm") = "auto", py::arg("leaf_size") = 30,
        py::arg("metric") = "minkowski", py::arg("p") = 2);
    py::list steps;
    steps.append(py::make_tuple("Flatten", tessil::global("Flatten")()));
    // Here `fit_predict_score` is the prediction method and the sign is -1. This is the opposite
    // sign to the PCA pipeline, so that larger final scores still mark more anomalous windows, as
    // Base expects.
    steps.append(py::make_tuple(
        "LocalOutlierFactor",
        tessil::global("BroadOutlierModel")(
            py::arg("base_learner") = lof, py::arg("fit_function") = "fit",
            py::arg("predict_function") = "fit_predict_score", py::arg("score_sign") = -1)));
    return steps;
}

}  // namespace

TESSIL_MODULE(m) {
    // This is copied into a `std::string` so that `+` can join it with the module paths below.
    const std::string detectors = kDetectors;
    m.attr("Base") = tessil::sibling(m, "_base", "Base");
    m.attr("ExtendedBase") = tessil::sibling(m, "_base", "ExtendedBase");
    m.attr("Flatten") =
        tessil::import("tessil_ts_libs.deps.brenk.preprocessing.ts_transformer.Flatten");
    m.attr("ExtendedLocalOutlierFactor") =
        tessil::import(detectors + "algorithms.extended_lof.ExtendedLocalOutlierFactor");
    m.attr("BroadOutlierModel") =
        tessil::import(detectors + "broad_outlier_model.BroadOutlierModel");
    // These attributes are published on the module next to the ones `default_steps` looks up; the
    // default steps themselves only read Flatten, `ExtendedLocalOutlierFactor` and
    // `BroadOutlierModel`.
    m.attr("DataStationarizer") =
        tessil::import("tessil_ts_libs.deps.brenk.preprocessing.transformer.DataStationarizer");
    m.attr("LocalOutlierFactor") = tessil::import("sklearn.neighbors.LocalOutlierFactor");
    m.attr("np") = py::module_::import("numpy");
    m.attr("PredictionTypes") = tessil::import(
        "tessil_ts_libs.anomaly_detection.estimators.utils.prediction_types.PredictionTypes");
    m.attr("RANDOM_STATE") = 42;

    // The look-back is 100, and the third, fourth and sixth fields differ from `FramedAxes` (0,
    // false, true). Per the docstring, no training rows are kept by default. Scoring 250 rows
    // therefore scores rows 100 to 250, which is 151 rows, and fewer than 100 rows cannot be
    // scored.
    tessil::PipelineDefaults defaults{default_steps(),     py::int_(100), 0,          false,
                                      "otsu_global_label", true,          "WindowLOF"};
    // Deriving from `ExtendedBase` gives this pipeline the `aggregate_ad_labels` per-row label of
    // `ExtendedBase`.
    tessil::configured_pipeline_class(
        m, "FramedDensity", tessil::global("ExtendedBase"),
        "Window-based local-outlier-factor pipeline: look-back windows are flattened and\n"
        "scored by the local outlier factor of each window among the training windows.\n"
        "Training needs at least lookback_win + 1 rows (101 at the defaults); as no training\n"
        "rows are stored by default, scoring needs at least lookback_win rows (100) and\n"
        "scores the rows from the lookback_win-th on.",
        defaults);
}
