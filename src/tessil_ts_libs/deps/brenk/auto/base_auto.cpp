// Stand-in: provides the automated-pipeline base class BRENKAutoPipeline that the delivered
// modules call.
#include "tessil/module.hpp"

namespace py = pybind11;

TESSIL_MODULE(m) {
    m.doc() = "Base of the automated pipeline searches.";
    tessil::ClassBuilder(m, "BRENKAutoPipeline")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Base class of the estimators that search a catalogue of pipeline stages for the\n"
            "best pipelines (see auto_ensemble_regressor.EnsembleRegressor).")
        .finish();
}
