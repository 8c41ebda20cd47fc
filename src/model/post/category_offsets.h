// Per-category additive offsets of a "binary" model, fitted after training
// by a few Newton passes over the categorical raw columns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/loop/ensemble_margins.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// Empties cat_offset_maps, then, for task "binary" with cat_offset_smooth > 0
// and cat_offset_passes > 0, fills one map per raw column: the categorical
// columns (cat_features) get, per key (the raw value truncated toward zero to
// a signed 64-bit integer, saturating), the sum over min(passes, 4) passes of
// o = clamp(-G / (H + smooth), -2, 2) from the logistic gradient sums of the
// key's rows at the current margins (margins as prediction computes them;
// offsets with |o| <= 1e-12 are not stored). Per-key sums run in row order,
// so the hash maps' order never reaches a value.
void fit_category_offsets(VelloxModel& m, const BinnedData& bins, const TrainingRows& rows);

}  // namespace vellox
