/*
 * Scores a few hash-chosen splits per feature instead of every threshold. extra_trees_bin_sums
 * fills the scratch with interleaved per-bin gradient and hessian sums for each listed feature,
 * plus one trailing pair for rows with a missing bin. Up to four features share one pass over the
 * rows, and runs go in parallel on large nodes. extra_trees_draws then reads those sums by list
 * position, so it must get the same feature span that filled the scratch. For each feature it
 * hands off to categorical_draws or numeric_draws, which score up to three draws hashed from the
 * seed, the position and the draw number.
 */
#include "tree/split/split_search_extra.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "tree/split/category_order.h"
#include "tree/split/histogram_kernels.h"
#include "tree/split/split_kind_gain.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr uint64_t kK1 = 0x517CC1B727220A95ULL;
constexpr uint64_t kK4 = 0x9FB21C651E98DF25ULL;
constexpr uint64_t kK5 = 0xD1B54A32D192ED03ULL;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMaxDraws = 3;
// Prior weight of the category order (the prior-10 mean).
constexpr double kPriorWeight = 10.0;
// Features fan out from this many feature-rows; a task takes a run of up to
// four features that share one pass over the rows.
constexpr uint64_t kParallelFeatureRows = 100000;
// The accumulator array in run has this many slots, so every run of features handed to it must
// span at most this many; both branches of extra_trees_bin_sums keep to that.
constexpr size_t kFeaturesPerTask = 4;

// What one feature's draws are scored against.
struct DrawContext {
  scan::KindGain gain;
  GradHessSum node;
  double min_child_weight;
  uint64_t seed;
  uint64_t n_features;  // F, floored at 1 inside log_tests
  double pessimism;
};

// Sum of the first `count` entries of an interleaved accumulator's lane
// (0 = gradients, 1 = hessians), added in bin order from 0.
double lane_prefix(const double* acc, uint64_t count, int lane) {
  // For acc = [g0, h0, g1, h1, ...], lane 1 with count 2 gives h0 + h1; each draw re-sums from bin
  // 0.
  double s = 0.0;
  for (uint64_t b = 0; b < count; ++b) s += acc[2 * b + lane];
  return s;
}

SplitCandidate numeric_draws(const DrawContext& c, uint64_t f, uint64_t pos, const double* acc, uint64_t nb,
                             GradHessSum missing, double mp, int8_t monotone) {
  SplitCandidate best;
  uint64_t n_cuts = 0;
  // Cut t sends bins 0..t left and counts only when bin t or bin t+1 has positive hessian. With
  // hessians [0, 0, 5, 0], cuts 1 and 2 count, so n_cuts = 2; t + 1 < nb keeps the missing slot
  // out of the test.
  for (uint64_t t = 0; t + 1 < nb; ++t) n_cuts += acc[2 * t + 1] > 0.0 || acc[2 * t + 3] > 0.0;
  if (n_cuts == 0) return best;
  const uint64_t D = std::min(n_cuts, kMaxDraws);
  // The pessimism counts D tests, the draws actually made, not every cut.
  const double P = c.pessimism * scan::log_tests(c.n_features, D);
  const double Gn = c.node.grad - missing.grad, Hn = c.node.hess - missing.hess;
  const double lambda = c.gain.lambda;
  for (uint64_t d = 0; d < D; ++d) {
    // The j-th cut of the ascending cut list (two draws may meet the same cut).
    uint64_t j = extra_numeric_draw(c.seed, pos, d) % n_cuts;
    // The walk stops at the j-th counted cut and ends because j < n_cuts. With the counted cuts
    // above, j = 1 stops at t = 2.
    uint64_t t = 0;
    for (;; ++t) {
      if (acc[2 * t + 1] > 0.0 || acc[2 * t + 3] > 0.0) {
        if (j == 0) break;
        --j;
      }
    }
    const double gln = lane_prefix(acc, t + 1, 0), hln = lane_prefix(acc, t + 1, 1);
    const double grn = Gn - gln, hrn = Hn - hln;
    // The missing pair is added to whichever side is tried, so each draw is scored both ways.
    for (const bool missing_left : {true, false}) {
      const double gl = missing_left ? missing.grad + gln : gln;
      const double hl = missing_left ? missing.hess + hln : hln;
      const double gr = missing_left ? grn : missing.grad + grn;
      const double hr = missing_left ? hrn : missing.hess + hrn;
      if (!scan::children_heavy_enough(hl, hr, c.min_child_weight)) continue;
      if (monotone != 0) {
        // Newton leaf values; a positive sign needs the left value at most the right one. A NaN
        // value fails either test and drops this side.
        const double vl = -gl / (lambda + hl), vr = -gr / (lambda + hr);
        if (monotone > 0 ? !(vl <= vr) : !(vl >= vr)) continue;
      }
      const double score = scan::kind_gain(c.gain, gl, hl, gr, hr, P) - mp;
      // The comparison is strict, so of equal scores the earlier draw or missing side stays.
      if (!(std::isfinite(score) && score > best.gain)) continue;
      best.gain = score;
      best.feature = f;
      best.threshold_bin = t;
      best.missing_goes_left = missing_left;
    }
  }
  return best;
}

SplitCandidate categorical_draws(const DrawContext& c, uint64_t f, uint64_t pos, const double* acc, uint64_t nb,
                                 GradHessSum missing, double mp) {
  SplitCandidate best;
  std::vector<CategoryStat> present;
  for (uint64_t b = 0; b < nb; ++b)
    if (acc[2 * b + 1] > 0.0) present.push_back({b, acc[2 * b], acc[2 * b + 1]});
  if (present.size() < 2) return best;
  const double Gn = c.node.grad - missing.grad, Hn = c.node.hess - missing.hess;
  // The prior is the gradient-to-hessian ratio of the non-missing rows, 0 when their hessian is
  // about zero.
  const double prior = Hn > 1e-10 ? Gn / Hn : 0.0;
  std::vector<double> keys(present.size());
  for (size_t i = 0; i < present.size(); ++i)
    keys[i] = (present[i].grad_sum + kPriorWeight * prior) / (present[i].hess_sum + kPriorWeight);
  stable_sort_by_key(present, keys);
  const uint64_t splits = present.size() - 1;
  const uint64_t D = std::min(splits, kMaxDraws);
  const double P = c.pessimism * scan::log_tests(c.n_features, D);
  uint64_t best_k = 0;
  for (uint64_t d = 0; d < D; ++d) {
    // k runs from 1 to splits, so at least one category goes each way. Five present categories
    // give k in 1..4.
    const uint64_t k = extra_categorical_draw(c.seed, pos, d) % splits + 1;
    double sg = 0.0, sh = 0.0;
    for (uint64_t i = 0; i < k; ++i) {
      sg += present[i].grad_sum;
      sh += present[i].hess_sum;
    }
    // The missing rows always go left with the drawn prefix.
    const double gl = missing.grad + sg, hl = missing.hess + sh;
    const double gr = Gn - sg, hr = Hn - sh;
    if (!scan::children_heavy_enough(hl, hr, c.min_child_weight)) continue;
    const double score = scan::kind_gain(c.gain, gl, hl, gr, hr, P) - mp;
    if (!(std::isfinite(score) && score > best.gain)) continue;
    best.gain = score;
    best_k = k;
  }
  // best_k stays 0 when no draw passed the weight check and the finite, strictly better test, and
  // best then names no feature.
  if (best_k == 0) return best;
  best.feature = f;
  best.is_cat = true;
  best.missing_goes_left = true;
  best.cat_mask = category_prefix_mask(present, best_k);
  return best;
}

}  // namespace

uint64_t extra_numeric_draw(uint64_t node_seed, uint64_t position, uint64_t draw) {
  // Arithmetic wraps mod 2^64, and the shift keeps the top 31 bits of the product.
  return ((node_seed * kK1 + position + draw * kK4) * kGolden) >> 33;
}

uint64_t extra_categorical_draw(uint64_t node_seed, uint64_t position, uint64_t draw) {
  return ((node_seed * kGolden + position + draw * kK5) * kK1) >> 33;
}

void extra_trees_bin_sums(const BinnedData& data, const NodeRows& node_rows, std::span<const uint64_t> features,
                          ExtraTreesScratch& scratch) {
  const size_t nf = features.size();
  const std::span<const uint32_t> rows = node_rows.rows;
  const size_t n = rows.size();
  // Every row index must be below the data's row count and the sizes of both g and h.
  hist::check_rows_below(rows, std::min<uint64_t>({data.n_rows, node_rows.g.size(), node_rows.h.size()}));
  // Accumulator layout: feature k owns 2 * (nb_k + 1) entries from offset[k];
  // the last pair collects the rows whose bin is missing.
  scratch.bin_counts.assign(nf, 0);
  scratch.offsets.assign(nf + 1, 0);
  for (size_t k = 0; k < nf; ++k) {
    if (!scan::column_in_range(data, features[k]))
      throw InternalError("extra_trees_split_search: feature index out of range");
    scratch.bin_counts[k] = feature_bin_count(data, features[k]);
    // Bin counts 3 and 5 give offsets 0, 8 and 20: two entries for each bin plus the missing pair.
    scratch.offsets[k + 1] = scratch.offsets[k] + 2 * (scratch.bin_counts[k] + 1);
  }
  // The buffers only grow, so entries past this node's needs keep older values but are never read.
  if (scratch.grad_hess.size() < 2 * n) scratch.grad_hess.resize(2 * n);
  if (scratch.bin_sums.size() < scratch.offsets[nf]) scratch.bin_sums.resize(scratch.offsets[nf]);
  double* gh = scratch.grad_hess.data();
  hist::gather_grad_hess(node_rows.g, node_rows.h, rows, gh);
  const uint64_t* nbs = scratch.bin_counts.data();
  const auto run = [&](size_t b, size_t e) {
    hist::ColumnAccumulator cols[kFeaturesPerTask];
    size_t n_cols = 0;
    for (size_t k = b; k < e; ++k) {
      // A feature with fewer than two bins gets no zeroed slice; extra_trees_draws skips it too.
      if (nbs[k] < 2) continue;
      double* acc = scratch.bin_sums.data() + scratch.offsets[k];
      std::fill(acc, acc + 2 * (nbs[k] + 1), 0.0);
      hist::ColumnAccumulator& c = cols[n_cols++];
      c = hist::ColumnAccumulator{};
      c.bins = data.bin_indices.data() + features[k] * data.n_rows;
      c.acc = acc;
      // The missing rows land in the pair at acc[2 * nb], which extra_trees_draws reads as the
      // missing sums.
      c.missing_slot = static_cast<uint32_t>(nbs[k]);
      c.map_missing = feature_may_have_missing(data, features[k]);
    }
    if (n_cols > 0)
      hist::accumulate_columns(std::span<const hist::ColumnAccumulator>(cols, n_cols), 1, rows.data(), gh, 0, n);
  };
  // Parallel only with four or more features and a saturated feature-times-rows product of at
  // least kParallelFeatureRows.
  if (nf >= 4 && scan::sat_mul(nf, n) >= kParallelFeatureRows) {
    // Each feature's sums are its own whatever runs it shares a pass with, so
    // the runs may follow the thread count: as many as the threads can take
    // at once.
    const size_t threads = static_cast<size_t>(std::max(oneapi::tbb::this_task_arena::max_concurrency(), 1));
    parallel_chunks(nf, std::clamp<size_t>(chunk_count(nf, threads), 1, kFeaturesPerTask), run);
  } else {
    for (size_t b = 0; b < nf; b += kFeaturesPerTask) run(b, std::min(nf, b + kFeaturesPerTask));
  }
}

SplitCandidate extra_trees_draws(const BinnedData& data, GradHessSum node, const SplitScanParams& params,
                                 std::span<const uint64_t> features, uint64_t node_seed,
                                 std::span<const int8_t> monotone, const ExtraTreesScratch& scratch) {
  DrawContext ctx;
  // The L1 argument is 0, so these scores carry no L1 threshold.
  ctx.gain = scan::make_kind_gain(node, params.lambda, 0.0, params.gamma, data.split_pessimism);
  ctx.node = node;
  ctx.min_child_weight = params.min_child_weight;
  ctx.seed = node_seed;
  ctx.n_features = data.n_features;
  ctx.pessimism = data.split_pessimism;
  // Features in list order, a later one only with a strictly greater score:
  // the draw the sequential walk over features and draws keeps.
  SplitCandidate best = SplitCandidate::none(0);
  for (size_t k = 0; k < features.size(); ++k) {
    // The scratch is indexed by list position k, not by feature id.
    const uint64_t nb = scratch.bin_counts[k];
    if (nb < 2) continue;
    const uint64_t f = features[k];
    const double* acc = scratch.bin_sums.data() + scratch.offsets[k];
    const GradHessSum missing{acc[2 * nb], acc[2 * nb + 1]};
    const double mp = scan::missing_penalty(node.hess, missing.hess);
    SplitCandidate c = f < data.is_categorical.size() && data.is_categorical[f]
                           ? categorical_draws(ctx, f, k, acc, nb, missing, mp)
                           : numeric_draws(ctx, f, k, acc, nb, missing, mp, monotone_sign(monotone, f));
    // Strictly greater, so on a tie the earlier feature in the list keeps the split.
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

SplitCandidate extra_trees_split_search(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                        const SplitScanParams& params, std::span<const uint64_t> features,
                                        uint64_t node_seed, std::span<const int8_t> monotone,
                                        ExtraTreesScratch& scratch) {
  // With no features the scratch is left untouched.
  if (features.empty()) return SplitCandidate::none(0);
  extra_trees_bin_sums(data, node_rows, features, scratch);
  return extra_trees_draws(data, node, params, features, node_seed, monotone, scratch);
}

}  // namespace vellox
