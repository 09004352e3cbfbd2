#include "tessil/parallel_support.hpp"

#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace tessil {

namespace {

py::object one_thread_limit(const char* api) {
    return import("threadpoolctl.threadpool_limits")(py::arg("limits") = 1,
                                                     py::arg("user_api") = api);
}

thread_local bool one_thread_task_running = false;

}  // namespace

bool in_one_thread_task() { return one_thread_task_running; }

py::object one_thread_task(py::object fn) {
    return py::cpp_function([fn](py::args args, py::kwargs kwargs) {
        return within(one_thread_limit("openmp"), [&] {
            const bool outer = one_thread_task_running;
            one_thread_task_running = true;
            try {
                py::object out = fn(*args, **kwargs);
                one_thread_task_running = outer;
                return out;
            } catch (...) {
                one_thread_task_running = outer;
                throw;
            }
        });
    });
}

py::list run_one_thread_tasks(py::object fn, const py::list& items, long n_jobs) {
    py::list out;
    if (n_jobs == 1) {
        for (auto item : items) out.append(fn(item));
        return out;
    }
    py::object joblib = py::module_::import("joblib");
    py::object task = joblib.attr("delayed")(one_thread_task(fn));
    py::list tasks;
    for (auto item : items) tasks.append(task(item));
    return within(one_thread_limit("blas"), [&] {
        return joblib.attr("Parallel")(py::arg("n_jobs") = n_jobs,
                                       py::arg("prefer") = "threads")(tasks);
    });
}

}  // namespace tessil
