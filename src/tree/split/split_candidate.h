// The one record every split search reports its best split in.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "tree/decision_tree.h"

namespace vellox {

struct SplitCandidate {
  double gain = -std::numeric_limits<double>::infinity();  // -inf: no split
  uint64_t feature = 0;
  uint64_t threshold_bin = 0;  // numeric: bins at most this go left
  bool missing_goes_left = true;
  bool is_cat = false;
  std::vector<uint64_t> cat_mask;  // bit b of word b / 64: bin b goes left
  bool is_oblique = false;
  std::array<uint32_t, 2> oblique_features{NO_FEATURE, NO_FEATURE};
  std::array<float, 2> oblique_weights{0.0f, 0.0f};
  float oblique_threshold = 0.0f;
  bool is_cat_pair = false;
  uint32_t feat2 = NO_FEATURE;
  std::vector<uint8_t> bucket_map_a;
  std::vector<uint8_t> bucket_map_b;
  uint64_t cell_mask = 0;
  uint8_t k_buckets = 0;
  // Left child's sums when the search computed them; NaN tells the consumer
  // to sum the left rows itself.
  double left_grad_sum = std::numeric_limits<double>::quiet_NaN();
  double left_hess_sum = std::numeric_limits<double>::quiet_NaN();

  bool is_split() const { return gain != -std::numeric_limits<double>::infinity(); }

  // "No split" for a scan of the given feature.
  static SplitCandidate none(uint64_t scanned_feature) {
    SplitCandidate c;
    c.feature = scanned_feature;
    return c;
  }
};

}  // namespace vellox
