/*
 * Tracks the best validation loss and a patience counter across rounds, and builds the lines the
 * loop writes to standard error.
 */
#include "model/loop/boosting_loop_validation.h"

namespace vellox {

bool EarlyStopping::record(double loss, uint64_t tree_count, uint64_t early_stopping_rounds) {
  // Strict less-than: with early_stopping_rounds 3, losses 0.5, 0.4, 0.4, 0.45, 0.41 stop on the
  // fifth round, the tie counting as a miss.
  if (loss < best_loss) {
    best_loss = loss;
    best_tree_count = tree_count;
    patience = 0;
    return false;
  }
  patience += 1;
  return early_stopping_rounds != 0 && patience >= early_stopping_rounds;
}

std::string format_loss(double v) { return fixed6_text(v); }

std::string validation_line(uint64_t round, double loss, double best, uint64_t best_trees) {
  return "[" + std::to_string(round) + "]\tvalid-loss=" + format_loss(loss) +
         "\tbest=" + format_loss(best) + "\tbest_trees=" + std::to_string(best_trees) + "\n";
}

std::string early_stopping_line(uint64_t round, uint64_t best_trees) {
  return "early stopping at round " + std::to_string(round) +
         ", best_trees=" + std::to_string(best_trees) + "\n";
}

}  // namespace vellox
