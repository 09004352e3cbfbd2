// Binding-level code shared by the spike screens (the histogram and the bell-curve screen):
// reading their parameters and columns, the table loop of transform, and their common methods.
// The screens differ only in how one column's outliers are found.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/worker_pool.hpp"
#include "tessil/module.hpp"

namespace tessil::spike_screen {

namespace py = pybind11;

inline const char* const kTypeMessage =
    "Training set must be either pandas dataframe or numpy ndarray.";
inline const char* const kWindowMessage =
    "Sliding Window should be less than the number of samples";

inline bool truthy(py::handle v) { return py::bool_(py::reinterpret_borrow<py::object>(v)); }

// The window size as a positive integer (the screen's own requirement of its step).
inline std::ptrdiff_t window_size(py::handle value) {
    const auto w = maybe_index(value);
    if (!w || *w < 1) {
        raise(PyExc_ValueError, "sliding_window_size must be a positive integer, got " +
                                    std::string(py::repr(value)));
    }
    return static_cast<std::ptrdiff_t>(*w);
}

// A column as contiguous float64 when it is numeric the way the screen reads it: a Series of a
// numpy integer or float dtype, or a 1-D integer or float64 array.  With `float64_series_only`
// a Series of another float width does not count either.
struct Numeric {
    bool ok = false;
    bool integer = false;
    py::array_t<double, py::array::c_style> data;
};

inline Numeric numeric_column(py::handle column, bool float64_series_only) {
    Numeric out;
    py::object dtype;
    const bool series = py::isinstance(column, pandas().attr("Series"));
    if (series) {
        dtype = column.attr("dtype");
        if (!py::isinstance(dtype, numpy().attr("dtype"))) return out;
    } else if (py::isinstance<py::array>(column)) {
        if (py::int_(column.attr("ndim")).cast<int>() != 1) return out;
        dtype = column.attr("dtype");
    } else {
        return out;
    }
    const std::string kind = py::str(dtype.attr("kind"));
    const int itemsize = py::int_(dtype.attr("itemsize"));
    const bool integer = kind == "i" || kind == "u";
    const bool floating = kind == "f" && ((series && !float64_series_only) || itemsize == 8);
    if (!integer && !floating) return out;
    py::object values = series ? column.attr("to_numpy")(py::arg("dtype") = "float64")
                               : numpy().attr("asarray")(column, py::arg("dtype") = "float64");
    out.data = as_f64(values);
    out.integer = integer;
    out.ok = true;
    return out;
}

// Rows [start, end) of a Series (by position) or of an array.
inline py::object slice_rows(py::handle column, std::ptrdiff_t start, std::ptrdiff_t end) {
    py::slice rows(start, end, 1);
    if (py::isinstance(column, pandas().attr("Series"))) return column.attr("iloc")[rows];
    return column[rows];
}

// The marked row positions, ascending.
inline py::list positions_list(const std::vector<unsigned char>& marks) {
    py::list out;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (marks[i]) out.append(py::int_(i));
    }
    return out;
}

// One column's screening in three steps.  A screen type provides
//   prepare(job, w)  under the interpreter lock: reads the column (job.num, job.x);
//   run(job, w)      without it, possibly on a worker thread: the native kernel;
//   finish(job, w)   under the lock again: what only Python can do (columns that are not
//                    numeric, windows numpy must decide), in column order so that the first
//                    column to fail reports its error.
// Each step marks rows in job.marks (one flag per row).
struct ColumnJob {
    py::object column;
    std::ptrdiff_t rows = 0;
    Numeric num;
    const double* x = nullptr;  // num's data once prepared, when num.ok
    std::vector<unsigned char> marks;
    std::vector<std::ptrdiff_t> numpy_windows;

    ColumnJob(py::object c, std::ptrdiff_t n) : column(std::move(c)), rows(n), marks(n, 0) {}

    void read(bool float64_series_only) {
        num = numeric_column(column, float64_series_only);
        if (num.ok) x = num.data.data();
    }
};

// Columns are screened on up to this many threads (never more than the columns or the cores),
// and tables below kParallelCells values on the calling thread alone.
constexpr std::ptrdiff_t kMaxColumnThreads = 8;
constexpr std::ptrdiff_t kParallelCells = 1 << 15;

template <class Screen>
void run_jobs(Screen& screen, std::vector<ColumnJob>& jobs, std::ptrdiff_t w) {
    std::ptrdiff_t cells = 0;
    for (auto& job : jobs) {
        screen.prepare(job, w);
        cells += job.rows;
    }
    {
        py::gil_scoped_release release;
        const auto tasks = static_cast<std::ptrdiff_t>(jobs.size());
        kernels::run_tasks(tasks, cells < kParallelCells ? 1 : kMaxColumnThreads,
                           [&](std::ptrdiff_t i) { screen.run(jobs[i], w); });
    }
    for (auto& job : jobs) screen.finish(job, w);
}

// The marks of one column (a Series or a 1-D array).
template <class Screen>
std::vector<unsigned char> screen_column(Screen& screen, py::handle column, std::ptrdiff_t w) {
    std::vector<ColumnJob> jobs;
    jobs.emplace_back(py::reinterpret_borrow<py::object>(column),
                      py::int_(column.attr("size")).cast<std::ptrdiff_t>());
    run_jobs(screen, jobs, w);
    return std::move(jobs.front().marks);
}

// The float64 outlier mask of a table (an array or a DataFrame) for `_transform`.  Once the
// table and the window size are checked, `make_screen()` reads the screen's settings and
// returns the column screen (see ColumnJob).
template <class MakeScreen>
py::object screen_table(py::handle self, py::object X, MakeScreen make_screen) {
    if (py::isinstance<py::array>(X)) X = pandas().attr("DataFrame")(X);
    if (!py::isinstance(X, pandas().attr("DataFrame"))) raise(PyExc_Exception, kTypeMessage);
    py::tuple shape = X.attr("shape");
    const std::ptrdiff_t rows = shape[0].cast<std::ptrdiff_t>();
    const std::ptrdiff_t cols = shape[1].cast<std::ptrdiff_t>();
    py::object w_value = self.attr("sliding_window_size");
    if (w_value >= py::int_(rows)) raise(PyExc_Exception, kWindowMessage);
    const std::ptrdiff_t w = window_size(w_value);
    auto screen = make_screen();

    py::object ignored = self.attr("columns_to_be_ignored");
    py::object labels = X.attr("columns");
    py::object iloc = X.attr("iloc");
    std::vector<ColumnJob> jobs;
    std::vector<std::ptrdiff_t> positions;
    for (std::ptrdiff_t i = 0; i < cols; ++i) {
        if (!ignored.is_none()) {
            py::object label = labels[py::int_(i)];
            const int found = PySequence_Contains(ignored.ptr(), label.ptr());
            if (found < 0) throw py::error_already_set();
            if (found) continue;
        }
        jobs.emplace_back(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)],
                          rows);
        positions.push_back(i);
    }
    run_jobs(screen, jobs, w);

    auto mask = new_f64(rows, cols);
    double* m = mask.mutable_data();
    std::fill(m, m + rows * cols, 0.0);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const auto& marks = jobs[j].marks;
        const std::ptrdiff_t i = positions[j];
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            if (marks[r]) m[r * cols + i] = 1.0;
        }
    }
    return mask;
}

// The constructor's follow-up: an empty columns_to_be_ignored becomes a list of the screen's own.
inline void own_ignore_list(Args& a) {
    if (!truthy(a["columns_to_be_ignored"])) a.self().attr("columns_to_be_ignored") = py::list();
}

// A new, unfitted screen with clones of the parameters and deep copies of scikit-learn's
// per-instance settings.
inline py::object clone_screen(Args& a) {
    py::object self = a.self();
    auto clone = import("sklearn.base.clone");
    py::dict params = self.attr("get_params")(py::arg("deep") = false);
    py::dict copied;
    for (auto item : params) copied[item.first] = clone(item.second, py::arg("safe") = false);
    py::object copy = self.attr("__class__")(**copied);
    for (const char* attr : {"_metadata_request", "_sklearn_output_config"}) {
        if (py::hasattr(self, attr)) {
            copy.attr(attr) = py::module_::import("copy").attr("deepcopy")(self.attr(attr));
        }
    }
    return copy;
}

// The methods both screens have in common, from fit on: `transform_table` is `_transform`.
inline ClassBuilder& add_table_methods(ClassBuilder& screen, Impl transform_table) {
    return screen
        .method(
            "fit", {"self", "X", {"y", py::none()}}, [](Args& a) { return a.self(); },
            "Nothing to learn; returns the screen.")
        .method("_transform", {"self", "X"}, std::move(transform_table),
                "The outlier mask of a table.")
        .method("fit_transform", {"self", "X", {"y", py::none()}, varkw("fit_params")},
                call_with_X("_transform"), "The outlier mask of X (fit is not needed).")
        .method("transform", {"self", "X"}, call_with_X("_transform"),
                "Float64 mask of X's shape: 1.0 for an outlier, 0.0 otherwise.")
        // The constructor swaps an empty columns_to_be_ignored for a list of its own, which
        // scikit-learn's clone would take for a constructor that modifies its parameter.
        .method("__sklearn_clone__", {"self"}, clone_screen,
                "A new, unfitted screen with deep copies of the parameters.")
        // No fitted state: the screen is always ready.
        .method("__sklearn_is_fitted__", {"self"}, always_fitted());
}

}  // namespace tessil::spike_screen
