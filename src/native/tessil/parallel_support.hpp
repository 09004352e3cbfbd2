// Python work run side by side on a few threads (joblib's thread backend), each task with the
// numeric libraries' own thread pools limited to one thread while it runs.
//
// OpenMP's thread count belongs to the thread that sets it, so a limit taken around the parallel
// call would not reach the workers: each task takes its own.  The BLAS libraries' count is one
// setting for the whole process: it is limited once, in the calling thread, for as long as the
// tasks run (limits taken and lifted by tasks that end at different times would restore each
// other's settings).
#pragma once

#include <pybind11/pybind11.h>

namespace tessil {

namespace py = pybind11;

// fn wrapped so that every call runs with OpenMP limited to one thread in the calling thread.
py::object one_thread_task(py::object fn);

// Whether the calling thread is running a task of run_one_thread_tasks (its libraries are then
// already limited to one thread, and nothing inside should raise the limits again).
bool in_one_thread_task();

// fn(item) for every item through joblib.Parallel(n_jobs, prefer="threads"), each call with its
// libraries on one thread; the results in the order of the items, the first error re-raised.
// With n_jobs == 1 the calls run here, one after another, without limits.
py::list run_one_thread_tasks(py::object fn, const py::list& items, long n_jobs);

}  // namespace tessil
