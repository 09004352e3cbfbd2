// Thread counts: the limit the user set on the libraries' threads, which every thread pool of
// this library keeps to, and Python work run side by side on a few threads (joblib's thread
// backend), each task with the numeric libraries' own thread pools limited to one thread.
//
// OpenMP's thread count belongs to the thread that sets it, so a limit taken around the parallel
// call would not reach the workers: each task takes its own.  The BLAS libraries' count is one
// setting for the whole process: it is limited once, in the calling thread, for as long as the
// tasks run (limits taken and lifted by tasks that end at different times would restore each
// other's settings).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tessil {

namespace py = pybind11;

// The least thread count that the user has set for the calling thread, 0 when none is set: the
// environment (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, MKL_NUM_THREADS), the current limit of the
// OpenMP runtimes loaded in the process (what threadpoolctl.threadpool_limits sets), and joblib's
// inner_max_num_threads of the active backend.  Callable with or without the interpreter lock.
long user_thread_limit();

// Threads that native code may run at once for the calling thread (itself included): the
// user's limit when one is set, the cores otherwise.  Never below 1.
std::ptrdiff_t native_thread_budget();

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
