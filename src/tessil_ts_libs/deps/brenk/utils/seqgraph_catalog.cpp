// Catalogues of candidate time-series prediction pipelines: lists of stages, each stage a list
// of alternative (step name, unfitted estimator) pairs.  Every call builds new objects.
#include <string>

#include "tessil/catalogue_support.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;
using tessil::global;
using tessil::step;

namespace {

// Calls the bound class with no arguments, so each call makes a new instance.
py::object make(const char* cls) { return global(cls)(); }

// `cls(random_state=RANDOM_STATE)`, the seed read when the catalogue is built.
py::object seeded(const char* cls) { return tessil::seeded(global(cls), global("RANDOM_STATE")); }

// Reads the module global at call time and applies Python truthiness, so the flags reflect what
// probe found at import.
bool flag(const char* name) { return py::bool_(global(name)); }

// Each of `names` as a step of its own name, built with no arguments.
void add_plain(py::list& stage, std::initializer_list<const char*> names) {
    // The step name is the class name, so every name passed in must be bound in the module under
    // exactly that spelling.
    for (const char* name : names) stage.append(step(name, make(name)));
}

// The stages keep their argument order, which is the order a pipeline applies them.
py::list catalogue(std::initializer_list<py::list> stages) {
    py::list out;
    for (const auto& s : stages) out.append(s);
    return out;
}

// Five flattening alternatives, none of which skips the stage.
py::list flatteners() {
    py::list out;
    add_plain(out, {"Flatten", "NormalizedFlatten", "DifferenceFlatten",
                    "DifferenceNormalizedFlatten", "LocalizedFlatten"});
    return out;
}

// Six window feature extractors, with Flatten offered first.
py::list window_features() {
    py::list out;
    add_plain(out, {"Flatten", "WaveletFeatures", "FFTFeatures", "SummaryStatistics",
                    "AdvancedSummaryStatistics", "HigherOrderStatistics"});
    return out;
}

py::list value_transforms(bool with_skip) {
    py::list out;
    // With with_skip, the stage has ten alternatives, and NoOp comes first under the name
    // SkipTransformer; without it, the stage has nine.
    if (with_skip) out.append(step("SkipTransformer", make("NoOp")));
    add_plain(out, {"Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher", "MeanDivision",
                    "MeanSubtraction", "MeanDivisionLog", "MeanSubtractionLog"});
    return out;
}

// Regressors as steps of their class names, seeded with RANDOM_STATE where they take a seed.
py::list regressors(std::initializer_list<const char*> names) {
    py::list out;
    for (const char* name : names) {
        const std::string n = name;
        // Only these two names are built without a seed; any other name, such as MLPRegressor,
        // goes through seeded.
        const bool unseeded = n == "LinearRegression" || n == "HuberRegressor";
        out.append(step(name, unseeded ? make(name) : seeded(name)));
    }
    return out;
}

py::object get_ML_forcaster_dag(Args&) {
    // Three stages: value transforms without a skip step, window features, and two regressors.
    py::list models = regressors({"LinearRegression", "DecisionTreeRegressor"});
    return catalogue({value_transforms(false), window_features(), models});
}

py::object get_extended_ML_forcaster_dag(Args&) {
    py::list transforms = value_transforms(true);
    py::list shapes = flatteners();
    py::list models =
        regressors({"LinearRegression", "DecisionTreeRegressor", "MLPRegressor", "LinearSVR",
                    "HuberRegressor", "RandomForestRegressor", "GradientBoostingRegressor"});
    // The XGBRegressor gets the step name xgboost and is built with no seed, unlike the other
    // regressors in this catalogue.
    if (flag("xgboost_installed")) models.append(step("xgboost", make("XGBRegressor")));
    if (flag("lgbm_installed")) {
        // lgb is the lightgbm module that probe bound, so this branch runs only when that binding
        // succeeded.
        py::object booster =
            tessil::seeded(global("lgb").attr("LGBMRegressor"), global("RANDOM_STATE"));
        models.append(step("lightGBM", booster));
    }
    return catalogue({transforms, shapes, models});
}

py::object get_benchmarked_ML_forcaster_dag(Args& a) {
    // Six value transforms follow the skip step; Anscombe, Fisher and MeanSubtractionLog are left
    // out here.
    py::list transforms;
    transforms.append(step("SkipTransformer", make("NoOp")));
    add_plain(transforms,
              {"Log", "Reciprocal", "Sqrt", "MeanDivision", "MeanSubtraction", "MeanDivisionLog"});
    py::list shapes = flatteners();
    // These regressors are seeded with 0 rather than RANDOM_STATE.
    py::object zero = py::int_(0);
    py::list models;
    models.append(step("LinearRegression", make("LinearRegression")));
    models.append(step("LinearSVR", tessil::seeded(global("LinearSVR"), zero)));
    models.append(step("HuberRegressor", make("HuberRegressor")));
    models.append(
        step("RandomForestRegressor", tessil::seeded(global("RandomForestRegressor"), zero)));
    // Any truthy multi_output replaces the whole model list with MultiOutputRegressor-wrapped
    // copies under the same names and seeds; the unwrapped instances built above are discarded.
    if (py::bool_(a["multi_output"])) {
        py::object wrap = global("MultiOutputRegressor");
        models = py::list();
        models.append(step("LinearRegression", wrap(make("LinearRegression"))));
        models.append(step("LinearSVR", wrap(tessil::seeded(global("LinearSVR"), zero))));
        models.append(step("HuberRegressor", wrap(make("HuberRegressor"))));
        models.append(step("RandomForestRegressor",
                           wrap(tessil::seeded(global("RandomForestRegressor"), zero))));
    }
    return catalogue({transforms, shapes, models});
}

py::object get_fast_ML_forecaster_dag(Args&) {
    // Only two stages here, with no value transform stage.
    py::list shapes = flatteners();
    py::list models = regressors({"LinearRegression", "DecisionTreeRegressor", "MLPRegressor",
                                  "LinearSVR", "HuberRegressor", "GradientBoostingRegressor"});
    return catalogue({shapes, models});
}

// A network regressor of the deep-learning catalogues.
py::tuple network(const char* name, py::tuple input_dimension) {
    // Each network gets output_dimension 1 and verbose 0. The dense models take input_dimension
    // (1,), and the sequence models take (1, 1).
    return step(name, global(name)(py::arg("input_dimension") = input_dimension,
                                   py::arg("output_dimension") = 1, py::arg("verbose") = 0));
}

py::object get_DL_forcaster_dag(Args&) {
    py::list transforms;
    add_plain(transforms, {"Log", "Reciprocal", "Sqrt", "Fisher", "MeanDivision", "MeanDivisionLog",
                           "MeanSubtractionLog"});
    // The step is named MinMaxScaler, but it holds a TSMinMaxScaler.
    transforms.append(step("MinMaxScaler", make("TSMinMaxScaler")));
    py::list shapes = window_features();
    py::list normalizers;
    add_plain(normalizers, {"MinMaxXYScaler"});
    py::list models;
    // Without tensorflow, the model stage is an empty list, yet the catalogue still has four
    // stages.
    if (flag("tf_installed")) {
        models.append(network("DNNRegressor", py::make_tuple(1)));
        models.append(network("DeepDNNRegressor", py::make_tuple(1)));
    }
    return catalogue({transforms, shapes, normalizers, models});
}

py::object get_timeseries_DL_forcaster_dag(Args&) {
    py::list preprocessor;
    // The first stage chooses between scaling and passing through unchanged.
    preprocessor.append(step("MinMaxScaler", make("TSMinMaxScaler")));
    preprocessor.append(step("NoOp", make("NoOp")));
    py::list transformers;
    add_plain(transformers, {"TimeTensorTransformer"});
    py::list models;
    // The tensorflow flag is checked because these classes are bound only when tensorflow
    // imported.
    if (flag("tf_installed")) {
        for (const char* name : {"SimpleLSTMRegressor", "DeepLSTMRegressor", "SimpleCNNRegressor",
                                 "DeepCNNRegressor", "WaveNetRegressor", "SeriesNetRegressor"}) {
            models.append(network(name, py::make_tuple(1, 1)));
        }
    }
    return catalogue({preprocessor, transformers, models});
}

py::object get_stats_forcaster_dag(Args& a) {
    py::list stage;
    add_plain(stage, {"ARIMAModel", "SARIMAModel", "T2RForecaster"});
    // When multi_output is truthy, the ARIMA, SARIMA and T2R models are replaced by the mean,
    // layered-signal and zero models.
    if (py::bool_(a["multi_output"])) {
        stage = py::list();
        add_plain(stage, {"MeanModel", "LayeredSignalPredictor", "ZeroModel"});
    }
    return catalogue({stage});
}

py::object get_debugging_dag(Args&) {
    // One stage with the single alternative ZeroModel.
    py::list stage;
    add_plain(stage, {"ZeroModel"});
    return catalogue({stage});
}

// A docstring as an indented source docstring: a line break, then each line indented by four
// blanks, and four blanks at the end.
std::string docstring(std::initializer_list<const char*> lines) {
    std::string out = "\n";
    for (const char* line : lines) {
        // An empty line gets no indent, so {"a", "", "b"} becomes a line break, "    a", an empty
        // line, "    b", and a final four blanks.
        out += std::string(*line ? "    " : "") + line + "\n";
    }
    return out + "    ";
}

void probe(py::module_& m, py::handle logger, const char* flag_name, const char* library,
           const char* bound_as) {
    // The flag is set to False first, so it exists even when the probe fails, and it turns True
    // only after the binding succeeds.
    m.attr(flag_name) = py::bool_(false);
    py::object mod;
    const std::string absent =
        std::string("ImportError in seqgraph_catalog : ") + library + " is not installed ";
    if (!tessil::probe_library(logger, "seqgraph_catalog", library, absent, mod)) return;
    // For xgboost, the module must also expose XGBRegressor, and the class itself is bound. For
    // the other libraries, the whole module is bound under bound_as, such as lgb or tf.
    if (std::string(bound_as) == "XGBRegressor") {
        if (!py::hasattr(mod, "XGBRegressor")) {
            logger.attr("error")(absent);
            return;
        }
        m.attr(bound_as) = mod.attr("XGBRegressor");
    } else {
        m.attr(bound_as) = mod;
    }
    m.attr(flag_name) = py::bool_(true);
}

}  // namespace

TESSIL_MODULE(m) {
    using tessil::bind_names;
    bind_names(m, "sklearn.tree", {"DecisionTreeRegressor"});
    bind_names(m, "sklearn.ensemble", {"RandomForestRegressor", "GradientBoostingRegressor"});
    bind_names(m, "sklearn.linear_model", {"LinearRegression", "HuberRegressor"});
    bind_names(m, "sklearn.svm", {"LinearSVR"});
    bind_names(m, "sklearn.neural_network", {"MLPRegressor"});
    bind_names(m, "sklearn.multioutput", {"MultiOutputRegressor"});
    m.attr("logging") = py::module_::import("logging");
    bind_names(m, "tessil_ts_libs.deps.brenk.utils.no_op", {"NoOp"});

    // The logger must exist before the probes, since they report failures through it.
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("LOGGER") = logger;
    probe(m, logger, "xgboost_installed", "xgboost", "XGBRegressor");
    probe(m, logger, "lgbm_installed", "lightgbm", "lgb");
    probe(m, logger, "tf_installed", "tensorflow", "tf");
    // The deep-learning regressor names exist in the module only when tensorflow was found; the
    // builders refer to them only under the same flag.
    if (py::bool_(m.attr("tf_installed"))) {
        bind_names(m, "tessil_ts_libs.deps.brenk.deep_learning.regressor",
                   {"DeepCNNRegressor", "DeepDNNRegressor", "DeepLSTMRegressor", "DNNRegressor",
                    "SeriesNetRegressor", "SimpleCNNRegressor", "SimpleLSTMRegressor",
                    "WaveNetRegressor"});
    }

    bind_names(m, "tessil_ts_libs.deps.brenk.preprocessing.transformer",
               {"Anscombe", "Fisher", "Log", "MeanDivision", "MeanDivisionLog", "MeanSubtraction",
                "MeanSubtractionLog", "Reciprocal", "Sqrt", "TSMinMaxScaler", "MinMaxXYScaler"});
    bind_names(
        m, "tessil_ts_libs.deps.brenk.preprocessing.ts_transformer",
        {"AdvancedSummaryStatistics", "FFTFeatures", "Flatten", "HigherOrderStatistics",
         "SummaryStatistics", "TimeTensorTransformer", "WaveletFeatures", "NormalizedFlatten",
         "DifferenceFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten"});
    bind_names(m, "tessil_ts_libs.deps.brenk.time_series.models.arima", {"ARIMAModel"});
    bind_names(m, "tessil_ts_libs.deps.brenk.time_series.models.mean", {"MeanModel"});
    bind_names(m, "tessil_ts_libs.deps.brenk.time_series.models.LayeredSignalPredictor",
               {"LayeredSignalPredictor"});
    bind_names(m, "tessil_ts_libs.deps.brenk.time_series.models.sarima", {"SARIMAModel"});
    bind_names(m, "tessil_ts_libs.deps.brenk.time_series.models.T2RForecaster", {"T2RForecaster"});
    bind_names(m, "tessil_ts_libs.deps.brenk.time_series.models.zero", {"ZeroModel"});

    // RANDOM_STATE must be set before the constants below are built, because seeded reads it when
    // each catalogue is made.
    m.attr("RANDOM_STATE") = 42;

    // Both docstrings have the indented form that docstring builds, and each is shared by several
    // functions.
    const std::string non_ts =
        docstring({"This Dag is used for a) Timeseries Prediction Pipeline (Regression)",
                   "as non-timeseries models"});
    const std::string ts =
        docstring({"This Dag is used for a) Timeseries Prediction Pipeline (Regression)",
                   "as timeseries models"});
    using tessil::def_function;
    def_function(m, "get_ML_forcaster_dag", {}, get_ML_forcaster_dag, non_ts);
    def_function(m, "get_extended_ML_forcaster_dag", {}, get_extended_ML_forcaster_dag, non_ts);
    def_function(m, "get_benchmarked_ML_forcaster_dag", {{"multi_output", py::bool_(false)}},
                 get_benchmarked_ML_forcaster_dag,
                 docstring({"This Dag is used for a) Timeseries Prediction Pipeline (Regression)",
                            "as non-timeseries models", "", "Parameters", "----------",
                            "multi_output : boolean",
                            "    True if more than 1 target columns are present, otherwise "
                            "False. Default is set to False."}));
    def_function(m, "get_fast_ML_forecaster_dag", {}, get_fast_ML_forecaster_dag,
                 docstring({"This Dag is used for Timeseries Prediction Pipeline (Regression)",
                            "as non-timeseries models."}));
    def_function(m, "get_DL_forcaster_dag", {}, get_DL_forcaster_dag, non_ts);
    def_function(m, "get_timeseries_DL_forcaster_dag", {}, get_timeseries_DL_forcaster_dag, ts);
    def_function(m, "get_stats_forcaster_dag", {{"multi_output", py::bool_(false)}},
                 get_stats_forcaster_dag, ts);
    def_function(m, "get_debugging_dag", {}, get_debugging_dag, ts);

    py::dict multi;
    // Passed as keyword arguments, this selects the multi-output variant of the two functions that
    // take multi_output.
    multi["multi_output"] = true;
    // Each constant is built once here and shared by every importer; each call of a get_ function
    // returns a separate set of new estimators.
    m.attr("ML_FORECAST_DAG") = m.attr("get_ML_forcaster_dag")();
    m.attr("DL_FORECAST_DAG") = m.attr("get_DL_forcaster_dag")();
    m.attr("TS_DL_FORECAST_DAG") = m.attr("get_timeseries_DL_forcaster_dag")();
    m.attr("STATS_FORECAST_DAG") = m.attr("get_stats_forcaster_dag")();
    m.attr("STATS_FORECAST_DAG_Multi_Output_DAG") = m.attr("get_stats_forcaster_dag")(**multi);
    m.attr("Extended_ML_Forecast_DAG") = m.attr("get_extended_ML_forcaster_dag")();
    m.attr("FAST_ML_Forecast_DAG") = m.attr("get_fast_ML_forecaster_dag")();
    m.attr("BENCHMARK_ML_Forecaster_DAG") = m.attr("get_benchmarked_ML_forcaster_dag")();
    m.attr("BENCHMARK_ML_Forecaster_Multi_Output_DAG") =
        m.attr("get_benchmarked_ML_forcaster_dag")(**multi);
    m.attr("DEBUG_DAG") = m.attr("get_debugging_dag")();
}
