// Negative-sample detector: artificial rows drawn uniformly inside each column's (optionally
// widened) range are told apart from the training rows by a classifier, and a row's anomaly
// score is the probability of the artificial class.
#include <string>

#include "tessil/estimator.hpp"
#include "tessil/kernels/labelling.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Builds the column labels 0 to d-1 as Python ints. fit stores this list as data_col, and both fit
// and anomaly_score name their DataFrame columns with it, so the scaler and the classifier see the
// same names. For example, d=3 gives [0, 1, 2].
py::list column_labels(py::ssize_t d) {
    py::list labels;
    for (py::ssize_t j = 0; j < d; ++j) labels.append(j);
    return labels;
}

// X as a float64 numpy table (always a copy of the caller's data).
py::object float_table(py::handle X) {
    return tessil::float_table(X, tessil::global("np"), tessil::global("pd"));
}

// Number of artificial rows for a table of `n_rows` training rows: the row count times
// `sample_ratio`, truncated toward zero.  A classifier needs both classes, so no artificial
// row at all is an error.
py::object negative_count(py::handle self, py::ssize_t n_rows) {
    py::object ratio = self.attr("sample_ratio");
    // Worked case: builtins.int truncates the product, so 9 rows at sample_ratio 0.1 give int(0.9)
    // = 0 and raise, while 10 rows give 1.
    py::object count = py::module_::import("builtins").attr("int")(py::int_(n_rows) * ratio);
    // PyObject_RichCompareBool returns -1 when the comparison itself raised, and that pending
    // Python error is rethrown as is.
    const int none_drawn = PyObject_RichCompareBool(count.ptr(), py::int_(1).ptr(), Py_LT);
    if (none_drawn < 0) throw py::error_already_set();
    if (none_drawn) {
        tessil::raise(PyExc_ValueError,
                      "NSA draws int(n_rows * sample_ratio) negative samples, which gives " +
                          std::string(py::str(count)) + " for " + std::to_string(n_rows) +
                          " rows with sample_ratio=" + std::string(py::str(py::repr(ratio))) +
                          "; at least one is needed. Train on more rows or raise sample_ratio.");
    }
    // Returns the Python int, so callers can pass it straight on as the size of the draws.
    return count;
}

// The extra keyword arguments for the classifier's fit, as a dict.
py::dict fit_keywords(py::handle self, py::handle fit_method) {
    // fit_params exists only when the constructor got extra keywords or it was set later. A plain
    // dict is used as it is, and any other mapping with keys is copied into a new dict.
    py::object given = self.attr("fit_params");
    if (PyDict_Check(given.ptr())) return py::reinterpret_borrow<py::dict>(given);
    if (PyMapping_Check(given.ptr()) && py::hasattr(given, "keys")) return py::dict(given);
    // Anything else raises the same TypeError wording as Python's own ** check. The message is
    // prefixed with module.qualname() of the fit function when both are known; __func__ unwraps a
    // bound method.
    std::string callee;
    py::object func =
        tessil::getattr_or(fit_method, "__func__", py::reinterpret_borrow<py::object>(fit_method));
    if (py::hasattr(func, "__module__") && py::hasattr(func, "__qualname__")) {
        callee = std::string(py::str(func.attr("__module__"))) + "." +
                 std::string(py::str(func.attr("__qualname__"))) + "() ";
    }
    tessil::raise(PyExc_TypeError, callee + "argument after ** must be a mapping, not " +
                                       std::string(py::str(py::type::of(given).attr("__name__"))));
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::object pd = tessil::global("pd");
    // The classifier's own DataFrame is built from this copy, so adding the class_label column
    // later never touches the caller's X.
    py::object X = float_table(a["X"]);
    const py::ssize_t d = py::cast<py::ssize_t>(X.attr("shape")[py::int_(1)]);
    py::list data_col = column_labels(d);
    // Called here only for its check, so a table that is too small raises before any scaling or
    // fitting. _generate_training_samples computes the count again.
    negative_count(self, py::len(X));

    py::object table = pd.attr("DataFrame")(X, py::arg("columns") = column_labels(d));
    py::object scaler = self.attr("scaler");
    // With scale on, a fresh StandardScaler is fitted on every call. It stays local until the
    // classifier has been fitted.
    const bool scale = py::bool_(self.attr("scale"));
    if (scale) {
        scaler = tessil::global("StandardScaler")();
        table = scaler.attr("fit_transform")(table);
    }
    // fit_transform returns a plain array, so it is wrapped again with the same labels.
    // _generate_training_samples needs named columns and adds a class_label column.
    if (!py::isinstance(table, pd.attr("DataFrame"))) {
        table = pd.attr("DataFrame")(table, py::arg("columns") = data_col);
    }
    // Calls through the attribute, so an override of _generate_training_samples on the instance or
    // a subclass is used.
    py::object train_db = self.attr("_generate_training_samples")(table);

    // The shared default classifier is never fitted in place: the instance fits its own clone.
    py::object model = tessil::import("sklearn.base.clone")(self.attr("base_model"));
    py::object fit_method = model.attr("fit");
    // Selecting data_col drops class_label. Features and labels come from the same shuffled table,
    // so their rows stay paired.
    py::object features = train_db[data_col].attr("values");
    py::object labels = train_db[py::str("class_label")];
    // The keyword path runs only when fit_params exists. The constructor sets it only for a
    // non-empty set of extras.
    if (py::hasattr(self, "fit_params")) {
        fit_method(features, labels, **fit_keywords(self, fit_method));
    } else {
        fit_method(features, labels);
    }

    // The fitted state changes only once the classifier is fitted.
    self.attr("data_col") = data_col;
    if (scale) self.attr("scaler") = scaler;
    self.attr("base_model_") = model;
    return self;
}

// Worked case: a column spanning 2 to 6 with sample_delta 0.5 has delta 4, so its draws fall in
// [0, 8). With sample_delta 0 they stay in [2, 6). A constant column gives low equal to high.
py::object get_neg_sample(Args& a) {
    py::object self = a.self();
    py::object np = tessil::global("np");
    py::object pos_sample = a["pos_sample"];
    py::object n_points = a["n_points"];
    const double sample_delta = py::float_(self.attr("sample_delta"));
    py::object random = np.attr("random");
    // Seeded once, so the draws repeat from fit to fit while the columns stay independent.
    random.attr("seed")(0);
    py::dict columns;
    // All columns draw in table order from one stream, so each column's values depend on how many
    // draws came before it.
    for (py::handle label : pos_sample.attr("columns")) {
        py::object column = pos_sample[label];
        const double low = py::float_(np.attr("min")(column));
        const double high = py::float_(np.attr("max")(column));
        const double delta = high - low;
        columns[label] = random.attr("uniform")(py::arg("low") = low - sample_delta * delta,
                                                py::arg("high") = high + sample_delta * delta,
                                                py::arg("size") = n_points);
    }
    return tessil::global("pd").attr("DataFrame")(columns,
                                                  py::arg("columns") = pos_sample.attr("columns"));
}

py::object generate_training_samples(Args& a) {
    py::object self = a.self();
    py::object pd = tessil::global("pd");
    py::object positive = a["positive_sample"];
    py::object n_neg_points = negative_count(self, py::len(positive));
    py::object negative = self.attr("_get_neg_sample")(positive, n_neg_points);
    // Adds class_label to the passed table in place; fit passes a table built from its own copy.
    positive[py::str("class_label")] = py::int_(1);
    negative[py::str("class_label")] = py::int_(0);
    // ignore_index renumbers the rows 0 to n+m-1. Example: 100 rows at ratio 0.1 give 110 rows,
    // the first 100 labelled 1 and the last 10 labelled 0.
    py::object training = pd.attr("concat")(py::make_tuple(positive, negative),
                                            py::arg("ignore_index") = true, py::arg("sort") = true);
    // Permuting the index and reindexing shuffles the rows, so the classes are no longer in two
    // blocks.
    py::object order =
        tessil::global("np").attr("random").attr("permutation")(training.attr("index"));
    return training.attr("reindex")(order);
}

py::object anomaly_score(Args& a) {
    py::object self = a.self();
    py::object pd = tessil::global("pd");
    py::object np = tessil::global("np");
    py::object X = float_table(a["X"]);
    // Raises before any scoring if no fit has set base_model_.
    tessil::import("sklearn.utils.validation.check_is_fitted")(self, "base_model_");
    const py::ssize_t d = py::cast<py::ssize_t>(X.attr("shape")[py::int_(1)]);
    py::object table = pd.attr("DataFrame")(X, py::arg("columns") = column_labels(d));
    py::object scaler = self.attr("scaler");
    // The scaler is set only by a fit with scale on. If scale is switched on after a fit without
    // it, scaler is None and the rows are scored unscaled.
    if (py::bool_(self.attr("scale")) && !scaler.is_none()) {
        table = scaler.attr("transform")(table);
    }
    if (!py::isinstance(table, pd.attr("DataFrame"))) {
        table = pd.attr("DataFrame")(table, py::arg("columns") = self.attr("data_col"));
    }
    py::object model = self.attr("base_model_");
    py::object preds = model.attr("predict_proba")(table);
    // Finds the column of class 0 by its value rather than assuming its position. np.where returns
    // a tuple, and [0] takes its index array; indexing with an array keeps two dimensions.
    // Example: classes_ [0, 1] gives [0], so the result has shape (n, 1).
    py::object negative_class =
        np.attr("where")(model.attr("classes_").attr("__eq__")(0))[py::int_(0)];
    return preds[py::make_tuple(py::slice(py::none(), py::none(), py::none()), negative_class)];
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("StandardScaler") = tessil::import("sklearn.preprocessing.StandardScaler");
    m.attr("np") = py::module_::import("numpy");
    py::object RandomForestClassifier = tessil::import("sklearn.ensemble.RandomForestClassifier");
    m.attr("RandomForestClassifier") = RandomForestClassifier;
    m.attr("pd") = py::module_::import("pandas");

    // One classifier shared by every instance that takes the default (only clones are fitted).
    py::object default_model = RandomForestClassifier(py::arg("random_state") = 42);

    tessil::ClassBuilder detector(m, "NSA");
    detector.bases({"sklearn.base.BaseEstimator"})
        .doc("Anomaly detection using negative sample selection.")
        .init({{"scale", py::bool_(false)},
               {"sample_ratio", py::float_(0.1)},
               {"sample_delta", py::float_(0.0)},
               {"base_model", default_model},
               {"anomaly_threshold", py::float_(0.8)},
               tessil::varkw("fit_params")},
              [](Args& a) {
                  py::object self = a.self();
                  // scaler starts as None; only a fit with scale on replaces it.
                  self.attr("scaler") = py::none();
                  py::dict extra = a["fit_params"];
                  // Only non-empty extras create fit_params, so otherwise fit calls the classifier
                  // with no keywords.
                  if (py::len(extra) > 0) self.attr("fit_params") = extra;
              })
        .method("_get_neg_sample", {"self", "pos_sample", "n_points"}, get_neg_sample,
                "`n_points` artificial rows drawn uniformly inside each column's range, widened "
                "by sample_delta times the range on both sides.")
        .method("_generate_training_samples", {"self", "positive_sample"},
                generate_training_samples,
                "The shuffled training table: the given rows (class_label 1) and the artificial "
                "rows (class_label 0).");
    // With the default anomaly_threshold of 0.8, a row scored 0.8 or more is labelled -1.0.
    tessil::add_detector_methods(
        detector,
        {fit,
         "Fit a clone of base_model to tell the rows (class 1) from artificial rows drawn inside "
         "the columns' ranges (class 0); returns the instance.",
         anomaly_score,
         "Probability of the artificial class for each row, as an (n_samples, 1) float array; "
         "larger means more anomalous.",
         "anomaly_threshold", tessil::kernels::label_reaching_threshold,
         "Label rows: -1.0 for an anomaly (score at or above anomaly_threshold), 1.0 otherwise, "
         "as an (n_samples, 1) float array."});
    detector.finish();
}
