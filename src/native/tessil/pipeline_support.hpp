// Helpers shared by the window transformers, the anomaly pipelines and their collections:
// option texts, column positions, library threads, and the small steps of estimator set-up
// they have in common.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tessil/module.hpp"

namespace tessil {

namespace py = pybind11;

using Positions = std::vector<std::int64_t>;
using Body = std::function<py::object()>;

// ---------------------------------------------------------------------------------------------
// Options and tables

// The lower-case text of an option given as an enumeration member, its value or its name;
// "" for anything else.
std::string option_text(py::handle value);

// `numpy.asarray(X, dtype="float64")` (numpy's own errors for what is not numeric) as a 2-D
// table: see table_2d.
py::array_t<double, py::array::c_style> float64_table(py::handle X);

// ---------------------------------------------------------------------------------------------
// Column positions

// How strictly a list of column positions is read.
struct PositionRules {
    bool reject_text = false;   // a str is refused whole instead of being read per character
    bool reject_empty = false;  // an empty list is an error
    // The end of the out-of-range message: "... is outside the <n> <range_words>".
    const char* range_words = "columns of the table";
};

// 0, 1, ..., ncols - 1.
Positions all_positions(py::ssize_t ncols);

// The positions in `columns` (integers by `__index__`, not bools), each checked against the
// `ncols` columns; `fallback` when `columns` is None.  `what` names the parameter in errors.
Positions column_positions(py::handle columns, py::ssize_t ncols, const char* what,
                           const Positions& fallback, const PositionRules& rules = {});

// `feature_columns` (None: every column) and `target_columns` (None: the features).
std::pair<Positions, Positions> features_and_targets(py::handle feature_columns,
                                                     py::handle target_columns, py::ssize_t ncols,
                                                     const PositionRules& rules = {});

// `first`, followed by the entries of `more` that it lacks (each once).
Positions joined(Positions first, const Positions& more);

// ---------------------------------------------------------------------------------------------
// Running library code

// Library thread pools (OpenMP, BLAS) cost more than they save on small inputs, and on a busy
// machine their spinning threads can slow a small fit down by orders of magnitude: `body` runs
// on one library thread unless `data` (an array) holds at least two million values.
py::object sized_threads(py::handle data, const Body& body);

// `with manager: body()`; the manager is left as `__exit__(None, None, None)` in every case.
py::object within(py::handle manager, const Body& body);

// `body()` with scikit-learn's ConvergenceWarning silenced.
py::object without_convergence_warnings(const Body& body);

// ---------------------------------------------------------------------------------------------
// Estimators

// `<dotted>(**kwargs)`.
py::object make(const char* dotted, const py::dict& kwargs = py::dict());

// A scikit-learn Pipeline of clones of the (name, estimator) `steps`.  With `strict_pairs` a
// step that is not a pair of two is a ValueError; otherwise its first two items are used.
py::object cloned_pipeline(py::handle steps, bool strict_pairs);

// The window flattening step, ("flatten", Flatten()).
py::tuple flatten_step();

// At most `cap` rows of X, spread evenly over it (X itself when it has no more).
py::object evenly_spread(py::object X, long cap);

// Mean and standard deviation of X along `axis`; deviations of 1e-12 or less become 1.
std::pair<py::object, py::object> location_and_scale(py::handle X, py::object axis);

// NotFittedError(message) unless `self` has the attribute `fitted`.
void require_fitted(py::handle self, const char* fitted, const std::string& message);

// Keyword arguments passing the named arguments on under their own names.
py::dict passed_on(Args& a, std::initializer_list<const char*> names);

// The parameters shared by the anomaly pipelines over the windows of the feature columns.
ParamList window_pipeline_params(const char* scoring_method);

// A subclass of `base` (an anomaly pipeline) whose windows end at the row they score, with the
// shared parameters (scoring "chisquare") and its own `_fit_model` and `_residuals` hooks, each
// given the instance and the windows W.  `one_sided`: only unusually high residuals count.
py::object window_pipeline_class(py::module_& m, const char* name, py::object base,
                                 const std::string& doc, bool one_sided,
                                 std::function<py::object(py::handle, py::handle)> fit_model,
                                 std::function<py::object(py::handle, py::handle)> residuals);

}  // namespace tessil
