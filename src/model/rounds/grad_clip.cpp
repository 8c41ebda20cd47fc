/*
 * Clamps each gradient into [-limit, limit]; a limit that is not positive, or is NaN, changes
 * nothing.
 */
#include "model/rounds/grad_clip.h"

#include "util/numeric.h"

namespace vellox {

void clip_gradients(double limit, std::span<double> grad) {
  if (!(limit > 0.0)) return;
  for (double& g : grad) g = clamp_keep_nan(g, -limit, limit);
}

}  // namespace vellox
