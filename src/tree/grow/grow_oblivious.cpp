#include "tree/grow/grow_oblivious.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "tree/grow/grow_common.h"
#include "tree/split/histogram.h"
#include "tree/grow/oblivious_level.h"
#include "tree/grow/row_partition.h"
#include "util/parallel.h"
#include "tree/tree_builder.h"
#include "util/rng.h"

namespace vellox {
namespace {

// Rows from which a level's nodes are summed and partitioned in parallel.
constexpr uint64_t kParallelRows = 16384;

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

}  // namespace

DecisionTree grow_tree_oblivious(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                                 std::span<const uint32_t> rows, const ObliviousParams& p) {
  check_grow_rows(data, g, h, rows, "grow_tree_oblivious");
  const uint64_t N = rows.size();
  TreeBuilder b = tree_builder_with_capacity(builder_reservation(p.max_depth, N));
  std::vector<uint32_t> order(rows.begin(), rows.end());
  std::vector<std::pair<uint64_t, uint64_t>> ranges{{0, N}};
  std::vector<uint32_t> level_nodes{add_node(b)};
  const double mcw = floored_min_child_weight(p.rules.min_child_weight);
  const std::vector<uint64_t> candidates = candidate_feature_list(data, p.rules.feature_mask);
  if (p.max_depth == 0) {
    set_leaf(b, 0, 0.0, 0, 0.0);
    return tree_from_builder(std::move(b));
  }
  const uint64_t level_cap = std::max<uint64_t>(N, kMinLevelCap);

  std::vector<LevelNodeSums> sums;
  std::vector<double> shuffled_g;
  struct NodeSplit {
    size_t nl = 0;
    GradHessSum left, right;
  };
  std::vector<NodeSplit> splits;
  std::vector<uint32_t> space_tape, space_origin;  // one partition space shared by a level's nodes
  std::vector<uint8_t> space_flags;
  std::vector<std::vector<size_t>> chunk_lefts;
  std::vector<double> hist_store;  // the level histograms, kept between levels
  for (uint64_t L = 0; L < p.max_depth; ++L) {
    const size_t K = ranges.size();
    sums.assign(K, LevelNodeSums{});
    // Each node's sums run in its row order; nodes run in parallel.
    const auto node_sums = [&](size_t k) {
      LevelNodeSums& s = sums[k];
      for (uint64_t i = ranges[k].first; i < ranges[k].second; ++i) {
        const uint32_t r = order[i];
        s.g += g[r];
        s.h += h[r];
        s.q += g[r] * g[r];
        s.n += 1.0;
      }
    };
    if (K > 1 && N >= kParallelRows)
      parallel_for_each(K, node_sums);
    else
      for (size_t k = 0; k < K; ++k) node_sums(k);
    for (size_t k = 0; k < K; ++k) {
      const LevelNodeSums& s = sums[k];
      const uint64_t n = ranges[k].second - ranges[k].first;
      set_leaf(b, level_nodes[k], s.h, n, oblivious_value(s.g, s.h, n, p.rules.lambda_reg, p.rules.l1_reg));
    }
    if (K > level_cap) break;

    ObliviousLevelState st;
    st.data = &data;
    st.order = order;
    st.ranges = ranges;
    st.nodes = sums;
    st.h = h;
    st.lambda = p.rules.lambda_reg;
    st.l1 = p.rules.l1_reg;
    st.gamma = p.rules.gamma;
    st.gain_penalty = p.rules.gain_penalty;
    st.leaf_var_shrink = p.rules.leaf_var_shrink;
    st.mcw = mcw;
    st.extra_trees = p.rules.extra_trees;
    st.seed = p.rules.seed;
    st.level = L;
    uint64_t work = 0;
    const bool overflow = __builtin_mul_overflow(uint64_t{candidates.size()}, N, &work);
    st.parallel = candidates.size() >= 4 && (overflow || work >= 100000);
    st.candidates = candidates;
    st.hist_store = &hist_store;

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
      const LevelSplit null = scan_level_features_parallel(st, shuffled_g);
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
    next_ranges.reserve(2 * K);
    next_nodes.reserve(2 * K);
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
      x.left = sum_grad_hess(g, h, all.subspan(s, x.nl));
      x.right = sum_grad_hess(g, h, all.subspan(s + x.nl, e - s - x.nl));
    };
    if (K > 1 && N >= kParallelRows)
      parallel_for_each(K, split_node);
    else
      for (size_t k = 0; k < K; ++k) split_node(k);
    for (size_t k = 0; k < K; ++k) {
      const auto [s, e] = ranges[k];
      const uint32_t node = level_nodes[k];
      if (s < e) {
        const size_t nl = splits[k].nl;
        const uint64_t mid = s + nl;
        const uint64_t n = e - s;
        const auto [left, right] =
            set_node_split(b, node, feature, bin, best.missing_goes_left, false, {NO_FEATURE, NO_FEATURE},
                           {0.0f, 0.0f}, oblivious_value(sums[k].g, sums[k].h, n, p.rules.lambda_reg, p.rules.l1_reg), 0.0f,
                           best.is_categorical, best.cat_mask);
        const GradHessSum sl = splits[k].left;
        const GradHessSum sr = splits[k].right;
        set_leaf(b, left, sl.hess, nl, oblivious_value(sl.grad, sl.hess, nl, p.rules.lambda_reg, p.rules.l1_reg));
        set_leaf(b, right, sr.hess, e - mid, oblivious_value(sr.grad, sr.hess, e - mid, p.rules.lambda_reg, p.rules.l1_reg));
        next_ranges.emplace_back(s, mid);
        next_ranges.emplace_back(mid, e);
        next_nodes.push_back(left);
        next_nodes.push_back(right);
      } else {
        const auto [left, right] =
            set_node_split(b, node, feature, bin, best.missing_goes_left, false, {NO_FEATURE, NO_FEATURE},
                           {0.0f, 0.0f}, 0.0, 0.0f, best.is_categorical, best.cat_mask);
        set_leaf(b, left, 0.0, 0, 0.0);
        set_leaf(b, right, 0.0, 0, 0.0);
        next_ranges.emplace_back(s, s);
        next_ranges.emplace_back(s, s);
        next_nodes.push_back(left);
        next_nodes.push_back(right);
      }
    }
    ranges = std::move(next_ranges);
    level_nodes = std::move(next_nodes);
  }
  return tree_from_builder(std::move(b));
}

}  // namespace vellox
