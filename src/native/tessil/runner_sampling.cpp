#include "tessil/runner_sampling.hpp"

#include <algorithm>
#include <cstdint>

#include "tessil/kernels/runner_intervals.hpp"

namespace tessil::runner {

namespace {

// The table resampled at `rule` (means of the numeric columns, gaps filled forward), with the
// time column first.
py::object resampled(const Job& job, const py::object& rule) {
    py::object table = job.data.attr("resample")(rule, py::arg("on") = job.time_column)
                           .attr("mean")(py::arg("numeric_only") = true);
    table.attr("insert")(py::arg("loc") = 0, py::arg("column") = job.time_column,
                         py::arg("value") = table.attr("index"));
    table = table.attr("reset_index")(py::arg("drop") = true);
    return table.attr("ffill")();
}

}  // namespace

Outcome regularise(Job& job) {
    const std::size_t rows = rows_of(job.data);
    const std::size_t n = std::min<std::size_t>(rows, 2000);
    py::object head = job.data[job.time_column].attr("iloc")[py::slice(0, n, 1)];
    auto times = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        time_as_int64(head).attr("to_numpy")());
    if (!times) throw py::error_already_set();
    if (static_cast<std::size_t>(times.size()) != n) {
        raise(PyExc_ValueError, "The time column could not be read as one value per row.");
    }
    tessil::kernels::DominantInterval dominant;
    {
        const std::int64_t* data = times.data();
        py::gil_scoped_release release;
        dominant = tessil::kernels::dominant_interval(data, n);
    }
    const auto total = static_cast<long long>(dominant.total);
    const auto count = static_cast<long long>(dominant.count);
    if (count >= total - 1) return std::nullopt;

    py::object pd = global("pd");
    py::object threshold = global("UNIFORM_SAMPLING_THRESHOLD");
    py::float_ share(static_cast<double>(count) * 1.0 / static_cast<double>(total));
    if (share >= threshold && !job.time_format.is_none()) {
        job.data = resampled(
            job, pd.attr("Timedelta")(py::int_(dominant.interval), py::arg("unit") = "ns"));
        return std::nullopt;
    }
    return error_dict(
        py::str("The initial check on data suggest that the time series is not "
                "regularly sampled. Correct the time sampling and try again."));
}
}  // namespace tessil::runner
