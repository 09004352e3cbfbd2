// Principal-component anomaly detector: a Hotelling T-squared score over the leading components
// with an F-distribution upper control limit.
#include <algorithm>
#include <optional>
#include <vector>

#include "tessil/estimator.hpp"
#include "tessil/kernels/folded_hotelling.hpp"
#include "tessil/kernels/labelling.hpp"
#include "tessil/kernels/scores.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Scoring reads the table once and is bound by memory: a few threads saturate it.
constexpr std::ptrdiff_t kScoreThreads = 4;

// X.astype(np.float64); a numpy array already of that type is used as it is, since nothing here
// writes into it.
py::object to_float64(py::handle X) {
    py::object float64 = tessil::global("np").attr("float64");
    if (py::isinstance<py::array>(X)) return X.attr("astype")(float64, py::arg("copy") = false);
    return X.attr("astype")(float64);
}

// T-squared score of each row: squared projections on the kept components, each divided by
// that component's variance.
py::array_t<double> hotelling_scores(py::handle projections, py::handle variances) {
    auto proj = tessil::as_f64(projections);
    auto var = tessil::as_f64(variances);
    auto view = tessil::matrix_view(proj);
    if (var.size() != view.cols) {
        tessil::raise(PyExc_ValueError, "Projection and explained-variance sizes differ.");
    }
    auto out = tessil::new_f64(view.rows);
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::sum_scaled_squares(view.data, view.rows, view.cols, var.data(), dst);
    }
    return out;
}

bool has_feature_names(py::handle estimator) { return py::hasattr(estimator, "feature_names_in_"); }

// Scores computed from the fitted parameters in one pass, without the intermediate tables of
// scaler.transform and pca.transform.  Taken only where those transforms would accept the input
// unchanged and compute the same thing: a 2-D float64 array of the fitted width, scikit-learn's
// own StandardScaler and PCA (no whitening), fitted without feature names, and finite values
// (anything else goes through scikit-learn, whose validation reports its own errors).
std::optional<py::array_t<double>> direct_scores(py::handle X, py::handle pca, py::handle scaler) {
    if (!py::isinstance<py::array_t<double>>(X)) return std::nullopt;
    auto table = py::reinterpret_borrow<py::array>(X);
    if (table.ndim() != 2) return std::nullopt;
    if (!py::type::of(pca).is(tessil::import("sklearn.decomposition.PCA")) ||
        py::bool_(pca.attr("whiten")) || has_feature_names(pca)) {
        return std::nullopt;
    }
    const auto rows = table.shape(0), cols = table.shape(1);
    if (py::int_(pca.attr("n_features_in_")).cast<py::ssize_t>() != cols) return std::nullopt;

    std::vector<double> centre(cols, 0.0), spread(cols, 1.0);
    if (!scaler.is_none()) {
        if (!py::type::of(scaler).is(tessil::import("sklearn.preprocessing.StandardScaler")) ||
            has_feature_names(scaler)) {
            return std::nullopt;
        }
        // A scaler kept from another fit may have another width: then scikit-learn decides.
        if (py::bool_(scaler.attr("with_mean"))) {
            auto mean = tessil::as_f64(scaler.attr("mean_"));
            if (mean.ndim() != 1 || mean.size() != cols) return std::nullopt;
            std::copy(mean.data(), mean.data() + cols, centre.begin());
        }
        if (py::bool_(scaler.attr("with_std"))) {
            auto scale = tessil::as_f64(scaler.attr("scale_"));
            if (scale.ndim() != 1 || scale.size() != cols) return std::nullopt;
            std::copy(scale.data(), scale.data() + cols, spread.begin());
        }
    }
    auto data = tessil::as_f64(table);
    auto pca_mean = tessil::as_f64(pca.attr("mean_"));
    auto components = tessil::as_f64(pca.attr("components_"));
    auto variance = tessil::as_f64(pca.attr("explained_variance_"));
    const auto k = variance.size();
    if (pca_mean.ndim() != 1 || pca_mean.size() != cols || components.ndim() != 2 ||
        components.shape(0) != k || components.shape(1) != cols || variance.ndim() != 1) {
        return std::nullopt;
    }

    auto out = tessil::new_f64(rows);
    bool finite = true;
    {
        py::gil_scoped_release release;
        tessil::kernels::FoldedHotelling folded;
        if (tessil::kernels::fold_hotelling(cols, centre.data(), spread.data(), pca_mean.data(),
                                            components.data(), variance.data(), k, folded)) {
            finite = tessil::kernels::folded_hotelling_scores(folded, data.data(), rows,
                                                              out.mutable_data(), kScoreThreads);
        } else {
            finite = tessil::kernels::hotelling_from_parameters(
                data.data(), rows, cols, centre.data(), spread.data(), pca_mean.data(),
                components.data(), variance.data(), k, out.mutable_data());
        }
    }
    if (!finite) return std::nullopt;
    return out;
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::object np = tessil::global("np");
    py::object X = to_float64(a["X"]);

    if (py::bool_(self.attr("scale"))) {
        self.attr("scaler") = tessil::global("StandardScaler")();
        X = self.attr("scaler").attr("fit_transform")(X);
    }
    py::object PCA = tessil::global("PCA");
    self.attr("pca") = PCA();
    self.attr("pca").attr("fit")(X);

    py::object cpv = np.attr("cumsum")(self.attr("pca").attr("explained_variance_ratio_"));
    py::object reached = np.attr("where")(cpv.attr("__ge__")(self.attr("variance_threshold")));
    // numpy's own error for the minimum of an empty array when no ratio reaches the threshold.
    const long k = py::int_(np.attr("min")(reached[py::int_(0)])) + 1;

    self.attr("pca") = PCA(py::arg("n_components") = k);
    self.attr("pca").attr("fit")(X);

    const long n = py::len(X);
    if (k >= n) {
        tessil::raise(PyExc_ValueError, "The " + std::to_string(k) +
                                            " kept principal components are as many as "
                                            "the " +
                                            std::to_string(n) +
                                            " training rows, so no control limit exists. "
                                            "Train on more rows or lower variance_threshold.");
    }
    const double alpha = py::float_(self.attr("alpha"));
    const double factor = static_cast<double>(k) * (n - 1) / (n - k);
    py::object stats = py::module_::import("scipy.stats");
    const double f_quantile = py::float_(stats.attr("f").attr("ppf")(
        py::arg("q") = 1 - alpha, py::arg("dfn") = k, py::arg("dfd") = n - k));
    const double chi2_quantile = py::float_(tessil::global("chi2").attr("ppf")(1 - alpha, k));
    self.attr("ucl") = factor * f_quantile;
    self.attr("ucl_chi2") = factor * chi2_quantile;
    return self;
}

py::object anomaly_score(Args& a) {
    py::object self = a.self();
    py::object pca = self.attr("pca");
    if (pca.is_none()) tessil::raise(PyExc_Exception, "Please train the model.");
    py::object X = to_float64(a["X"]);
    py::object scaler = self.attr("scaler");
    const bool scaled = py::bool_(self.attr("scale")) && !scaler.is_none();
    if (auto scores = direct_scores(X, pca, scaled ? scaler : py::none())) return *scores;
    if (scaled) X = scaler.attr("transform")(X);
    return hotelling_scores(pca.attr("transform")(X), pca.attr("explained_variance_"));
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("PCA") = tessil::import("sklearn.decomposition.PCA");
    m.attr("StandardScaler") = tessil::import("sklearn.preprocessing.StandardScaler");
    m.attr("np") = py::module_::import("numpy");
    m.attr("chi2") = tessil::import("scipy.stats.chi2");

    tessil::ClassBuilder detector(m, "AnomalyAxisSpreadWatch");
    detector.bases({"sklearn.base.BaseEstimator"})
        .doc("PCA based Anomaly")
        .init({{"scale", py::bool_(true)},
               {"variance_threshold", py::float_(0.9)},
               {"alpha", py::float_(0.05)}},
              [](Args& a) {
                  py::object self = a.self();
                  self.attr("pca") = py::none();
                  self.attr("scaler") = py::none();
                  self.attr("ucl") = 0;
                  self.attr("ucl_chi2") = 0;
              })
        .method("set_params", {"self", tessil::varkw("kwarg")},
                tessil::set_own_params({"scale", "variance_threshold", "alpha"}));
    tessil::add_detector_methods(
        detector, {fit, "Fit the detector on rows of normal behaviour.", anomaly_score,
                   "T-squared anomaly score of each row; larger means more anomalous.", "ucl",
                   tessil::kernels::label_by_limit,
                   "Label rows: -1.0 for an anomaly (score at or above ucl), 1.0 otherwise.",
                   [](Args& a) { return py::bool_(!a.self().attr("pca").is_none()); }});
    detector.finish();
}
