// A small, bounded set of worker threads for independent tasks (columns, row blocks).
//
// Plain C++: the caller releases the interpreter lock first, and `task` must not touch Python
// objects or throw.  No more threads are started than there are tasks or cores, nor more than
// `max_threads`; the calling thread works too.  If the system refuses a thread, the tasks left
// simply run on the threads already going.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tessil::kernels {

// Worker count for `tasks` tasks: at most the cores, the tasks and `max_threads`.
inline std::ptrdiff_t worker_count(std::ptrdiff_t tasks, std::ptrdiff_t max_threads) {
    const auto cores =
        static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max<std::ptrdiff_t>(1, std::min({tasks, cores, max_threads}));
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
