// Stand-in: provides the pass-through pipeline step NoOp that the delivered modules call.
#include "tessil/estimator.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

TESSIL_MODULE(m) {
    m.doc() = "The pass-through pipeline step.";
    // BaseEstimator and TransformerMixin supply get_params, set_params and fit_transform, and the
    // empty init leaves no parameters to clone.
    tessil::ClassBuilder(m, "NoOp")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "A pipeline step that passes its input on unchanged, so that a pipeline can leave\n"
            "a stage out.")
        .init({})
        .method(
            "fit", {"self", "X", {"y", py::none()}}, [](Args& a) { return a.self(); },
            "Nothing to learn; returns the step.")
        .method(
            "transform", {"self", "X"}, [](Args& a) { return a["X"]; }, "Returns X itself.")
        .method("__sklearn_is_fitted__", {"self"}, tessil::always_fitted())
        .finish();
}
