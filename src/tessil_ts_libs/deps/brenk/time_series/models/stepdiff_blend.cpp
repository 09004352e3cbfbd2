// A ready-made forecaster: step differences of the look-back windows, then an ensemble of the
// best regression pipelines of a catalogue.
#include <string>

#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// The scorer object of the negated mean absolute error.  scikit-learn keeps it in a private
// module, which may move: the public lookup gives the same scorer.
py::object mean_absolute_error_scorer() {
    try {
        return tessil::import("sklearn.metrics._scorer").attr("neg_mean_absolute_error_scorer");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    return py::module_::import("sklearn.metrics").attr("get_scorer")("neg_mean_absolute_error");
}

const char* const kEnsembleKeywords[] = {
    "total_execution_time",   "execution_time_per_pipeline",    "execution_platform",
    "n_leaders_for_ensemble", "n_estimators_for_pred_interval", "max_samples_for_pred_interval",
    "ensemble_type"};

const char* const kForecasterKeywords[] = {
    "feature_columns", "target_columns",         "time_column", "id_column",
    "lookback_win",    "store_lookback_history", "scoring"};

// `1 < pred_win` as the interpreter compares them, so that numpy integers and floats count by
// their value; a horizon that cannot be compared with a number is a TypeError naming it.
bool beyond_one_step(py::handle pred_win) {
    const int beyond = PyObject_RichCompareBool(py::int_(1).ptr(), pred_win.ptr(), Py_LT);
    if (beyond < 0) {
        py::error_already_set cause;
        if (!cause.matches(PyExc_TypeError)) throw cause;
        py::raise_from(cause, PyExc_TypeError,
                       ("pred_win must be a number of steps ahead; got " +
                        py::repr(pred_win).cast<std::string>())
                           .c_str());
        throw py::error_already_set();
    }
    return beyond == 1;
}

void construct(Args& a) {
    py::object self = a.self();
    py::object targets = a["target_columns"];
    if (targets.is_none()) {
        tessil::raise(PyExc_TypeError,
                      "StepdiffBlend needs target_columns: the positions of the columns to "
                      "forecast, for instance [0]");
    }
    for (std::size_t i = 1; i < a.size(); ++i) {
        py::setattr(self, py::str(a.params()[i].name), a[i]);
    }

    // Several targets or several steps ahead: the multi-output catalogue.  A missing pred_win
    // means one step ahead, as the forecaster reads it.
    py::object pred_win = a["pred_win"];
    py::object catalogue;
    const bool several_targets = py::len(targets) > 1;
    if (several_targets || (!pred_win.is_none() && beyond_one_step(pred_win))) {
        catalogue = tessil::global("get_multi_output_flat_dag")(py::arg("n_jobs") = a["n_jobs"]);
    } else {
        catalogue = tessil::global("get_flat_dag")();
    }

    py::dict ensemble;
    ensemble["stages"] = catalogue;
    for (const char* name : kEnsembleKeywords) ensemble[name] = a[name];
    py::list steps;
    steps.append(py::make_tuple("flatten", tessil::global("DifferenceFlatten")()));
    steps.append(py::make_tuple("AutoEnsemble", tessil::global("EnsembleRegressor")(**ensemble)));

    py::dict base;
    base["steps"] = steps;
    for (const char* name : kForecasterKeywords) base[name] = a[name];
    base["pred_win"] = pred_win;
    tessil::global("Forecaster").attr("__init__")(self, **base);
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("Forecaster") =
        tessil::import("tessil_ts_libs.deps.brenk.time_series.pipeline.Forecaster");
    py::object scorer = mean_absolute_error_scorer();
    m.attr("neg_mean_absolute_error_scorer") = scorer;
    m.attr("DifferenceFlatten") =
        tessil::import("tessil_ts_libs.deps.brenk.preprocessing.ts_transformer.DifferenceFlatten");
    m.attr("EnsembleRegressor") = tessil::import(
        "tessil_ts_libs.deps.brenk.regression.auto_ensemble_regressor.EnsembleRegressor");
    py::object catalogues = py::module_::import("tessil_ts_libs.deps.brenk.utils.fitgraph_catalog");
    m.attr("get_flat_dag") = catalogues.attr("get_flat_dag");
    m.attr("get_multi_output_flat_dag") = catalogues.attr("get_multi_output_flat_dag");

    py::object none = py::none();
    tessil::ClassBuilder(m, "StepdiffBlend")
        .bases({m.attr("Forecaster")})
        .init_custom({{"feature_columns", none},
                      {"target_columns", none},
                      {"time_column", none},
                      {"id_column", none},
                      {"lookback_win", none},
                      {"pred_win", none},
                      {"store_lookback_history", py::bool_(false)},
                      {"scoring", scorer},
                      {"total_execution_time", py::int_(2)},
                      {"execution_time_per_pipeline", py::int_(1)},
                      {"execution_platform", py::str("single_node")},
                      {"n_leaders_for_ensemble", py::int_(1)},
                      {"n_estimators_for_pred_interval", py::int_(30)},
                      {"max_samples_for_pred_interval", py::float_(1.0)},
                      {"ensemble_type", py::str("voting")},
                      {"init_time_optimization", py::bool_(true)},
                      {"cv", none},
                      {"n_jobs", py::int_(-1)}},
                     construct)
        .finish();
}
