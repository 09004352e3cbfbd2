// Anomaly detection over look-back windows, shared by the window pipelines of the run driver's
// collection and the window and graph-lasso pipeline bases: fitting the steps on the windows,
// turning a detector's output into per-row raw scores, detector ensembles, and the scoring of
// those raw scores (the anomaly pipeline's scoring methods, plus Otsu thresholds).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "tessil/module.hpp"

namespace tessil {

namespace py = pybind11;

// Raw anomaly score of each row for a fitted detector (larger is more anomalous): its
// anomaly_score, the negated score_samples, a Mahalanobis distance, the mean distance to the
// nearest training rows, or the negated decision_function, whichever it offers first.
py::object raw_scores(py::handle detector, py::handle X);

// The same for a fitted member that may be a pipeline ending in a detector.
py::object member_scores(py::handle est, py::handle X);

// Fits est on X; a forest's note that it draws fewer rows than max_samples on small inputs is
// expected and silenced.
void fit_quietly(py::handle est, py::handle X);

// Window pipeline hooks.  fit_window_steps fits a Pipeline of clones of `self.steps` on the
// windows W and keeps it as `model_`; window_residuals gives a (count, 1) column of raw scores,
// each row's score the smallest of the windows that hold it (so that an anomaly is put on its
// own row rather than on the rows after it).
py::object fit_window_steps(py::handle self, py::handle W);
py::object window_residuals(py::handle self, py::handle W);

// Window pipelines of the run driver's collections, on the anomaly pipeline `base`.  Their fit
// calibrates the scoring on scores that the detector gives windows it has not seen, since its
// scores on its own training windows are far narrower than on new ones.  Up to 10,000 training
// windows, every one is scored by a clone fitted on the other windows (blocks of windows dealt
// to five folds, each clone learning from neither the fold's windows nor those sharing a row
// with them), and the detector is then fitted on every training window; on longer series one
// such fold is held out of a single fit, which leaves thousands of windows to calibrate on for
// the cost of one fit.  When the first step describes windows by their shapes, a window's score
// above the typical one counts mostly against the rows that lie farthest from its median, so
// that clean rows sharing windows with an odd row are not taken for it.  A row's raw score is
// the soft minimum of what the windows that hold it say of it (localised like a minimum,
// without its ties), measured from the median of such minima
// over as many windows in units of their spread (the larger of the robust standard deviation
// and that of the upper tail): the newest rows, which fewer windows hold, are judged against
// minima of as few.
py::object calibrated_window_pipeline_class(py::module_& m, const char* name, py::object base,
                                            const std::string& doc);

// The largest finite absolute value of each column of a 2-D table (1 for a column without
// one): values divided by it stay finite through squares, sums and float32 casts, whatever
// their size.
py::array_t<double> column_magnitudes(py::handle table);

// Checks the settings a window or relationship pipeline is built with, before anything is built:
// `lookback_win` None, "auto" or a whole number of at least 0, `observation_window` None or a
// whole number of at least 1, `scoring_threshold` a number.  What is not one of these raises a
// TypeError or ValueError that names the setting.
void check_window_settings(py::handle lookback_win, py::handle observation_window,
                           py::handle scoring_threshold);

// Detector ensemble: fits clones of the (name, estimator) `members` on X and keeps them with
// the median and robust spread of each one's raw training scores (`detectors_`, `centers_`,
// `scales_`); ensemble_scores is the mean standardised raw score (larger is more anomalous).
py::object fit_ensemble(py::handle self, py::handle X, py::list members);
py::object ensemble_scores(py::handle self, py::handle X);

// Parameters of a window pipeline base, in order: steps, feature_columns, target_columns,
// lookback_win, pred_win, time_column, store_lookback_history, distance_metric,
// observation_window, scoring_method, scoring_threshold, [aggregate_ad_labels], **kwargs.
ParamList window_base_params(bool aggregate_labels);

// A window pipeline base class on the anomaly pipeline `base`: its windows end at the row they
// score, the steps are fitted with fit_window_steps and score with window_residuals, and
// besides the anomaly pipeline's scoring methods it takes "otsu_label" (an Otsu cut of the
// scored rows' chi-square scores) and "otsu_global_label" (of the training and scored rows
// together); a cut below `scoring_threshold` is raised to it.  With `aggregate_labels`,
// `aggregate_ad_labels` true gives one label per row (-1 when any column is anomalous).
// Extra constructor keywords are kept in the dict `kwargs`.
py::object window_base_class(py::module_& m, const char* name, py::object base,
                             const std::string& doc, bool aggregate_labels);

// Defaults of a pipeline configuration: a class whose constructor hands its parameters (the
// window base parameters, with these defaults) by keyword to the next `__init__` after its own
// and stores nothing itself.
struct PipelineDefaults {
    py::object steps;
    py::object lookback_win;
    int pred_win;
    bool store_lookback_history;
    const char* scoring_method;
    bool aggregate_labels;      // takes `aggregate_ad_labels` (default True)
    const char* pipeline_name;  // get_pipeline_name() result, or nullptr for none
};

// The class `name` on `base` with that constructor: `steps` by position or keyword, the other
// parameters keyword-only, extra keywords passed on after them.
py::object configured_pipeline_class(py::module_& m, const char* name, py::object base,
                                     const std::string& doc, const PipelineDefaults& defaults);

// `from .<sibling> import <name>`, resolved from the package of module `m`.
py::object sibling(py::module_& m, const char* module, const char* name);

}  // namespace tessil
