// Stand-in: provides the relationship-based anomaly pipelines that the delivered modules call.
// Relationship-based anomaly pipelines: a sparse Gaussian graphical model (graphical lasso) of
// the values in a look-back window; windows that break the learnt relationships are anomalous.
#include <string>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/module.hpp"
#include "tessil/operator_support.hpp"
#include "tessil/pipeline_support.hpp"
#include "tessil/window_detection.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr const char* kModule =
    "tessil_ts_libs.deps.brenk.time_series.utils.relationshipad_pipeline_collection";

using tessil::numpy;

// Fits the relationship model in place and returns self. The steps are: check the table's shape,
// keep the most recent columns, divide each column by its magnitude, standardise, shrink the
// covariance, then run the graphical lasso. mahalanobis later reads every attribute set here to
// apply the same transform.
py::object relations_fit(Args& a) {
    py::object self = a.self();
    py::object np = numpy();
    py::object X = np.attr("asarray")(a["X"], py::arg("dtype") = "float64");
    // The width and row checks run before any fitted attribute is written. A refused X therefore
    // leaves an earlier fit untouched.
    if (X.attr("ndim").cast<int>() != 2) tessil::raise(PyExc_ValueError, "X must be a 2-D array");
    const long n = static_cast<long>(py::len(X));
    const long width = X.attr("shape")[py::int_(1)].cast<long>();
    if (width < 2) {
        tessil::raise(PyExc_ValueError,
                      "The relationship model needs at least two values per row (two feature "
                      "columns, or a look-back window of at least 2 rows); got 1");
    }
    if (n < 3) tessil::raise(PyExc_ValueError, "The relationship model needs at least 3 rows");
    // The solver's cost grows with the cube of the width: wide rows (long windows of many
    // columns) are modelled by their last max_features values, the most recent lags.
    const long cap =
        std::max<long>(2, tessil::integer_of(self.attr("max_features"), "max_features"));
    // max_features below 2 is raised to 2. For example, width 300 with max_features 100 gives used
    // 100 and used_from_ 200, so columns 200 to 299 are kept.
    const long used = std::min(width, cap);
    self.attr("n_features_in_") = width;
    self.attr("used_from_") = width - used;
    X = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                         py::slice(width - used, width, 1))];
    // The magnitudes come from the kept columns only, so magnitude_ has exactly `used` entries.
    py::object magnitude = tessil::column_magnitudes(X);
    X = X / magnitude;
    // Statistics are taken per column (axis 0). Z has unit scale per column, so np.cov of Z is
    // close to a correlation matrix.
    auto [mean, scale] = tessil::location_and_scale(X, py::int_(0));
    py::object Z = (X - mean) / scale;
    // rowvar=false makes columns the variables, giving a used-by-used matrix.
    py::object emp = np.attr("cov")(Z, py::arg("rowvar") = false);
    const double shrink = tessil::float_of(self.attr("shrinkage"), "shrinkage");
    py::object eye = np.attr("eye")(used);
    // Shrinking towards the identity keeps nearly collinear windows solvable.
    py::object shrunk = emp * py::float_(1.0 - shrink) + eye * py::float_(shrink);
    double alpha = tessil::float_of(self.attr("alpha"), "alpha");
    py::object solver = tessil::import("sklearn.covariance.graphical_lasso");
    py::object precision = py::none();
    // There are at most four attempts. The loop stops at the first precision matrix, and alpha
    // doubles after each FloatingPointError: 0.1, 0.2, 0.4, 0.8 with the default. Any other error
    // propagates at once.
    for (int attempt = 0; attempt < 4 && precision.is_none(); ++attempt) {
        try {
            // Convergence warnings are silenced, so a run that stops at max_iter still counts as a
            // result.
            py::tuple result = tessil::without_convergence_warnings([&] {
                return solver(shrunk, py::arg("alpha") = alpha,
                              py::arg("max_iter") = self.attr("max_iter"));
            });
            // graphical_lasso returns (covariance, precision), and only the precision is kept.
            precision = result[1];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FloatingPointError)) throw;
            alpha *= 2.0;  // too ill-conditioned for this penalty: ask for a sparser model
        }
    }
    // This fallback runs only if all four attempts failed. It is a dense inverse of the shrunk
    // matrix, and alpha_ then records the last doubled value, 1.6 with the default.
    if (precision.is_none()) precision = np.attr("linalg").attr("inv")(shrunk);
    self.attr("magnitude_") = magnitude;
    self.attr("location_") = mean;
    self.attr("scale_") = scale;
    self.attr("precision_") = precision;
    // alpha_ is the penalty actually used, which can exceed the configured alpha.
    self.attr("alpha_") = alpha;
    return self;
}

// Scores rows with the fitted model. The input must have exactly n_features_in_ columns; it is cut
// to the same trailing columns and scaled with the stored magnitude, location and scale before the
// quadratic form.
py::object relations_mahalanobis(Args& a) {
    py::object self = a.self();
    tessil::require_fitted(self, "precision_",
                           "This SparseGaussianRelations instance is not fitted yet.");
    py::object np = numpy();
    py::object X = np.attr("asarray")(a["X"], py::arg("dtype") = "float64");
    if (X.attr("ndim").cast<int>() != 2 ||
        X.attr("shape")[py::int_(1)].cast<long>() !=
            tessil::integer_of(self.attr("n_features_in_"), "n_features_in_")) {
        tessil::raise(PyExc_ValueError,
                      "X must be a 2-D array with " +
                          py::str(self.attr("n_features_in_")).cast<std::string>() + " columns");
    }
    // used_from_ is the offset fit computed, so the columns line up with precision_.
    const long first = tessil::integer_of(self.attr("used_from_"), "used_from_");
    X = X[py::make_tuple(
        py::slice(py::none(), py::none(), py::none()),
        py::slice(first, tessil::integer_of(self.attr("n_features_in_"), "n_features_in_"), 1))];
    X = X / self.attr("magnitude_");
    py::object Z = (X - self.attr("location_")) / self.attr("scale_");
    // Multiplying Z·P elementwise by Z and summing across each row gives zᵢᵀPzᵢ per row, without
    // forming an n-by-n product. For example, with P as the identity, the row (1, 2) scores 5.
    return np.attr("sum")(tessil::matmul(Z, self.attr("precision_")) * Z, py::arg("axis") = 1);
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Relationship-based anomaly pipelines.";
    py::object none = py::none();
    // The base class is resolved when the module initialises, so importing this module also
    // imports the window pipeline module.
    py::object window_pipeline = tessil::import(
        "tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection."
        "WindowADPipeline");

    // The estimator's defaults come from init; fit and mahalanobis bind to the functions above. It
    // reports fitted once precision_ is set.
    tessil::ClassBuilder(m, "SparseGaussianRelations")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Sparse Gaussian graphical model of standardised rows (each column first divided by\n"
            "its largest training value, which keeps the model finite for any values).\n\n"
            "The correlation matrix, shrunk towards the identity by `shrinkage`, is turned into\n"
            "a sparse precision matrix by the graphical lasso with L1 penalty `alpha` (doubled\n"
            "when the solver finds the system too ill-conditioned).  mahalanobis(X) gives each\n"
            "row's squared distance under that model: large when the row breaks the learnt\n"
            "relationships between its values.  Rows wider than `max_features` are modelled\n"
            "by their last `max_features` values (for flattened windows: the latest lags).")
        .init({{"alpha", py::float_(0.1)},
               {"shrinkage", py::float_(0.1)},
               {"max_iter", py::int_(100)},
               {"max_features", py::int_(100)}})
        .method("fit", {"self", "X", {"y", none}}, relations_fit)
        .method("mahalanobis", {"self", "X"}, relations_mahalanobis)
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("precision_"))
        .finish();

    // This adds only the window pipeline parameters, with "iid" scoring. All behaviour comes from
    // the base class.
    tessil::ClassBuilder(m, "RelationshipADPipeline")
        .bases({window_pipeline})
        .doc(
            "Relationship-based anomaly pipeline: windows of `lookback_win` rows of the feature\n"
            "columns (positions; set them before fitting when names were given) are flattened\n"
            "and scored by their distance under a sparse Gaussian graphical model; see\n"
            "WindowADPipeline for the rest.")
        .init(tessil::window_pipeline_params("iid"))
        .finish();

    tessil::def_function(
        m, "get_relationshipad_anomaly_estimator",
        {{"feature_columns", none},
         {"anomaly_estimator", py::str("gmm_l1")},
         {"lookback_win", none},
         {"target_columns", none},
         {"time_column", none},
         {"scoring_method", py::str("iid")},
         {"observation_window", py::int_(10)},
         {"scoring_threshold", py::int_(10)}},
        [](Args& a) -> py::object {
            // Window settings are validated before the module import or any step construction.
            tessil::check_window_settings(a["lookback_win"], a["observation_window"],
                                          a["scoring_threshold"]);
            // The module imports itself by name to reach the classes registered on it at
            // initialisation.
            py::module_ self_module = py::module_::import(kModule);
            py::list steps;
            steps.append(tessil::flatten_step());
            // anomaly_estimator is not among the arguments read here, so every value produces
            // these same two steps with default model parameters.
            steps.append(
                py::make_tuple("graphical_lasso", self_module.attr("SparseGaussianRelations")()));
            // Only the listed arguments are forwarded, together with the built steps.
            return self_module.attr("RelationshipADPipeline")(
                py::arg("steps") = steps,
                **tessil::passed_on(
                    a, {"feature_columns", "target_columns", "time_column", "lookback_win",
                        "observation_window", "scoring_method", "scoring_threshold"}));
        },
        "A relationship-based anomaly pipeline (RelationshipADPipeline): window flattening, then\n"
        "a graphical-lasso model (SparseGaussianRelations), the model of 'gmm_l1'\n"
        "(RelationshipADAlgorithmType).  It is the one relationship model, so every estimator\n"
        "value gets it, including the window estimator that a job passes by default.  "
        "feature_columns is stored as given; the pipeline\n"
        "needs column positions by the time it is fitted.");
}
