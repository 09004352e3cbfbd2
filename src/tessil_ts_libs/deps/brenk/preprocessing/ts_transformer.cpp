// Stand-in: provides the look-back window transformers that the delivered modules call.
// Look-back window transformers: turn windows of consecutive rows into flat feature rows.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/kernels/window_features.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Column positions from `columns` (None: all `ncols`), checked against the range.
std::vector<std::int64_t> positions(py::handle columns, py::ssize_t ncols, const char* what) {
    // An empty selection is refused. None selects every column 0 to ncols-1, and any other
    // position is checked against ncols.
    tessil::PositionRules rules;
    rules.reject_empty = true;
    rules.range_words = "available columns";
    return tessil::column_positions(columns, ncols, what, tessil::all_positions(ncols), rules);
}

long window_length(py::handle lookback) {
    // The test is written so that NaN fails it too, because every comparison with NaN is false;
    // 0.5 and -3 are refused as well.
    const double v = tessil::float_of(lookback, "lookback_win");
    if (!(v >= 1.0)) {
        tessil::raise(PyExc_ValueError, "lookback_win must be a whole number of at least 1; got " +
                                            py::repr(lookback).cast<std::string>());
    }
    // Longer than any table (and beyond what a long holds, which a cast would not survive).
    if (v >= 1e18) return static_cast<long>(1e18);
    // The cast truncates a fraction, so 2.7 gives windows of 2 rows.
    return static_cast<long>(v);
}

// (n, L, c) windows of the selected channels, from a 3-D block or from a 2-D table.  A block
// that holds every channel in order is returned as it is: the callers only read it.
py::array_t<double> windows_of(py::handle self, py::handle X) {
    auto arr = tessil::as_f64(tessil::numpy().attr("asarray")(X, py::arg("dtype") = "float64"));
    py::object cols = self.attr("feature_columns");
    // A 3-D input already holds the windows: only its channels are selected, and lookback_win is
    // not read.
    if (arr.ndim() == 3) {
        const py::ssize_t n = arr.shape(0), L = arr.shape(1), c = arr.shape(2);
        auto sel = positions(cols, c, "feature_columns");
        // Every channel in its own place: the block itself serves, without a copy.
        bool every_channel = static_cast<py::ssize_t>(sel.size()) == c;
        // The block is used as it is only when sel is exactly 0, 1, ..., c-1; any other selection
        // goes to the copy.
        for (py::ssize_t j = 0; every_channel && j < c; ++j) every_channel = sel[j] == j;
        if (every_channel) return arr;
        py::array_t<double> out({n, L, static_cast<py::ssize_t>(sel.size())});
        double* dst = out.mutable_data();
        const double* src = arr.data();
        {
            py::gil_scoped_release release;
            // Each window is a (L x c) table: gather all its rows at once.
            for (py::ssize_t w = 0; w < n; ++w) {
                // Each window is handed to the kernel as its own table of L rows and c columns.
                // One window of L rows is cut from row 0 of it and written at window w's place in
                // out.
                tessil::kernels::gather_windows(src + w * L * c, c, sel.data(),
                                                static_cast<std::ptrdiff_t>(sel.size()), L, 0, 1,
                                                dst + w * L * static_cast<py::ssize_t>(sel.size()));
            }
        }
        return out;
    }
    // A 1-D series becomes a one-column table.
    if (arr.ndim() == 1) arr = tessil::as_f64(arr.attr("reshape")(-1, 1));
    if (arr.ndim() != 2) {
        tessil::raise(PyExc_ValueError, "Expected a 2-D table or 3-D windows, got " +
                                            std::to_string(arr.ndim()) + " dimensions.");
    }
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    auto sel = positions(cols, ncols, "feature_columns");
    const py::ssize_t nsel = static_cast<py::ssize_t>(sel.size());
    py::object lookback = self.attr("lookback_win");
    // Without lookback_win, each row is a window of one row.
    const long L = lookback.is_none() ? 1 : window_length(lookback);
    if (rows < L) {
        tessil::raise(PyExc_ValueError, "Need at least " + std::to_string(L) +
                                            " rows for a look-back window of " + std::to_string(L) +
                                            "; got " + std::to_string(rows));
    }
    // Every start row from 0 to rows - L gives a window: 10 rows with L 3 give 8 windows, each
    // overlapping the next by 2 rows.
    const py::ssize_t count = rows - L + 1;
    py::array_t<double> out({count, static_cast<py::ssize_t>(L), nsel});
    double* dst = out.mutable_data();
    const double* src = arr.data();
    {
        py::gil_scoped_release release;
        // One call cuts all count windows from the row-major table, keeping only the selected
        // columns.
        tessil::kernels::gather_windows(src, ncols, sel.data(), nsel, L, 0, count, dst);
    }
    return out;
}

py::object flatten_transform(Args& a) {
    auto w = windows_of(a.self(), a["X"]);
    // numpy's default C-order reshape flattens each window row by row: (n, L, c) becomes (n, L*c),
    // with the c values of row 0 first.
    return w.attr("reshape")(w.shape(0), -1);
}

py::object difference_transform(Args& a) {
    auto w = windows_of(a.self(), a["X"]);
    const py::ssize_t n = w.shape(0), L = w.shape(1), c = w.shape(2);
    if (L < 2) {
        tessil::raise(PyExc_ValueError,
                      "Step differences need windows of at least 2 rows; got windows of 1 row");
    }
    // Each window's L rows give L-1 steps per channel.
    auto out = tessil::new_f64(n, (L - 1) * c);
    double* dst = out.mutable_data();
    const double* src = w.data();
    {
        py::gil_scoped_release release;
        tessil::kernels::window_differences(src, n, L, c, dst);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Window features: each (L, c) window becomes one row of `width(L, c)` values.

using WindowKernel =
    std::function<void(const double*, py::ssize_t, py::ssize_t, py::ssize_t, double*)>;

// The output is allocated as (n, width) and the kernel runs on it with the interpreter lock
// released. width must be what the kernel writes per window; each caller computes it from L and c.
py::object window_rows(py::array_t<double> w, py::ssize_t width, const WindowKernel& kernel) {
    const py::ssize_t n = w.shape(0), L = w.shape(1), c = w.shape(2);
    auto out = tessil::new_f64(n, width);
    const double* src = w.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        kernel(src, n, L, c, dst);
    }
    return out;
}

// Step differences of every window: (n, L, c) -> (n, L - 1, c).
py::array_t<double> window_steps(py::array_t<double> w) {
    // As in difference_transform, but the result stays 3-D so that a window kernel can run on the
    // steps.
    const py::ssize_t n = w.shape(0), L = w.shape(1), c = w.shape(2);
    if (L < 2) {
        tessil::raise(PyExc_ValueError,
                      "Step differences need windows of at least 2 rows; got windows of 1 row");
    }
    py::array_t<double> out({n, L - 1, c});
    const double* src = w.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::window_differences(src, n, L, c, dst);
    }
    return out;
}

// The output row has one value per cell, width L*c taken after the optional steps: L 5 and c 2
// give 8 values with differences set and 10 without.
tessil::Impl same_shape(WindowKernel kernel, bool differences) {
    return [kernel, differences](Args& a) {
        auto w = windows_of(a.self(), a["X"]);
        if (differences) w = window_steps(w);
        return window_rows(w, w.shape(1) * w.shape(2), kernel);
    };
}

// Each channel yields summary_width(kind) values, so the row width is c times that.
tessil::Impl summary(tessil::kernels::WindowSummary kind) {
    return [kind](Args& a) {
        auto w = windows_of(a.self(), a["X"]);
        return window_rows(
            w, w.shape(2) * tessil::kernels::summary_width(kind),
            [kind](const double* s, py::ssize_t n, py::ssize_t L, py::ssize_t c, double* d) {
                tessil::kernels::summarize_windows(s, n, L, c, kind, d);
            });
    };
}

py::object fourier_transform(Args& a) {
    auto w = windows_of(a.self(), a["X"]);
    // Integer division sets the number of frequencies: L 8 gives 5 per channel, L 7 gives 4.
    return window_rows(w, w.shape(2) * (w.shape(1) / 2 + 1), tessil::kernels::fourier_magnitudes);
}

// The windows are returned unflattened, exactly as windows_of produced them.
py::object time_tensor_transform(Args& a) { return windows_of(a.self(), a["X"]); }

// `level_free`: the output keeps no level of the window (differences, relative values), which
// the forecasting pipelines read to forecast changes instead of levels.
void define(py::module_& m, const char* name, const char* doc, tessil::Impl transform,
            bool level_free = false) {
    // fit learns nothing and always_fitted reports the object as fitted, so transform may be
    // called without fit. feature_columns and lookback_win are read from the attributes only when
    // transform runs.
    tessil::ClassBuilder(m, name)
        .attr("_level_free", py::bool_(level_free))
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

// Every window transformer is registered through define; those passed true are flagged
// _level_free.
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
           difference_transform, true);
    using tessil::kernels::WindowSummary;
    // With differences false, same_shape normalises the windows themselves;
    // DifferenceNormalizedFlatten below passes true to take the steps first.
    define(m, "NormalizedFlatten",
           "Like Flatten, but each window is first standardised per channel by its own mean and\n"
           "standard deviation (a flat channel is only centred): (n, L, c) becomes (n, L*c).",
           same_shape(tessil::kernels::normalize_windows, false), true);
    define(m, "DifferenceNormalizedFlatten",
           "The step differences of each window, standardised per channel as in\n"
           "NormalizedFlatten, then flattened: (n, L, c) becomes (n, (L-1)*c).",
           same_shape(tessil::kernels::normalize_windows, true), true);
    define(m, "LocalizedFlatten",
           "Like Flatten, but each window is taken relative to its last row, per channel.",
           same_shape(tessil::kernels::localize_windows, false), true);
    // Unlike the other same_shape transforms, this one is not marked level_free.
    define(m, "WaveletFeatures",
           "The orthonormal Haar wavelet coefficients of each channel of each window (L per\n"
           "channel, approximation first): (n, L, c) becomes (n, c*L), channel by channel.",
           same_shape(tessil::kernels::haar_coefficients, false));
    define(m, "FFTFeatures",
           "The Fourier magnitudes of each channel of each window for the frequencies 0 to L/2,\n"
           "divided by L: (n, L, c) becomes (n, c*(L//2 + 1)), channel by channel.",
           fourier_transform);
    define(m, "SummaryStatistics",
           "Mean, standard deviation, minimum and maximum of each channel of each window:\n"
           "(n, L, c) becomes (n, 4*c), channel by channel.",
           summary(WindowSummary::Basic));
    define(m, "AdvancedSummaryStatistics",
           "Mean, standard deviation, minimum, maximum, median, lower and upper quartile and\n"
           "last value of each channel of each window: (n, L, c) becomes (n, 8*c).",
           summary(WindowSummary::Advanced));
    define(m, "HigherOrderStatistics",
           "Skewness and excess kurtosis of each channel of each window (0 for a flat one):\n"
           "(n, L, c) becomes (n, 2*c).",
           summary(WindowSummary::HigherOrder));
    define(m, "TimeTensorTransformer",
           "Keeps the windows as a time tensor (n, L, c) for sequence models: a 2-D table is cut\n"
           "into every window of `lookback_win` rows, 3-D windows keep their selected channels.",
           time_tensor_transform);
}
