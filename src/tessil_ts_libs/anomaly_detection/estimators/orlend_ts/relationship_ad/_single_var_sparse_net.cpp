// Single-variable graph-lasso relationship pipeline configuration.
#include "tessil/module.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;

namespace {

// Each call builds fresh estimator objects from the module's globals, so the list holds two steps
// that a pipeline runs in order. The first flattens each window. The second scores it with the
// graphical model, which is wrapped so that its `predict` method gives the score.
py::list default_steps() {
    // The graph estimator `GraphQUIC` is built here and passed in as the base learner.
    // `sliding_window_size` and `scale` go through unchanged to `GaussianGraphicalModel`.
    py::object ggm = tessil::global("GaussianGraphicalModel")(
        py::arg("sliding_window_size") = 0, py::arg("base_learner") = tessil::global("GraphQUIC")(),
        py::arg("scale") = true);
    py::list steps;
    steps.append(py::make_tuple("flatten", tessil::global("Flatten")()));
    steps.append(py::make_tuple(
        "GGM_GraphLasso", tessil::global("BroadOutlierModel")(
                              py::arg("base_learner") = ggm,
                              py::arg("predict_function") = "predict", py::arg("score_sign") = 1)));
    return steps;
}

}  // namespace

TESSIL_MODULE(m) {
    const std::string detectors = "tessil_ts_libs.deps.brenk.anomaly_detection.";
    m.attr("GraphLassoAD") = tessil::sibling(m, "_graph_lasso_ad", "GraphLassoAD");
    m.attr("Flatten") =
        tessil::import("tessil_ts_libs.deps.brenk.preprocessing.ts_transformer.Flatten");
    m.attr("GaussianGraphicalModel") =
        tessil::import(detectors + "gaussian_graphical_anomaly_model.GaussianGraphicalModel");
    m.attr("BroadOutlierModel") =
        tessil::import(detectors + "broad_outlier_model.BroadOutlierModel");
    m.attr("GraphQUIC") = tessil::import(detectors + "algorithms.ggm_quic.GraphQUIC");

    // The fields are positional, so their order must follow the declaration of `PipelineDefaults`.
    // Where the window pipelines put their look-back length (150, 100), this one puts None, and it
    // picks the 'otsu_label' cut.
    tessil::PipelineDefaults defaults{default_steps(), py::none(), 0,      true,
                                      "otsu_label",    false,      nullptr};
    tessil::configured_pipeline_class(
        m, "SingleVarSparseNet", tessil::global("GraphLassoAD"),
        "Single-variable graph-lasso relationship pipeline: windows are flattened and scored\n"
        "by their squared Mahalanobis distance under a sparse precision matrix learnt from the\n"
        "training windows.",
        defaults);
}
