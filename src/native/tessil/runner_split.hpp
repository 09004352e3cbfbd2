// The training and test parts of a run driver job, and its look-back window.
#pragma once

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// Training and test parts by execution mode ("Stream": a time-ordered split, "Batch": the whole
// table twice).  A time-ordered split is refused when it leaves no training rows, or fewer than
// the look-back estimate reads when the look-back window is to be estimated.
Outcome split(Job& job);

// The look-back window: estimated when asked to (None or "auto": the largest of six estimates,
// each capped at 50), then checked against the training rows.
Outcome fix_lookback(Job& job);

}  // namespace tessil::runner
