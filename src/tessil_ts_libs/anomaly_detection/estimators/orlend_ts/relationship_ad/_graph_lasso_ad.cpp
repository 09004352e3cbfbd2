// Stand-in: provides the graph-lasso pipeline base GraphLassoAD that the delivered modules call.
#include "tessil/module.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;

TESSIL_MODULE(m) {
    m.doc() = "Base of the graph-lasso relationship anomaly pipelines.";
    // The anomaly pipeline is imported when the module loads, and the graph-lasso base is built
    // directly on it.
    py::object pipeline =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.pipeline.AnomalyPipeline");
    // With false the class takes no `aggregate_ad_labels`, so its parameters end at
    // scoring_threshold and **kwargs, and its labels stay per column instead of one per row.
    tessil::window_base_class(
        m, "GraphLassoAD", pipeline,
        "Relationship anomaly pipeline: the steps (a window flattener, then a Gaussian\n"
        "graphical model) learn how the values of a window of `lookback_win` rows (None: the\n"
        "row alone) hang together, and a row's raw score is how far its windows depart from\n"
        "that (the smallest score of the windows that hold it).  Scoring as in the window\n"
        "pipelines: the anomaly pipelines' methods, or 'otsu_label' / 'otsu_global_label'\n"
        "(Otsu cuts of the chi-square scores, at least `scoring_threshold`).  Columns are\n"
        "positions (feature_columns None: every column); extra keywords are kept in `kwargs`.",
        false);
}
