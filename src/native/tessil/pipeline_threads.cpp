#include "tessil/pipeline_threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tessil/parallel_support.hpp"

namespace tessil::pipeline {

// A fit on small data runs its libraries on one thread; a large one on a few, not every core,
// nor more than the cores that the machine's load leaves free (their pools spin while waiting,
// and on a busy machine threads past the free cores only wait), nor more than the user's limit.
py::object bounded_threads(py::handle data, const tessil::Body& body) {
    constexpr long kThreadedCells = 2000000;
    if (tessil::in_one_thread_task()) return body();  // already on one thread, side by side
    if (data.attr("size").cast<long>() < kThreadedCells) return tessil::sized_threads(data, body);
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    long threads = std::max(1L, std::min(4L, cores / 2));
    double load = 0.0;
    if (getloadavg(&load, 1) == 1) {  // glibc
        threads = std::min(threads, std::max(1L, cores - static_cast<long>(load)));
    }
    const long limit = tessil::user_thread_limit();
    if (limit > 0) threads = std::min(threads, limit);  // never above what the user set
    return tessil::within(
        tessil::import("threadpoolctl.threadpool_limits")(py::arg("limits") = threads), body);
}

}  // namespace tessil::pipeline
