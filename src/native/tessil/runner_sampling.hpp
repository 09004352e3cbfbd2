// Sampling check of a run driver job: the time column must be (nearly) regularly sampled; a
// table with a few gaps is resampled to its regular interval.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// The table sorted by time, regular or made regular; an error result otherwise.
Outcome regularise(Job& job);

}  // namespace tessil::runner
