// The result of a run driver job: timestamped scores, labels and thresholds from a family
// result, and its JSON form.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// The job result from the family result (or the family's error); `start` is when the job began.
py::dict assemble(const Job& job, const py::object& family, const py::object& start);

// Writes `value` to `path` as JSON that strict readers accept: non-finite numbers become null,
// numpy scalars and arrays plain numbers and lists.  The text goes to a new file in the same
// folder, which then replaces `path` in one step, so that `path` never holds a truncated text,
// even when the job is killed while writing.
void write_json(const py::object& path, const py::object& value);

}  // namespace tessil::runner
