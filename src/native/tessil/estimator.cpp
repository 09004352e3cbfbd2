/*
 * Builds method bodies (Impl callables over Args) that estimator classes register through
 * ClassBuilder, plus small parameter helpers. add_detector_methods registers the given fit and
 * anomaly_score bodies. It routes decision_function back through self.anomaly_score, and predict
 * through label_scores. label_scores converts the scores to float64 and rewrites them in place as
 * labels against a threshold attribute read from the instance.
 */
#include "tessil/estimator.hpp"

#include <utility>

#include "tessil/convert.hpp"

namespace tessil {

Impl set_own_params(std::vector<std::string> keys) {
    return [keys = std::move(keys)](Args& a) -> py::object {
        // kwarg holds the keyword arguments as a dict; keys not in `keys` are dropped without
        // error.
        py::dict given = a["kwarg"];
        for (const auto& key : keys) {
            if (given.contains(key)) a.self().attr(key.c_str()) = given[key.c_str()];
        }
        // Returning self lets calls chain, as scikit-learn's set_params does.
        return a.self();
    };
}

Impl call_with_X(std::string method) {
    return [method = std::move(method)](Args& a) { return a.self().attr(method.c_str())(a["X"]); };
}

Impl always_fitted() {
    return [](Args&) -> py::object { return py::bool_(true); };
}

Impl fitted_when_set(std::string attr) {
    return [attr = std::move(attr)](Args& a) -> py::object {
        return py::bool_(py::hasattr(a.self(), attr.c_str()));
    };
}

py::object label_scores(py::handle self, py::handle X, const char* threshold_attr, LabelRule rule) {
    auto scores = as_f64(self.attr("anomaly_score")(X));
    // The attribute passes through Python's float(), so any float-convertible threshold works; a
    // missing one raises AttributeError.
    const double threshold = py::float_(self.attr(threshold_attr));
    double* data = scores.mutable_data();
    const auto n = scores.size();
    {
        // rule touches only the raw buffer, so the lock can be released while it runs.
        py::gil_scoped_release release;
        rule(data, n, threshold);
    }
    return scores;
}

ClassBuilder& add_detector_methods(ClassBuilder& detector, DetectorMethods methods) {
    // These plain values are copied out before `methods` is moved from, and the predict lambda
    // captures them by value.
    const char* threshold_attr = methods.threshold_attr;
    const LabelRule rule = methods.rule;
    detector
        .method("fit", {"self", "X", {"y", py::none()}}, std::move(methods.fit), methods.fit_doc)
        .method(
            "predict", {"self", "X"},
            [threshold_attr, rule](Args& a) {
                return label_scores(a.self(), a["X"], threshold_attr, rule);
            },
            methods.predict_doc)
        .method("anomaly_score", {"self", "X"}, std::move(methods.anomaly_score), methods.score_doc)
        .method("decision_function", {"self", "X"}, call_with_X("anomaly_score"),
                "The anomaly score itself (larger means more anomalous).");
    // An empty Impl registers no __sklearn_is_fitted__ at all.
    if (methods.is_fitted) {
        detector.method("__sklearn_is_fitted__", {"self"}, std::move(methods.is_fitted));
    }
    return detector;
}

py::object float_table(py::handle X, py::handle np, py::handle pd) {
    py::object out = X.attr("astype")(np.attr("float64"));
    // A DataFrame stays a DataFrame after astype, so it is turned into a plain array here; arrays
    // pass through.
    if (py::isinstance(out, pd.attr("DataFrame"))) out = out.attr("to_numpy")();
    return out;
}

py::ssize_t count_of(py::handle value, const char* name) {
    const auto given = maybe_index(value);
    // PyIndex_Check separates the two failures. An integer-like value too large for long long or
    // Py_ssize_t gives OverflowError; anything else gives TypeError.
    if (!given || *given > PY_SSIZE_T_MAX) {
        // Not an integer, or one beyond the sizes an array can have.
        raise(PyIndex_Check(value.ptr()) ? PyExc_OverflowError : PyExc_TypeError,
              std::string(name) + " must be a non-negative integer, got " +
                  std::string(py::repr(value)) + ".");
    }
    const auto n = static_cast<py::ssize_t>(*given);
    // Example: -3 yields "<name> must be a non-negative integer, got -3."
    if (n < 0) {
        raise(PyExc_ValueError, std::string(name) + " must be a non-negative integer, got " +
                                    std::to_string(n) + ".");
    }
    return n;
}

py::list zero_list() {
    py::list list;
    list.append(0);
    return list;
}

}  // namespace tessil
