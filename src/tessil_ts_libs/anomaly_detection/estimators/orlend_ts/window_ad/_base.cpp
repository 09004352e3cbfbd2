// Stand-in: provides the window pipeline bases Base and ExtendedBase that the delivered modules
// call.
#include "tessil/module.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;

namespace {

// Both classes share this text; `ExtendedBase` receives it with one extra paragraph added.
constexpr const char* kDoc =
    "Window-based anomaly pipeline: every window of `lookback_win` rows up to and including\n"
    "a row is passed through the steps (a window flattener, then a detector whose larger\n"
    "scores are more anomalous).  A row's raw score is the smallest score of the windows\n"
    "that hold it; the raw scores are then scored like the residuals of the anomaly\n"
    "pipelines (`scoring_method` 'chisquare', 'iid', 'qscore', ... with `scoring_threshold`\n"
    "and `observation_window`), or with an Otsu cut of their chi-square scores:\n"
    "'otsu_label' cuts the scored rows, 'otsu_global_label' the training and scored rows\n"
    "together; a cut below `scoring_threshold` is raised to it.\n"
    "Columns are positions (feature_columns None: every column).  `pred_win`, `time_column`\n"
    "and `distance_metric` are kept for callers; extra keywords are kept in `kwargs`.";

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Bases of the window-based anomaly pipelines.";
    py::object pipeline =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.pipeline.AnomalyPipeline");
    py::object base = tessil::window_base_class(m, "Base", pipeline, kDoc, false);
    // Apart from name, base and doc, this call differs from the one above only in its final flag.
    // The added doc text ties that flag to the per-row `aggregate_ad_labels` output.
    tessil::window_base_class(
        m, "ExtendedBase", base,
        std::string(kDoc) +
            "\nWith `aggregate_ad_labels`, predict gives one label per row: -1 when any "
            "column is anomalous.",
        true);
}
