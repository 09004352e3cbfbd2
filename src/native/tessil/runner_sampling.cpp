#include "tessil/runner_sampling.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessil/kernels/runner_intervals.hpp"

namespace tessil::runner {

namespace {

// Frequencies of the calendar (pandas aliases) whose steps differ in length: business days,
// month, quarter and year starts and ends with every anchor.  A series on one of them that misses
// a few stamps is recognised by them; weeks and other fixed steps by the dominant interval.
const std::vector<std::string>& calendar_candidates() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out = {"B", "MS", "ME"};
        const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
        for (int i = 0; i < 3; ++i) {
            out.push_back(std::string("QS-") + months[i]);
            out.push_back(std::string("QE-") + months[i]);
        }
        for (const char* month : months) {
            out.push_back(std::string("YS-") + month);
            out.push_back(std::string("YE-") + month);
        }
        return out;
    }();
    return names;
}

// The frequency pandas infers for the stamps when it is a calendar one (its steps are not all of
// one length: business days, weeks, months, quarters, years); None otherwise.
py::object inferred_calendar_frequency(const py::object& pd, const py::object& stamps) {
    py::object freq = guarded(
        [&]() -> py::object {
            return pd.attr("DatetimeIndex")(stamps, py::arg("freq") = "infer").attr("freq");
        },
        PyExc_Exception, [](py::error_already_set&) -> py::object { return py::none(); });
    if (freq.is_none()) return freq;
    py::object offsets = pd.attr("offsets");
    if (py::isinstance(freq, offsets.attr("Tick")) || py::isinstance(freq, offsets.attr("Day")))
        return py::none();
    return freq;
}

// The calendar frequency of the stamps (a DatetimeIndex), with at most a few of its dates
// missing (the share present at least `threshold`); None when they follow none.
py::object calendar_frequency(const py::object& pd, const py::object& stamps,
                              const py::object& threshold) {
    py::object freq = inferred_calendar_frequency(pd, stamps);
    if (!freq.is_none()) return freq;
    const std::size_t n = py::len(stamps);
    py::object first = stamps[py::int_(0)], last = stamps[py::int_(-1)];
    for (const auto& name : calendar_candidates()) {
        py::str candidate(name);
        py::object dates = pd.attr("date_range")(first, last, py::arg("freq") = candidate);
        const std::size_t expected = py::len(dates);
        if (expected < n || expected == 0) continue;
        if (!is_true(stamps.attr("isin")(dates).attr("all")())) continue;
        if (py::float_(static_cast<double>(n) / static_cast<double>(expected)) >= threshold) {
            return std::move(candidate);
        }
    }
    return py::none();
}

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
    // Months, quarters, years and business days have steps of different lengths: such a series
    // is regular by the calendar, and is resampled at its calendar frequency where dates are
    // missing.
    if (is_datetime(head)) {
        py::object stamps = pd.attr("DatetimeIndex")(head);
        py::object freq = calendar_frequency(pd, stamps, threshold);
        if (!freq.is_none()) {
            py::object dates = pd.attr("date_range")(stamps[py::int_(0)], stamps[py::int_(-1)],
                                                     py::arg("freq") = freq);
            if (py::len(dates) == n) return std::nullopt;
            if (!job.time_format.is_none()) {
                job.data = resampled(job, freq);
                return std::nullopt;
            }
        }
    }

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
