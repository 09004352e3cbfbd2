// Base of the decomposition imputers: fills the missing cells of a table by iterating a
// low-rank reconstruction.  A base imputer makes the first guess; then, up to max_iter times,
// the decomposer is fitted on the completed table (optionally scaled, optionally widened with
// `order` lagged copies of each row) and the missing cells are replaced by its reconstruction,
// until their relative change falls below tol.
#include <cmath>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/kernels/iterative_fill.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;
namespace k = tessil::kernels;

namespace {

// The module path from which base_class() re-imports DecompositionImputer, so that super() can be
// called with the class object itself.
const char* kModule = "tessil_ts_libs.brenk.imputers.base";
// These parameters belong to the imputation and are never copied into the decomposer. NMF also has
// max_iter and tol, so without this list the imputer's own loop limits would overwrite the
// decomposer's.
const char* kBaseParams[] = {"time_column", "missing_values", "enable_fillna",
                             "order",       "base_imputer",   "scaler",
                             "decomposer",  "max_iter",       "tol"};

py::object base_class() { return py::module_::import(kModule).attr("DecompositionImputer"); }
// Equivalent to super(DecompositionImputer, self), so overridden methods reach TransformerMixin
// and BaseEstimator in the usual order.
py::object super_of(py::handle self) {
    return py::module_::import("builtins").attr("super")(base_class(), self);
}

// Accepts anything with __index__ (Python ints, numpy integers, bool) and rejects floats and
// strings with a TypeError naming the parameter. A value beyond long long surfaces as the
// OverflowError set by PyLong_AsLongLong.
long long as_index(py::handle value, const char* name) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        // The error from PyNumber_Index is cleared so that only the more specific TypeError below
        // is raised.
        PyErr_Clear();
        tessil::raise(PyExc_TypeError, std::string(name) + " must be an integer, got " +
                                           std::string(py::repr(value)));
    }
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// ---------------------------------------------------------------------------------------------
// The table's imputed part as float64, with missing cells set to NaN and marked.

struct Table {
    // The caller's original object, kept so that assemble can return a result of the same kind and
    // keep the time column untouched.
    py::object X;
    bool frame = false;
    py::ssize_t rows = 0, cols = 0;
    std::vector<py::ssize_t> columns;  // positions of the imputed columns (all but the time column)
    py::array_t<double, py::array::c_style> data;  // rows x columns.size()
    // One flag per cell of data, in the same row-major rows x columns.size() layout.
    std::vector<std::uint8_t> missing;
};

// Converts the table once into a fresh float64 C-order buffer. Every later step (selection,
// iteration, assembly) works on this copy and never writes back into X.
Table read_table(py::handle self, py::object X) {
    auto numpy = tessil::numpy();
    Table t;
    t.X = X;
    t.frame = py::isinstance(X, tessil::import("pandas.DataFrame"));
    // A DataFrame keeps its own ndim and shape. Anything else goes through numpy.asarray, so lists
    // of lists are accepted too.
    py::object values = t.frame ? X : numpy.attr("asarray")(X);
    const int ndim = py::int_(values.attr("ndim"));
    if (ndim != 2) {
        tessil::raise(PyExc_ValueError, "Expected a 2-D table, got an input with " +
                                            std::to_string(ndim) + " dimension(s).");
    }
    py::tuple shape = values.attr("shape");
    t.rows = shape[0].cast<py::ssize_t>();
    t.cols = shape[1].cast<py::ssize_t>();
    // A negative time_column passes this check and matches no position in the loop below, so every
    // column is imputed. For example, time_column=-1 on 4 columns gives columns [0, 1, 2, 3],
    // while time_column=0 gives [1, 2, 3].
    const long long time_column = as_index(self.attr("time_column"), "time_column");
    if (time_column >= t.cols) {
        tessil::raise(PyExc_ValueError, "time_column " + std::to_string(time_column) +
                                            " is out of range for a table of " +
                                            std::to_string(t.cols) + " columns.");
    }
    for (py::ssize_t c = 0; c < t.cols; ++c) {
        if (c != time_column) t.columns.push_back(c);
    }
    // Positional selection with a list of positions (iloc for frames, fancy indexing for arrays).
    // Column labels therefore never matter, and the time column is left out of everything that
    // follows.
    py::object part = t.frame
                          ? X.attr("iloc")[py::make_tuple(
                                py::slice(py::none(), py::none(), py::none()), py::cast(t.columns))]
                          : values[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                  py::cast(t.columns))];

    // A missing value that is not a number (a text marker, say) is matched before conversion.
    py::object marker = self.attr("missing_values");
    bool use_value = false;
    double value = 0;
    // None, Python and numpy numbers are compared after the float conversion. Any other marker (a
    // string, say) must be replaced by NaN while the cells are still objects, because the float
    // conversion would fail on it.
    const bool numeric_marker = marker.is_none() || py::isinstance<py::float_>(marker) ||
                                py::isinstance<py::int_>(marker) ||
                                py::isinstance(marker, numpy.attr("number"));
    if (t.frame) {
        // With a numeric marker, pandas' own missing values (pd.NA, None) become NaN here.
        // Otherwise the object dtype keeps the text cells comparable with the marker.
        part = numeric_marker ? part.attr("to_numpy")(py::arg("dtype") = "float64",
                                                      py::arg("na_value") = numpy.attr("nan"))
                              : part.attr("to_numpy")(py::arg("dtype") = "object");
    }
    if (!marker.is_none()) {
        if (numeric_marker) {
            value = py::float_(marker);
            // A NaN marker cannot be found by equality, since NaN is unequal to itself, so only a
            // non-NaN value is handed to the kernel as an extra value to mark.
            use_value = !std::isnan(value);
        } else {
            py::object objects = numpy.attr("array")(part, py::arg("dtype") = "object");
            // Element-wise comparison on an object array, so a string marker is matched cell by
            // cell. For example, marker "?" turns every "?" cell into NaN before the float64
            // conversion below.
            py::object hits = numpy.attr("equal")(objects, marker);
            objects.attr("__setitem__")(hits, numpy.attr("nan"));
            part = objects;
        }
    }
    // copy=true guarantees that in-place marking and later shifts never alias the caller's array,
    // even when part is already float64 and C-ordered.
    t.data = tessil::as_f64(numpy.attr("array")(part, py::arg("dtype") = "float64",
                                                py::arg("order") = "C", py::arg("copy") = true));
    t.missing.assign(static_cast<std::size_t>(t.data.size()), 0);
    k::mark_missing(t.data.mutable_data(), t.data.size(), use_value, value, t.missing.data());
    return t;
}

// ---------------------------------------------------------------------------------------------

// The decomposer with the imputer's own parameters of the same names (n_components, whiten,
// ...) copied in, so that set_params on the imputer reaches it.  Parameters of the base itself
// (max_iter, tol, ...) are the imputation's and are never copied.
py::object configured_decomposer(py::handle self, py::ssize_t n_features) {
    // This is the template held by the imputer. It is cloned below and never fitted itself.
    py::object decomposer = self.attr("decomposer");
    if (decomposer.is_none()) {
        tessil::raise(PyExc_ValueError,
                      "DecompositionImputer needs a decomposer: an estimator with fit_transform, "
                      "transform and inverse_transform.");
    }
    // Each call works on an unfitted clone, so repeated fits and set_params calls never share
    // fitted state with the template.
    py::object copy = tessil::import("sklearn.base.clone")(decomposer);
    py::dict available = copy.attr("get_params")(py::arg("deep") = false);
    py::list names = self.attr("_get_param_names")();
    py::dict updates;
    for (auto name : names) {
        const std::string key = py::str(name);
        bool own = true;
        // own ends up true only when key differs from every entry of kBaseParams.
        for (const char* base : kBaseParams) own = own && key != base;
        // Only parameters that the decomposer also accepts are copied. For a PCA decomposer,
        // whiten, n_components and random_state are copied, while kernel (absent from PCA) is
        // ignored.
        if (own && available.contains(name)) updates[name] = self.attr(key.c_str());
    }
    if (n_features > 0) {
        // TruncatedSVD needs a number of components: keep all but one (at least one).
        py::object n = updates.contains("n_components")
                           ? py::object(updates["n_components"])
                           : py::object(available.attr("get")("n_components"));
        if (n.is_none() &&
            py::isinstance(copy, tessil::import("sklearn.decomposition.TruncatedSVD"))) {
            // For example, 5 fitted columns give n_components=4, and a single column gives 1. A
            // call with n_features=0 (from set_params) leaves n_components as it is.
            updates["n_components"] = py::int_(std::max<py::ssize_t>(1, n_features - 1));
        }
    }
    // An empty updates dict makes this a no-op call on the clone.
    copy.attr("set_params")(**updates);
    return copy;
}

// The fitted pieces that fit_impute stores as the trailing-underscore attributes and that
// transform rebuilds from them. Centring and the scaler are never both in use.
struct Model {
    py::object base_imputer, scaler, decomposer;
    std::vector<double> centre;  // column means removed before the decomposition (may be empty)
    // Only these columns are imputed by the decomposition. A column with no observed cell at all
    // is left to the final fill in assemble.
    std::vector<std::ptrdiff_t> kept;  // indices into Table::columns of the columns with data
};

// Builds a fresh rows x m array of the kept columns and rebuilds missing with the same shape. For
// example, kept=[0, 2] of columns [1, 2, 3] takes table columns 1 and 3.
py::array_t<double, py::array::c_style> select_columns(const Table& t,
                                                       const std::vector<std::ptrdiff_t>& kept,
                                                       std::vector<std::uint8_t>& missing) {
    const py::ssize_t k = static_cast<py::ssize_t>(t.columns.size());
    const py::ssize_t m = static_cast<py::ssize_t>(kept.size());
    auto out = tessil::new_f64(t.rows, m);
    double* dst = out.mutable_data();
    missing.assign(static_cast<std::size_t>(t.rows * m), 0);
    {
        // The gather kernel only touches raw buffers, so the GIL can be released while it runs.
        py::gil_scoped_release release;
        k::gather_columns(t.data.data(), t.missing.data(), t.rows, k, kept.data(), m, dst,
                          missing.data());
    }
    return out;
}

// Without a scaler the decomposition sees column-centred values, so that decomposers whose
// reconstruction has no intercept (KernelPCA's inverse_transform) rebuild the means too.
// Decomposers that take non-negative data only (NMF) see the values as they are.
bool wants_centring(py::handle decomposer) {
    // Queries the decomposer's own scikit-learn tags. A positive_only decomposer such as NMF is
    // never centred, because centring would produce negative values.
    py::object tags = decomposer.attr("__sklearn_tags__")();
    return !py::bool_(tags.attr("input_tags").attr("positive_only"));
}

// With sign -1 the column means are subtracted (before the decomposition), and with +1 they are
// added back (in assemble).
void shift_columns(double* x, py::ssize_t rows, const std::vector<double>& centre, double sign) {
    py::gil_scoped_release release;
    k::shift_columns(x, rows, static_cast<std::ptrdiff_t>(centre.size()), centre.data(), sign);
}

// Converts an estimator's output into a fresh float64 C-order array and checks its shape.
// copy=true means later in-place shifts and write-backs never modify an array the estimator might
// still hold.
py::array_t<double, py::array::c_style> checked(py::object result, py::ssize_t rows,
                                                py::ssize_t cols, const char* what) {
    auto a = tessil::as_f64(tessil::numpy().attr("array")(
        result, py::arg("dtype") = "float64", py::arg("order") = "C", py::arg("copy") = true));
    if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols) {
        tessil::raise(PyExc_ValueError, std::string(what) + " returned an array of shape " +
                                            std::string(py::str(a.attr("shape"))) + "; expected (" +
                                            std::to_string(rows) + ", " + std::to_string(cols) +
                                            ").");
    }
    return a;
}

// The width of the lagged design, cols * (order + 1) (order below 1: no lags), checked so that
// neither it nor the design's cell count overflows.
py::ssize_t design_width(long long order, py::ssize_t rows, py::ssize_t cols) {
    // Any order of 0 or below means no lags. For example, order=2 with 3 columns gives 3 copies
    // and a width of 9, while order=-1 gives a width of 3.
    const long long lags = order > 0 ? order : 0;
    long long copies = 0, width = 0, cells = 0;
    // Each step is checked for overflow in turn, and the final test makes sure the design's byte
    // count, cells * 8, still fits in Py_ssize_t.
    if (__builtin_add_overflow(lags, 1LL, &copies) ||
        __builtin_mul_overflow(static_cast<long long>(cols), copies, &width) ||
        __builtin_mul_overflow(static_cast<long long>(rows), width, &cells) ||
        cells > static_cast<long long>(PY_SSIZE_T_MAX / static_cast<long long>(sizeof(double)))) {
        tessil::raise(PyExc_ValueError, "order=" + std::to_string(order) +
                                            " makes a lagged design of " + std::to_string(cols) +
                                            " columns times " + std::to_string(lags) +
                                            " + 1 copies over " + std::to_string(rows) +
                                            " rows, which is too large; lower order.");
    }
    return static_cast<py::ssize_t>(width);
}

// Iterates fill, decompose, reconstruct on `work` (scaled, completed values); returns the number
// of iterations run.  With `fitting`, the decomposer is refitted on every iteration.
long long iterate(py::handle self, py::object decomposer,
                  py::array_t<double, py::array::c_style>& work,
                  const std::vector<std::uint8_t>& missing, bool fitting) {
    // max_iter, tol and order are read again on every call, so values changed by set_params after
    // fitting are used by transform.
    const long long max_iter = as_index(self.attr("max_iter"), "max_iter");
    if (max_iter < 1) tessil::raise(PyExc_ValueError, "max_iter must be at least 1.");
    const double tol = py::float_(self.attr("tol"));
    const long long order_value = as_index(self.attr("order"), "order");
    const py::ssize_t rows = work.shape(0), cols = work.shape(1);
    const py::ssize_t width = design_width(order_value, rows, cols);
    // Recovers the lag count from the checked width. For example, width 9 with 3 columns gives
    // order 2. Callers only get here with cols >= 1, since iterate runs only when m > 0.
    const py::ssize_t order = width / cols - 1;
    long long it = 0;
    while (it < max_iter) {
        ++it;
        // The design is rebuilt on every pass because work changes after each write-back.
        py::array_t<double> design({rows, width});
        {
            py::gil_scoped_release release;
            k::lagged_design(work.data(), rows, cols, order, design.mutable_data());
        }
        // With fitting false (transform), the decomposer fitted at the end of fit is reused
        // unchanged on every pass.
        py::object codes = fitting ? decomposer.attr("fit_transform")(design)
                                   : decomposer.attr("transform")(design);
        // The reconstruction must have the design's full width. write_back then reads only what it
        // needs for the missing cells of work.
        auto recon = checked(decomposer.attr("inverse_transform")(codes), rows, width,
                             "The decomposer's inverse_transform");
        k::FillChange change;
        {
            py::gil_scoped_release release;
            change =
                k::write_back(work.mutable_data(), rows, cols, recon.data(), width, missing.data());
        }
        // The stop test compares the change in the missing cells with their size. For example,
        // squared_change 0.0004 and squared_size 4 give 0.02 / 2 = 0.01, which is not below 0.001,
        // so the loop continues. When squared_size is 0 the divisor is 1 to avoid dividing by
        // zero.
        const double size = change.squared_size > 0 ? std::sqrt(change.squared_size) : 1.0;
        if (std::sqrt(change.squared_change) / size < tol) break;
    }
    // This is the number of passes actually run, counting the pass that met the tolerance. For
    // example, stopping on the first pass returns 1.
    return it;
}

// The imputed table in the input's form: observed cells as they were, missing cells from
// `work` (back in the original scale); cells still missing are filled when enable_fillna.
py::object assemble(py::handle self, const Table& t, const Model& model,
                    py::array_t<double, py::array::c_style> work) {
    auto numpy = tessil::numpy();
    const py::ssize_t k = static_cast<py::ssize_t>(t.columns.size());
    const py::ssize_t m = static_cast<py::ssize_t>(model.kept.size());
    // values is a second handle to the same numpy buffer, so undoing the centre here also changes
    // work. That is harmless, because centring and a scaler are never both used.
    py::array_t<double, py::array::c_style> values = work;
    if (!model.centre.empty()) shift_columns(values.mutable_data(), t.rows, model.centre, 1.0);
    // With m == 0 there is nothing to unscale, and an inverse_transform of a zero-width array is
    // never requested.
    if (!model.scaler.is_none() && m > 0) {
        values = checked(model.scaler.attr("inverse_transform")(work), t.rows, m,
                         "The scaler's inverse_transform");
    }
    // Starts from the table as read, so observed cells keep their converted values and only
    // flagged cells are overwritten.
    auto out = tessil::f64_copy(t.data);
    double* o = out.mutable_data();
    const double* v = values.data();
    // Whatever is still missing (columns without any value) gets its column's mean, or 0.
    const bool fill_rest = py::bool_(self.attr("enable_fillna"));
    {
        py::gil_scoped_release release;
        k::fill_missing_cells(o, t.missing.data(), t.rows, k, model.kept.data(), m, v);
        // Runs after the reconstructed values are written, so it only reaches cells that are still
        // NaN, such as columns that had no observed value when the kept columns were chosen.
        if (fill_rest) k::fill_nan_with_column_means(o, t.rows, k);
    }
    if (t.frame) {
        // The frame copy keeps the index, column labels and time column. isetitem replaces each
        // imputed column by position, so duplicate labels cannot confuse the write.
        py::object result = t.X.attr("copy")();
        for (py::ssize_t c = 0; c < k; ++c) {
            py::object column =
                out[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)];
            result.attr("isetitem")(t.columns[c], column.attr("copy")());
        }
        return result;
    }
    py::object full;
    // A table whose cells cannot all become float64 (text in the time column, say) falls back to
    // an object array. Any error other than ValueError or TypeError is propagated.
    try {
        full = numpy.attr("array")(t.X, py::arg("dtype") = "float64", py::arg("copy") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        full = numpy.attr("array")(t.X, py::arg("dtype") = "object", py::arg("copy") = true);
    }
    // Only the imputed column positions are overwritten, so the time column keeps its original
    // values.
    full.attr("__setitem__")(
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::cast(t.columns)), out);
    return full;
}

// ---------------------------------------------------------------------------------------------
// Methods.

py::object fit_impute(Args& a) {
    py::object self = a.self();
    auto clone = tessil::import("sklearn.base.clone");
    Table t = read_table(self, a["X"]);
    const py::ssize_t k = static_cast<py::ssize_t>(t.columns.size());
    // An empty table is rejected before any estimator sees it.
    if (t.rows == 0) tessil::raise(PyExc_ValueError, "Cannot fit an imputer on a table of 0 rows.");

    Model model;
    {
        py::gil_scoped_release release;
        // Chosen on the fit data and stored as fitted_columns_. transform later uses the same
        // positions even if its data has values in other columns.
        model.kept = k::observed_columns(t.missing.data(), t.rows, k);
    }
    std::vector<std::uint8_t> missing;
    auto observed = select_columns(t, model.kept, missing);
    const py::ssize_t m = static_cast<py::ssize_t>(model.kept.size());

    // The shared default base imputer is never fitted itself: a clone is.
    model.base_imputer = clone(self.attr("base_imputer"));
    model.scaler = py::none();
    // Sized with m, so a TruncatedSVD without n_components gets m - 1 components here.
    model.decomposer = configured_decomposer(self, m);
    long long n_iter = 0;
    // With m == 0 no estimator is run, n_iter_ stays 0, and assemble alone fills what
    // enable_fillna allows.
    py::array_t<double, py::array::c_style> work = observed;
    if (m > 0) {
        // The base imputer's first guess fills every cell, so the decomposer never receives a NaN.
        work = checked(model.base_imputer.attr("fit_transform")(observed), t.rows, m,
                       "The base imputer");
        py::object scaler = self.attr("scaler");
        if (!scaler.is_none()) {
            model.scaler = clone(scaler);
            work = checked(model.scaler.attr("fit_transform")(work), t.rows, m, "The scaler");
        } else if (wants_centring(model.decomposer)) {
            // Centring is chosen only when there is no scaler. The means come from the completed
            // fit data and are reused unchanged by transform.
            model.centre.assign(m, 0.0);
            {
                py::gil_scoped_release release;
                k::column_means(work.data(), t.rows, m, model.centre.data());
            }
            shift_columns(work.mutable_data(), t.rows, model.centre, -1.0);
        }
        n_iter = iterate(self, model.decomposer, work, missing, true);
    }
    self.attr("base_imputer_") = model.base_imputer;
    self.attr("scaler_") = model.scaler;
    self.attr("decomposer_") = model.decomposer;
    // Stored as a plain list so that transform can rebuild the means. None means the data was not
    // centred.
    self.attr("centre_") =
        model.centre.empty() ? py::object(py::none()) : py::object(py::cast(model.centre));
    self.attr("imputed_columns_") = py::cast(t.columns);
    std::vector<py::ssize_t> kept_positions;
    for (auto j : model.kept) kept_positions.push_back(t.columns[static_cast<std::size_t>(j)]);
    // Stored as positions in the full table rather than indices into imputed_columns_, so
    // transform can match them against its own time-column split.
    self.attr("fitted_columns_") = py::cast(kept_positions);
    self.attr("n_features_in_") = py::int_(t.cols);
    self.attr("n_iter_") = py::int_(n_iter);
    return assemble(self, t, model, work);
}

py::object transform(Args& a) {
    py::object self = a.self();
    tessil::import("sklearn.utils.validation.check_is_fitted")(self);
    Table t = read_table(self, a["X"]);
    // Only the column count is compared. Column names and order are not checked.
    const long long expected = py::int_(self.attr("n_features_in_"));
    if (t.cols != expected) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(t.cols) +
                                            " columns, but the imputer was fitted on " +
                                            std::to_string(expected) + ".");
    }
    Model model;
    model.base_imputer = self.attr("base_imputer_");
    model.scaler = self.attr("scaler_");
    model.decomposer = self.attr("decomposer_");
    py::object centre = self.attr("centre_");
    if (!centre.is_none()) {
        // The means are restored from centre_, which must still be a one-dimensional list after
        // any external change to the attribute.
        auto values = tessil::as_f64(centre);
        if (values.ndim() != 1) {
            tessil::raise(PyExc_ValueError,
                          "centre_ must be a flat list of column means; fit the "
                          "imputer again.");
        }
        model.centre.assign(values.data(), values.data() + values.size());
    }
    std::vector<py::ssize_t> fitted;
    for (py::handle c : self.attr("fitted_columns_")) fitted.push_back(tessil::index_of(c));
    // Maps each fitted position to its index among this table's imputed columns, in table order.
    for (py::ssize_t j = 0; j < static_cast<py::ssize_t>(t.columns.size()); ++j) {
        for (auto c : fitted) {
            if (c == t.columns[j]) model.kept.push_back(j);
        }
    }
    // If time_column now points at a fitted position, that position is no longer among the imputed
    // columns and the sizes differ. For example, fitted_columns_=[1, 2, 3] with time_column
    // changed to 1 leaves [2, 3].
    if (model.kept.size() != fitted.size()) {
        tessil::raise(PyExc_ValueError, "time_column changed since the imputer was fitted.");
    }
    if (!model.centre.empty() && model.centre.size() != model.kept.size()) {
        tessil::raise(PyExc_ValueError, "centre_ holds " + std::to_string(model.centre.size()) +
                                            " column means, but the imputer was fitted on " +
                                            std::to_string(model.kept.size()) +
                                            " columns; fit the imputer again.");
    }
    std::vector<std::uint8_t> missing;
    auto observed = select_columns(t, model.kept, missing);
    const py::ssize_t m = static_cast<py::ssize_t>(model.kept.size());
    py::array_t<double, py::array::c_style> work = observed;
    if (m > 0) {
        // The same order as in fit: base imputer, then scaler or centring, then the iterations
        // with the fitted decomposer.
        work =
            checked(model.base_imputer.attr("transform")(observed), t.rows, m, "The base imputer");
        if (!model.scaler.is_none()) {
            work = checked(model.scaler.attr("transform")(work), t.rows, m, "The scaler");
        }
        if (!model.centre.empty()) shift_columns(work.mutable_data(), t.rows, model.centre, -1.0);
        // The iteration count is not stored, so transform leaves n_iter_ from fit untouched.
        iterate(self, model.decomposer, work, missing, false);
    }
    return assemble(self, t, model, work);
}

}  // namespace

TESSIL_MODULE(m) {
    // Names exposed at module level alongside the class, with the same defaults used by the init
    // list below.
    m.attr("np") = py::module_::import("numpy");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("TransformerMixin") = tessil::import("sklearn.base.TransformerMixin");
    m.attr("SimpleImputer") = tessil::import("sklearn.impute.SimpleImputer");
    m.attr("clone") = tessil::import("sklearn.base.clone");

    // One default base imputer for the class, shared by the instances that take the default;
    // fitting only ever touches clones of it.
    py::object default_imputer = tessil::import("sklearn.impute.SimpleImputer")();

    tessil::ClassBuilder(m, "DecompositionImputer")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Iterative imputation with a matrix decomposition.\n\n"
            "The base imputer gives a first guess for the missing cells.  Then, up to max_iter\n"
            "times, the decomposer is fitted on the completed table (scaled by scaler when one\n"
            "is given, and widened with `order` lagged copies of each row when order > 0) and\n"
            "the missing cells are replaced by its reconstruction (inverse_transform of\n"
            "transform), until their relative change is below tol.  Observed cells are never\n"
            "changed.  Without a scaler, the values are centred on their column means for\n"
            "decomposers that accept negative values.  The time column (time_column >= 0) is "
            "passed through; a negative value\n"
            "means there is none.  Columns without any value stay missing, unless enable_fillna,\n"
            "which fills every cell still missing with its column's mean (0 for empty columns).\n\n"
            "Parameters\n----------\n"
            "time_column : int, default=-1\n"
            "missing_values : object, default=np.nan\n"
            "enable_fillna : bool, default=True\n"
            "order : int, default=-1\n"
            "base_imputer : estimator, default=SimpleImputer()\n"
            "scaler : estimator, default=None\n"
            "decomposer : estimator with fit_transform, transform and inverse_transform\n"
            "max_iter : int, default=10\n"
            "tol : float, default=0.001\n\n"
            "Fitted attributes: base_imputer_, scaler_, decomposer_, centre_, n_iter_,\n"
            "n_features_in_, "
            "imputed_columns_, fitted_columns_.")
        .init({{"time_column", py::int_(-1)},
               {"missing_values", tessil::numpy().attr("nan")},
               {"enable_fillna", py::bool_(true)},
               {"order", py::int_(-1)},
               {"base_imputer", default_imputer},
               {"scaler", py::none()},
               {"decomposer", py::none()},
               {"max_iter", py::int_(10)},
               {"tol", py::float_(0.001)}})
        .method(
            "set_params", {"self", tessil::varkw("params")},
            [](Args& a) -> py::object {
                // Applies the parameters through BaseEstimator first, so the imputer's attributes
                // hold the new values before the decomposer is rebuilt from them.
                py::object self = a.self();
                py::dict params = a["params"];
                super_of(self).attr("set_params")(**params);
                // The decomposer is rebuilt from the current parameters.
                if (!self.attr("decomposer").is_none()) {
                    // Passing 0 features skips the TruncatedSVD default, because the column count
                    // is unknown until fit.
                    self.attr("decomposer") = configured_decomposer(self, 0);
                }
                return self;
            },
            "Set parameters; the decomposer follows the imputer's parameters of the same "
            "names (n_components, ...).  Returns the imputer.")
        .method(
            "fit", {"self", "X", {"y", py::none()}},
            [](Args& a) -> py::object {
                // The imputed table is dropped, and the imputer is returned so that calls can be
                // chained.
                fit_impute(a);
                return a.self();
            },
            "Fit the base imputer, scaler and decomposer on X.")
        .method("fit_transform", {"self", "X", {"y", py::none()}, tessil::varkw("fit_params")},
                fit_impute, "Fit on X and return X with its missing cells imputed.")
        .method("transform", {"self", "X"}, transform,
                "X with its missing cells imputed by the fitted models.")
        .method("__sklearn_tags__", {"self"},
                [](Args& a) -> py::object {
                    // allow_nan tells scikit-learn's checks that NaN cells are valid input for
                    // this estimator.
                    py::object tags = super_of(a.self()).attr("__sklearn_tags__")();
                    tags.attr("input_tags").attr("allow_nan") = true;
                    return tags;
                })
        .finish();
}
