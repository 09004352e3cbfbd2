// Stand-in: provides the look-back window transformers that the delivered modules call.
// Look-back window transformers: turn windows of consecutive rows into flat feature rows.
#include <cstdint>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Column positions from `columns` (None: all `ncols`), checked against the range.
std::vector<std::int64_t> positions(py::handle columns, py::ssize_t ncols, const char* what) {
    tessil::PositionRules rules;
    rules.reject_empty = true;
    rules.range_words = "available columns";
    return tessil::column_positions(columns, ncols, what, tessil::all_positions(ncols), rules);
}

long window_length(py::handle lookback) {
    const double v = tessil::float_of(lookback, "lookback_win");
    if (!(v >= 1.0)) {
        tessil::raise(PyExc_ValueError, "lookback_win must be a whole number of at least 1; got " +
                                            py::repr(lookback).cast<std::string>());
    }
    // Longer than any table (and beyond what a long holds, which a cast would not survive).
    if (v >= 1e18) return static_cast<long>(1e18);
    return static_cast<long>(v);
}

// (n, L, c) windows of the selected channels, from a 3-D block or from a 2-D table.  A block
// that holds every channel in order is returned as it is: the callers only read it.
py::array_t<double> windows_of(py::handle self, py::handle X) {
    auto arr = tessil::as_f64(tessil::numpy().attr("asarray")(X, py::arg("dtype") = "float64"));
    py::object cols = self.attr("feature_columns");
    if (arr.ndim() == 3) {
        const py::ssize_t n = arr.shape(0), L = arr.shape(1), c = arr.shape(2);
        auto sel = positions(cols, c, "feature_columns");
        // Every channel in its own place: the block itself serves, without a copy.
        bool every_channel = static_cast<py::ssize_t>(sel.size()) == c;
        for (py::ssize_t j = 0; every_channel && j < c; ++j) every_channel = sel[j] == j;
        if (every_channel) return arr;
        py::array_t<double> out({n, L, static_cast<py::ssize_t>(sel.size())});
        double* dst = out.mutable_data();
        const double* src = arr.data();
        {
            py::gil_scoped_release release;
            // Each window is a (L x c) table: gather all its rows at once.
            for (py::ssize_t w = 0; w < n; ++w) {
                tessil::kernels::gather_windows(src + w * L * c, c, sel.data(),
                                                static_cast<std::ptrdiff_t>(sel.size()), L, 0, 1,
                                                dst + w * L * static_cast<py::ssize_t>(sel.size()));
            }
        }
        return out;
    }
    if (arr.ndim() == 1) arr = tessil::as_f64(arr.attr("reshape")(-1, 1));
    if (arr.ndim() != 2) {
        tessil::raise(PyExc_ValueError, "Expected a 2-D table or 3-D windows, got " +
                                            std::to_string(arr.ndim()) + " dimensions.");
    }
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    auto sel = positions(cols, ncols, "feature_columns");
    const py::ssize_t nsel = static_cast<py::ssize_t>(sel.size());
    py::object lookback = self.attr("lookback_win");
    const long L = lookback.is_none() ? 1 : window_length(lookback);
    if (rows < L) {
        tessil::raise(PyExc_ValueError, "Need at least " + std::to_string(L) +
                                            " rows for a look-back window of " + std::to_string(L) +
                                            "; got " + std::to_string(rows));
    }
    const py::ssize_t count = rows - L + 1;
    py::array_t<double> out({count, static_cast<py::ssize_t>(L), nsel});
    double* dst = out.mutable_data();
    const double* src = arr.data();
    {
        py::gil_scoped_release release;
        tessil::kernels::gather_windows(src, ncols, sel.data(), nsel, L, 0, count, dst);
    }
    return out;
}

py::object flatten_transform(Args& a) {
    auto w = windows_of(a.self(), a["X"]);
    return w.attr("reshape")(w.shape(0), -1);
}

py::object difference_transform(Args& a) {
    auto w = windows_of(a.self(), a["X"]);
    const py::ssize_t n = w.shape(0), L = w.shape(1), c = w.shape(2);
    if (L < 2) {
        tessil::raise(PyExc_ValueError,
                      "Step differences need windows of at least 2 rows; got windows of 1 row");
    }
    auto out = tessil::new_f64(n, (L - 1) * c);
    double* dst = out.mutable_data();
    const double* src = w.data();
    {
        py::gil_scoped_release release;
        tessil::kernels::window_differences(src, n, L, c, dst);
    }
    return out;
}

void define(py::module_& m, const char* name, const char* doc, tessil::Impl transform) {
    tessil::ClassBuilder(m, name)
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(doc)
        .init({{"feature_columns", py::none()}, {"lookback_win", py::none()}})
        .method(
            "fit", {"self", "X", {"y", py::none()}}, [](Args& a) { return a.self(); },
            "Nothing to learn; returns the transformer.")
        .method("transform", {"self", "X"}, std::move(transform))
        .method("__sklearn_is_fitted__", {"self"}, tessil::always_fitted())
        .finish();
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Look-back window transformers.";
    define(
        m, "Flatten",
        "Flattens look-back windows into one row each.\n\n"
        "3-D input (n, L, c) holds n windows of L rows and c channels and becomes (n, L*c),\n"
        "row by row.  A 2-D table is first cut into every window of `lookback_win` consecutive\n"
        "rows (n - L + 1 of them); without `lookback_win` it keeps its rows.  `feature_columns`\n"
        "(positions, None for all) chooses the channels or table columns that are kept.",
        flatten_transform);
    define(m, "DifferenceFlatten",
           "Like Flatten, but each window is replaced by the differences between its consecutive\n"
           "rows before it is flattened: (n, L, c) becomes (n, (L-1)*c).",
           difference_transform);
}
