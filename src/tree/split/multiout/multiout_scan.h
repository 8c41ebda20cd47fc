// Per-feature split scan of a multi-output tree node: bins the node's rows
// once into per-bin K-class statistics, then scores every threshold of a
// numeric feature (missing rows left, then right) or hands the bins to the
// categorical search. Every candidate is scored by one rule, the multi-output
// candidate score (multiout_scan_detail.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/category_order.h"
#include "tree/split/multiout/multiout_hist.h"
#include "tree/split/multiout/multiout_stats.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_rules.h"

namespace vellox {

// The training data a multi-output search reads. g and h are class-major
// (class k of row r at k*n + r); p is row-major (row r, class k at r*K + k)
// and may be empty when no full statistics are wanted.
struct MultiOutData {
  const BinnedData& binned;
  std::span<const double> g;
  std::span<const double> h;
  std::span<const double> p;
  size_t K = 0;
  size_t n = 0;
};

// The settings of one tree's multi-output search: the tree's L2 weight and the
// model fields of these names.
struct MultiOutSettings {
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double gain_penalty = 0.0;
};

// A tree's search settings from its split rules (the rules' lambda_reg is the
// tree's L2 weight) and its floored minimum child weight.
MultiOutSettings multiout_settings(const SplitRules& rules, double min_child_weight);

// What a grower may hand over beyond a node's rows. pairs, when set, are the
// node's gradient pairs aligned with its rows (the layout of multiout_hist.h),
// read instead of the class-major g and h. hist, when set with its layout,
// holds the node's blocks: a diagonal scan of a feature with a block reads it
// instead of passing over the rows. Unset fields make the scans pass over the
// rows and read the class-major gradients.
struct MultiOutNodeSums {
  const double* pairs = nullptr;
  const MultiOutHistLayout* layout = nullptr;
  const MultiOutHist* hist = nullptr;
};

// One node as the scans see it. P and Q are read only with full statistics;
// parent is then the node's multiout_side_gain (otherwise the scan computes the
// diagonal parent itself). w is the node's unit projection direction, read by
// categorical features. seed is the noise seed.
struct MultiOutNode {
  std::span<const uint32_t> rows;
  std::span<const double> G;
  std::span<const double> H;
  std::span<const double> P;
  std::span<const double> Q;
  std::span<const double> w;
  double parent = 0.0;
  uint64_t seed = 0;
  MultiOutNodeSums sums{};
};

// Work buffers of one scan, sized once per tree (or per parallel task) and
// reused for every feature; only the bins a feature uses are cleared.
//   block, block_counts: the feature's block when the scan bins the rows
//     itself (multiout_hist.h: slot b at b*2K, the missing slot after the bins)
//   Gm, Hm: missing-row class sums (K), copied from the block's missing slot
//   Gb, Hb: K class blocks of stride S = Gb.size() / K, (class k, bin b) at
//     k*S + b: the random-threshold search's own bins
//   Pb: (bin b, class k) at b*K + k;  Qb: (bin b, k, l) at b*K*K + k*K + l
//   Pm, Qm: missing-row probability sums (K) and outer products (K*K)
//   (the scan sums only the lower triangle k >= l of Qb and Qm; the upper
//   entries stay 0 after it clears them, and no side gain reads them)
// The rest is the scan's own work space (side sums, the solve, the category
// orders), kept here so that no threshold or feature allocates.
struct MultiOutScanScratch {
  std::vector<double> block;
  std::vector<uint32_t> block_counts;
  std::vector<double> Gb, Hb, Gm, Hm, Pb, Qb, Pm, Qm;

  // Running and side sums: left (lg..lq), right (rg..rq), prefix (sg..sq).
  std::vector<double> lg, lh, lp, lq, rg, rh, rp, rq, sg, sh, sp, sq;
  // The diagonal threshold scan's pairs (2K each: prefix, node minus missing,
  // left, right) and its per-class side values (K each).
  std::vector<double> prefix_pairs, present_pairs, left_pairs, right_pairs, left_terms, right_terms;
  SideGainScratch solve;
  // Categorical search.
  std::vector<size_t> present, order, chosen;
  std::vector<double> v, cat_score, catv;
  std::vector<std::vector<double>> directions;
  std::vector<CategoryStat> records;

  // Buffers for K classes and up to max_bins bins; the probability buffers
  // only when `full` (they hold max_bins * K * K doubles).
  void size_for(size_t K, size_t max_bins, bool full);
};

// The largest bin count of any feature (edges, plus one for a categorical feature).
size_t multiout_max_bins(const BinnedData& binned);

// Best split of `node` on `feature`. Full statistics are used when K >= 3,
// full_request is set and every probability buffer (p, node P/Q, Pb, Qb, Pm,
// Qm) is large enough; otherwise the scan scores diagonally on G and H. A
// feature with fewer than two bins, or no admissible candidate, gives gain
// -inf with threshold 0 and missing_goes_left true.
SplitCandidate multiout_scan_feature(uint64_t feature, const MultiOutData& data, const MultiOutSettings& settings,
                                     const MultiOutNode& node, bool full_request, MultiOutScanScratch& scratch);

}  // namespace vellox
