// The result of a run driver job: timestamped scores, labels and thresholds from a family
// result, and its JSON form.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// The job result from the family result (or the family's error), with each time stamp written
// in the job's time format; `start` is when the job began.
py::dict assemble(const Job& job, const py::object& family, const py::object& start);

// Writes `value` to `path` as JSON that strict readers accept: non-finite numbers become null,
// numpy scalars and arrays plain numbers and lists.  A regular file or a new path gets the text
// in a new file in the same folder, which then replaces it in one step, so that `path` never
// holds a truncated text, even when the job is killed while writing; a symbolic link keeps its
// place and its final target is replaced that way, in the target's folder.  A path that exists
// and is not a regular file (a named pipe, a device) is written in place.  Errors name `path`,
// and the new file is removed on any error or exception that ends the write.
void write_json(const py::object& path, const py::object& value);

}  // namespace tessil::runner
