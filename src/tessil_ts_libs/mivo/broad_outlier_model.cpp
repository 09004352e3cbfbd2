// The broad outlier model (a score adapter around any detector) as an operator of the
// operator-combinator library, with JSON-Schema descriptions of its hyperparameters and of the
// arguments and result of fit and predict.  The whole work happens at import.
#include "tessil/module.hpp"
#include "tessil/schema_support.hpp"

namespace py = pybind11;
using tessil::Args;
using tessil::dict_of;
using tessil::list_of;

namespace {

// A learner left as None becomes a new IsolationForest() with scikit-learn's defaults; the
// four values then build the wrapped adapter, all passed by keyword.
void init(Args& a) {
    py::object learner = a["base_learner"];
    // The learner is tested with is_none, not truthiness, so any learner object passed in is kept
    // as it is.
    if (learner.is_none()) learner = tessil::global("IsolationForest")();
    // The adapter is stored as _wrapped_model, the object the fit, predict, anomaly_score and
    // decision_function forwarders below pass their arguments to. It never receives None as its
    // learner.
    a.self().attr("_wrapped_model") = tessil::global("model_to_be_wrapped")(
        py::arg("base_learner") = learner, py::arg("fit_function") = a["fit_function"],
        py::arg("predict_function") = a["predict_function"],
        py::arg("score_sign") = a["score_sign"]);
}

py::dict hyperparams() {
    // These schema defaults mirror the init_custom defaults below (None, fit, predict, -1), so a
    // changed default must be changed in both places. The None branch of base_learner carries a
    // description naming what None becomes.
    py::dict properties = dict_of({
        {"base_learner",
         dict_of({{"description", py::str("Base learning model instance to be used.")},
                  {"anyOf", list_of({tessil::mivo_type("operator"),
                                     dict_of({{"enum", list_of({py::none()})},
                                              {"description", py::str("IsolationForest()")}})})},
                  {"default", py::none()}})},
        {"fit_function",
         dict_of({{"description", py::str("Fit function to be used while training.")},
                  {"enum", list_of({py::str("fit")})},
                  {"default", py::str("fit")}})},
        {"predict_function",
         dict_of({{"description", py::str(" Predict function to be used while prediction.")},
                  {"enum", list_of({py::str("predict"), py::str("brenk_log_liklihood"),
                                    py::str("decision_function"), py::str("fit_predict_score")})},
                  {"default", py::str("predict")}})},
        {"score_sign", dict_of({{"description", py::str("")},
                                {"enum", list_of({py::int_(1), py::int_(-1)})},
                                {"default", py::int_(-1)}})},
    });
    return tessil::hyperparams_schema(properties);
}

}  // namespace

TESSIL_MODULE(m) {
    // Both classes are bound as module attributes because init looks them up through
    // tessil::global each time an instance is built.
    m.attr("model_to_be_wrapped") = tessil::import_from(
        "tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model", "BroadOutlierModel");
    m.attr("IsolationForest") = tessil::import_from("sklearn.ensemble", "IsolationForest");
    tessil::import_operator_library(m);

    // fit is the only forwarder given the two extra arguments, and decision_function takes X
    // alone.
    py::object impl = tessil::ClassBuilder(m, "_BroadOutlierModelImpl")
                          .init_custom({{"base_learner", py::none()},
                                        {"fit_function", py::str("fit")},
                                        {"predict_function", py::str("predict")},
                                        {"score_sign", py::int_(-1)}},
                                       init)
                          .method("fit", {"self", "X", {"y", py::none()}},
                                  tessil::forward_to_wrapped("fit", {"X", "y"}, "", true))
                          .method("predict", {"self", "X", {"y", py::none()}},
                                  tessil::forward_to_wrapped("predict", {"X", "y"}))
                          .method("anomaly_score", {"self", "X", {"y", py::none()}},
                                  tessil::forward_to_wrapped("anomaly_score", {"X", "y"}))
                          .method("decision_function", {"self", "X"},
                                  tessil::forward_to_wrapped("decision_function", {"X"}))
                          .finish();

    m.attr("_hyperparams_schema") = hyperparams();
    // Only X is required for fit, and y may be anything. The predict input allows X alone, and
    // anomaly_score and decision_function get no schema here.
    m.attr("_input_fit_schema") = tessil::method_input_schema(
        {"X"}, false, dict_of({{"X", tessil::data_schema()}, {"y", tessil::mivo_type("Any")}}));
    m.attr("_input_predict_schema") =
        tessil::method_input_schema({"X"}, false, dict_of({{"X", tessil::data_schema()}}));
    m.attr("_output_predict_schema") = tessil::features_output_schema();

    // The last list names the four schemas set just above, so this call must come after them.
    m.attr("_combined_schemas") =
        tessil::combined_schemas(m, false, "broad_outlier_model",
                                 "tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model",
                                 {"classifer", "regressor", "estimator"},
                                 {"hyperparams", "input_fit", "input_predict", "output_predict"});
    // The Impl class is registered under the public name BroadOutlierModel.
    tessil::register_operator(m, "BroadOutlierModel", impl);
}
