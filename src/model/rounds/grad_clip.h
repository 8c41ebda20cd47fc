// Gradient clipping (`grad_clip` = c > 0): every g clamped to [-c, c]; a NaN
// gradient stays NaN; hessians untouched.
#pragma once

#include <span>

namespace vellox {

void clip_gradients(double limit, std::span<double> grad);

}  // namespace vellox
