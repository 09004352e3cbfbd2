// A small, bounded set of worker threads for independent tasks (columns, row blocks).
//
// Plain C++: the caller releases the interpreter lock first, and `task` must not touch Python
// objects or throw.  No more threads are started than there are tasks, nor more than
// `max_threads`, nor more than the user's thread limit allows (the cores when none is set, see
// parallel_support.hpp); the calling thread works too.  If the system refuses a thread, the tasks
// left simply run on the threads already going.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tessil {
// Threads the user allows the native pools (defined with the binding helpers, parallel_support).
std::ptrdiff_t native_thread_budget();
}  // namespace tessil

namespace tessil::kernels {

// Worker count for `tasks` tasks: at most the tasks, `max_threads` and the thread budget (the
// budget is only looked up when more than one worker could run).
inline std::ptrdiff_t worker_count(std::ptrdiff_t tasks, std::ptrdiff_t max_threads) {
    const std::ptrdiff_t wanted = std::min(tasks, max_threads);
    if (wanted <= 1) return 1;
    return std::max<std::ptrdiff_t>(1, std::min(wanted, native_thread_budget()));
}

// Runs task(i) for every i in [0, tasks), each exactly once, on up to worker_count() threads.
template <typename Task>
void run_tasks(std::ptrdiff_t tasks, std::ptrdiff_t max_threads, Task&& task) {
    const std::ptrdiff_t workers = worker_count(tasks, max_threads);
    if (workers <= 1) {
        for (std::ptrdiff_t i = 0; i < tasks; ++i) task(i);
        return;
    }
    std::atomic<std::ptrdiff_t> next{0};
    auto work = [&] {
        for (std::ptrdiff_t i = next.fetch_add(1); i < tasks; i = next.fetch_add(1)) task(i);
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers - 1));
    for (std::ptrdiff_t t = 1; t < workers; ++t) {
        try {
            threads.emplace_back(work);
        } catch (...) {
            break;  // no more threads to be had: the running ones take the remaining tasks
        }
    }
    work();
    for (auto& t : threads) t.join();
}

}  // namespace tessil::kernels
