#include "tessil/parallel_support.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace tessil {

namespace {

// The positive whole number at the start of an environment variable, 0 when it is unset or holds
// none (OMP_NUM_THREADS may list one count per nesting level: the first is the outer one).
long env_limit(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && n > 0 ? n : 0;
}

// Files of the OpenMP runtimes loaded in the process (the names threadpoolctl looks for).
int collect_openmp_runtime(dl_phdr_info* info, std::size_t, void* found) {
    const char* path = info->dlpi_name;
    if (path == nullptr || *path == '\0') return 0;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    for (const char* prefix : {"libgomp", "libomp", "libiomp"}) {
        if (std::strncmp(base, prefix, std::strlen(prefix)) == 0) {
            static_cast<std::vector<std::string>*>(found)->emplace_back(path);
            break;
        }
    }
    return 0;
}

// The least omp_get_max_threads() among the loaded OpenMP runtimes, as the calling thread sees it
// (a limit set with threadpoolctl belongs to the thread that set it), 0 when none is loaded.
long openmp_limit() {
    std::vector<std::string> runtimes;
    dl_iterate_phdr(collect_openmp_runtime, &runtimes);
    long least = 0;
    for (const auto& path : runtimes) {
        void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (lib == nullptr) continue;
        if (auto get = reinterpret_cast<int (*)()>(dlsym(lib, "omp_get_max_threads"))) {
            const long n = get();
            if (n > 0) least = least == 0 ? n : std::min(least, n);
        }
        dlclose(lib);
    }
    return least;
}

// joblib's inner_max_num_threads of the active backend, 0 when joblib is not loaded or no limit
// is set.  Takes the interpreter lock for the look-up; a pending error is kept as it was.
long joblib_inner_limit() {
    if (!Py_IsInitialized()) return 0;
    py::gil_scoped_acquire gil;
    py::error_scope keep_pending_error;
    PyObject* loaded = PyImport_GetModule(py::str("joblib.parallel").ptr());
    if (loaded == nullptr) {
        PyErr_Clear();
        return 0;
    }
    auto parallel = py::reinterpret_steal<py::object>(loaded);
    try {
        py::object backend = parallel.attr("get_active_backend")()[py::int_(0)];
        py::object limit = py::getattr(backend, "inner_max_num_threads", py::none());
        return limit.is_none() ? 0 : std::max(0L, limit.cast<long>());
    } catch (py::error_already_set&) {
        return 0;  // an unexpected joblib: no limit read from it
    } catch (py::cast_error&) {
        return 0;
    }
}

long cores() { return static_cast<long>(std::max(1u, std::thread::hardware_concurrency())); }

// The least of the positive values (0 means "not set").
long least_set(std::initializer_list<long> limits) {
    long least = 0;
    for (long n : limits) {
        if (n > 0) least = least == 0 ? n : std::min(least, n);
    }
    return least;
}

py::object one_thread_limit(const char* api) {
    return import("threadpoolctl.threadpool_limits")(py::arg("limits") = 1,
                                                     py::arg("user_api") = api);
}

thread_local bool one_thread_task_running = false;

}  // namespace

long user_thread_limit() {
    long limit = least_set({env_limit("OMP_NUM_THREADS"), env_limit("OPENBLAS_NUM_THREADS"),
                            env_limit("MKL_NUM_THREADS")});
    // An OpenMP runtime reports the cores when nothing limits it: only a lower count is a limit.
    const long openmp = openmp_limit();
    if (openmp > 0 && openmp < cores()) limit = least_set({limit, openmp});
    if (limit == 1) return 1;  // nothing can be lower: joblib need not be asked
    return least_set({limit, joblib_inner_limit()});
}

std::ptrdiff_t native_thread_budget() {
    const long limit = user_thread_limit();
    return limit > 0 ? std::min(limit, cores()) : cores();
}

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
