// A whole run driver job: the checks, the sampling, the split, the look-back window, the family
// runner of the algorithm type and the result.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// `series_outlier_runner_wrapper(data, ...)`: the job on a DataFrame.  Failures come back as a
// result with an "error" key.
py::object run_job(Args& a);

// `series_outlier_runner(dataName, ...)`: the job on a DataFrame or a .csv, .json or .csv.gz
// file; the result is also written as JSON when `outputdataName` is not empty.  Every argument
// but `dataName` and `outputdataName` goes on to the wrapper under its own name.
py::object run_job_on_file(Args& a);

}  // namespace tessil::runner
