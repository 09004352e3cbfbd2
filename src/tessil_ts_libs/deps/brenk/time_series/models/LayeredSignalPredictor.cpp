// Stand-in: provides the forecasting model LayeredSignalPredictor that the delivered modules
// call.  The model is the package's multi-target trend-to-residual forecaster, under this name
// as well.
#include "tessil/module.hpp"

TESSIL_MODULE(m) {
    m.attr("LayeredSignalPredictor") = tessil::import(
        "tessil_ts_libs.brenk.estimators.time_series.models.LayeredSignalPredictor."
        "LayeredSignalPredictor");
}
