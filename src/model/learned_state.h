// Clearing the learned state a fit rebuilds.
#pragma once

#include "model/model_record.h"

namespace vellox {

// Empties the engineered-feature tables of earlier fits (interaction pairs,
// ordered statistics, fold evidence, usage averages). Options are left alone.
void reset_engineered_state(VelloxModel& m);

}  // namespace vellox
