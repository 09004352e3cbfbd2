// Checks of a run driver job's input: the table, its columns, the time column's format, the
// values and the sizes.  Each gives an error result for what it refuses.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// The argument is a table of an accepted size holding the named columns, and the settings that
// take enumeration members are not texts.
Outcome check_input(Job& job);

// The time column becomes date-times, or stays as integer time stamps.
Outcome convert_time_column(Job& job);

// Numeric, unique, finite, varying and mostly present values.
Outcome check_values(Job& job);

// The number of feature columns and the observation window.
Outcome check_sizes(Job& job);

}  // namespace tessil::runner
