// Lag-window, look-ahead and target matrices for regression-style forecasting of short series.
// No row is dropped: cells without history or future hold NaN.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/feature_support.hpp"
#include "tessil/kernels/lag_windows.hpp"
#include "tessil/module.hpp"
#include "tessil/size_checks.hpp"

namespace py = pybind11;
using tessil::Args;
using F64 = py::array_t<double, py::array::c_style>;

namespace {

// Raises scikit-learn's NotFittedError with the given text and never returns, so callers need no
// value after it.
[[noreturn]] void not_fitted(const std::string& text) {
    tessil::raise(tessil::import("sklearn.exceptions.NotFittedError"), text);
}

// The window is checked on every use rather than at construction. None means it was neither given
// nor chosen by fit, and values below 1 are refused.
py::ssize_t window_of(py::handle self) {
    py::object w = self.attr("lookback_window");
    if (w.is_none()) {
        not_fitted(
            "This SmallDataWindowTransformer has no lookback_window yet: call fit first or "
            "pass lookback_window.");
    }
    const py::ssize_t window = tessil::count_of(w, "lookback_window");
    if (window < 1) tessil::raise(PyExc_ValueError, "lookback_window must be at least 1.");
    return window;
}

py::object window_fit(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    // The window is chosen only while unset, so the first fit fixes it and later fits keep it. X
    // must be two-dimensional only on that first choice.
    if (self.attr("lookback_window").is_none()) {
        py::tuple shape = tessil::numpy().attr("shape")(X);
        if (shape.size() < 2) {
            tessil::raise(PyExc_ValueError,
                          "X must be a two-dimensional table to choose lookback_window from its "
                          "number of columns; got " +
                              std::to_string(shape.size()) + " dimension(s).");
        }
        // More than 5 columns gives 20, otherwise 30. For example, 6 columns picks 20 and 5
        // columns picks 30.
        self.attr("lookback_window") = py::int_(tessil::index_of(shape[1]) > 5 ? 20 : 30);
    }
    // The tail is the last w rows, or the whole table when it has no more than w rows. With w = 30
    // and 100 rows it is rows 70 to 99; with 10 rows it is all 10.
    if (py::bool_(self.attr("cache_last_window_trainset"))) {
        const py::ssize_t w = window_of(self);
        F64 table = tessil::table_2d(X);
        const py::ssize_t rows = table.shape(0);
        py::object tail = table;
        if (w < rows) {
            tail = table[py::slice(rows - w, rows, 1)];
        }
        // numpy.array makes a copy, so later changes to X do not reach the stored tail.
        self.attr("X_train_last_window_") = tessil::numpy().attr("array")(tail);
    }
    return self;
}

py::object window_transform(Args& a) {
    py::object self = a.self();
    const py::ssize_t w = window_of(self);
    F64 X = tessil::table_2d(a["X"]);
    const py::ssize_t rows = X.shape(0), cols = X.shape(1);
    F64 source = X;
    // The output always has one row per row of X, even when the tail is placed in front and source
    // is taller.
    py::ssize_t keep = rows;
    if (py::bool_(self.attr("cache_last_window_trainset"))) {
        py::object stored = self.attr("X_train_last_window_");
        if (stored.is_none()) {
            not_fitted(
                "No training tail is stored: call fit with cache_last_window_trainset=True "
                "first.");
        }
        F64 tail = tessil::table_2d(stored);
        if (tail.shape(1) != cols) {
            tessil::raise(PyExc_ValueError, "X has " + std::to_string(cols) +
                                                " columns but the stored training "
                                                "tail has " +
                                                std::to_string(tail.shape(1)) + ".");
        }
        // The stored tail comes first unless X already ends with it (NaN matching NaN).
        bool ends_with_tail = rows >= w && tail.shape(0) == w;
        // The comparison is made only when the stored tail has exactly w rows; a shorter tail,
        // left by fitting on fewer than w rows, is always put in front. The C-contiguous layout
        // lets the last w rows be compared as one run of w * cols values: with w = 3 and 2
        // columns, that is the last 6 values of X.
        if (ends_with_tail) {
            ends_with_tail = tessil::kernels::equal_with_nan(X.data() + (rows - w) * cols,
                                                             tail.data(), w * cols);
        }
        if (!ends_with_tail) {
            // Prepending lets the first rows of X draw their history from the training data
            // instead of NaN.
            source = tessil::numpy().attr("concatenate")(py::make_tuple(tail, X));
        }
    }
    // The width is lookback_window * columns, as the transform docstring states.
    auto out = tessil::new_f64(keep, tessil::block_table_width(keep, w, cols, "lookback_window"));
    // Raw pointers are taken while the GIL is held. source and out stay referenced by locals, so
    // their buffers live through the released section, which makes no Python calls.
    const double* src = source.data();
    const py::ssize_t src_rows = source.shape(0);
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::lag_window_matrix(src, src_rows, cols, w, keep, dst);
    }
    return out;
}

// Accepts one index or an iterable of indices. Negative indices count from the end, so with 4
// columns -1 becomes 3, while 4 or -5 raise IndexError. Duplicates are kept and each yields its
// own column, and an empty iterable yields none.
std::vector<py::ssize_t> lookahead_positions(py::handle spec, py::ssize_t cols) {
    if (spec.is_none()) {
        tessil::raise(PyExc_ValueError,
                      "lookahead_columns must be set: the positions of the look-ahead columns.");
    }
    std::vector<py::ssize_t> positions;
    auto add = [&](py::handle v) {
        py::ssize_t p = tessil::index_of(v);
        if (p < -cols || p >= cols) {
            tessil::raise(PyExc_IndexError, "look-ahead column " + std::to_string(p) +
                                                " is out of bounds for X with " +
                                                std::to_string(cols) + " columns");
        }
        positions.push_back(p < 0 ? p + cols : p);
    };
    if (tessil::maybe_index(spec)) {
        add(spec);
    } else {
        for (py::handle v : spec) add(v);
    }
    return positions;
}

py::object exogenous_transform(Args& a) {
    py::object self = a.self();
    // The inner transformer is built with caching off, so it adds no stored rows. The check below
    // still confirms one lag row per row of X before anything is copied.
    F64 lag = tessil::as_f64(self.attr("window_transformer").attr("transform")(a["X"]));
    F64 X = tessil::table_2d(a["X"]);
    const py::ssize_t rows = X.shape(0), cols = X.shape(1);
    const auto positions = lookahead_positions(self.attr("lookahead_columns"), cols);
    if (lag.ndim() != 2 || lag.shape(0) != rows) {
        tessil::raise(PyExc_ValueError, "the lag windows do not have one row per row of X.");
    }
    const py::ssize_t lag_width = lag.shape(1);
    const auto m = static_cast<py::ssize_t>(positions.size());
    auto out = tessil::new_f64(rows, lag_width + m);
    const double* lp = lag.data();
    const double* xp = X.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // Each row: its lag window, then the next row's look-ahead values (NaN in the last row).
        for (py::ssize_t t = 0; t < rows; ++t) {
            // Each row is lag_width + m wide. With 3 rows and positions {2}, rows 0 and 1 end with
            // X[1][2] and X[2][2], and row 2 ends with NaN.
            double* row = dst + t * (lag_width + m);
            std::copy(lp + t * lag_width, lp + (t + 1) * lag_width, row);
            for (py::ssize_t k = 0; k < m; ++k) {
                row[lag_width + k] = t + 1 < rows ? xp[(t + 1) * cols + positions[k]]
                                                  : std::numeric_limits<double>::quiet_NaN();
            }
        }
    }
    return out;
}

py::object target_transform(Args& a) {
    // The horizon is read and checked on every transform, since fit stores nothing.
    const py::ssize_t horizon =
        tessil::count_of(a.self().attr("prediction_horizon"), "prediction_horizon");
    if (horizon < 1) tessil::raise(PyExc_ValueError, "prediction_horizon must be at least 1.");
    F64 X = tessil::table_2d(a["X"]);
    const py::ssize_t rows = X.shape(0), cols = X.shape(1);
    // Per the class docstring, with 4 rows and horizon 2, row 2 holds row 3 followed by NaN, and
    // row 3 is all NaN.
    auto out =
        tessil::new_f64(rows, tessil::block_table_width(rows, horizon, cols, "prediction_horizon"));
    const double* src = X.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::lead_window_matrix(src, rows, cols, horizon, dst);
    }
    return out;
}

// Sets ndarray as the annotation of fit's X and y. It is called once per class because each class
// has its own fit.
void annotate_fit(py::object cls, py::object ndarray) {
    py::dict hints;
    hints["X"] = ndarray;
    hints["y"] = ndarray;
    tessil::annotate(cls.attr("fit"), hints);
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("logging") = py::module_::import("logging");
    // getLogger with no name returns the root logger, not one named after this module.
    m.attr("logger") = py::module_::import("logging").attr("getLogger")();
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    py::object ndarray = py::module_::import("numpy").attr("ndarray");

    // init sets X_train_last_window_ to None, so a transform with caching on can tell that no tail
    // was stored.
    py::object window =
        tessil::ClassBuilder(m, "SmallDataWindowTransformer")
            .bases({"sklearn.base.BaseEstimator"})
            // BaseEstimator is the only base: the transformer tags are supplied here.
            .method("__sklearn_tags__", {"self"},
                    tessil::transformer_tags(TESSIL_MODULE_DOTTED, "SmallDataWindowTransformer"))
            .doc(
                "Lag windows of a short series: row t holds rows t - lookback_window + 1 ... t, "
                "oldest first,\nNaN where they precede the table. With "
                "cache_last_window_trainset, fit stores the\nlast lookback_window training rows "
                "and transform of following data reaches back into them.")
            .init(
                {{"lookback_window", py::none()}, {"cache_last_window_trainset", py::bool_(false)}},
                [](Args& a) { a.self().attr("X_train_last_window_") = py::none(); })
            .method("fit", {"self", "X", {"y", py::none()}}, window_fit,
                    "Chooses lookback_window when None (20 for more than 5 columns, else 30) and "
                    "stores the training tail when asked; returns self.")
            .method("transform", {"self", "X"}, window_transform,
                    "The lag-window matrix (rows x lookback_window * columns).")
            .finish();
    annotate_fit(window, ndarray);

    py::object exogenous =
        tessil::ClassBuilder(m, "SmallDataWindowExogenousTransformer")
            .bases({"sklearn.base.BaseEstimator"})
            // BaseEstimator is the only base: the transformer tags are supplied here.
            .method("__sklearn_tags__", {"self"},
                    tessil::transformer_tags(TESSIL_MODULE_DOTTED,
                                             "SmallDataWindowExogenousTransformer"))
            .doc(
                "Lag windows followed by the next row's values of the look-ahead columns "
                "(NaN in the last row).")
            .init({{"lookback_window", py::none()}, {"lookahead_columns", py::none()}},
                  [](Args& a) {
                      // exogenous_transform always reads the next row and never reads this
                      // attribute, so the value 1 only records that.
                      a.self().attr("lookahead_window") = py::int_(1);
                      // lookback_window is passed through, so None lets the inner fit choose 20 or
                      // 30. Caching is off, so the inner transform sees only the rows it is given.
                      a.self().attr("window_transformer") =
                          tessil::global("SmallDataWindowTransformer")(
                              py::arg("lookback_window") = a["lookback_window"],
                              py::arg("cache_last_window_trainset") = false);
                  })
            .method(
                "fit", {"self", "X", {"y", py::none()}},
                [](Args& a) -> py::object {
                    // Only the inner transformer learns anything; lookahead_columns are checked
                    // against X's width at transform time.
                    a.self().attr("window_transformer").attr("fit")(a["X"], a["y"]);
                    return a.self();
                },
                "Fits the inner lag-window transformer; returns self.")
            .method("transform", {"self", "X"}, exogenous_transform,
                    "Lag windows with the look-ahead columns of the next row appended.")
            .finish();
    annotate_fit(exogenous, ndarray);

    // prediction_horizon has no default and must be given at construction.
    py::object target =
        tessil::ClassBuilder(m, "SmallDataWindowTargetTransformer")
            .bases({"sklearn.base.BaseEstimator"})
            // BaseEstimator is the only base: the transformer tags are supplied here.
            .method(
                "__sklearn_tags__", {"self"},
                tessil::transformer_tags(TESSIL_MODULE_DOTTED, "SmallDataWindowTargetTransformer"))
            .doc(
                "Targets of a short series: row t holds rows t + 1 ... t + prediction_horizon, "
                "NaN past the end.")
            .init({"prediction_horizon"})
            .method(
                "fit", {"self", "X", {"y", py::none()}}, [](Args& a) { return a.self(); },
                "Nothing to learn; returns self.")
            .method("transform", {"self", "X"}, target_transform,
                    "The target matrix (rows x prediction_horizon * columns).")
            .finish();
    annotate_fit(target, ndarray);
    // transform also gets X and return annotations, and only this class receives them.
    py::dict hints;
    hints["X"] = ndarray;
    hints["return"] = ndarray;
    tessil::annotate(target.attr("transform"), hints);
}
