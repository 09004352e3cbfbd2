/*
 * Helpers shared by the pipelines. They read options and column positions, run library code inside
 * context managers and thread limits, and build scikit-learn pipelines and the window pipeline
 * classes. Column positions are validated against the table width, and `None` falls back to a
 * default. Thread limits and warning filters are always restored when the body raises.
 */
#include "tessil/pipeline_support.hpp"

#include <algorithm>

#include "tessil/convert.hpp"
#include "tessil/operator_support.hpp"

namespace tessil {

std::string option_text(py::handle value) {
    py::object x = py::reinterpret_borrow<py::object>(value);
    // Members are replaced by their value, so a member and its value read alike; a non-string
    // value yields "", which matches no option.
    if (py::isinstance(x, py::module_::import("enum").attr("Enum"))) x = x.attr("value");
    if (!py::isinstance<py::str>(x)) return "";
    return py::str(x).attr("lower")().cast<std::string>();
}

py::array_t<double, py::array::c_style> float64_table(py::handle X) {
    return table_2d(numpy().attr("asarray")(X, py::arg("dtype") = "float64"));
}

Positions all_positions(py::ssize_t ncols) {
    Positions out;
    for (py::ssize_t i = 0; i < ncols; ++i) out.push_back(i);
    return out;
}

Positions column_positions(py::handle columns, py::ssize_t ncols, const char* what,
                           const Positions& fallback, const PositionRules& rules) {
    // The fallback is returned unchecked.
    if (columns.is_none()) return fallback;
    auto text = [&] { return py::repr(columns).cast<std::string>(); };
    // Without reject_text a str is iterated per character, and each character then fails the
    // `__index__` check below.
    if (rules.reject_text && py::isinstance<py::str>(columns)) {
        raise(PyExc_ValueError,
              std::string(what) + " must be a list of column positions; got " + text());
    }
    Positions out;
    for (auto c : py::iter(columns)) {
        // bool is refused although it has `__index__`.
        if (!py::hasattr(c, "__index__") || py::isinstance<py::bool_>(c)) {
            raise(PyExc_ValueError,
                  std::string(what) + " must hold column positions (integers); got " + text());
        }
        // A position beyond what an int64 holds is outside the table as well.
        const auto p = maybe_index(c);
        // E.g. with ncols 5, positions 5 and -1 are both rejected: there is no negative indexing.
        // Duplicates are kept as given.
        if (!p || *p < 0 || *p >= ncols) {
            raise(PyExc_ValueError, std::string(what) + " position " +
                                        py::str(c.attr("__index__")()).cast<std::string>() +
                                        " is outside the " + std::to_string(ncols) + " " +
                                        rules.range_words);
        }
        out.push_back(*p);
    }
    if (rules.reject_empty && out.empty()) raise(PyExc_ValueError, std::string(what) + " is empty");
    return out;
}

std::pair<Positions, Positions> features_and_targets(py::handle feature_columns,
                                                     py::handle target_columns, py::ssize_t ncols,
                                                     const PositionRules& rules) {
    auto features =
        column_positions(feature_columns, ncols, "feature_columns", all_positions(ncols), rules);
    // Targets default to the already-checked features, so with both None they are 0 to ncols - 1.
    auto targets = column_positions(target_columns, ncols, "target_columns", features, rules);
    return {std::move(features), std::move(targets)};
}

// Keeps the order of `first`, e.g. (2, 0) joined with (0, 3, 3) gives (2, 0, 3).
Positions joined(Positions first, const Positions& more) {
    for (auto p : more) {
        if (std::find(first.begin(), first.end(), p) == first.end()) first.push_back(p);
    }
    return first;
}

py::object within(py::handle manager, const Body& body) {
    manager.attr("__enter__")();
    try {
        py::object out = body();
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        return out;
    } catch (...) {
        // Exit is called with no exception info here too, so the manager cannot swallow the error,
        // which is rethrown.
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

py::object sized_threads(py::handle data, const Body& body) {
    constexpr long kThreadedCells = 2000000;
    // At two million cells or more the libraries keep their own thread counts; below that they are
    // limited to one thread, and the limit is restored whether body returns or throws.
    if (data.attr("size").cast<long>() >= kThreadedCells) return body();
    py::object limits = import("threadpoolctl.threadpool_limits")(py::arg("limits") = 1);
    try {
        py::object out = body();
        limits.attr("restore_original_limits")();
        return out;
    } catch (...) {
        limits.attr("restore_original_limits")();
        throw;
    }
}

py::object without_convergence_warnings(const Body& body) {
    py::object warnings = py::module_::import("warnings");
    // The filter is set inside catch_warnings, so it is undone when the block exits.
    return within(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("simplefilter")("ignore", import("sklearn.exceptions.ConvergenceWarning"));
        return body();
    });
}

py::object make(const char* dotted, const py::dict& kwargs) { return import(dotted)(**kwargs); }

// Each estimator is cloned, so the estimators in `steps` are never fitted themselves.
py::object cloned_pipeline(py::handle steps, bool strict_pairs) {
    py::object clone = import("sklearn.base.clone");
    py::list fresh;
    for (auto step : steps) {
        if (strict_pairs) {
            py::sequence pair = py::reinterpret_borrow<py::sequence>(step);
            if (py::len(pair) != 2) {
                raise(PyExc_ValueError, "each step must be a (name, estimator) pair; got " +
                                            py::repr(step).cast<std::string>());
            }
            fresh.append(py::make_tuple(pair[0], clone(pair[1])));
        } else {
            // Non-strict steps are converted with tuple(); items past the second are ignored.
            py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(step));
            fresh.append(py::make_tuple(pair[0], clone(pair[1])));
        }
    }
    return import("sklearn.pipeline.Pipeline")(fresh);
}

py::tuple flatten_step() {
    return py::make_tuple(
        "flatten", import("tessil_ts_libs.deps.brenk.preprocessing.ts_transformer.Flatten")());
}

py::object evenly_spread(py::object X, long cap) {
    const long n = static_cast<long>(py::len(X));
    if (n <= cap) return X;
    // Indices from linspace truncated to int64, e.g. n = 10, cap = 4 gives rows 0, 3, 6, 9.
    return X[numpy().attr("linspace")(0, n - 1, cap).attr("astype")("int64")];
}

std::pair<py::object, py::object> location_and_scale(py::handle X, py::object axis) {
    py::object np = numpy();
    py::object mean = np.attr("mean")(X, py::arg("axis") = axis);
    py::object scale = np.attr("std")(X, py::arg("axis") = axis);
    // Near-constant columns get scale 1, so dividing by the scale cannot blow up.
    scale = np.attr("where")(greater(scale, py::float_(1e-12)), scale, 1.0);
    return {mean, scale};
}

void require_fitted(py::handle self, const char* fitted, const std::string& message) {
    // Only the attribute's presence is checked, not its value.
    if (!py::hasattr(self, fitted)) raise(import("sklearn.exceptions.NotFittedError"), message);
}

py::dict passed_on(Args& a, std::initializer_list<const char*> names) {
    py::dict out;
    for (const char* name : names) out[name] = a[name];
    return out;
}

// Defaults of the generated `__init__`: no columns or steps, stored history, window 10 and
// threshold 10.
ParamList window_pipeline_params(const char* scoring_method) {
    py::object none = py::none();
    return {{"steps", none},
            {"feature_columns", none},
            {"target_columns", none},
            {"time_column", none},
            {"lookback_win", none},
            {"store_lookback_history", py::bool_(true)},
            {"observation_window", py::int_(10)},
            {"scoring_method", py::str(scoring_method)},
            {"scoring_threshold", py::int_(10)}};
}

py::object window_pipeline_class(py::module_& m, const char* name, py::object base,
                                 const std::string& doc, bool one_sided,
                                 std::function<py::object(py::handle, py::handle)> fit_model,
                                 std::function<py::object(py::handle, py::handle)> residuals) {
    return ClassBuilder(m, name)
        .bases(std::vector<py::object>{std::move(base)})
        .doc(doc)
        .attr("_window_includes_current", py::bool_(true))
        .attr("_one_sided_residuals", py::bool_(one_sided))
        .init(window_pipeline_params("chisquare"))
        .method("_fit_model", {"self", "W", "Y"},
                [fit_model](Args& a) { return fit_model(a.self(), a["W"]); })
        .method("_residuals", {"self", "W", "Y"},
                [residuals](Args& a) { return residuals(a.self(), a["W"]); })
        .finish();
}

}  // namespace tessil
