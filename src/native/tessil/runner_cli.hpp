// The run driver's command line.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// `main()`: reads the options, runs the job and prints the parameters, the result and the
// number of processors.
py::object command_line(Args& a);

}  // namespace tessil::runner
