// Stand-in: provides the previous-value imputer `previous` that the delivered modules call.
//
// `previous` fills each missing cell (NaN, or cells equal to `missing_val_identifier`) with the
// last present value of its column; cells with no present value before them take
// `default_value`.  With a timestamp column (`ts_icol_loc=[k]`) "previous" means previous in
// time: rows are visited in timestamp order, and the output keeps the input's row order.
//
// Output columns: without `append_tranform` every value column, imputed; with it the last value
// column imputed, followed by all original value columns.  The timestamp is placed at
// `ts_ocol_loc` (-1: left out; outside 0..width: first column).
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/kernels/previous_value_fill.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Column plan rebuilt from the estimator's attributes on every fit and transform; for 4 input
// columns with the timestamp at 1 and append on, values is {0,2,3}, imputed is {3}, and width is
// 1+3, plus 1 if the timestamp is kept.
struct Layout {
    std::ptrdiff_t time_column = -1;      // -1: none
    std::vector<std::ptrdiff_t> values;   // value columns, in table order
    std::vector<std::ptrdiff_t> imputed;  // the columns filled
    bool append = false;
    std::ptrdiff_t time_out = -1;  // position of the timestamp in the output, -1: left out
    std::ptrdiff_t width = 0;      // output columns
};

// Accepts -1, or any non-string iterable that holds exactly one in-range index, so [2] with 5
// columns gives 2, while a bare 2, [5] or "2" are refused.
std::ptrdiff_t time_column_of(py::handle loc, std::ptrdiff_t cols) {
    const std::string bad = "ts_icol_loc must be -1 or a list holding one column index, got " +
                            std::string(py::repr(loc)) + ".";
    if (auto single = tessil::maybe_index(loc)) {
        if (*single == -1) return -1;
        tessil::raise(PyExc_ValueError, bad);
    }
    if (py::isinstance<py::str>(loc) || !py::isinstance<py::iterable>(loc)) {
        tessil::raise(PyExc_ValueError, bad);
    }
    // Copying into a list lets tuples, arrays and one-shot iterators be counted and indexed the
    // same way.
    py::list items = py::module_::import("builtins").attr("list")(loc);
    if (items.size() != 1) {
        tessil::raise(PyExc_ValueError, "ts_icol_loc supports one timestamp column, got " +
                                            std::string(py::repr(loc)) + ".");
    }
    auto index = tessil::maybe_index(items[0]);
    if (!index) tessil::raise(PyExc_ValueError, bad);
    if (*index < 0 || *index >= cols) {
        tessil::raise(PyExc_ValueError, "ts_icol_loc names column " + std::to_string(*index) +
                                            " but X has " + std::to_string(cols) + " columns.");
    }
    return static_cast<std::ptrdiff_t>(*index);
}

// Value columns are every column except the timestamp, kept in table order.
Layout layout_of(py::handle self, std::ptrdiff_t cols) {
    Layout l;
    l.time_column = time_column_of(self.attr("ts_icol_loc"), cols);
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
        if (c != l.time_column) l.values.push_back(c);
    }
    // Reached when X has a single column and that column is the timestamp.
    if (l.values.empty()) tessil::raise(PyExc_ValueError, "X has no value column to impute.");
    l.append = py::bool_(self.attr("append_tranform"));
    if (l.append) {
        // With append on, only the last value column is filled, and every value column is then
        // copied after it unchanged.
        l.imputed = {l.values.back()};
    } else {
        l.imputed = l.values;
    }
    l.width = static_cast<std::ptrdiff_t>(l.imputed.size() + (l.append ? l.values.size() : 0));
    const auto out = tessil::index_of(self.attr("ts_ocol_loc"));
    // The timestamp is placed only when a timestamp column exists and ts_ocol_loc is not -1, and
    // it widens the output by one.
    if (l.time_column >= 0 && out != -1) {
        // Bounds are checked against the width before the timestamp is added, so out equal to
        // width puts the timestamp last, while -2 or width+1 fall back to 0.
        l.time_out = (out < 0 || out > l.width) ? 0 : static_cast<std::ptrdiff_t>(out);
        l.width += 1;
    }
    return l;
}

// NaN never equals itself, so the flag records whether the identifier is NaN instead of leaving
// that case to a value comparison.
tessil::kernels::MissingMark missing_mark(py::handle identifier) {
    double value = 0.0;
    try {
        // The value is converted as Python's float() would convert it, and any failure becomes a
        // ValueError that names the value.
        value = py::float_(py::reinterpret_borrow<py::object>(identifier));
    } catch (py::error_already_set&) {
        tessil::raise(PyExc_ValueError, "missing_val_identifier must be a number or NaN, got " +
                                            std::string(py::repr(identifier)) + ".");
    }
    return {std::isnan(value), value};
}

double default_of(py::handle value) {
    try {
        return py::float_(py::reinterpret_borrow<py::object>(value));
    } catch (py::error_already_set&) {
        tessil::raise(PyExc_ValueError,
                      "default_value must be a number, got " + std::string(py::repr(value)) + ".");
    }
}

// X through scikit-learn's input check: a 2-D float64 table; NaN is allowed, infinities, text,
// complex numbers, sparse matrices and empty tables are refused with its messages.
py::array_t<double, py::array::c_style> table_of(py::handle X) {
    py::object checked =
        py::module_::import("sklearn.utils.validation")
            .attr("check_array")(X, py::arg("dtype") = "float64", py::arg("order") = "C",
                                 py::arg("ensure_all_finite") = "allow-nan");
    return tessil::as_f64(checked);
}

// Each parameter is parsed here only so that bad settings fail at fit; the results are thrown away
// and only the width is stored, so transform parses the attributes again and uses whatever values
// they hold then.
py::object fit(Args& a) {
    auto table = table_of(a["X"]);
    layout_of(a.self(), table.shape(1));
    missing_mark(a.self().attr("missing_val_identifier"));
    default_of(a.self().attr("default_value"));
    a.self().attr("n_features_in_") = py::int_(table.shape(1));
    return a.self();
}

py::object transform(Args& a) {
    // Refuses an estimator that has no fitted attributes, such as one that was never fitted.
    py::module_::import("sklearn.utils.validation").attr("check_is_fitted")(a.self());
    auto table = table_of(a["X"]);
    const py::ssize_t rows = table.shape(0), cols = table.shape(1);
    const auto expected = tessil::index_of(a.self().attr("n_features_in_"));
    if (cols != expected) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(cols) +
                                            " features, but previous is expecting " +
                                            std::to_string(expected) + " features as input.");
    }
    const Layout l = layout_of(a.self(), cols);
    const auto missing = missing_mark(a.self().attr("missing_val_identifier"));
    const double fallback = default_of(a.self().attr("default_value"));
    const double* src = table.data();

    std::vector<std::ptrdiff_t> order;
    // This check runs with the GIL held because raising needs Python; NaN compares false both
    // ways, so NaN timestamps would leave the sort order undefined.
    if (l.time_column >= 0) {
        for (py::ssize_t r = 0; r < rows; ++r) {
            if (std::isnan(src[r * cols + l.time_column])) {
                tessil::raise(PyExc_ValueError, "The timestamp column holds missing values.");
            }
        }
        order.resize(rows);
        // Starts as 0..rows-1; without a timestamp it stays empty and the kernel receives a null
        // order.
        std::iota(order.begin(), order.end(), 0);
    }

    const auto n_imputed = static_cast<std::ptrdiff_t>(l.imputed.size());
    auto out = tessil::new_f64(rows, l.width);
    double* dst = out.mutable_data();
    {
        // Nothing below touches Python objects, only the raw input and output buffers, so other
        // threads can run meanwhile.
        py::gil_scoped_release release;
        if (!order.empty()) {
            const std::ptrdiff_t t = l.time_column;
            // The sort is stable, so rows with equal timestamps keep their input order: timestamps
            // [3,1,3] give order [1,0,2].
            std::stable_sort(order.begin(), order.end(), [&](std::ptrdiff_t x, std::ptrdiff_t y) {
                return src[x * cols + t] < src[y * cols + t];
            });
        }
        // Row-major: one row per input row and one column per imputed column.
        std::vector<double> filled(static_cast<std::size_t>(rows * n_imputed));
        tessil::kernels::fill_with_previous(src, rows, cols, l.imputed.data(), n_imputed,
                                            order.empty() ? nullptr : order.data(), missing,
                                            fallback, filled.data());
        // Rows are written in input order, whatever order the fill used.
        for (py::ssize_t r = 0; r < rows; ++r) {
            double* row = dst + r * l.width;
            std::ptrdiff_t k = 0;
            // Before each value, the timestamp goes in if the next slot is its position; with
            // three imputed values and time_out 1, a row becomes f0, t, f1, f2.
            auto put = [&](double v) {
                if (k == l.time_out) row[k++] = src[r * cols + l.time_column];
                row[k++] = v;
            };
            for (std::ptrdiff_t j = 0; j < n_imputed; ++j) put(filled[r * n_imputed + j]);
            if (l.append) {
                for (auto c : l.values) put(src[r * cols + c]);
            }
            // Handles a timestamp placed last, a slot that put never reaches: with time_out 3 and
            // three values, k is 3 after them.
            if (k == l.time_out) row[k++] = src[r * cols + l.time_column];
        }
    }
    return out;
}

py::object sklearn_tags(Args& a) {
    py::object super = py::module_::import("builtins").attr("super");
    // Starts from the tags the mixins give the registered class, then marks NaN as accepted input
    // for scikit-learn's checks.
    py::object tags = super(tessil::global("previous"), a.self()).attr("__sklearn_tags__")();
    tags.attr("input_tags").attr("allow_nan") = true;
    return tags;
}

}  // namespace

TESSIL_MODULE(m) {
    // Default marker, so NaN cells count as missing unless another value is set.
    py::object nan = py::float_(std::nan(""));
    tessil::ClassBuilder(m, "previous")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Previous-value imputer: each missing value takes the last present value of its "
            "column (in time order when a timestamp column is given), or default_value when "
            "there is none.")
        .init({{"append_tranform", py::bool_(false)},
               {"ts_icol_loc", py::int_(-1)},
               {"ts_ocol_loc", py::int_(-1)},
               {"missing_val_identifier", nan},
               {"default_value", py::int_(0)}})
        .method("fit", {"self", "X", {"y", py::none()}, tessil::varkw("fit_params")}, fit,
                "Checks the column layout against X and records its width; returns self.")
        .method("transform", {"self", "X"}, transform, "The imputed table as a 2-D float64 array.")
        .method("__sklearn_tags__", {"self"}, sklearn_tags)
        .finish();
}
