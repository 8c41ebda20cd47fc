// Validation record and early stopping of the single-output loop, and the
// two lines it writes to standard error.
#pragma once

#include <cstdint>
#include <string>

#include "util/stderr_text.h"

namespace vellox {

struct EarlyStopping {
  double best_loss = 1.7976931348623157e308;  // the largest finite f64
  uint64_t best_tree_count = 0;               // trees after the round that set best_loss
  uint64_t patience = 0;                      // rounds since best_loss last improved

  // Records one round's loss with `tree_count` trees in the ensemble; true
  // when the run stops this round. A NaN loss, or one equal to the best, is
  // no improvement. early_stopping_rounds = 0 never stops.
  bool record(double loss, uint64_t tree_count, uint64_t early_stopping_rounds);
};

// Fixed six decimals; NaN as "NaN", infinities as "inf" and "-inf".
std::string format_loss(double v);

// "[{round}]\tvalid-loss={loss}\tbest={best}\tbest_trees={n}\n", round 1-based.
std::string validation_line(uint64_t round, double loss, double best, uint64_t best_trees);
// "early stopping at round {round}, best_trees={n}\n".
std::string early_stopping_line(uint64_t round, uint64_t best_trees);

// Whether round r (0-based) prints its validation line under `verbose` > 0.
inline bool prints_validation_line(uint64_t r, uint64_t verbose, bool stops) {
  return verbose != 0 && (r == 0 || (r + 1) % verbose == 0 || stops);
}

}  // namespace vellox
