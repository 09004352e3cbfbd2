// Binding-level helpers that several estimator classes share: common method bodies, the
// predict-by-threshold pattern of the detectors and small parameter checks.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tessil/module.hpp"

namespace tessil {

namespace py = pybind11;

// A `set_params(**kwarg)` body that sets only the given keys (others are ignored) and returns
// self.
Impl set_own_params(std::vector<std::string> keys);

// A method body `self.<method>(X)`, for methods that forward to another one.
Impl call_with_X(std::string method);

// `__sklearn_is_fitted__` bodies: always fitted (nothing to learn), or fitted once `attr` is set.
Impl always_fitted();
Impl fitted_when_set(std::string attr);

// `__sklearn_tags__` of a class that transforms but has no TransformerMixin among its bases:
// the tags of the next class in the MRO of `module_name.class_name`, with transformer tags set.
Impl transformer_tags(std::string module_name, std::string class_name);

// A labelling rule: rewrites n scores in place as -1.0 (anomaly) / 1.0 by a threshold.
using LabelRule = void (*)(double* scores, std::ptrdiff_t n, double threshold);

// `predict`: self.anomaly_score(X) as float64, labelled in place by `rule` against the
// instance attribute `threshold_attr` (outside the interpreter lock).
py::object label_scores(py::handle self, py::handle X, const char* threshold_attr, LabelRule rule);

// The scoring methods of a detector class.  `predict` labels self.anomaly_score(X) by `rule`
// against the instance attribute `threshold_attr`; `decision_function` is the score itself.
struct DetectorMethods {
    Impl fit;
    std::string fit_doc;
    Impl anomaly_score;
    std::string score_doc;
    const char* threshold_attr;
    LabelRule rule;
    std::string predict_doc;
    // `__sklearn_is_fitted__`, for detectors whose fitted state carries no trailing underscore
    // (scikit-learn's pipelines ask here); empty: none.
    Impl is_fitted = {};
};

// Registers fit(X, y=None), predict(X), anomaly_score(X), decision_function(X) and, when given,
// __sklearn_is_fitted__.
ClassBuilder& add_detector_methods(ClassBuilder& detector, DetectorMethods methods);

// `operator.index(value)` that must not be negative; `name` goes into the ValueError.
py::ssize_t count_of(py::handle value, const char* name);

// A fresh `[0]`, the default of the column-list parameters of the forecasting models.
py::list zero_list();

}  // namespace tessil
