// Look-back windows of the forecasting and anomaly pipelines: their layout, the windows of a
// table with the rows they are paired with, and the training rows kept as the history of the
// first rows scored later.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessil::pipeline {

namespace py = pybind11;

using Table = py::array_t<double, py::array::c_style>;

// The interpreter's repr of `o`, for messages.
std::string text_of(py::handle o);

// A whole number of at least `minimum` from an int, a whole float or None/"auto" (-> fallback).
long whole_number(py::handle v, const char* what, long fallback, long minimum);

struct Layout {
    long length = 1;  // rows in a window
    long lead = 0;    // rows between a window's last row and the row it is paired with
    py::ssize_t ncols = 0;
    std::vector<std::int64_t> channels;  // table columns inside a window
    std::vector<std::int64_t> targets;   // table columns of the paired row
    long history() const { return length + lead - 1; }
};

// The windows of the pipeline `self` over a table of `ncols` columns: `lookback_win` rows of the
// feature and target columns, paired with the target row `pred_win` rows after the window (the
// window's own last row when the class sets `_window_includes_current`).
Layout layout_of(py::handle self, py::ssize_t ncols);

// The channel of each target inside a window.
py::list target_channels(const Layout& lay);

// Windows over rows [0, rows) of `table`: W is (count, length, channels), Y (count, targets)
// holds the paired rows.
std::pair<py::array_t<double>, py::array_t<double>> windows(const Table& table, const Layout& lay);

// The values of the channels `where` in the last row of every window W: (count, channels).
py::object last_rows(py::handle W, py::handle where);

// arr[start:stop].
py::object slice_rows(py::handle arr, py::ssize_t start, py::ssize_t stop);

// The number of windows of a training table: at least `needed`, or ValueError.
py::ssize_t training_windows(const Table& A, const Layout& lay, py::ssize_t needed);

// The last training rows, which start the windows of the first rows scored later; None when
// they are not to be kept or no window needs them.
py::object stored_history(const Table& A, const Layout& lay, bool keep);

// New rows below the stored training rows.
Table below_history(py::handle history, const Table& B);

}  // namespace tessil::pipeline
