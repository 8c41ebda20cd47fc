#include "tree/grow/grow_oblivious.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_invoke.h>

#include "tree/grow/grow_common.h"
#include "tree/split/histogram.h"
#include "tree/grow/oblivious_histograms.h"
#include "tree/grow/oblivious_level.h"
#include "tree/grow/row_partition.h"
#include "util/parallel.h"
#include "tree/tree_builder.h"
#include "util/rng.h"

namespace vellox {
namespace {

// Rows from which a level's nodes are summed and partitioned in parallel.
constexpr uint64_t kParallelRows = 16384;

// Rows per chunk of a node's sums: the top levels' nodes are summed in
// parallel pieces.
constexpr size_t kSumChunk = size_t{1} << 15;

// Largest level (node count) that is still split.
constexpr uint64_t kMinLevelCap = 32768;

// The damped value; 0 for a node without rows, whatever lambda is.
double oblivious_value(double G, double H, uint64_t n, double lambda, double l1) {
  if (n == 0) return 0.0;
  return damped_node_value(G, H, n, lambda, l1);
}

void set_leaf(TreeBuilder& b, uint32_t node, double H, uint64_t n, double value) {
  b.node_h_sum[node] = H;
  b.node_count[node] = node_count_of(n);
  b.split_features[node] = NO_FEATURE;
  b.values[node] = value;
}

// Sums of a node summed from its rows: (G, H) as sum_grad_hess adds them
// within chunks of kSumChunk rows, the chunks' sums added in chunk order
// (one chunk for most nodes); the squared gradients, in row order, only
// where leaf_var_shrink reads them.
LevelNodeSums row_sums(std::span<const double> g, std::span<const double> h, std::span<const uint32_t> rows,
                       bool squares) {
  const GradHessSum s = ordered_reduce(
      rows.size(), kSumChunk, GradHessSum{},
      [&](size_t b, size_t e) { return sum_grad_hess(g, h, rows.subspan(b, e - b)); },
      [](GradHessSum a, GradHessSum c) { return GradHessSum{a.grad + c.grad, a.hess + c.hess}; });
  LevelNodeSums out{s.grad, s.hess, 0.0, static_cast<double>(rows.size())};
  if (squares)
    for (const uint32_t r : rows) out.q += g[r] * g[r];
  return out;
}

// The sibling of a child summed from its rows. The count is exact; a child
// without rows is always the one summed (left_child_is_built), so its sums
// are exact zeros and its sibling's are the parent's.
LevelNodeSums minus(const LevelNodeSums& parent, const LevelNodeSums& child) {
  return {parent.g - child.g, parent.h - child.h, parent.q - child.q, parent.n - child.n};
}

}  // namespace

DecisionTree grow_tree_oblivious(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                                 std::span<const uint32_t> rows, const ObliviousParams& p) {
  check_grow_rows(data, g, h, rows, "grow_tree_oblivious");
  const uint64_t N = rows.size();
  TreeBuilder b = tree_builder_with_capacity(builder_reservation(p.max_depth, N));
  std::vector<uint32_t> order(N);
  parallel_copy(rows, order.data());
  std::vector<std::pair<uint64_t, uint64_t>> ranges{{0, N}};
  std::vector<uint32_t> level_nodes{add_node(b)};
  const double mcw = floored_min_child_weight(p.rules.min_child_weight);
  const std::vector<uint64_t> candidates = candidate_feature_list(data, p.rules.feature_mask);
  if (p.max_depth == 0) {
    set_leaf(b, 0, 0.0, 0, 0.0);
    return tree_from_builder(std::move(b));
  }
  const uint64_t level_cap = std::max<uint64_t>(N, kMinLevelCap);
  // leaf_var_shrink scores with squared gradients and counts, which the kept
  // histograms leave out: its levels build four-moment histograms instead.
  const bool squares = p.rules.leaf_var_shrink > 0.0;
  const bool keep = !squares && N >= 2 && !candidates.empty();

  ObliviousHistograms histograms(data, candidates, N);
  KeptLevel kept;
  std::vector<LevelNodeSums> sums(1);
  // The root sums run beside the root histogram.
  if (keep)
    oneapi::tbb::parallel_invoke([&] { sums[0] = row_sums(g, h, order, squares); },
                                 [&] { histograms.build_level(kept, g, h, order, ranges); });
  else
    sums[0] = row_sums(g, h, order, squares);

  // The level state; each level sets its ranges, nodes, level and
  // histograms.
  ObliviousLevelState st;
  st.data = &data;
  st.order = order;
  st.h = h;
  st.lambda = p.rules.lambda_reg;
  st.l1 = p.rules.l1_reg;
  st.gamma = p.rules.gamma;
  st.gain_penalty = p.rules.gain_penalty;
  st.leaf_var_shrink = p.rules.leaf_var_shrink;
  st.mcw = mcw;
  st.extra_trees = p.rules.extra_trees;
  st.seed = p.rules.seed;
  uint64_t work = 0;
  const bool overflow = __builtin_mul_overflow(uint64_t{candidates.size()}, N, &work);
  st.parallel = candidates.size() >= 4 && (overflow || work >= 100000);
  st.candidates = candidates;
  std::vector<double> hist_store;  // leaf_var_shrink: the level histograms, kept between levels
  st.hist_store = &hist_store;

  std::vector<double> shuffled_g;
  struct NodeSplit {
    size_t nl = 0;
    bool left_built = false;  // left_child_is_built(nl, the node's rows - nl)
    LevelNodeSums built;      // the sums of that child
  };
  std::vector<NodeSplit> splits;
  std::vector<uint32_t> space_tape, space_origin;  // one partition space shared by a level's nodes
  std::vector<uint8_t> space_flags;
  std::vector<std::vector<size_t>> chunk_lefts;
  for (uint64_t L = 0; L < p.max_depth; ++L) {
    const size_t K = ranges.size();
    for (size_t k = 0; k < K; ++k) {
      const LevelNodeSums& s = sums[k];
      const uint64_t n = ranges[k].second - ranges[k].first;
      set_leaf(b, level_nodes[k], s.h, n, oblivious_value(s.g, s.h, n, p.rules.lambda_reg, p.rules.l1_reg));
    }
    if (K > level_cap) break;

    st.ranges = ranges;
    st.nodes = sums;
    st.level = L;
    st.node_histograms = kept.by_node;

    LevelSplit best = scan_level_features_parallel(st, g);
    if (!(best.gain > 0.0)) break;

    if (N >= 16 && data.signal_gate > 0.0) {
      shuffled_g.assign(g.begin(), g.end());
      Rng rng((L * 0x9E3779B97F4A7C15ULL) ^ p.rules.seed ^ 0xF1EA5EED0BADC0DEULL);
      std::vector<double> vals;
      for (size_t k = 0; k < K; ++k) {
        const auto [s, e] = ranges[k];
        if (e - s < 2) continue;
        vals.resize(e - s);
        for (uint64_t i = s; i < e; ++i) vals[i - s] = g[order[i]];
        rng.shuffle(std::span<double>(vals));
        for (uint64_t i = s; i < e; ++i) shuffled_g[order[i]] = vals[i - s];
      }
      // The shuffled gradients have no parent histograms: every node is
      // summed from its rows.
      KeptLevel null_level;
      if (kept.kept()) histograms.build_level(null_level, shuffled_g, h, order, ranges);
      ObliviousLevelState null_st = st;
      null_st.node_histograms = null_level.by_node;
      const LevelSplit null = scan_level_features_parallel(null_st, shuffled_g);
      histograms.drop(null_level);
      if (best.gain < data.signal_gate * std::fmax(null.gain, 0.0)) break;
    }

    // Apply the rule to every node of the level, in level order.
    SplitCandidate rule;
    rule.feature = best.feature;
    rule.threshold_bin = best.bin;
    rule.missing_goes_left = best.missing_goes_left;
    rule.is_cat = best.is_categorical;
    rule.cat_mask = best.cat_mask;
    const SplitRouter router(rule, data);
    std::vector<std::pair<uint64_t, uint64_t>> next_ranges;
    std::vector<uint32_t> next_nodes;
    std::vector<LevelNodeSums> next_sums;
    next_ranges.reserve(2 * K);
    next_nodes.reserve(2 * K);
    next_sums.reserve(2 * K);
    const uint32_t feature = static_cast<uint32_t>(best.feature);
    const uint16_t bin = static_cast<uint16_t>(best.is_categorical ? 0 : best.bin);
    // Partitions and child sums per node, in parallel over the nodes (their
    // row ranges are disjoint, so they share one partition space); the tree
    // nodes are then written in level order.
    splits.assign(K, NodeSplit{});
    if (space_tape.size() < N) {
      space_tape.resize(N);
      space_origin.resize(N);
      space_flags.resize(N);
    }
    if (chunk_lefts.size() < K) chunk_lefts.resize(K);
    const auto split_node = [&](size_t k) {
      const auto [s, e] = ranges[k];
      if (s == e) return;
      NodeSplit& x = splits[k];
      const PartitionSpace space{space_tape.data() + s, space_flags.data() + s, space_origin.data() + s,
                                 &chunk_lefts[k]};
      x.nl = partition_rows(std::span<uint32_t>(order).subspan(s, e - s), router, space);
      const std::span<const uint32_t> all(order);
      const size_t nr = e - s - x.nl;
      x.left_built = left_child_is_built(x.nl, nr);
      x.built = x.left_built ? row_sums(g, h, all.subspan(s, x.nl), squares)
                             : row_sums(g, h, all.subspan(s + x.nl, nr), squares);
    };
    if (K > 1 && N >= kParallelRows)
      parallel_for_each(K, split_node);
    else
      for (size_t k = 0; k < K; ++k) split_node(k);
    for (size_t k = 0; k < K; ++k) {
      const auto [s, e] = ranges[k];
      const uint32_t node = level_nodes[k];
      const uint64_t n = e - s;
      const size_t nl = splits[k].nl;
      const uint64_t mid = s + nl;
      const double value = oblivious_value(sums[k].g, sums[k].h, n, p.rules.lambda_reg, p.rules.l1_reg);
      const auto [left, right] =
          set_node_split(b, node, feature, bin, best.missing_goes_left, false, {NO_FEATURE, NO_FEATURE},
                         {0.0f, 0.0f}, value, 0.0f, best.is_categorical, best.cat_mask);
      LevelNodeSums sl, sr;  // an empty node's children keep zero sums
      if (s < e) {
        const LevelNodeSums other = minus(sums[k], splits[k].built);
        sl = splits[k].left_built ? splits[k].built : other;
        sr = splits[k].left_built ? other : splits[k].built;
      }
      set_leaf(b, left, sl.h, nl, oblivious_value(sl.g, sl.h, nl, p.rules.lambda_reg, p.rules.l1_reg));
      set_leaf(b, right, sr.h, e - mid, oblivious_value(sr.g, sr.h, e - mid, p.rules.lambda_reg, p.rules.l1_reg));
      next_ranges.emplace_back(s, mid);
      next_ranges.emplace_back(mid, e);
      next_nodes.push_back(left);
      next_nodes.push_back(right);
      next_sums.push_back(sl);
      next_sums.push_back(sr);
    }
    // The children's histograms, unless the next level is never scanned.
    if (keep && L + 1 < p.max_depth && next_ranges.size() <= level_cap) {
      if (kept.kept())
        histograms.build_children(kept, g, h, order, next_ranges);
      else
        histograms.build_level(kept, g, h, order, next_ranges);
    } else {
      histograms.drop(kept);
    }
    ranges = std::move(next_ranges);
    level_nodes = std::move(next_nodes);
    sums = std::move(next_sums);
  }
  return tree_from_builder(std::move(b));
}

}  // namespace vellox
