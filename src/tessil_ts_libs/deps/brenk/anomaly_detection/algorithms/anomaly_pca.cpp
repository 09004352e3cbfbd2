// Stand-in: provides the AnomalyPCA detector that the delivered modules call.
//
// Rows are standardised, projected on their principal components and reconstructed; a row's
// anomaly score is its mean squared reconstruction error.
#include <string>

#include "tessil/convert.hpp"
#include "tessil/detector_support.hpp"
#include "tessil/kernels/quadratic_form.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Accepts only the exact string 'reconstruction', so any other value, None or a non-string
// included, raises; fit calls it before any training, so a bad option fails before scaler_ or pca_
// exists.
void check_option(py::handle self) {
    py::object option = self.attr("anomaly_score_option");
    if (!py::isinstance<py::str>(option) || option.cast<std::string>() != "reconstruction") {
        tessil::raise(PyExc_ValueError, "anomaly_score_option must be 'reconstruction'; got " +
                                            py::repr(option).cast<std::string>());
    }
}

// Each row's score is the mean over its d standardised columns of the squared gap to its PCA
// reconstruction: a row z=(1,2) rebuilt as (1,0) scores (0+4)/2 = 2. fit uses it for the threshold
// and the scoring methods use it for new rows.
py::array_t<double> reconstruction_errors(py::handle self, py::handle X_in) {
    py::object pca = tessil::fitted_attr(self, "pca_");
    py::object Z = tessil::as_f64(self.attr("scaler_").attr("transform")(tessil::table_2d(X_in)));
    auto z = tessil::as_f64(Z);
    auto back = tessil::as_f64(pca.attr("inverse_transform")(pca.attr("transform")(Z)));
    const py::ssize_t rows = z.shape(0), d = z.shape(1);
    auto out = tessil::new_f64(rows);
    {
        // The raw pointers are taken while the GIL is still held; z, back and out stay alive as
        // locals for the whole block, so the kernel can read and write them without Python.
        const double* a = z.data();
        const double* b = back.data();
        double* o = out.mutable_data();
        // From here to the end of the block no Python object may be touched; other Python threads
        // can run while the kernel loops.
        py::gil_scoped_release release;
        tessil::kernels::row_mean_squared_differences(a, b, rows, d, o);
    }
    return out;
}

py::object fit(Args& a) {
    py::object self = a.self();
    check_option(self);
    py::object X = tessil::table_2d(a["X"]);
    py::object scaler = tessil::global("StandardScaler")();
    // The scaler learns its mean and spread from the training rows only, and PCA sees standardised
    // values, so a column in large units does not dominate the components.
    py::object Z = scaler.attr("fit_transform")(X);
    py::object pca = tessil::global("PCA")(py::arg("n_components") = self.attr("n_components"),
                                           py::arg("random_state") = self.attr("random_state"));
    // With n_components None, scikit-learn keeps every component, which makes reconstructions of
    // the training rows nearly exact.
    pca.attr("fit")(Z);
    // Both fitted parts must be on self before the threshold is computed, because
    // reconstruction_errors reads them from self.
    self.attr("scaler_") = scaler;
    self.attr("pca_") = pca;
    // The threshold comes from the training rows' own reconstruction errors.
    self.attr("threshold_") = tessil::upper_fence(reconstruction_errors(self, X));
    return self;
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Principal-component reconstruction anomaly detector.";
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("PCA") = tessil::import("sklearn.decomposition.PCA");
    m.attr("StandardScaler") = tessil::import("sklearn.preprocessing.StandardScaler");

    tessil::ClassBuilder builder(m, "AnomalyPCA");
    builder.bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Reconstruction anomaly detector: rows are standardised and reconstructed from\n"
            "`n_components` principal components (a float keeps that share of the variance);\n"
            "the anomaly score is the mean squared reconstruction error (larger is more\n"
            "anomalous).  anomaly_score_option takes 'reconstruction'.")
        .init({{"random_state", py::none()},
               {"anomaly_score_option", py::str("reconstruction")},
               {"n_components", py::none()}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit);
    // Registers reconstruction_errors as the score function, with pca_ as the attribute that marks
    // the instance as fitted.
    tessil::scoring_methods(builder, reconstruction_errors, "pca_").finish();
}
