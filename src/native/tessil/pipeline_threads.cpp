#include "tessil/pipeline_threads.hpp"

#include <algorithm>
#include <thread>

#include "tessil/parallel_support.hpp"

namespace tessil::pipeline {

// A fit on small data runs its libraries on one thread; a large one on a few, not every core
// (their pools spin while waiting), nor more than the user's limit.  The machine's load does
// not lower the count: the scheduler shares the cores among all runnable threads, so on a busy
// machine a fit on fewer threads gets a smaller share and takes longer (a boosted-tree fit on
// 40,000 windows of 100 values: 1.9 s on one thread, 0.7 s on four, with 7 of 8 cores busy).
py::object bounded_threads(py::handle data, const tessil::Body& body) {
    constexpr long kThreadedCells = 2000000;
    if (tessil::in_one_thread_task()) return body();  // already on one thread, side by side
    if (data.attr("size").cast<long>() < kThreadedCells) return tessil::sized_threads(data, body);
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    long threads = std::max(1L, std::min(4L, cores / 2));
    const long limit = tessil::user_thread_limit();
    if (limit > 0) threads = std::min(threads, limit);  // never above what the user set
    return tessil::within(
        tessil::import("threadpoolctl.threadpool_limits")(py::arg("limits") = threads), body);
}

}  // namespace tessil::pipeline
