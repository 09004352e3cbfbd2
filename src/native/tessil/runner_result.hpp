// The result of a run driver job: timestamped scores, labels and thresholds from a family
// result.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// The job result from the family result (or the family's error), with each time stamp written
// in the job's time format; `start` is when the job began.
py::dict assemble(const Job& job, const py::object& family, const py::object& start);

}  // namespace tessil::runner
