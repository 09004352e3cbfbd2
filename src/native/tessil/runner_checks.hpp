// Checks of a run driver job's input: the table, its columns, the time column's format, the
// values and the sizes.  Each gives an error result for what it refuses.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// The argument is a table of an accepted size holding the named columns, the settings that take
// enumeration members are not texts, and the split ratio and scoring threshold are numbers they
// take.
Outcome check_input(Job& job);

// What the split ratio and the scoring threshold take, for the job's and the command line's
// messages.
extern const char* const kSplitRatioTakes;
extern const char* const kThresholdTakes;

// True when the execution mode splits the rows into training and test rows (stream mode): only
// then is the split ratio read.
bool splits_rows(const py::object& execution_mode);

// A share of the rows strictly between 0 and 1, or a whole number of rows from 1 up.
bool is_split_ratio(const py::object& ratio);

// A number that is not NaN.
bool is_threshold(const py::object& threshold);

// The time column becomes date-times, or stays as integer time stamps.
Outcome convert_time_column(Job& job);

// Numeric, unique, finite, varying and mostly present values.
Outcome check_values(Job& job);

// The number of feature columns and the observation window.
Outcome check_sizes(Job& job);

}  // namespace tessil::runner
