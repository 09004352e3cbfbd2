// Stand-in: provides the forecaster base BRENKTimeSeriesForecaster that the delivered modules call.
//
// A marker mixin: no state and no methods, so it combines with scikit-learn's BaseEstimator in
// one class, in either order of bases.
#include "tessil/module.hpp"

TESSIL_MODULE(m) {
    tessil::ClassBuilder(m, "BRENKTimeSeriesForecaster")
        .doc(
            "Base of the time-series forecasters.\n\n"
            "A marker mixin: it carries no state and no methods, and combines with "
            "scikit-learn's\nBaseEstimator in either order of bases.")
        .attr("__slots__", pybind11::tuple())
        .finish();
}
