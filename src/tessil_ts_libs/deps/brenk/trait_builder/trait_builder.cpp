// Trailing rolling means of chosen columns, appended as new columns; the first rows, whose
// windows are incomplete, are dropped.
#include <string>

#include "tessil/convert.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Reads window_size, min_periods and the column choice from the instance on every call, so
// changing those attributes after construction changes the next result; fit stores nothing for
// this method to use.
py::object transform(Args& a) {
    py::object self = a.self();
    py::object X = a["X"];
    py::object np = tessil::numpy();
    py::object pd = tessil::pandas();
    // A bare ndarray gets pandas' default integer column labels 0, 1, 2 and so on, so its new
    // columns are named like 0_mavg_3.
    if (py::isinstance(X, np.attr("ndarray"))) X = pd.attr("DataFrame")(X);
    if (!py::isinstance(X, pd.attr("DataFrame"))) {
        tessil::raise(PyExc_Exception,
                      "Input data must be either pandas dataframe or numpy ndarray.");
    }
    py::object column_names = self.attr("column_names");
    py::object ignored = self.attr("columns_to_be_ignored");
    // When neither is given, every column of X is averaged.
    if (!column_names.is_none() && !ignored.is_none()) {
        tessil::raise(PyExc_ValueError,
                      "Please specify either column_names or columns_to_be_ignored");
    }
    py::object window = self.attr("window_size");
    // The window is turned into an integer here only for the check and the row cut; with the
    // default window of 1 no row is dropped.
    const py::ssize_t w = tessil::index_of(window);
    if (w < 1) tessil::raise(PyExc_ValueError, "window_size must be at least 1.");

    py::list source;
    if (!column_names.is_none()) {
        source = py::list(column_names);
    } else {
        // The table's own column order, less the ignored labels.
        py::list skip(ignored.is_none() ? py::list() : py::list(ignored));
        for (py::handle label : X.attr("columns")) {
            if (!skip.contains(label)) source.append(label);
        }
    }
    // For window 3 and a column labelled price, the new column is price_mavg_3; the suffix uses
    // str(window) and the label uses str(label).
    const std::string suffix = "_mavg_" + py::str(window).cast<std::string>();
    py::list names;
    for (py::handle label : source) names.append(py::str(label).cast<std::string>() + suffix);

    // Each chosen column is averaged on its own. With min_periods None, pandas needs a full
    // window, so rows 0 to w-2 come out NaN; a smaller min_periods fills them, but the slice below
    // drops them anyway.
    py::object means =
        X[source]
            .attr("rolling")(window, py::arg("min_periods") = self.attr("min_periods"))
            .attr("mean")();
    // The names are assigned by position, which lines up because rolling keeps the column order of
    // source.
    means.attr("columns") = names;
    // Concatenation on axis 1 aligns rows on the index, and the means carry X's own index, so the
    // rows pair up one to one.
    py::object joined = pd.attr("concat")(py::make_tuple(X, means), py::arg("axis") = 1);
    // PySlice_New returns a new reference, which reinterpret_steal takes over. For w = 3 this is
    // the slice 2:, which keeps the rows from the third one on.
    py::object rows_on =
        py::reinterpret_steal<py::object>(PySlice_New(py::int_(w - 1).ptr(), Py_None, Py_None));
    // iloc slices by position, so the cut is correct whatever the index labels are.
    return joined.attr("iloc")[rows_on];
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    tessil::ClassBuilder(m, "TrailingLevel")
        .bases({"builtins.object"})
        .doc(
            "Appends the trailing rolling mean of chosen columns (named <label>_mavg_<window>) "
            "and drops\nthe first window_size - 1 rows. Give column_names or "
            "columns_to_be_ignored, not both.")
        .init({{"window_size", py::int_(1)},
               {"min_periods", py::none()},
               {"column_names", py::none()},
               {"columns_to_be_ignored", py::none()}})
        .method(
            "fit", {"self", "X", {"y", py::none()}, tessil::varkw("kwargs")},
            [](Args& a) { return a.self(); }, "Nothing to learn; returns self.")
        .method("transform", {"self", "X", tessil::varkw("kwargs")}, transform,
                "X with the rolling-mean columns appended, from row window_size - 1 on.")
        .finish();
}
