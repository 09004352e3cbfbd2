// The run driver's command line.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// Reads the options, runs the job and prints the parameters, the result and the number of
// processors; returns the job's result.
py::object run_command_line();

// `main()`: run_command_line(), returning None.
py::object command_line(Args& a);

// The program's exit status for a job result: 1 when it holds an "error" key, 0 otherwise, so
// that scripts and schedulers can tell a failed job from a finished one.
int exit_status(const py::object& result);

}  // namespace tessil::runner
