// The training job of `fit_binned`: trains against bins a VelloxDataset
// computed once, without binning, engineered columns or an evaluation-set
// build of its own (the dataset's evaluation rows are used as they are).
#pragma once

#include "model/fit/fit_inputs.h"

namespace vellox {

// Clears the model's learned state, fixes the initial score and margins,
// runs the boosting loop and the corrective block refit and moves in.bins
// into the model. Failures inside
// are internal faults.
void run_fit_binned(BinnedFitInputs& in);

}  // namespace vellox
