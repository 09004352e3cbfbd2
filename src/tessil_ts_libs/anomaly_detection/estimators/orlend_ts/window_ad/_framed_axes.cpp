// Window-based principal-component pipeline configuration.
#include "tessil/module.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;

namespace {

py::list default_steps() {
    py::object pca = tessil::global("AnomalyPCA")(
        py::arg("random_state") = tessil::global("RANDOM_STATE"),
        py::arg("anomaly_score_option") = "reconstruction", py::arg("n_components") = 0.9);
    py::list steps;
    steps.append(py::make_tuple("Flatten", tessil::global("Flatten")()));
    // The Base docstring expects detector scores where larger means more anomalous. The sign is
    // chosen per detector: 1 here with `decision_function`, and -1 in the LOF pipeline with
    // `fit_predict_score`.
    steps.append(py::make_tuple(
        "PCA", tessil::global("BroadOutlierModel")(
                   py::arg("base_learner") = pca, py::arg("fit_function") = "fit",
                   py::arg("predict_function") = "decision_function", py::arg("score_sign") = 1)));
    return steps;
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("Base") = tessil::sibling(m, "_base", "Base");
    m.attr("Flatten") =
        tessil::import("tessil_ts_libs.deps.brenk.preprocessing.ts_transformer.Flatten");
    m.attr("BroadOutlierModel") = tessil::import(
        "tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model.BroadOutlierModel");
    m.attr("AnomalyPCA") = tessil::import(
        "tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.anomaly_pca.AnomalyPCA");
    // This is read by name when the defaults are built two lines below.
    m.attr("RANDOM_STATE") = 42;

    // The 150 is the `lookback_win` that the class docstring works from. Training then needs 150 +
    // 1 = 151 rows.
    tessil::PipelineDefaults defaults{default_steps(),     py::int_(150), 1,          true,
                                      "otsu_global_label", false,         "WindowPCA"};
    // `FramedAxes` derives from `Base`, not `ExtendedBase`, so it has no per-row
    // `aggregate_ad_labels` option.
    tessil::configured_pipeline_class(
        m, "FramedAxes", tessil::global("Base"),
        "Window-based principal-component pipeline: look-back windows are flattened and\n"
        "scored by their reconstruction error from the principal components of the training\n"
        "windows.  Training needs at least lookback_win + 1 rows (151 at the defaults).",
        defaults);
}
