#include <gtest/gtest.h>

#include <vector>

#include "model/multiclass/multiclass_folds.h"

namespace vellox {
namespace {

TEST(MulticlassFolds, FiveFoldsNeedTwentyRows) {
  EXPECT_FALSE(decide_fold_ordered(5, false, false, 19).use);
  EXPECT_EQ(decide_fold_ordered(5, false, false, 19).folds, 0u);
  const FoldDecision d = decide_fold_ordered(5, false, false, 20);
  EXPECT_TRUE(d.use);
  EXPECT_EQ(d.folds, 5u);
  EXPECT_FALSE(decide_fold_ordered(0, false, false, 1000).use);
  EXPECT_FALSE(decide_fold_ordered(4, true, false, 1000).use);
  EXPECT_EQ(decide_fold_ordered(16, false, false, 64).folds, 16u);

  FoldTracks t;
  const std::vector<double> start(20 * 2, 0.5);
  deal_folds(t, 5, 3, 20, 2, start);
  std::vector<int> per_fold(5, 0);
  for (uint8_t f : t.fold) per_fold[f] += 1;
  EXPECT_EQ(per_fold, std::vector<int>(5, 4));
  EXPECT_EQ(t.tracks, std::vector<double>(5 * 40, 0.5));
}

TEST(MulticlassFolds, TrackValuesLeaveTheRowsOwnFoldOut) {
  // Two folds, one class, one leaf with rows of both folds and one leaf
  // holding only fold-0 rows.
  FoldTracks t;
  const std::vector<double> start(4, 0.0);
  deal_folds(t, 2, 1, 4, 1, start);
  t.fold = {0, 1, 0, 0};
  const std::vector<uint32_t> leaves = {1, 1, 2, 2};
  const std::vector<double> g = {1.0, -2.0, 0.5, 0.5}, h = {1.0, 1.0, 1.0, 1.0};
  update_fold_tracks(t, leaves, 3, g, h, 1.0, 0.1, 0, 1.0);
  // Row 0 (fold 0, leaf 1): the other fold's row alone: -0.1 * -2 / (1 + 1).
  EXPECT_DOUBLE_EQ(t.tracks[0 * 4 + 0], -0.1 * -2.0 / 2.0);
  EXPECT_DOUBLE_EQ(t.tracks[1 * 4 + 1], -0.1 * 1.0 / 2.0);
  // Leaf 2 holds only fold-0 rows: H' = 0, the track stays.
  EXPECT_EQ(t.tracks[2], 0.0);
  EXPECT_EQ(t.tracks[3], 0.0);
  // The negated tree moves the other way.
  update_fold_tracks(t, leaves, 3, g, h, 1.0, 0.1, 0, -1.0);
  EXPECT_EQ(t.tracks[0], 0.0);
  EXPECT_DOUBLE_EQ(track_divergence(t, std::vector<double>(4, 0.0)), 0.0);
}

TEST(MulticlassFolds, DebugLines) {
  EXPECT_EQ(fob_setup_line(5, false, false, 19, false, 0),
            "[fob-debug] fold_ordered=5 multi_output=false ordered_multi=false n_rows=19 -> "
            "use_fob=false fob_f=0\n");
  EXPECT_EQ(fob_divergence_line(2, 1.25), "[fob-debug] round=2 k=0 track-divergence=1.250000\n");
}

}  // namespace
}  // namespace vellox
