// The blending forecaster of tessil_ts_libs.brenk.estimators as an operator of the
// operator-combinator library, with JSON-Schema descriptions of its 22 hyperparameters and of
// the arguments and results of fit, predict and predict_proba.  The whole work happens at import.
#include "tessil/blend_forecaster_params.hpp"
#include "tessil/module.hpp"
#include "tessil/schema_support.hpp"

namespace py = pybind11;
using tessil::Args;
using tessil::dict_of;
using tessil::list_of;

namespace {

// A default is added only when one is given. The null py::object() tests false, but any real
// object, even py::bool_(false), is kept. So lookback_win and pred_win get no default, while
// init_time_optimization's default is false.
py::dict typed(const char* text, const char* type, py::object default_value = py::object()) {
    py::dict d = dict_of({{"description", py::str(text)}, {"type", py::str(type)}});
    if (default_value) d["default"] = default_value;
    return d;
}

// Unlike typed, a default is always written here, even when it is None.
py::dict enumerated(const char* text, py::list values, py::object default_value) {
    return dict_of({{"description", py::str(text)}, {"enum", values}, {"default", default_value}});
}

// An array of column indices, each an integer of at least 0, with no default.
py::dict column_list(const char* text) {
    return dict_of({{"description", py::str(text)},
                    {"type", py::str("array")},
                    {"items", dict_of({{"type", py::str("integer")}, {"minimum", py::int_(0)}})}});
}

// Turns C strings into a Python list of str for use as enum values.
py::list texts(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* item : items) l.append(py::str(item));
    return l;
}

py::dict hyperparams() {
    py::list schemes =
        texts({"auto", "log", "mean_division", "mean_substraction", "mean_division_log",
               "mean_substraction_log", "sqrt", "reciprocal", "anscombe", "fisher"});
    // None is appended after the ten scheme names, so it is a valid choice and can serve as the
    // default.
    schemes.append(py::none());
    // The multistep strategy is None (the default), recursive or multioutput.
    py::list strategies;
    strategies.append(py::none());
    strategies.append(py::str("recursive"));
    strategies.append(py::str("multioutput"));

    // n_jobs accepts -1 or any integer of at least 1. look_ahead_fcolumns accepts an array or
    // None, and its schema default is a new empty list.
    py::dict properties = dict_of({
        {"feature_columns",
         column_list("Column indices for columns to be included as features in the model.")},
        {"target_columns", column_list("Column indices for columns to be forecasted.")},
        {"lookback_win",
         typed("The number of time points to include in the generated feature windows.",
               "integer")},
        {"pred_win",
         typed("The number of time points to include in the generated target windows.", "integer")},
        {"time_column",
         typed("Column index for column containing timestamps for the time series data.", "integer",
               py::int_(-1))},
        {"init_time_optimization",
         typed("Boolean indicating if optimization should occur only at the start of automation.",
               "boolean", py::bool_(false))},
        {"data_transformation_scheme",
         enumerated("Data transformation to be applied to input and output of the estimator.",
                    schemes, py::none())},
        {"total_execution_time",
         typed("Approximate maximum runtime allowed.", "integer", py::int_(2))},
        {"execution_time_per_pipeline",
         typed("Maximum execution time per pipeline allowed.", "integer", py::int_(1))},
        {"dag_granularity",
         enumerated("Granularity for execution.",
                    texts({"default", "tiny", "flat", "multioutput_tiny", "multioutput_flat",
                           "regression_chain_flat", "regression_chain_tiny", "MIMO_flat",
                           "MINO_complete_flat", "multi_xgboost", "multi_lgbm", "xgboost", "lgbm"}),
                    py::str("default"))},
        {"execution_platform",
         enumerated("Platform for execution from brenk pipeline.",
                    texts({"spark_node_random_search"}), py::str("spark_node_random_search"))},
        {"n_leaders_for_ensemble",
         typed("Number of models to use when creating the ensemble model.", "integer",
               py::int_(5))},
        {"n_estimators_for_pred_interval",
         typed("Number of estimators to used to estimate prediction intervals.", "integer",
               py::int_(30))},
        {"max_samples_for_pred_interval",
         typed("Maximum number of samples to use when generating prediction intervals.", "number",
               py::float_(1.0))},
        {"multistep_prediction_strategy",
         enumerated("Strategy to apply for multistep predictions.", strategies, py::none())},
        {"multistep_prediction_win", typed("Multistep prediction window.", "integer", py::int_(1))},
        {"ensemble_type", enumerated("Ensemble method used to combine predictors.",
                                     texts({"voting"}), py::str("voting"))},
        {"multivariate_column_encoding",
         typed("Enable multivariate column encoding.", "boolean", py::bool_(false))},
        {"store_lookback_history",
         typed("Whether the last lookback window should be stored in the model.", "boolean",
               py::bool_(false))},
        {"n_jobs",
         dict_of({{"description", py::str("Number of CPU cores to use.")},
                  {"anyOf", list_of({dict_of({{"description", py::str("Use all processors.")},
                                              {"enum", list_of({py::int_(-1)})}}),
                                     dict_of({{"description", py::str("Number of CPU cores.")},
                                              {"type", py::str("integer")},
                                              {"minimum", py::int_(1)}})})},
                  {"default", py::int_(-1)}})},
        {"look_ahead_fcolumns",
         dict_of({{"description", py::str("Columns to be used for future exogenous feature "
                                          "transformations.")},
                  {"anyOf", list_of({tessil::array_of_any_schema(),
                                     dict_of({{"enum", list_of({py::none()})}})})},
                  {"default", py::list()}})},
        {"estimator", dict_of({{"description", py::str("Estimator object.")},
                               {"anyOf", list_of({tessil::mivo_type("Any"),
                                                  dict_of({{"enum", list_of({py::none()})}})})},
                               {"default", py::none()}})},
    });
    return tessil::hyperparams_schema(properties);
}

// X of predict and predict_proba: None, or a data table.
py::dict optional_data_input() {
    // additionalProperties is false, so no property other than X is allowed. X is required, though
    // it may be None.
    return dict_of(
        {{"type", py::str("object")},
         {"additionalProperties", py::bool_(false)},
         {"required", list_of({py::str("X")})},
         {"properties",
          dict_of({{"X", dict_of({{"anyOf", list_of({dict_of({{"enum", list_of({py::none()})}}),
                                                     tessil::array_of_any_schema(),
                                                     tessil::array_of_arrays_schema()})}})}})}});
}

// The constructor keeps the 22 arguments as received, then builds the wrapped forecaster from
// a copy of them.
void init(Args& a) {
    // params()[0] is self, so the loop starts at 1, and each argument is stored under its
    // parameter name.
    py::dict received;
    const auto& params = a.params();
    for (std::size_t i = 1; i < params.size(); ++i) received[params[i].name.c_str()] = a[i];
    // The received dict itself is kept, not the copy, so _hyperparams holds the values exactly as
    // passed.
    a.self().attr("_hyperparams") = received;
    // dict.copy is shallow: mutable values such as the shared look_ahead list are the same objects
    // in _hyperparams and in the wrapped forecaster, and only the dict itself is separate.
    a.self().attr("_wrapped_model") =
        tessil::global("model_to_be_wrapped")(**received.attr("copy")());
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("model_to_be_wrapped") = tessil::import_from(
        "tessil_ts_libs.brenk.estimators.time_series.models.brenk_estimators", "StepdiffBlend");
    tessil::import_operator_library(m);

    // Made once: every instance built without look_ahead_fcolumns passes this same list on.
    py::list look_ahead;
    // fit forwards X and y with the two extra arguments, and predict forwards X plus whatever
    // keywords land in predict_params. X defaults to None for both predict and predict_proba.
    py::object impl =
        tessil::ClassBuilder(m, "_StepdiffBlendImpl")
            .init_custom(tessil::blend_forecaster_params(look_ahead), init)
            .method("fit", {"self", "X", "y"},
                    tessil::forward_to_wrapped("fit", {"X", "y"}, "", true))
            .method("predict", {"self", {"X", py::none()}, tessil::varkw("predict_params")},
                    tessil::forward_to_wrapped("predict", {"X"}, "predict_params"))
            .method("predict_proba", {"self", {"X", py::none()}},
                    tessil::forward_to_wrapped("predict_proba", {"X"}))
            .finish();

    m.attr("_hyperparams_schema") = hyperparams();
    // fit requires both X and y, with y described as Any.
    m.attr("_input_fit_schema") = tessil::method_input_schema(
        {"X", "y"}, false,
        dict_of({{"X", tessil::data_schema()}, {"y", tessil::mivo_type("Any")}}));
    // The function is called once per method, so predict and predict_proba get separate but equal
    // schema dicts.
    m.attr("_input_predict_schema") = optional_data_input();
    m.attr("_output_predict_schema") = tessil::features_output_schema();
    m.attr("_input_predict_proba_schema") = optional_data_input();
    m.attr("_output_predict_proba_schema") = tessil::features_output_schema();

    // The operator is tagged estimator and forecaster, and the last list names the six schemas set
    // above, so this call runs after them.
    m.attr("_combined_schemas") = tessil::combined_schemas(
        m, true, "stepdiff_blend_op",
        "tessil_ts_libs.brenk.estimators.time_series.models.brenk_estimators",
        {"estimator", "forecaster"},
        {"hyperparams", "input_fit", "input_predict", "output_predict", "input_predict_proba",
         "output_predict_proba"});
    // The Impl class is registered under StepdiffBlend, not the imported forecaster.
    tessil::register_operator(m, "StepdiffBlend", impl);
}
