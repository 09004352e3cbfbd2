// Stand-in: provides the state-space forecaster base that the delivered modules call.
// Common base of the state-space forecasting models (mean, trailing mean, triple smoothing).
// It marks a class as one of these forecasters and adds no behaviour of its own, so it combines
// with scikit-learn's BaseEstimator in one class in either order.
#include "tessil/module.hpp"

TESSIL_MODULE(m) {
    tessil::ClassBuilder(m, "StateSpaceEstimator")
        .doc(
            "Base of the state-space forecasting models.\n\n"
            "A marker class: it carries no state and no methods, and combines with "
            "scikit-learn's\nBaseEstimator in either order of bases.")
        .attr("__slots__", pybind11::tuple())
        .finish();
}
