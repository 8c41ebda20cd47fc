// Tree dropout (`dart_rate` = d > 0). Each round every tree of the ensemble
// is dropped with probability d: the dropped trees leave the training
// margins, the round's gradients are taken without them, the new trees get
// the factor W / (k + 1) (W the dropped trees' weight sum, k their count)
// and at the end of the round each dropped tree's weight becomes
// w * k / (k + 1) and it returns to the margins at that weight.
//
// Cache: for every tree its leaf per training row, in the narrowest of u8,
// u16 and u32 that holds its node indices. A tree's output on a row is
// recomputed from that leaf with the full leaf-output rule, the same bits
// as a walk, so dropping a tree costs one pass over the rows and a refit of
// the leaf values needs no cache refresh.
//
// Row loops: sequential below 4,096 rows, else chunks of 1,024 rows; each
// row applies the dropped trees in increasing index order, so the result is
// the sequential loop's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "util/rng.h"

namespace vellox {

class TreeDropout {
 public:
  explicit TreeDropout(double rate) : rate_(rate) {}
  bool on() const { return rate_ > 0.0; }

  // Caches the leaf of every training row in the tree as pushed (entries of
  // `leaf_of_row` other than NO_FEATURE are trusted when it has one entry
  // per row).
  void append(const DecisionTree& t, const BinnedData& bins, std::span<const uint32_t> leaf_of_row);

  // One uniform draw per tree in index order; the dropped trees leave
  // `margins` at lr * their weight. Returns whether any tree was dropped.
  bool drop(const VelloxModel& m, const BinnedData& bins, std::span<double> margins, Rng& rng);

  // The round's factor for its new trees: W / (k + 1), or 1 without drops.
  double factor() const { return factor_; }

  // End of a round: the dropped trees' weights become w * k / (k + 1) and
  // they return to the training margins; the evaluation margins follow the
  // weight change, so they stay the margins of the model as it stands.
  void rescale(VelloxModel& m, const BinnedData& bins, std::span<double> margins,
               const EvalSet* eval, std::span<double> eval_margins);

  // Adds factor * (tree j's output) to every training row of `margins`.
  void add_output(size_t tree, const DecisionTree& t, const BinnedData& bins,
                  std::span<double> margins, double factor) const;

  size_t cached_trees() const { return leaves_.size(); }
  std::span<const size_t> dropped() const { return dropped_; }

 private:
  // Exactly one of the three lists holds the leaves.
  struct LeafList {
    std::vector<uint8_t> small;
    std::vector<uint16_t> narrow;
    std::vector<uint32_t> wide;
    uint32_t at(size_t row) const {
      if (!small.empty()) return small[row];
      return narrow.empty() ? wide[row] : narrow[row];
    }
  };

  double rate_;
  double factor_ = 1.0;
  std::vector<size_t> dropped_;
  std::vector<double> dropped_weights_;  // their weights when dropped
  std::vector<LeafList> leaves_;         // one per tree, in tree order
};

}  // namespace vellox
