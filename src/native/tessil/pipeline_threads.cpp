#include "tessil/pipeline_threads.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tessil/parallel_support.hpp"

namespace tessil::pipeline {

namespace {

// How many threads of the whole machine are running or ready to run right now, this one
// included (Linux's /proc/loadavg); 0 when it cannot be read.  Unlike the load average, which
// trails the last minute and counts tasks waiting on disks too, it sees other jobs that have
// just started, and no job that has gone.  A few readings a millisecond apart, the middle one
// kept, so that one moment's burst does not decide.
long threads_running_now() {
    constexpr int kReadings = 5;
    std::vector<long> seen;
    for (int k = 0; k < kReadings; ++k) {
        if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream file("/proc/loadavg");
        double average = 0.0;
        std::string field;
        long running = 0;
        // "0.52 0.58 0.59 3/467 12345": the fourth field is running / existing.
        if (file >> average >> average >> average >> field) running = std::atol(field.c_str());
        if (running > 0) seen.push_back(running);
    }
    if (seen.empty()) return 0;
    std::nth_element(seen.begin(), seen.begin() + seen.size() / 2, seen.end());
    return seen[seen.size() / 2];
}

}  // namespace

// A fit on small data runs its libraries on one thread; a large one on a few, not every core,
// nor more than the cores that other running threads leave free right now, nor more than the
// user's limit.  Their pools spin while waiting, so threads past the free cores only wait: four
// prediction jobs at once, each fitting boosted trees on 40,000 windows of 100 values, took
// 60-86 s each with four threads a fit, 14-21 s with one.  Yet on a machine whose load average
// is high while its cores are not all running (tasks waiting on disks, or a burst that has
// ended), fewer threads only slow the fit: 1.9 s on one thread, 0.7 s on four.
py::object bounded_threads(py::handle data, const tessil::Body& body) {
    constexpr long kThreadedCells = 2000000;
    if (tessil::in_one_thread_task()) return body();  // already on one thread, side by side
    if (data.attr("size").cast<long>() < kThreadedCells) return tessil::sized_threads(data, body);
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    long threads = std::max(1L, std::min(4L, cores / 2));
    const long running = threads_running_now();
    if (running > 0) threads = std::min(threads, std::max(1L, cores - (running - 1)));
    const long limit = tessil::user_thread_limit();
    if (limit > 0) threads = std::min(threads, limit);  // never above what the user set
    return tessil::within(
        tessil::import("threadpoolctl.threadpool_limits")(py::arg("limits") = threads), body);
}

}  // namespace tessil::pipeline
