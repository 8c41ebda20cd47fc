/*
 * Grows the trees of one parallel round concurrently and returns them in tree order.
 * run_round_jobs checks that there is one seed and one row set per tree, then runs
 * build_round_tree_job for each tree on the pool. Each job seeds its own Rng, picks its grower
 * variant and column mask, and borrows working memory from GrowBufferPool. It then grows the tree
 * with produce_tree and fills its own result slot with the estimation rows, the sample mask, the
 * leaf map and the 1/T-scaled tree. The buffer pool is the only mutable state the jobs share, and
 * a mutex guards it.
 */
#include "model/loop/round_jobs.h"

#include <algorithm>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "model/rounds/column_sampling.h"
#include "model/rounds/cyclic_features.h"
#include "model/rounds/feature_pressure.h"
#include "model/loop/new_tree.h"
#include "tree/leaf/leaf_scaling.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {

// The most recently released buffer is handed out first. New buffers are owned by all_ through
// unique_ptr, so handed-out pointers stay valid while the pool lives, even as all_ grows.
GrowBuffers* GrowBufferPool::acquire() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!free_.empty()) {
    GrowBuffers* b = free_.back();
    free_.pop_back();
    return b;
  }
  all_.push_back(std::make_unique<GrowBuffers>());
  return all_.back().get();
}

void GrowBufferPool::release(GrowBuffers* b) {
  const std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(b);
}

TreeVariant round_tree_variant(const VelloxModel& m, uint64_t tree, uint64_t trees,
                               uint64_t depth, double lambda, bool main_effect_tree) {
  if (main_effect_tree) {
    // Example: depth 6 with main_effect_depth 2 gives depth 2, and main_effect_depth 0 gives depth
    // 1.
    return {"depthwise", std::max<uint64_t>(std::min(depth, m.main_effect_depth), 1), lambda, false};
  }
  if (m.hetero_trees && trees > 2) {
    // Example: with T = 3, depth 6 and lambda 1, tree 1 is oblivious at depth 5 with lambda 2, and
    // tree 2 is depthwise at depth 7 with lambda 0.5 and extra trees. With depth 3, tree 1 gets
    // depth 2.
    switch (tree % 3) {
      case 1:
        return {"oblivious", depth > 3 ? depth - 1 : 2, 2.0 * lambda, false};
      case 2:
        return {"depthwise", depth + 1, 0.5 * lambda, true};
      default:
        break;
    }
  }
  return {m.grow_policy, depth, lambda, m.extra_trees};
}

std::vector<uint8_t> round_tree_mask(const RoundJobInputs& in, uint64_t tree, Rng& rng) {
  const VelloxModel& m = *in.model;
  const BinnedData& bins = *in.bins;
  const uint64_t n_features = bins.n_features;
  const bool main_effect_tree = tree == 0 && in.main_effect_feature.has_value();
  if (main_effect_tree || (m.cyclic_features && n_features > 0)) {
    const uint64_t f = main_effect_tree ? *in.main_effect_feature
                       : tree < in.cyclic_order.size()
                           ? in.cyclic_order[tree]
                           : cyclic_feature(in.round, tree, in.trees, n_features);
    std::vector<uint8_t> mask(n_features, 0);
    // f must be below n_features, because the mask index is not checked.
    mask[f] = 1;
    if (!main_effect_tree && m.cyclic_partner_features && in.depth > 1) {
      const std::optional<uint64_t> partner =
          pick_cyclic_partner(m, bins, f, in.lists.grad, in.lists.hess, in.lambda,
                              in.partner_cells);
      if (partner) mask[*partner] = 1;
    }
    return mask;
  }
  return sample_columns_by_view(m, rng, n_features, in.round, tree);
}

namespace {

// Bit q of word q / 64 set for every listed row.
std::vector<uint64_t> row_mask(uint64_t n_rows, std::span<const uint32_t> a,
                               std::span<const uint32_t> b) {
  // Example: 130 rows need 3 words, and row 70 sets bit 6 of word 1.
  std::vector<uint64_t> words((n_rows + 63) / 64, 0);
  for (uint32_t q : a) words[q / 64] |= uint64_t{1} << (q % 64);
  for (uint32_t q : b) words[q / 64] |= uint64_t{1} << (q % 64);
  return words;
}

}  // namespace

RoundTreeResult build_round_tree_job(const RoundJobInputs& in, uint64_t tree, uint64_t seed) {
  const VelloxModel& m = *in.model;
  const BinnedData& bins = *in.bins;
  // The mask is drawn from rng before produce_tree draws from it, so reordering these steps
  // changes every tree grown from a given seed.
  Rng rng(seed);
  const bool main_effect_tree = tree == 0 && in.main_effect_feature.has_value();
  const TreeVariant variant =
      round_tree_variant(m, tree, in.trees, in.depth, in.lambda, main_effect_tree);
  const std::vector<uint8_t> mask = round_tree_mask(in, tree, rng);

  TreeSettings ts;
  ts.round = in.round;
  ts.tree = tree;
  ts.lambda = variant.lambda;
  ts.depth = variant.depth;
  ts.feature_mask = mask;
  ts.monotone = in.monotone;
  ts.policy = variant.policy;
  ts.extra_trees = variant.extra_trees;
  ts.stein_on_split_lists = true;
  ts.tuple_settings = in.tuple_settings;
  // The buffer is held only for the duration of produce_tree.
  GrowBuffers* buffers = in.buffers ? in.buffers->acquire() : nullptr;
  ts.grow_buffers = buffers;
  ProducedTree produced = produce_tree(m, bins, in.lists, ts, in.row_sets[tree], rng);
  if (buffers) in.buffers->release(buffers);

  RoundTreeResult out;
  const TreeRows& rows = produced.rows;
  const bool honest_rows = rows.mode == RowMode::Honest && !rows.estimation.empty();
  out.rows = honest_rows ? rows.estimation : rows.grower;
  if (!rows.in_bag.empty()) {
    out.in_sample = rows.in_bag;
  } else if (!m.honest && m.ordered_boost && m.subsample_rate < 1.0) {
    const std::span<const uint32_t> audit =
        rows.mode == RowMode::Audit ? std::span<const uint32_t>(rows.estimation)
                                    : std::span<const uint32_t>();
    out.in_sample = row_mask(bins.n_rows, rows.grower, audit);
  }
  out.leaf_of_row = std::move(produced.leaf_of_row);
  // The values are copied before the scaling, so the loop keeps the unscaled leaves.
  out.grown_values = produced.tree.values;
  // The T trees of a round are averaged this way. With T = 4, a leaf value of 0.8 becomes 0.2.
  scale_tree(produced.tree, 1.0 / static_cast<double>(in.trees));
  out.tree = std::move(produced.tree);
  return out;
}

std::vector<RoundTreeResult> run_round_jobs(const RoundJobInputs& in,
                                            std::span<const uint64_t> seeds) {
  if (seeds.size() != in.trees || in.row_sets.size() != in.trees) {
    throw InternalError("parallel round: one seed and one row set per tree expected");
  }
  // The results are sized in advance, so each job writes only slot t and needs no lock.
  std::vector<RoundTreeResult> results(in.trees);
  // Isolation keeps a thread that waits inside one job's parallel work from
  // starting another job, so no more jobs (and grower buffers) are live at
  // once than the pool has threads.
  parallel_for_each(in.trees, [&](size_t t) {
    oneapi::tbb::this_task_arena::isolate(
        [&] { results[t] = build_round_tree_job(in, t, seeds[t]); });
  });
  return results;
}

}  // namespace vellox
