// Stand-in: provides the prediction-type names Score that the delivered modules call.
#include "tessil/module.hpp"

TESSIL_MODULE(m) {
    tessil::ClassBuilder(m, "Score")
        .doc(
            "Names of the prediction types a forecaster's predict accepts (lower case).\n\n"
            "PREDICT_FORECAST: forecast the steps after the known rows.\n"
            "PREDICT_SLIDING_WINDOW: predict over the sliding windows of given rows.")
        .attr("PREDICT_FORECAST", pybind11::str("forecast"))
        .attr("PREDICT_SLIDING_WINDOW", pybind11::str("sliding_window"))
        .finish();
}
