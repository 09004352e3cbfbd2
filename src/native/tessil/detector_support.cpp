/*
 * Turns the per-row scores of the small detectors into labels. row_scores normalises a scoring
 * method's output into a fresh 1-D vector. upper_fence derives a threshold from scores, and
 * labels_above compares each score with it. scoring_methods registers methods on a ClassBuilder
 * that call the given scorer; its predict reads the instance attribute threshold_, which must be
 * set before predict runs.
 */
#include "tessil/detector_support.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/module.hpp"

namespace tessil {

py::array_t<double> row_scores(py::handle output, py::ssize_t rows, const std::string& what) {
    py::object arr = numpy().attr("asarray")(output, py::arg("dtype") = "float64");
    const int ndim = arr.attr("ndim").cast<int>();
    // Only a single-column 2-D result counts as a column; an (n, 2) result fails the check below.
    const bool column = ndim == 2 && arr.attr("shape")[py::int_(1)].cast<py::ssize_t>() == 1;
    // A 0-D result fails the ndim test before len is taken. For 1-D and column results, len is the
    // row count, which must equal rows.
    if ((ndim != 1 && !column) || static_cast<py::ssize_t>(py::len(arr)) != rows) {
        raise(PyExc_ValueError, what + " must give one score per row (" + std::to_string(rows) +
                                    " rows); got shape " +
                                    py::str(arr.attr("shape")).cast<std::string>());
    }
    // reshape(-1) flattens (n, 1) into (n,). f64_copy then gives the caller a buffer of its own.
    return f64_copy(arr.attr("reshape")(-1));
}

namespace {

// Linear-interpolation quantile of sorted values (numpy's default rule).
double quantile_sorted(const std::vector<double>& v, double q) {
    // v must not be empty, because v.size() - 1 would wrap; upper_fence ensures this. Example: 4
    // sorted values with q = 0.25 give pos 0.75, lo 0 and hi 1, so the result is v[0] + 0.75 *
    // (v[1] - v[0]).
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    // The min keeps hi in range when pos lands exactly on the last index (q = 1).
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (pos - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

}  // namespace

double upper_fence(const py::array_t<double>& scores) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(scores.size()));
    const double* s = scores.data();
    for (py::ssize_t i = 0; i < scores.size(); ++i) {
        if (!std::isnan(s[i])) v.push_back(s[i]);
    }
    // Empty or all-NaN scores give a NaN fence. Every comparison with NaN is false, so
    // labels_above then labels every row 1.0.
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const double q1 = quantile_sorted(v, 0.25), q3 = quantile_sorted(v, 0.75);
    // Example: for 1, 2, 3, 4, 100, q1 is v[1] = 2 and q3 is v[3] = 4, so the fence is 4 + 1.5 * 2
    // = 7 and only 100 lies above it.
    return q3 + 1.5 * (q3 - q1);
}

py::array_t<double> labels_above(const py::array_t<double>& scores, double threshold) {
    auto out = new_f64(scores.size());
    const double* s = scores.data();
    double* o = out.mutable_data();
    const py::ssize_t n = scores.size();
    {
        // The loop reads and writes raw buffers only, so it runs without the interpreter lock.
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) o[i] = s[i] > threshold ? -1.0 : 1.0;
    }
    return out;
}

py::object fitted_attr(py::handle self, const char* attr) {
    if (!py::hasattr(self, attr)) {
        const std::string name = py::type::of(self).attr("__name__").cast<std::string>();
        raise(import("sklearn.exceptions.NotFittedError"),
              "This " + name +
                  " instance is not fitted yet. Call 'fit' with appropriate arguments before "
                  "using this estimator.");
    }
    return self.attr(attr);
}

ClassBuilder& scoring_methods(ClassBuilder& b, RowScorer scorer, const char* fitted) {
    // anomaly_score and decision_function share this one body, so they always return the same
    // vector.
    Impl scores = [scorer](Args& a) -> py::object { return scorer(a.self(), a["X"]); };
    std::string attr = fitted;
    return b
        .method("anomaly_score", {"self", "X"}, scores,
                "Anomaly score of each row (larger is more anomalous).")
        .method("decision_function", {"self", "X"}, scores,
                "The anomaly score (larger is more anomalous).")
        .method(
            "predict", {"self", "X"},
            [scorer](Args& a) -> py::object {
                auto s = scorer(a.self(), a["X"]);
                // A missing threshold_ raises AttributeError. A non-numeric threshold_ fails in
                // py::float_.
                return labels_above(s, py::float_(a.self().attr("threshold_")).cast<double>());
            },
            "Labels: -1.0 for rows scored above threshold_, 1.0 otherwise.")
        .method("__sklearn_is_fitted__", {"self"},
                [attr](Args& a) { return py::bool_(py::hasattr(a.self(), attr.c_str())); });
}

}  // namespace tessil
