// Stand-in: provides the forecasting model T2RForecaster that the delivered modules call.
// The model is the package's trend-to-residual forecaster, under this name as well.
#include "tessil/module.hpp"

TESSIL_MODULE(m) {
    m.attr("T2RForecaster") = tessil::import(
        "tessil_ts_libs.brenk.estimators.time_series.models.T2RForecaster.T2RForecaster");
}
