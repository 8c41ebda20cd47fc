/*
 * Tracks the best validation loss for early stopping and formats the progress lines written to
 * standard error while boosting.
 */
#include "model/boosting_loop_validation.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace vellox {

// Only a strictly lower loss counts as improvement and resets patience, so equal losses also count
// against it; with early_stopping_rounds 3, a best round followed by three rounds that do not
// improve returns true on the third, and 0 never stops.
bool EarlyStopping::record(double loss, uint64_t tree_count, uint64_t early_stopping_rounds) {
  if (loss < best_loss) {
    best_loss = loss;
    best_tree_count = tree_count;
    patience = 0;
    return false;
  }
  patience += 1;
  return early_stopping_rounds != 0 && patience >= early_stopping_rounds;
}

std::string format_loss(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The exact decimal expansion with six decimals; the largest f64 needs
  // 309 integer digits.
  std::vector<char> buf(400);
  // 400 bytes hold the longest result: 309 integer digits, a sign, the point and six decimals.
  const int n = std::snprintf(buf.data(), buf.size(), "%.6f", v);
  return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

std::string validation_line(uint64_t round, double loss, double best, uint64_t best_trees) {
  return "[" + std::to_string(round) + "]\tvalid-loss=" + format_loss(loss) +
         "\tbest=" + format_loss(best) + "\tbest_trees=" + std::to_string(best_trees) + "\n";
}

std::string early_stopping_line(uint64_t round, uint64_t best_trees) {
  return "early stopping at round " + std::to_string(round) +
         ", best_trees=" + std::to_string(best_trees) + "\n";
}

void write_stderr_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushed at once so each line shows up while training is still running.
  std::fflush(stderr);
}

}  // namespace vellox
