// Stand-in: provides the BroadOutlierModel score adapter that the delivered modules call.
//
// The adapter fits a clone of any detector and turns the output of one of its methods into a
// signed anomaly score: score = score_sign * output, so score_sign=1 suits a method whose
// output grows with anomaly (a reconstruction error, a distance) and -1 one whose output grows
// with normality (scikit-learn's decision_function, predict labels, a log-likelihood).
#include <cmath>
#include <string>

#include "tessil/convert.hpp"
#include "tessil/detector_support.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Returns the checked score_sign as 1 or -1; every path that scores rows calls it first.
int sign_of(py::handle self) {
    py::object sign = self.attr("score_sign");
    // maybe_index gives no value when score_sign is not an integer, and the check below then
    // raises the same ValueError.
    auto value = tessil::maybe_index(sign);
    // A bool is rejected even though Python treats True as 1: score_sign=True raises, and only the
    // ints 1 and -1 pass.
    if (!value || (*value != 1 && *value != -1) || py::isinstance<py::bool_>(sign)) {
        tessil::raise(PyExc_ValueError,
                      "score_sign must be 1 or -1; got " + py::repr(sign).cast<std::string>());
    }
    return static_cast<int>(*value);
}

// learner.<name>, or a ValueError naming the parameter that chose it.
py::object method_of(py::handle learner, py::handle name, const char* param) {
    // The name must be a string naming an attribute of the learner. For example,
    // predict_function="score" on a learner without it raises a ValueError that quotes
    // "predict_function='score'".
    if (!py::isinstance<py::str>(name) || !py::hasattr(learner, name)) {
        tessil::raise(PyExc_ValueError,
                      std::string(param) + "=" + py::repr(name).cast<std::string>() +
                          " is not a method of " + py::repr(learner).cast<std::string>());
    }
    return learner.attr(name);
}

// Signed scores of X by a fitted learner.
py::array_t<double> signed_scores(py::handle self, py::handle learner, py::handle X) {
    // Both the sign and the method are checked before the learner's method is called, so a bad
    // parameter fails without scoring.
    const int sign = sign_of(self);
    py::object method = method_of(learner, self.attr("predict_function"), "predict_function");
    const std::string what =
        "predict_function '" + py::str(self.attr("predict_function")).cast<std::string>() + "'";
    // row_scores turns the method's output into one float per row of X; `what` names the method in
    // its errors.
    auto scores = tessil::row_scores(method(X), static_cast<py::ssize_t>(py::len(X)), what);
    // The scores are negated in place without the GIL, since the array is owned here. With the
    // defaults (predict, -1), scikit-learn labels +1 inlier and -1 outlier become -1 and +1.
    if (sign == -1) {
        double* s = scores.mutable_data();
        const py::ssize_t n = scores.size();
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) s[i] = -s[i];
    }
    return scores;
}

py::object fit(Args& a) {
    py::object self = a.self();
    // The sign is checked before any fitting, so a bad score_sign never costs a fit.
    sign_of(self);
    py::object given = self.attr("base_learner");
    // The learner is always a new object: IsolationForest() when base_learner is None, otherwise
    // an unfitted clone, so the given estimator is never fitted.
    py::object learner =
        given.is_none() ? tessil::global("IsolationForest")() : tessil::global("clone")(given);
    py::object fit_method = method_of(learner, self.attr("fit_function"), "fit_function");
    // y is passed only when given, so learners whose fit method takes X alone also work.
    if (a["y"].is_none()) {
        fit_method(a["X"]);
    } else {
        fit_method(a["X"], a["y"]);
    }
    // The training rows are scored with the same sign and method that predict uses later, so the
    // threshold and the test scores are on one scale.
    auto train = signed_scores(self, learner, a["X"]);
    self.attr("base_learner_") = learner;
    // threshold_ is the upper fence of the training scores, Tukey's fence as the docstring states.
    // predict compares the new scores with it.
    self.attr("threshold_") = tessil::upper_fence(train);
    return self;
}

// decision_function is bound to this same function, so both return the signed score.
py::object anomaly_score(Args& a) {
    py::object self = a.self();
    return signed_scores(self, tessil::fitted_attr(self, "base_learner_"), a["X"]);
}

py::object predict(Args& a) {
    py::object self = a.self();
    auto scores = signed_scores(self, tessil::fitted_attr(self, "base_learner_"), a["X"]);
    // labels_above gives -1.0 for rows scored above threshold_ and 1.0 for the others, as the
    // docstring states.
    return tessil::labels_above(scores, py::float_(self.attr("threshold_")).cast<double>());
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Score adapter around any anomaly detector.";
    m.attr("np") = py::module_::import("numpy");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("IsolationForest") = tessil::import("sklearn.ensemble.IsolationForest");
    m.attr("clone") = tessil::import("sklearn.base.clone");
    py::object none = py::none();

    // The defaults (fit, predict, -1) wrap a detector whose predict labels grow with normality.
    // BroadOutlierModel has a model-level docstring, while get_ad_threshold and the other module
    // functions carry their own.
    tessil::ClassBuilder(m, "BroadOutlierModel")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Score adapter: fits a clone of `base_learner` (None: IsolationForest()) with its\n"
            "method `fit_function`, and scores rows with its method `predict_function`.\n\n"
            "Parameters\n----------\n"
            "base_learner : estimator or None\n"
            "fit_function : str, name of the learner's fitting method\n"
            "predict_function : str, name of the learner's scoring method\n"
            "score_sign : 1 or -1\n"
            "    The anomaly score is score_sign * output: 1 for an output that grows with\n"
            "    anomaly, -1 for one that grows with normality (decision_function, predict\n"
            "    labels of scikit-learn's detectors).\n\n"
            "anomaly_score and decision_function return that score (larger is more\n"
            "anomalous); predict labels -1 the rows scored above the upper Tukey fence of the\n"
            "training scores (`threshold_`), +1 the others.")
        .init({{"base_learner", none},
               {"fit_function", py::str("fit")},
               {"predict_function", py::str("predict")},
               {"score_sign", py::int_(-1)}})
        .method("fit", {"self", "X", {"y", none}}, fit,
                "Fits a clone of the learner on X (and y when given); returns self.")
        .method("predict", {"self", "X", {"y", none}}, predict,
                "Labels: -1.0 for rows scored above threshold_, 1.0 otherwise.")
        .method("anomaly_score", {"self", "X", {"y", none}}, anomaly_score,
                "Signed anomaly score of each row (larger is more anomalous).")
        .method("decision_function", {"self", "X"}, anomaly_score,
                "The anomaly score (larger is more anomalous).")
        .method("__sklearn_is_fitted__", {"self"},
                [](Args& a) { return py::bool_(py::hasattr(a.self(), "base_learner_")); })
        .finish();
}
