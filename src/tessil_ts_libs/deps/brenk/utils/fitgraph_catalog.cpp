// Catalogues of candidate regression pipelines: lists of stages, each stage a list of
// alternative (step name, unfitted estimator) pairs.  Every call builds new objects.
#include <functional>
#include <string>

#include "tessil/catalogue_support.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;
using tessil::global;
using tessil::seeded42;
using tessil::step;

namespace {

// make calls the class with no arguments. make42 hands the class to seeded42 instead of calling it
// directly, so each of the two makes a new instance on every call.
py::object make(const char* cls) { return global(cls)(); }
py::object make42(const char* cls) { return seeded42(global(cls)); }

// The alternatives keep the order in which they are listed, so the pass-through step always comes
// first in the stages built with this.
py::list stage(std::initializer_list<py::tuple> steps) {
    py::list out;
    for (const auto& s : steps) out.append(s);
    return out;
}

// The two alternatives are the NoOp pass-through or polynomial feature expansion.
py::list feature_transformation_set() {
    auto s1 = step("skiptransformation", make("NoOp"));
    auto s2 = step("polynomialfeatures", make("PolynomialFeatures"));
    return stage({s1, s2});
}

// The tiny catalogues scale three ways, the flat ones two.
py::list scaler_set(bool with_standard) {
    // The skip step comes first and MinMaxScaler comes last, so the tiny stage reads [skip,
    // standard, minmax] and the flat stage reads [skip, minmax].
    py::list out;
    out.append(step("skipscaling", make("NoOp")));
    if (with_standard) out.append(step("standardscaler", make("StandardScaler")));
    out.append(step("minmaxscaler", make("MinMaxScaler")));
    return out;
}

// PCA is the only reducer offered, built through make42.
py::list feature_preprocessing_set() {
    auto s1 = step("skipfeaturepreprocessing", make("NoOp"));
    auto s2 = step("pca", make42("PCA"));
    return stage({s1, s2});
}

// The inner estimator is passed positionally as the first argument of ModelbasedFeatureGenerator.
py::tuple feature_step(const char* name, py::object inner) {
    return step(name, global("ModelbasedFeatureGenerator")(std::move(inner)));
}

// Seven alternatives: NoOp, then six wrapped regressors. KNeighborsRegressor goes through make
// rather than make42, unlike the other five.
py::list estimator_feature_generator() {
    py::list out;
    out.append(step("SkipModelFeatureGeneration", make("NoOp")));
    out.append(feature_step("lassolarsfeature", make42("LassoLars")));
    out.append(feature_step("kneighborsregressorfeature", make("KNeighborsRegressor")));
    out.append(feature_step("decisiontreeregressorfeature", make42("DecisionTreeRegressor")));
    out.append(
        feature_step("gradientboostingregressorfeature", make42("GradientBoostingRegressor")));
    out.append(feature_step("baggingregressorfeature", make42("BaggingRegressor")));
    out.append(feature_step("randomforestregressorfeature", make42("RandomForestRegressor")));
    return out;
}

// The four leading stages of every tiny catalogue, followed by `last`.
py::list tiny_catalogue(const std::function<py::list()>& last) {
    // Five stages in a fixed order. last is called only after the four leading stages are built,
    // and it makes new estimators on each call.
    py::list out;
    out.append(feature_transformation_set());
    out.append(scaler_set(true));
    out.append(feature_preprocessing_set());
    out.append(estimator_feature_generator());
    out.append(last());
    return out;
}

// Two stages: scaling without StandardScaler, then the estimators from last.
py::list flat_catalogue(const std::function<py::list()>& last) {
    py::list out;
    out.append(scaler_set(false));
    out.append(last());
    return out;
}

// The result has the nested shape [[s]]: one stage holding one alternative.
py::list one_step(py::tuple s) {
    py::list st;
    st.append(std::move(s));
    py::list out;
    out.append(st);
    return out;
}

// n_jobs is always passed as a keyword, including the default of -1 registered for the public
// functions.
py::object multi_output(py::object inner, py::object n_jobs) {
    return global("MultiOutputRegressor")(std::move(inner), py::arg("n_jobs") = std::move(n_jobs));
}

// RegressorChain gets the estimator alone, with no n_jobs.
py::object chain(py::object inner) { return global("RegressorChain")(std::move(inner)); }

py::object xgb(py::dict kwargs) { return global("XGBRegressor")(**kwargs); }

// random_state is always 42. The objective is set only when asked for. n_jobs is tested for being
// a set object, not for truthiness, so an explicit py::int_(0) would still be added. For example,
// xgb_args(true, py::int_(1)) gives random_state 42, objective reg:squarederror and n_jobs 1.
py::dict xgb_args(bool squared_error, py::object n_jobs = py::object()) {
    py::dict kw;
    kw["random_state"] = 42;
    if (squared_error) kw["objective"] = "reg:squarederror";
    if (n_jobs) kw["n_jobs"] = n_jobs;
    return kw;
}

// ----------------------------------------------------------------------------------------------
// The catalogues

py::object get_tiny_dag(Args&) {
    // The last stage has four regressors; XGBRegressor here gets no objective keyword.
    return tiny_catalogue([] {
        py::list out;
        out.append(step("linearregression", make("LinearRegression")));
        out.append(step("gradientboostingregressor", make42("GradientBoostingRegressor")));
        out.append(step("extratreesregressor", make42("ExtraTreesRegressor")));
        out.append(step("xgbregressor", xgb(xgb_args(false))));
        return out;
    });
}

py::object get_flat_dag(Args&) {
    // The flat catalogue's XGBRegressor is given the squared-error objective, and SGDRegressor
    // gets tol 0.001 and max_iter 1000.
    return flat_catalogue([] {
        py::list out;
        out.append(step("linearregression", make("LinearRegression")));
        out.append(step("gradientboostingregressor", make42("GradientBoostingRegressor")));
        out.append(step("kneighborsregressor", make("KNeighborsRegressor")));
        out.append(step("sgdregressor",
                        global("SGDRegressor")(py::arg("random_state") = 42, py::arg("tol") = 0.001,
                                               py::arg("max_iter") = 1000)));
        out.append(step("xgbregressor", xgb(xgb_args(true))));
        return out;
    });
}

py::object get_multi_output_flat_dag(Args& a) {
    // The lambda captures n_jobs by reference, which holds because flat_catalogue calls it before
    // this function returns.
    py::object n_jobs = a["n_jobs"];
    return flat_catalogue([&] {
        py::list out;
        // The inner LinearRegression and XGBRegressor are fixed to one job each, while the
        // caller's n_jobs goes to each MultiOutputRegressor wrapper.
        py::object lr = global("LinearRegression")(py::arg("n_jobs") = 1);
        out.append(step("molinearregression", multi_output(lr, n_jobs)));
        py::object sgd = global("SGDRegressor")(py::arg("random_state") = 42,
                                                py::arg("tol") = 0.001, py::arg("max_iter") = 1000);
        out.append(step("mosgdregressor", multi_output(sgd, n_jobs)));
        py::object booster = xgb(xgb_args(true, py::int_(1)));
        out.append(step("moxgbregressor", multi_output(booster, n_jobs)));
        return out;
    });
}

// The last stage of the tiny multi-output catalogues, each regressor inside `wrap`.
py::list tiny_multi_stage(const std::function<py::object(py::object)>& wrap) {
    // Each of the four regressors is built first and then passed through wrap, so every step holds
    // its own new wrapper and inner estimator.
    py::list out;
    out.append(step("molinearregression", wrap(make("LinearRegression"))));
    out.append(step("mogradientboostingregressor", wrap(make42("GradientBoostingRegressor"))));
    out.append(step("moextratreesregressor", wrap(make42("ExtraTreesRegressor"))));
    out.append(step("moxgbregressor", wrap(xgb(xgb_args(false)))));
    return out;
}

py::object get_multi_output_tiny_dag(Args& a) {
    // As in the flat multi-output catalogue, the reference capture of n_jobs is valid because both
    // lambdas run inside this call.
    py::object n_jobs = a["n_jobs"];
    return tiny_catalogue([&] {
        return tiny_multi_stage([&](py::object inner) { return multi_output(inner, n_jobs); });
    });
}

py::object get_regression_chain_flat_dag(Args&) {
    // Three chained regressors; no n_jobs reaches RegressorChain.
    return flat_catalogue([] {
        py::list out;
        out.append(step("rclinearregression", chain(make("LinearRegression"))));
        out.append(step("rcgradientboostingregressor", chain(make42("GradientBoostingRegressor"))));
        out.append(step("rcxgbregressor", chain(xgb(xgb_args(false)))));
        return out;
    });
}

py::object get_regression_chain_tiny_dag(Args&) {
    // The function chain converts to the std::function that tiny_multi_stage expects, so the
    // chained tiny catalogue matches the multi-output one step for step, apart from the wrapper.
    return tiny_catalogue([] { return tiny_multi_stage(chain); });
}

py::object get_MIMO_flat_dag(Args&) {
    // Three unwrapped regressors after the flat scaling stage.
    return flat_catalogue([] {
        py::list out;
        out.append(step("linearregression", make("LinearRegression")));
        out.append(step("kneighborsregressor", make("KNeighborsRegressor")));
        out.append(step("extratreesregressor", make42("ExtraTreesRegressor")));
        return out;
    });
}

py::object get_MIMO_complete_flat_dag(Args&) {
    // Seventeen alternatives in the last stage, two of which share the step name lassolars.
    return flat_catalogue([] {
        py::list out;
        out.append(step("linearregression", make("LinearRegression")));
        out.append(step("kneighborsregressor", make("KNeighborsRegressor")));
        out.append(step("extratreesregressor", make42("ExtraTreesRegressor")));
        out.append(step("ridge", make42("Ridge")));
        out.append(step("lasso", make42("Lasso")));
        out.append(step("elasticnet", make("ElasticNet")));
        out.append(step("lassolars", make42("LassoLars")));
        out.append(step("orthogonalmatchingpursuit", make("OrthogonalMatchingPursuit")));
        // Offered twice, each with an instance of its own.
        out.append(step("lassolars", make42("LassoLars")));
        out.append(step("decisiontreeregressor", make42("DecisionTreeRegressor")));
        out.append(step("mlpregressor", make42("MLPRegressor")));
        out.append(step("baggingregressor", make42("BaggingRegressor")));
        out.append(step("randomforestregressor", make42("RandomForestRegressor")));
        out.append(step("plsregression", make("PLSRegression")));
        out.append(step("gaussianprocessregressor", make42("GaussianProcessRegressor")));
        out.append(step("kernelridge", make("KernelRidge")));
        out.append(step("ransacregressor", make42("RANSACRegressor")));
        return out;
    });
}

py::object get_xgboost_multi_dag(Args& a) {
    // One stage with one alternative; the XGBRegressor inside is built without the squared-error
    // objective.
    return one_step(step("moxgbregressor", multi_output(xgb(xgb_args(false)), a["n_jobs"])));
}

// lightgbm is optional: it is imported when a catalogue that needs it is asked for.
py::object lgbm_regressor() {
    // The import happens on every call, so a missing lightgbm raises ImportError to the caller of
    // each lgbm function rather than at module import.
    py::object cls = py::module_::import("lightgbm").attr("LGBMRegressor");
    return seeded42(cls);
}

py::object get_lgbm_multi_dag(Args& a) {
    // n_jobs goes to the wrapper only; the LGBMRegressor comes from lgbm_regressor.
    return one_step(step("molgbmregressor", multi_output(lgbm_regressor(), a["n_jobs"])));
}

py::object get_xgb_dag(Args&) { return one_step(step("xgbregressor", xgb(xgb_args(false)))); }

// Builds a single-step catalogue whose only estimator is the seeded LGBMRegressor, with no
// wrapper.
py::object get_lgbm_dag(Args&) { return one_step(step("lgbmregressor", lgbm_regressor())); }

// ----------------------------------------------------------------------------------------------
// PassiveAggressiveRegressor leaves scikit-learn; its behaviour stays reachable under its name
// as the stochastic-gradient regressor with the passive-aggressive step rule.

py::object passive_aggressive(Args& a) {
    // A loss of squared_epsilon_insensitive selects the pa2 step rule, and any other value selects
    // pa1; the loss itself is also passed on unchanged.
    const bool squared = a["loss"].equal(py::str("squared_epsilon_insensitive"));
    py::dict kw;
    for (const char* name : {"fit_intercept", "max_iter", "tol", "early_stopping",
                             "validation_fraction", "n_iter_no_change", "shuffle", "verbose",
                             "loss", "epsilon", "random_state", "warm_start", "average"}) {
        // These thirteen keyword arguments are copied under the same names.
        kw[name] = a[name];
    }
    kw["penalty"] = py::none();
    kw["learning_rate"] = squared ? "pa2" : "pa1";
    // C becomes eta0. For example, with C = 0.5 and the default loss, the call becomes
    // SGDRegressor(learning_rate="pa1", eta0=0.5, penalty=None, loss="epsilon_insensitive", ...).
    kw["eta0"] = a["C"];
    return py::module_::import("sklearn.linear_model").attr("SGDRegressor")(**kw);
}

void bind_linear_models(py::module_& m) {
    // Every listed name is bound straight from sklearn.linear_model. Only
    // PassiveAggressiveRegressor has a fallback, so any other missing name makes the attribute
    // read below raise and stops module import.
    py::object lm = py::module_::import("sklearn.linear_model");
    for (const char* name :
         {"BayesianRidge", "ElasticNet", "HuberRegressor", "Lasso", "LassoLars", "LinearRegression",
          "OrthogonalMatchingPursuit", "PassiveAggressiveRegressor", "RANSACRegressor", "Ridge",
          "SGDRegressor", "TheilSenRegressor"}) {
        // When sklearn still provides the class, the real class is bound by the general path below
        // and the fallback function is never defined.
        if (std::string(name) == "PassiveAggressiveRegressor" && !py::hasattr(lm, name)) {
            using tessil::kwonly;
            tessil::def_function(m, name,
                                 {{"C", py::float_(1.0)},
                                  kwonly("fit_intercept", py::bool_(true)),
                                  kwonly("max_iter", py::int_(1000)),
                                  kwonly("tol", py::float_(1e-3)),
                                  kwonly("early_stopping", py::bool_(false)),
                                  kwonly("validation_fraction", py::float_(0.1)),
                                  kwonly("n_iter_no_change", py::int_(5)),
                                  kwonly("shuffle", py::bool_(true)),
                                  kwonly("verbose", py::int_(0)),
                                  kwonly("loss", py::str("epsilon_insensitive")),
                                  kwonly("epsilon", py::float_(0.1)),
                                  kwonly("random_state", py::none()),
                                  kwonly("warm_start", py::bool_(false)),
                                  kwonly("average", py::bool_(false))},
                                 passive_aggressive,
                                 "Passive-aggressive regression: a stochastic-gradient regressor "
                                 "with\nthe passive-aggressive step rule and no penalty.");
            // Skips the direct binding, which would fail for a name the module lacks.
            continue;
        }
        m.attr(name) = lm.attr(name);
    }
}

// A lightgbm catalogue constant: None when the catalogue cannot be built.  A missing library is
// expected; any other failure is also reported in the log.
py::object optional_constant(py::module_& m, const char* function) {
    // The function is called through the module attribute, so the registered defaults apply,
    // including n_jobs of -1.
    try {
        return m.attr(function)();
    } catch (py::error_already_set& e) {
        // An ImportError gives None silently; any other Python error is logged with its traceback
        // and also gives None.
        if (!e.matches(PyExc_ImportError)) {
            py::module_::import("logging")
                .attr("getLogger")(m.attr("__name__"))
                .attr("error")(std::string("Error in fitgraph_catalog : ") + function +
                                   " failed; its catalogue is set to None",
                               py::arg("exc_info") = e.value());
        }
        return py::none();
    }
}

}  // namespace

// Every catalogue constant below is built once at import by calling its registered function, so a
// failure in any catalogue other than the two lightgbm ones stops the import.
TESSIL_MODULE(m) {
    using tessil::bind_names;
    bind_names(m, "sklearn.cluster", {"FeatureAgglomeration"});
    bind_names(m, "sklearn.cross_decomposition", {"PLSRegression"});
    bind_names(m, "sklearn.neighbors", {"KNeighborsRegressor"});
    bind_names(m, "sklearn.decomposition",
               {"NMF", "PCA", "FastICA", "KernelPCA", "SparsePCA", "TruncatedSVD"});
    bind_names(m, "sklearn.ensemble",
               {"AdaBoostRegressor", "BaggingRegressor", "ExtraTreesRegressor",
                "GradientBoostingRegressor", "RandomForestRegressor"});
    bind_names(m, "sklearn.exceptions", {"NotFittedError"});
    bind_names(m, "sklearn.feature_selection",
               {"SelectKBest", "SelectPercentile", "VarianceThreshold"});
    bind_names(m, "sklearn.gaussian_process", {"GaussianProcessRegressor"});
    bind_names(m, "sklearn.isotonic", {"IsotonicRegression"});
    bind_names(m, "sklearn.kernel_approximation",
               {"AdditiveChi2Sampler", "Nystroem", "RBFSampler", "SkewedChi2Sampler"});
    bind_names(m, "sklearn.kernel_ridge", {"KernelRidge"});
    // The linear models are bound here, between the kernel_ridge and manifold names.
    bind_linear_models(m);
    bind_names(m, "sklearn.manifold", {"Isomap", "LocallyLinearEmbedding"});
    bind_names(m, "sklearn.neural_network", {"MLPRegressor"});
    bind_names(m, "sklearn.preprocessing",
               {"MaxAbsScaler", "MinMaxScaler", "Normalizer", "OneHotEncoder", "PolynomialFeatures",
                "QuantileTransformer", "RobustScaler", "StandardScaler"});
    bind_names(m, "sklearn.tree", {"DecisionTreeRegressor"});
    bind_names(m, "tessil_ts_libs.deps.brenk.auto.base_auto", {"BRENKAutoPipeline"});
    bind_names(m, "tessil_ts_libs.deps.brenk.trait_builder.model_based_feature_generator",
               {"ModelbasedFeatureGenerator"});
    bind_names(m, "tessil_ts_libs.deps.brenk.utils.no_op", {"NoOp"});
    bind_names(m, "xgboost", {"XGBRegressor"});
    // sklearn.preprocessing is bound a second time; this call only adds two more names.
    bind_names(m, "sklearn.preprocessing", {"KBinsDiscretizer", "PowerTransformer"});
    bind_names(m, "sklearn.multioutput", {"MultiOutputRegressor", "RegressorChain"});

    using tessil::def_function;
    // One shared -1 object serves as the n_jobs default of all four functions that take it.
    py::object jobs = py::int_(-1);
    def_function(m, "get_tiny_dag", {}, get_tiny_dag);
    def_function(m, "get_flat_dag", {}, get_flat_dag);
    def_function(m, "get_multi_output_flat_dag", {{"n_jobs", jobs}}, get_multi_output_flat_dag);
    def_function(m, "get_multi_output_tiny_dag", {{"n_jobs", jobs}}, get_multi_output_tiny_dag);
    def_function(m, "get_regression_chain_flat_dag", {}, get_regression_chain_flat_dag);
    def_function(m, "get_regression_chain_tiny_dag", {}, get_regression_chain_tiny_dag);
    def_function(m, "get_MIMO_flat_dag", {}, get_MIMO_flat_dag);
    def_function(m, "get_MIMO_complete_flat_dag", {}, get_MIMO_complete_flat_dag);
    def_function(m, "get_xgboost_multi_dag", {{"n_jobs", jobs}}, get_xgboost_multi_dag);
    def_function(m, "get_lgbm_multi_dag", {{"n_jobs", jobs}}, get_lgbm_multi_dag);
    def_function(m, "get_xgb_dag", {}, get_xgb_dag);
    def_function(m, "get_lgbm_dag", {}, get_lgbm_dag);

    // These constants are built once and shared by every importer, so fitting or changing an
    // estimator inside them affects all users; the get_ functions return new objects instead.
    m.attr("tiny_reg_dag") = m.attr("get_tiny_dag")();
    m.attr("flat_reg_dag") = m.attr("get_flat_dag")();
    m.attr("multi_output_flat_dag") = m.attr("get_multi_output_flat_dag")();
    m.attr("multi_output_tiny_dag") = m.attr("get_multi_output_tiny_dag")();
    m.attr("regression_chain_flat_dag") = m.attr("get_regression_chain_flat_dag")();
    m.attr("regression_chain_tiny_dag") = m.attr("get_regression_chain_tiny_dag")();
    m.attr("mimo_flat_dag") = m.attr("get_MIMO_flat_dag")();
    m.attr("complete_mino_flat_dag") = m.attr("get_MIMO_complete_flat_dag")();
    m.attr("xgb_dag") = m.attr("get_xgb_dag")();
    m.attr("xgboost_multi_dag") = m.attr("get_xgboost_multi_dag")();
    // When lightgbm cannot be imported, these two constants are None.
    m.attr("lgbm_multi_dag") = optional_constant(m, "get_lgbm_multi_dag");
    m.attr("lgbm_dag") = optional_constant(m, "get_lgbm_dag");
}
