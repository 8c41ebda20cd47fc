/*
 * Runs ordered boosting for multi-output trees. Rows are dealt at random into B buckets, each
 * bucket keeps its own margin track, and a bucket's structures are grown only from rows outside
 * it. deal_buckets sets up the buckets, outside lists and tracks, and clears track_probs.
 * ordered_probabilities must then fill track_probs and copy each row's own-bucket probabilities
 * into s.P before a round reads them. run_ordered_multiout_round grows slots structures per bucket
 * and refits a per-class copy of each on that bucket's gradients. It adds the copy to the bucket's
 * track at the full learning rate and to the model margins at learning_rate / B.
 */
#include "model/multiclass/multiout_ordered.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "model/rounds/column_sampling.h"
#include "model/multiclass/multiclass_gradients.h"
#include "model/multiclass/multiclass_rounds.h"
#include "model/multiclass/multiclass_state.h"
#include "model/multiclass/multiout_rounds.h"
#include "model/multiclass/row_fraction.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {

namespace {

constexpr size_t kRowChunk = 4096;
constexpr uint64_t kBucketSeedOffset = 9001;

}  // namespace

bool ordered_multi_output(const VelloxModel& m, uint64_t n_rows) {
  return m.ordered_boost && m.multi_output_tree && !m.prob_avg && !m.honest && n_rows >= 2;
}

uint64_t ordered_bucket_count(const VelloxModel& m, uint64_t n_rows) {
  if (m.ordered_n_buckets < 2) {
    throw ValueError("ordered_n_buckets must be at least 2 (got " + std::to_string(m.ordered_n_buckets) + ")");
  }
  // B is capped at the row count, so no bucket is empty; for example, 5 rows with 8 requested
  // buckets give 5.
  return std::min(n_rows, m.ordered_n_buckets);
}

void deal_buckets(OrderedBuckets& o, uint64_t B, uint64_t seed, uint64_t n_rows, std::span<const double> start) {
  o.B = B;
  std::vector<uint64_t> perm(n_rows);
  std::iota(perm.begin(), perm.end(), uint64_t{0});
  Rng rng(seed + kBucketSeedOffset);
  rng.slice_shuffle(std::span<uint64_t>(perm));
  o.bucket.assign(n_rows, 0);
  // Shuffled rows are dealt round robin, so bucket sizes differ by at most one: 10 rows in 3
  // buckets give 4, 3 and 3.
  for (uint64_t i = 0; i < n_rows; ++i) o.bucket[perm[i]] = i % B;
  o.rows.assign(B, {});
  for (uint64_t r = 0; r < n_rows; ++r) o.rows[o.bucket[r]].push_back(static_cast<uint32_t>(r));
  o.outside.assign(B, {});
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t c = 0; c < B; ++c) {
      // A bucket's outside list holds every other bucket's rows, so these lists together take
      // about B times n_rows entries.
      if (c != b) o.outside[b].insert(o.outside[b].end(), o.rows[c].begin(), o.rows[c].end());
    }
  }
  o.tracks.clear();
  o.tracks.reserve(B * start.size());
  // Every bucket's track starts as its own copy of start.
  for (uint64_t b = 0; b < B; ++b) o.tracks.insert(o.tracks.end(), start.begin(), start.end());
  o.track_probs.clear();
}

std::vector<std::vector<uint32_t>> ordered_row_lists(const VelloxModel& m, Rng& rng,
                                                     std::span<const uint32_t> outside, uint64_t slots) {
  const double rate = m.subsample_rate;
  if (slots < 2) return {sample_rows_fraction(m.use_bootstrap, rng, outside, rate)};
  std::vector<std::vector<uint32_t>> lists;
  lists.reserve(slots);
  if (m.antithetic_subtrees && !m.use_bootstrap && rate > 0.0 && rate < 1.0) {
    const uint64_t L = outside.size();
    // Window length k = min(max(L - 1, 1), max(floor(rate L), 1)), so a window never covers all L
    // rows when L is at least 2.
    const uint64_t k = std::min<uint64_t>(
        std::max<uint64_t>(L == 0 ? 0 : L - 1, 1),
        std::max<uint64_t>(static_cast<uint64_t>(std::floor(rate * static_cast<double>(L))), 1));
    std::vector<uint32_t> shuffled(outside.begin(), outside.end());
    if (L >= 2) rng.slice_shuffle(std::span<uint32_t>(shuffled));
    for (uint64_t j = 0; j < slots; ++j) {
      std::vector<uint32_t> list;
      if (L > 0) {
        const uint64_t from = j * L / slots;
        // Windows start at j * L / slots and wrap. With L = 100, rate 0.5 and 2 slots, the two
        // windows cover rows 0-49 and 50-99 of the shuffle, which together hold every row once.
        for (uint64_t i = 0; i < k; ++i) list.push_back(shuffled[(from + i) % L]);
      }
      lists.push_back(std::move(list));
    }
    return lists;
  }
  // Otherwise each slot draws its own independent sample.
  for (uint64_t j = 0; j < slots; ++j) lists.push_back(sample_rows_fraction(m.use_bootstrap, rng, outside, rate));
  return lists;
}

void ordered_probabilities(MulticlassState& s) {
  OrderedBuckets& o = s.ordered;
  const uint64_t n = s.n_rows, K = s.K;
  o.track_probs.resize(o.tracks.size());
  // Every bucket's track, B * n rows of K, goes through the softmax at once.
  softmax_rows_with_temperature(o.tracks, o.track_probs, o.B * n, K, s.m.jensen_train_temp);
  parallel_chunks(n, kRowChunk, [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) {
      // A row takes the probabilities of its own bucket's track, to which structures grown from
      // its bucket's outside rows are added.
      const double* own = o.track_probs.data() + (o.bucket[r] * n + r) * K;
      std::copy(own, own + K, s.P.data() + r * K);
    }
  });
}

namespace {

// The structures of one round, in growth order (bucket outer, slot inner).
struct OrderedStructures {
  std::vector<MultiOutputTreeJob> jobs;
  // Parallel to jobs and trees, giving each structure's bucket.
  std::vector<uint64_t> bucket;  // per structure
  std::vector<DecisionTree> trees;
};

OrderedStructures grow_ordered_structures(MulticlassState& s, uint64_t round) {
  VelloxModel& m = s.m;
  const uint64_t slots = s.slots, B = s.ordered.B;
  const MultiOutJobContext ctx{m, s.bins, s.Gm, s.Hm, s.P, s.K};
  OrderedStructures out;
  out.jobs.reserve(slots * B);
  const std::optional<uint64_t> main_feature = multiout_main_effect_feature(s, round);
  for (uint64_t b = 0; b < B; ++b) {
    std::vector<std::vector<uint32_t>> lists = ordered_row_lists(m, s.rng, s.ordered.outside[b], slots);
    for (uint64_t j = 0; j < slots; ++j) {
      MultiOutputTreeJob job;
      job.rows = std::move(lists[j]);
      // Only the first slot of bucket 0 can be a main-effect job, and it skips column sampling.
      const bool main_effect = b == 0 && j == 0 && main_feature.has_value();
      if (!main_effect) job.feature_mask = sample_columns_by_view(m, s.rng, s.bins.n_features, round, j);
      // Masks and seeds are drawn from s.rng in a fixed bucket-then-slot order, so reordering
      // these calls changes which values each job receives.
      job.seed = s.rng.next_u64();
      if (main_effect) {
        set_main_effect_job(m, *main_feature, s.bins.n_features, job);
        job.pair_search = false;
      } else {
        job.max_depth = m.max_depth;
        job.lambda = m.lambda_reg;
        job.oblivious = m.grow_policy == "oblivious";
        job.adaptive = m.grow_policy == "adaptive";
        job.extra_trees = false;
      }
      out.jobs.push_back(std::move(job));
      out.bucket.push_back(b);
    }
  }
  out.trees.reserve(out.jobs.size());
  for (MultiOutputTreeJob& job : out.jobs) {
    out.trees.push_back(build_multiout_tree_job(ctx, job));
    // The mask is released once its tree is built.
    job.feature_mask = {};
  }
  return out;
}

// Track b's probabilities at the start of the round, n_rows x K.
std::span<const double> track_probabilities(const MulticlassState& s, uint64_t b) {
  const size_t size = s.n_rows * s.K;
  // Reads track_probs, which is empty after deal_buckets until ordered_probabilities fills it.
  return std::span<const double>(s.ordered.track_probs).subspan(b * size, size);
}

}  // namespace

void run_ordered_multiout_round(MulticlassState& s, uint64_t round) {
  VelloxModel& m = s.m;
  const uint64_t K = s.K, n = s.n_rows;
  fill_class_major_gradients(s);
  OrderedStructures grown = grow_ordered_structures(s, round);
  const std::vector<MultiOutputTreeJob>& jobs = grown.jobs;
  std::vector<CoupledValues> cv;
  const bool coupled = m.multiclass_coupled_leaves && !grown.trees.empty();
  // Each structure's coupled values use its own bucket's track probabilities and its own rows.
  if (coupled) {
    for (size_t t = 0; t < grown.trees.size(); ++t) {
      cv.push_back(coupled_node_values(m, grown.trees[t], s.bins, s.in.labels,
                                       track_probabilities(s, grown.bucket[t]), m.label_smooth, jobs[t].rows,
                                       K, s.in.sample_weight));
    }
  }
  const double lr = m.learning_rate;
  // For example, learning rate 0.1 with 4 buckets adds each copy to the model margins at 0.025.
  const double model_step = lr / static_cast<double>(s.ordered.B);
  std::vector<double> out(n);
  for (uint64_t k = 0; k < K; ++k) {
    // B means no bucket yet. Structures are grouped by bucket, so class-k gradients are refilled
    // once per bucket.
    uint64_t filled = s.ordered.B;  // the bucket whose class-k gradients s.g, s.h hold
    for (size_t t = 0; t < grown.trees.size(); ++t) {
      const uint64_t b = grown.bucket[t];
      if (b != filled) {
        // Gradients come from the round-start track probabilities, because track_probs is not
        // recomputed as the tracks change during the round.
        fill_class_gradients(track_probabilities(s, b), s.in.labels, s.grad_settings, k, s.g, s.h);
        filled = b;
      }
      DecisionTree c = grown.trees[t];
      refit_copy_leaves(s, c, s.g, s.h, jobs[t].rows, m.lambda_reg);
      // Coupled values replace the refit leaf values for class k.
      if (coupled) override_coupled(c, cv[t], k, K);
      fit_copy_lookups(s, c, s.g, s.h, jobs[t].rows, jobs[t].rows, m.lambda_reg);
      // The copy is finished before margins, tracks and evaluation see it.
      finish_copy(s, c, round, s.count_shrink);
      double* track = s.ordered.tracks.data() + b * n * K;
      parallel_chunks(n, kRowChunk, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          out[i] = predict_value_binned(c, s.bins, i);
          // Only bucket b's track moves, but it moves for every row, at the full learning rate.
          track[i * K + k] += lr * out[i];
        }
      });
      add_row_values(s.F, K, k, model_step, out);
      add_tree_to_eval(s, c, k, model_step);
      // The copy is moved into the model after its last use here.
      push_tree(m, std::move(c));
    }
  }
}

}  // namespace vellox
