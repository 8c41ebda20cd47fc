// Residual focus: rows with large gradients relative to the median gradient
// get their gradient (and by `residual_focus_hessian_mode` their hessian)
// scaled up, by at most `residual_focus_max_scale`. In split-only mode the
// weights go to copies that only the split search sees.
#pragma once

#include <span>

#include "model/model_record.h"

namespace vellox {

// Whether focus applies at all: alpha > 0 and task "regression" or "binary".
bool residual_focus_on(const VelloxModel& m);

// Whether focus applies to the split lists only (`residual_focus_mode`
// "split", "structure", "split_only" or "structure_only", exactly).
bool residual_focus_split_only(const VelloxModel& m);

// Rescales g and h in place. With scale = max(upper median of the finite
// |g|, 1e-12), z = clamp(|g| / scale, 0, 50) (NaN gives 50), u = z / (1 + z)
// (redescending by tau / (tau + z) when tau > 0), the gradient weight is
// clamp(alpha * u + 1, 1e-6, S) and h := max(h * hessian weight, 1e-16).
// No change when focus is off, the lists differ in length, or no g is finite.
void residual_focus_weights(const VelloxModel& m, std::span<double> grad, std::span<double> hess);

}  // namespace vellox
