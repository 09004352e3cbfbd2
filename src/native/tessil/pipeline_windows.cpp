/*
 * Builds a window layout from a pipeline's settings and cuts a float64 table into look-back
 * windows, each paired with a later row of target values. layout_of reads lookback_win, pred_win
 * and the feature and target columns from the Python object. windows, training_windows,
 * stored_history and below_history all rely on Layout::history(), the count of leading rows that
 * cannot be paired with a window. Training checks that there are enough windows and may keep the
 * last history() rows. Scoring later stacks new rows below those kept rows, so the first new rows
 * get full windows.
 */
#include "tessil/pipeline_windows.hpp"

#include <algorithm>
#include <cmath>

#include "tessil/convert.hpp"
#include "tessil/kernels/lookback_windows.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace tessil::pipeline {

std::string text_of(py::handle o) { return py::repr(o).cast<std::string>(); }

// None or the text "auto" in any letter case gives fallback, and any other string raises. Numbers
// go through float_of, so 3.0 is accepted while 3.5, NaN, infinities and values below minimum
// raise ValueError.
long whole_number(py::handle v, const char* what, long fallback, long minimum) {
    if (v.is_none()) return fallback;
    if (py::isinstance<py::str>(v)) {
        if (py::str(v).attr("lower")().cast<std::string>() == "auto") return fallback;
        tessil::raise(PyExc_ValueError,
                      std::string(what) + " must be a whole number; got " + text_of(v));
    }
    const double d = tessil::float_of(v, what);
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(minimum)) {
        tessil::raise(PyExc_ValueError, std::string(what) + " must be a whole number of at least " +
                                            std::to_string(minimum) + "; got " + text_of(v));
    }
    // Window sizes are added up: none may come near what a long holds.
    constexpr double kLongestWindow = 1e15;
    if (d > kLongestWindow) {
        tessil::raise(PyExc_ValueError,
                      std::string(what) + " is longer than any table can be; got " + text_of(v));
    }
    // The cast loses nothing: d is already whole and at most 1e15.
    return static_cast<long>(d);
}

Layout layout_of(py::handle self, py::ssize_t ncols) {
    Layout lay;
    lay.ncols = ncols;
    // A minimum of 0 lets lookback_win be 0, which the next line lifts to 1; None or "auto" gives
    // 1.
    lay.length = whole_number(self.attr("lookback_win"), "lookback_win", 1, 0);
    if (lay.length < 1) lay.length = 1;  // a window holds at least the row itself
    const bool includes_current =
        py::bool_(tessil::getattr_or(self, "_window_includes_current", py::bool_(false)));
    // pred_win must be at least 1, so the paired row lies after the window unless the class
    // includes the current row. For example, length 3 with lead 1 gives history() 3.
    lay.lead = includes_current ? 0 : whole_number(self.attr("pred_win"), "pred_win", 1, 1);
    tessil::PositionRules rules;
    rules.reject_text = true;
    rules.reject_empty = true;
    auto [feats, targets] = tessil::features_and_targets(self.attr("feature_columns"),
                                                         self.attr("target_columns"), ncols, rules);
    // targets is read by joined before it is moved into the layout; the order of these two lines
    // matters.
    lay.channels = tessil::joined(feats, targets);
    lay.targets = std::move(targets);
    return lay;
}

py::list target_channels(const Layout& lay) {
    py::list where;
    // Each entry is the index of the first channel equal to that target column, so positions
    // follow the order of lay.targets.
    for (auto t : lay.targets) {
        where.append(std::find(lay.channels.begin(), lay.channels.end(), t) - lay.channels.begin());
    }
    return where;
}

std::pair<py::array_t<double>, py::array_t<double>> windows(const Table& table, const Layout& lay) {
    const py::ssize_t rows = table.shape(0);
    // Example: 10 rows, length 3 and lead 1 give history() 3 and 7 windows. Window i covers rows i
    // to i+2 and is paired with row i+3. A table with fewer rows than history() gives 0 windows
    // rather than a negative count.
    const py::ssize_t count = std::max<py::ssize_t>(0, rows - lay.history());
    const py::ssize_t nch = static_cast<py::ssize_t>(lay.channels.size());
    const py::ssize_t nt = static_cast<py::ssize_t>(lay.targets.size());
    // The buffers are allocated while the GIL is held, because the kernels below write into them
    // after it is released.
    py::array_t<double> W({count, static_cast<py::ssize_t>(lay.length), nch});
    auto Y = tessil::new_f64(count, nt);
    const double* src = table.data();
    double* w = W.mutable_data();
    double* y = Y.mutable_data();
    {
        py::gil_scoped_release release;
        tessil::kernels::gather_windows(src, lay.ncols, lay.channels.data(), nch, lay.length, 0,
                                        count, w);
        const py::ssize_t first = lay.history();
        // The same kernel with one-row windows starting at history() makes row i of Y equal to
        // table row history()+i.
        tessil::kernels::gather_windows(src, lay.ncols, lay.targets.data(), nt, 1, first, count, y);
    }
    return {W, Y};
}

py::object last_rows(py::handle W, py::handle where) {
    // W[:, -1, where] selects the last row of each window through numpy's own indexing.
    return W.attr("__getitem__")(
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1, where));
}

py::object slice_rows(py::handle arr, py::ssize_t start, py::ssize_t stop) {
    return py::reinterpret_borrow<py::object>(arr)[py::slice(start, stop, 1)];
}

py::ssize_t training_windows(const Table& A, const Layout& lay, py::ssize_t needed) {
    // nwin is negative when the table is shorter than history(). The message asks for
    // history()+needed rows: length 3, lead 1 and needed 2 ask for 5.
    const py::ssize_t nwin = A.shape(0) - lay.history();
    if (nwin < needed) {
        tessil::raise(PyExc_ValueError,
                      "Training needs at least " + std::to_string(lay.history() + needed) +
                          " rows for a look-back window of " + std::to_string(lay.length) +
                          "; got " + std::to_string(A.shape(0)));
    }
    return nwin;
}

py::object stored_history(const Table& A, const Layout& lay, bool keep) {
    if (!keep || lay.history() <= 0) return py::none();
    // numpy.array copies the slice, so the kept rows do not share memory with A.
    return numpy().attr("array")(slice_rows(A, A.shape(0) - lay.history(), A.shape(0)));
}

Table below_history(py::handle history, const Table& B) {
    py::list parts;
    parts.append(history);
    parts.append(B);
    // vstack needs equal column counts. The kept rows come first, so windows over the result begin
    // inside the training rows.
    return tessil::as_f64(numpy().attr("vstack")(parts));
}

}  // namespace tessil::pipeline
