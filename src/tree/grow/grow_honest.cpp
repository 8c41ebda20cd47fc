#include "tree/grow/grow_honest.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tree/grow/grow_common.h"
#include "tree/leaf/node_lookup_table.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/split/histogram.h"
#include "tree/grow/honest_level.h"
#include "tree/tree_builder.h"

namespace vellox {
namespace {

// One pending node: split rows split_[s0, s1), estimation rows est_[e0, e1).
struct HonestWorkItem {
  size_t s0 = 0, s1 = 0;
  size_t e0 = 0, e1 = 0;
  uint64_t depth = 0;
  uint32_t node = 0;
  GradHessSum split_sums, est_sums;
  bool has_hist = false;
  NodeHistogram hist;
};

}  // namespace

GrowParams honest_fallback_params(const HonestParams& p) {
  GrowParams q;
  q.lambda_reg = p.lambda_reg;
  q.l1_reg = 0.0;
  q.gamma = p.gamma;
  q.min_child_weight = p.min_child_weight;
  q.colsample_bylevel = p.colsample_bylevel;
  q.random_strength = p.random_strength;
  q.cat_smooth = p.cat_smooth;
  q.cat_lookup_smooth = p.cat_lookup_smooth;
  q.max_depth = p.max_depth;
  q.feature_mask = p.feature_mask;
  q.seed = p.seed;
  q.monotone = p.monotone;
  q.gain_penalty = p.gain_penalty;
  q.extra_trees = p.extra_trees;
  q.lookahead_alpha = 0.0;
  q.leaf_model = p.leaf_model;
  q.sparse_oblique_splits = false;
  q.interval_splits = false;
  q.root_feature = std::nullopt;
  q.adaptive = false;
  q.leaf_var_shrink = 0.0;
  q.jit_catpair = JitCatPairConfig{};
  q.honest_rows = std::nullopt;
  q.feature_gain_prior = std::nullopt;
  q.thermal = 0.0;
  q.thermal_n_exp = 0.5;
  q.thermal_depth_gamma = 1.0;
  return q;
}

DecisionTree grow_tree_honest(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                              std::span<const uint32_t> rows, const HonestParams& p) {
  if (p.extra_trees || p.estimation_rows.empty() || p.combine_mode == 0)
    return grow_tree_depthwise(data, g, h, rows, honest_fallback_params(p));

  check_grow_rows(data, g, h, rows, "grow_tree_honest");
  check_grow_rows(data, g, h, p.estimation_rows, "grow_tree_honest");
  TreeBuilder b = tree_builder_with_capacity(builder_reservation(p.max_depth, rows.size()));
  add_node(b);
  std::vector<uint32_t> split(rows.begin(), rows.end());
  std::vector<uint32_t> est(p.estimation_rows.begin(), p.estimation_rows.end());
  PartitionScratch tape;
  const double mcw = floored_min_child_weight(p.min_child_weight);
  const std::vector<uint64_t> candidates = candidate_feature_list(data, p.feature_mask);
  const std::optional<uint64_t> sample_m = sampled_feature_count(p.colsample_bylevel, candidates.size());
  const uint64_t max_bins = max_bin_count(data);
  std::vector<double> gs(max_bins, 0.0), hs(max_bins, 0.0);
  std::vector<uint32_t> slice_of(data.n_features, std::numeric_limits<uint32_t>::max());
  for (size_t k = 0; k < candidates.size(); ++k) slice_of[candidates[k]] = static_cast<uint32_t>(k);

  HistogramPool pool;
  pool.n_features = candidates.size();
  pool.stride = max_bins;
  const auto span_of = [](const std::vector<uint32_t>& v, size_t a, size_t z) {
    return std::span<const uint32_t>(v).subspan(a, z - a);
  };
  const auto release = [&](HonestWorkItem& t) {
    if (t.has_hist) release_histogram_buffer(pool, std::move(t.hist));
    t.has_hist = false;
  };

  std::vector<HonestWorkItem> stack;
  {
    HonestWorkItem root;
    root.s1 = split.size();
    root.e1 = est.size();
    root.split_sums = sum_grad_hess(g, h, split);
    root.est_sums = sum_grad_hess(g, h, est);
    // A root that stays a leaf never reads its histogram.
    if (split.size() >= 2 && p.max_depth > 0 && !(root.split_sums.hess < mcw)) {
      root.hist = take_histogram_buffer(pool);
      build_node_histograms(data, NodeRows{g, h, split}, candidates, root.hist);
      root.has_hist = true;
    }
    stack.push_back(std::move(root));
  }

  while (!stack.empty()) {
    HonestWorkItem t = std::move(stack.back());
    stack.pop_back();
    const size_t n = t.s1 - t.s0;
    const uint32_t i = t.node;
    const GradHessSum S = t.split_sums;
    const double v = damped_node_value(S.grad, S.hess, n, p.lambda_reg, 0.0);
    b.node_h_sum[i] = S.hess;
    b.node_count[i] = node_count_of(n);
    b.values[i] = v;

    const NodeLookupSettings lookup{p.lambda_reg, p.gamma, p.min_child_weight, p.cat_lookup_smooth};
    const NodeRows split_rows{g, h, span_of(split, t.s0, t.s1)};
    if (n < 2 || t.depth >= p.max_depth || S.hess < mcw) {
      if (p.cat_lookup_smooth > 0.0) b.cat_lookups[i] = node_lookup_table(data, split_rows, S, lookup, v);
      release(t);
      continue;
    }

    std::vector<uint64_t> sampled;
    std::span<const uint64_t> F = candidates;
    if (sample_m) {
      sampled = sample_features(candidates, *sample_m, p.seed * 2654435761ULL + i + t.depth * 1000003ULL);
      F = sampled;
    }

    HonestNodeInputs in;
    in.data = &data;
    in.g = g;
    in.h = h;
    in.split_rows = span_of(split, t.s0, t.s1);
    in.split_sums = S;
    in.estimation_rows = span_of(est, t.e0, t.e1);
    in.estimation_sums = t.est_sums;
    in.lambda = p.lambda_reg;
    in.gamma = p.gamma;
    in.mcw = mcw;
    in.random_strength = p.random_strength;
    in.cat_smooth = p.cat_smooth;
    in.gain_penalty = p.gain_penalty;
    in.monotone = p.monotone;
    in.node_seed = p.seed + t.depth;
    in.combine_mode = p.combine_mode;
    if (t.has_hist) {
      in.histogram = &t.hist;
      in.slice_of = slice_of;
    }
    SplitCandidate B = honest_best_split(in, F, gs, hs);

    // A lookup table that scores above the split keeps the node a leaf.
    if (p.cat_lookup_smooth > 0.0) {
      if (std::optional<CatLookup> table = node_lookup_table(data, split_rows, S, lookup, v, B.gain)) {
        b.cat_lookups[i] = std::move(table);
        release(t);
        continue;
      }
    }
    if (!std::isfinite(B.gain) || !(B.gain > 0.0)) {
      release(t);
      continue;
    }

    const SplitRouter router(B, data);
    const size_t nl = partition_rows(std::span<uint32_t>(split).subspan(t.s0, n), router, tape);
    if (nl == 0 || nl == n) {
      release(t);
      continue;
    }
    const size_t el = partition_rows(std::span<uint32_t>(est).subspan(t.e0, t.e1 - t.e0), router, tape);

    GradHessSum L;
    if (std::isfinite(B.left_grad_sum) && std::isfinite(B.left_hess_sum))
      L = {B.left_grad_sum, B.left_hess_sum};
    else
      L = sum_grad_hess(g, h, span_of(split, t.s0, t.s0 + nl));
    const GradHessSum R{S.grad - L.grad, S.hess - L.hess};
    const GradHessSum EL = sum_grad_hess(g, h, span_of(est, t.e0, t.e0 + el));
    const GradHessSum ER{t.est_sums.grad - EL.grad, t.est_sums.hess - EL.hess};

    const auto [left_id, right_id] = apply_split_to_node(b, i, std::move(B), v);

    HonestWorkItem left, right;
    left.s0 = t.s0;
    left.s1 = t.s0 + nl;
    right.s0 = t.s0 + nl;
    right.s1 = t.s1;
    left.e0 = t.e0;
    left.e1 = t.e0 + el;
    right.e0 = t.e0 + el;
    right.e1 = t.e1;
    left.depth = right.depth = t.depth + 1;
    left.node = left_id;
    right.node = right_id;
    left.split_sums = L;
    right.split_sums = R;
    left.est_sums = EL;
    right.est_sums = ER;

    if (t.has_hist && t.depth + 1 < p.max_depth) {
      const size_t nr = n - nl;
      if (nl >= 2 || nr >= 2) {
        const HonestWorkItem& small = left_child_is_built(nl, nr) ? left : right;
        NodeHistogram built = take_histogram_buffer(pool);
        build_node_histograms(data, NodeRows{g, h, span_of(split, small.s0, small.s1)}, candidates, built);
        subtract_histograms(t.hist, built, t.hist);
        hand_out_child_histograms(t, std::move(built), left, right, nl, nr, pool);
      }
    }
    release(t);
    stack.push_back(std::move(right));
    stack.push_back(std::move(left));
  }
  return tree_from_builder(std::move(b));
}

}  // namespace vellox
