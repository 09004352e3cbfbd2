// Out-of-bag regression error detector: one bagged regressor per column predicts that column
// from the others, and a row's score is the mean over columns of its min-max scaled
// out-of-bag squared error.
#include <cstdint>
#include <string>
#include <vector>

#include "tessil/estimator.hpp"
#include "tessil/kernels/labelling.hpp"
#include "tessil/kernels/oob.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// scikit-learn's `_generate_unsampled_indices(random_state, n_samples, n_samples_bootstrap)`
// gained a `sample_weight` parameter in recent releases; the members here were drawn without
// weights, so that parameter (when the installed release has it) is passed as None.
class UnsampledRows {
   public:
    // The signature is inspected once per instance; get_per_sample_bagout_error builds a new
    // instance on each call.
    UnsampledRows() : fn_(tessil::global("_generate_unsampled_indices")) {
        try {
            py::object params =
                py::module_::import("inspect").attr("signature")(fn_).attr("parameters");
            takes_weight_ = params.contains("sample_weight");
        } catch (py::error_already_set& e) {
            // A callable without an introspectable signature takes the classic three arguments.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }

    // n is passed both as the row count and as the bootstrap size, which matches members whose
    // bootstrap drew as many rows as y has.
    py::object operator()(py::handle random_state, py::ssize_t n) const {
        if (takes_weight_) return fn_(random_state, n, n, py::arg("sample_weight") = py::none());
        return fn_(random_state, n, n);
    }

   private:
    py::object fn_;
    bool takes_weight_ = false;
};

// Only the length of shape is checked, so any object exposing a shape, numpy or pandas, passes.
void require_table(py::handle X, const char* what) {
    const auto ndim = py::len(X.attr("shape"));
    if (ndim != 2) {
        tessil::raise(PyExc_ValueError, std::string("Expected a 2-D table for ") + what +
                                            ", got an array with " + std::to_string(ndim) +
                                            " dimension(s).");
    }
}

// The slice written ':' in X[:, cols].
py::slice everything() { return py::slice(py::none(), py::none(), py::none()); }

// Positions 0..d-1 without i, in order: d=4 and i=1 give [0, 2, 3].
py::list other_columns(py::ssize_t d, py::ssize_t i) {
    py::list positions;
    for (py::ssize_t j = 0; j < d; ++j) {
        if (j != i) positions.append(j);
    }
    return positions;
}

py::object take_columns(py::handle X, py::handle positions) {
    return X[py::make_tuple(everything(), positions)];
}

py::object get_per_sample_bagout_error(Args& a) {
    py::object self = a.self();
    py::object np = tessil::global("np");
    // Iterating a fitted scikit-learn forest yields its member trees.
    py::object ensemble = self.attr("_internal_trained_model")[a["feature_index"]];
    // Trees predict on float32, and check_input=False below skips their own conversion, so X is
    // converted here.
    py::object X = np.attr("array")(a["X"], py::arg("dtype") = np.attr("float32"));
    auto y_array = tessil::as_f64(a["y"]);
    auto y = tessil::matrix_view(y_array);
    // The kernels read exactly one target per row from y.data, so a wider y is rejected.
    if (y.cols != 1) {
        tessil::raise(PyExc_ValueError, "y must hold one target value per row.");
    }
    const py::ssize_t n = y.rows;

    UnsampledRows unsampled_rows;
    std::vector<py::array_t<std::int64_t, py::array::c_style>> row_sets;
    std::vector<py::array_t<double, py::array::c_style>> prediction_sets;
    std::vector<tessil::kernels::OobMember> members;
    py::ssize_t position = 0;
    for (py::handle member : ensemble) {
        // Gives C-contiguous int64 positions whatever integer type the helper returns; a null
        // result means a Python error is pending, which is rethrown.
        auto rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            unsampled_rows(member.attr("random_state"), n));
        if (!rows) throw py::error_already_set();
        py::object predicted = member.attr("predict")(X[py::make_tuple(rows, everything())],
                                                      py::arg("check_input") = false);
        auto predictions = tessil::as_f64(predicted);
        if (predictions.size() != rows.size()) {
            tessil::raise(PyExc_ValueError,
                          "Member " + std::to_string(position) + " of the ensemble returned " +
                              std::to_string(predictions.size()) + " predictions for " +
                              std::to_string(rows.size()) + " out-of-bag rows.");
        }
        // OobMember holds raw pointers only; moving each array into row_sets and prediction_sets
        // keeps its buffer alive and in place until the kernels finish.
        members.push_back({rows.data(), predictions.data(), rows.size()});
        row_sets.push_back(std::move(rows));
        prediction_sets.push_back(std::move(predictions));
        ++position;
    }

    auto counts = tessil::new_f64(n);
    auto error = tessil::new_f64(n);
    double* count_data = counts.mutable_data();
    double* error_data = error.mutable_data();
    bool rows_valid = true;
    {
        py::gil_scoped_release release;
        // Positions are checked before any error is accumulated, so out_of_bag_error never indexes
        // outside the n rows; the exception is raised only after the GIL is reacquired.
        rows_valid = tessil::kernels::count_out_of_bag(members, n, count_data);
        if (rows_valid) {
            tessil::kernels::out_of_bag_error(members, y.data, count_data, n, error_data);
        }
    }
    if (!rows_valid) {
        tessil::raise(PyExc_ValueError, "An out-of-bag row position lies outside the " +
                                            std::to_string(n) + " rows of y.");
    }
    return error;
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    // A DataFrame becomes a numpy array so the tuple indexing below works on positions.
    if (py::isinstance(X, tessil::global("pd").attr("DataFrame"))) X = X.attr("to_numpy")();
    require_table(X, "fit");
    const py::ssize_t d = py::cast<py::ssize_t>(X.attr("shape")[py::int_(1)]);
    if (d == 0) {
        tessil::raise(PyExc_ValueError,
                      "Bagout needs a table with at least two columns; got 0 columns.");
    }

    py::list models, scalers;
    // The lists are attached before they are filled: _get_per_sample_bagout_error looks up
    // _internal_trained_model[i], so model i is appended before its error is computed.
    self.attr("_internal_trained_model") = models;
    self.attr("_internal_minmax_scaler_error") = scalers;
    py::object clone = tessil::global("clone");
    py::object MinMaxScaler = tessil::global("MinMaxScaler");
    py::object base_model = self.attr("base_model");
    for (py::ssize_t i = 0; i < d; ++i) {
        py::object X_i = take_columns(X, other_columns(d, i)).attr("copy")();
        py::object y_i = X[py::make_tuple(everything(), i)].attr("copy")();
        // Each column gets an unfitted clone, so the shared default regressor is never fitted
        // itself.
        py::object model = clone(base_model);
        models.append(model);
        model.attr("fit")(X_i, y_i);
        // The errors are taken on the training rows themselves; out-of-bag, each row counts only
        // under members that never saw it.
        py::object e = self.attr("_get_per_sample_bagout_error")(i, X_i, y_i);
        py::object scaler = MinMaxScaler();
        scalers.append(scaler);
        // Maps this column's training errors onto [0, 1]; scoring reuses that min and max, so new
        // errors can fall outside: with min 0.2 and max 1.2, an error of 2.2 scales to 2.0.
        scaler.attr("fit")(e.attr("reshape")(-1, 1));
    }
    return self;
}

py::object anomaly_score(Args& a) {
    py::object self = a.self();
    py::object X = tessil::float_table(a["X"], tessil::global("np"), tessil::global("pd"));
    py::object models = self.attr("_internal_trained_model");
    py::object scalers = self.attr("_internal_minmax_scaler_error");
    require_table(X, "scoring");
    const py::ssize_t d = py::cast<py::ssize_t>(X.attr("shape")[py::int_(1)]);
    const py::ssize_t fitted = py::len(models);
    // This also rejects an empty model list, so d == 0 never reaches the kernel.
    if (d != fitted || d == 0) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(d) +
                                            " features, but Bagout is expecting " +
                                            std::to_string(fitted) + " features as input.");
    }
    const py::ssize_t n = py::cast<py::ssize_t>(X.attr("shape")[py::int_(0)]);

    std::vector<py::array_t<double, py::array::c_style>> scaled;
    std::vector<const double*> columns;
    for (py::ssize_t i = 0; i < d; ++i) {
        py::object X_i = take_columns(X, other_columns(d, i));
        py::object y_i = X[py::make_tuple(everything(), i)];
        py::object e = self.attr("_get_per_sample_bagout_error")(i, X_i, y_i);
        auto s = tessil::as_f64(scalers[py::int_(i)].attr("transform")(e.attr("reshape")(-1, 1)));
        // mean_over_columns reads n values through each pointer, so every column must yield
        // exactly one scaled error per row.
        if (s.size() != n) {
            tessil::raise(PyExc_ValueError, "The error scaler of column " + std::to_string(i) +
                                                " returned " + std::to_string(s.size()) +
                                                " values for " + std::to_string(n) + " rows.");
        }
        columns.push_back(s.data());
        scaled.push_back(std::move(s));
    }
    // The scores come out as an (n, 1) array.
    auto out = tessil::new_f64(n, 1);
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // Averages the d scaled errors of each row: 0.2, 0.4 and 0.9 give 0.5, above the default
        // anomaly_threshold of 0.3.
        tessil::kernels::mean_over_columns(columns, n, dst);
    }
    return out;
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("clone") = tessil::import("sklearn.base.clone");
    m.attr("np") = py::module_::import("numpy");
    py::object RandomForestRegressor = tessil::import("sklearn.ensemble.RandomForestRegressor");
    m.attr("RandomForestRegressor") = RandomForestRegressor;
    // A private scikit-learn helper that regenerates the rows a tree's bootstrap left out from
    // that tree's random_state.
    m.attr("_generate_unsampled_indices") =
        tessil::import("sklearn.ensemble._forest._generate_unsampled_indices");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("MinMaxScaler") = tessil::import("sklearn.preprocessing.MinMaxScaler");

    // One regressor shared by every instance that takes the default; only clones of it are
    // ever fitted.
    py::object default_model =
        RandomForestRegressor(py::arg("random_state") = 42, py::arg("oob_score") = true,
                              py::arg("n_estimators") = 10, py::arg("criterion") = "squared_error",
                              py::arg("max_features") = 0.333333, py::arg("min_samples_leaf") = 30);

    tessil::ClassBuilder detector(m, "Bagout");
    detector.bases({"sklearn.base.BaseEstimator"})
        .doc("Anomaly detection using out-of-box estimators.")
        .init({{"base_model", default_model}, {"anomaly_threshold", py::float_(0.3)}})
        .method("_get_per_sample_bagout_error", {"self", "feature_index", "X", "y"},
                get_per_sample_bagout_error,
                "Out-of-bag squared error of each entry of y under the ensemble of column "
                "`feature_index`: the mean over the members that left the row out.");
    // Hooks fit, anomaly_score, the threshold attribute's name, the labelling kernel and the
    // fitted check into the class's detector methods.
    tessil::add_detector_methods(
        detector,
        {fit, "Fit one clone of base_model per column on rows of normal behaviour.", anomaly_score,
         "Mean scaled out-of-bag error of each row, as an (n_samples, 1) float array; "
         "larger means more anomalous.",
         "anomaly_threshold", tessil::kernels::label_above_threshold,
         "Label rows: -1.0 for an anomaly (score above anomaly_threshold), 1.0 "
         "otherwise, as an (n_samples, 1) float array.",
         tessil::fitted_when_set("_internal_trained_model")});
    detector.finish();
}
