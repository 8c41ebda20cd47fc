/*
 * Finds the best split of one node among a list of candidate features. With at least two features
 * and 256 rows, it gathers the node's gradient/hessian pairs once and builds histograms for runs
 * of up to four features in one shared pass. Otherwise it scans each feature separately using the
 * caller's scratch slices. Positive candidates are audited when split pessimism is set, and the
 * per-feature results are reduced in list order with a strictly-greater test. A second entry point
 * scans slices of a histogram the caller already holds, optionally ranking by a per-feature prior,
 * and a third adds the categorical-pair search.
 */
#include "tree/split/split_search.h"

#include <algorithm>
#include <memory>
#include <cmath>
#include <limits>
#include <vector>

#include "tree/split/histogram_kernels.h"
#include "tree/split/split_audit.h"
#include "tree/split/split_scan_detail.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// The product of feature count and row count is compared against this.
constexpr uint64_t kParallelFeatureRows = 100000;  // find_best_split goes parallel from here
constexpr size_t kFeaturesPerTask = 4;             // features sharing one row pass
constexpr size_t kSharedPassFrom = 256;            // rows from which features share row passes

// The audit touches only finite positive gains with split_pessimism > 0 on nodes of at least 96
// rows. It replaces the gain with audited_gain of the audit's pair, and leaves the gain unchanged
// when the audit yields nothing or a non-finite pair.
void audit_in_place(SplitCandidate& c, uint64_t feature, const BinnedData& data, const NodeRows& rows,
                    GradHessSum node, const SplitScanParams& params) {
  if (!(std::isfinite(c.gain) && c.gain > 0.0) || !(data.split_pessimism > 0.0) || rows.rows.size() < 96) return;
  const auto r = audit_candidate(data, rows, node, params.lambda, params.l1, params.min_child_weight, c,
                                 audit_seed_for(params.seed, feature));
  if (r && std::isfinite(r->first + r->second))
    c.gain = audited_gain(c.gain, data.split_pessimism, r->first, r->second);
}

// Column f occupies bin_indices[f * n_rows, (f + 1) * n_rows); sat_mul keeps an overflowing
// product from passing the size check.
bool column_in_range(const BinnedData& d, uint64_t f) {
  return f < d.n_features && scan::sat_mul(f + 1, d.n_rows) <= d.bin_indices.size();
}

// Scans a run of features whose histograms are built in one shared pass over
// the node's rows (gh holds the node's gradient/hessian pairs in list order).
// Each histogram keeps row-list order, so the candidates equal
// split_scan_feature's bit for bit.
void scan_feature_run(const BinnedData& data, const NodeRows& node_rows, const double* gh, GradHessSum node,
                      const SplitScanParams& params, std::span<const uint64_t> features,
                      std::span<const int8_t> monotone, SplitCandidate* out) {
  // Each feature reserves 2 * (nb + 1) doubles of the shared buffer, whose extra slot is the
  // missing slot at index nb, and every feature index is checked before any column pointer is
  // made.
  std::vector<uint64_t> nbs(features.size());
  size_t total = 0;
  uint64_t widest = 0;
  for (size_t k = 0; k < features.size(); ++k) {
    nbs[k] = feature_bin_count(data, features[k]);
    if (!column_in_range(data, features[k])) throw InternalError("find_best_split: feature index out of range");
    total += 2 * (nbs[k] + 1);
    widest = std::max(widest, nbs[k]);
  }
  std::vector<double> acc(total, 0.0);
  std::vector<hist::ColumnAccumulator> cols;
  std::vector<size_t> col_of(features.size(), SIZE_MAX);
  size_t off = 0;
  for (size_t k = 0; k < features.size(); ++k) {
    // A feature with fewer than two bins gets no accumulator column, and its result is the empty
    // candidate.
    if (nbs[k] >= 2) {
      col_of[k] = cols.size();
      hist::ColumnAccumulator c;
      c.bins = data.bin_indices.data() + features[k] * data.n_rows;
      c.acc = acc.data() + off;
      c.missing_slot = static_cast<uint32_t>(nbs[k]);
      c.map_missing = feature_may_have_missing(data, features[k]);
      cols.push_back(c);
    }
    off += 2 * (nbs[k] + 1);
  }
  const size_t n = node_rows.rows.size();
  // A single pass over the node's rows fills the histograms of all columns in this run.
  hist::accumulate_columns(cols, 1, node_rows.rows.data(), gh, 0, n);
  std::vector<double> gs(widest), hs(widest);
  for (size_t k = 0; k < features.size(); ++k) {
    const uint64_t f = features[k];
    if (col_of[k] == SIZE_MAX) {
      out[k] = SplitCandidate::none(f);
      continue;
    }
    GradHessSum missing = hist::unpack_accumulator(cols[col_of[k]].acc, nbs[k], gs.data(), hs.data());
    const bool flagged = f < data.feature_has_missing.size() && data.feature_has_missing[f];
    // Missing sums are discarded unless feature_has_missing flags the feature.
    if (!flagged) missing = {};
    out[k] = scan::scan_histogram_slices(data, f, gs.data(), hs.data(), nbs[k], missing, node, params,
                                         monotone_sign(monotone, f), /*from_rows=*/true);
    audit_in_place(out[k], f, data, node_rows, node, params);
  }
}

}  // namespace

SplitCandidate find_best_split(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                               const SplitScanParams& params, std::span<const uint64_t> features,
                               std::span<const int8_t> monotone, std::span<double> grad_scratch,
                               std::span<double> hess_scratch) {
  const size_t nf = features.size();
  const size_t n = node_rows.rows.size();
  std::vector<SplitCandidate> cands(nf);
  // Before gathering, row indices are checked against the smallest of n_rows and the g and h
  // lengths.
  if (nf >= 2 && n >= kSharedPassFrom) {
    hist::check_rows_below(node_rows.rows,
                           std::min<uint64_t>({data.n_rows, node_rows.g.size(), node_rows.h.size()}));
    // gh holds n interleaved gradient/hessian pairs in row-list order.
    const std::unique_ptr<double[]> gh(new double[2 * n]);  // written before it is read
    hist::gather_grad_hess(node_rows.g, node_rows.h, node_rows.rows, gh.get());
    const auto run = [&](size_t b, size_t e) {
      scan_feature_run(data, node_rows, gh.get(), node, params, features.subspan(b, e - b), monotone,
                       cands.data() + b);
    };
    // Parallel work needs at least four features and features times rows of 100000 or more. Each
    // task handles at most four features and writes only its own slice of cands.
    if (nf >= 4 && scan::sat_mul(nf, n) >= kParallelFeatureRows)
      parallel_chunks(nf, kFeaturesPerTask, run);
    else
      for (size_t b = 0; b < nf; b += kFeaturesPerTask) run(b, std::min(nf, b + kFeaturesPerTask));
  } else {
    for (size_t k = 0; k < nf; ++k) {
      const uint64_t f = features[k];
      cands[k] = split_scan_feature(f, data, node_rows, node, params, monotone_sign(monotone, f), grad_scratch,
                                    hess_scratch);
      audit_in_place(cands[k], f, data, node_rows, node, params);
    }
  }
  // The strict > keeps the earliest of equal gains, so the result does not depend on chunking; an
  // empty list returns none(0).
  SplitCandidate best = SplitCandidate::none(0);
  for (SplitCandidate& c : cands)
    if (c.gain > best.gain) best = std::move(c);
  return best;
}

SplitCandidate find_best_split_with_pairs(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                          const SplitScanParams& params, std::span<const uint64_t> features,
                                          std::span<const int8_t> monotone, std::span<double> grad_scratch,
                                          std::span<double> hess_scratch, const JitCatPairConfig& cat_pair_config,
                                          uint64_t depth) {
  SplitCandidate plain =
      find_best_split(data, node_rows, node, params, features, monotone, grad_scratch, hess_scratch);
  // The pair search is skipped when disabled or when the plain split is oblique; it receives
  // plain.gain as the bar to beat.
  if (!cat_pair_config.enabled || plain.is_oblique) return plain;
  SplitCandidate pair =
      cat_pair_split_search(data, node_rows, node, params, plain.gain, features, depth, cat_pair_config);
  // A tie keeps the plain split.
  return pair.gain > plain.gain ? pair : plain;
}

SplitCandidate find_best_split_in_histograms(const NodeHistogram& histogram,
                                             std::span<const uint64_t> hist_features,
                                             std::span<const uint64_t> features, const BinnedData& data,
                                             GradHessSum node, const SplitScanParams& params,
                                             std::span<const int8_t> monotone, const NodeRows& audit_rows,
                                             std::span<const double> feature_gain_prior) {
  constexpr uint64_t kNoPosition = std::numeric_limits<uint64_t>::max();
  // position maps a feature to its slice index, and kNoPosition marks features without a slice.
  std::vector<uint64_t> position(data.n_features, kNoPosition);
  for (size_t k = 0; k < hist_features.size(); ++k) {
    if (hist_features[k] >= data.n_features) throw InternalError("find_best_split_in_histograms: feature index out of range");
    position[hist_features[k]] = k;  // a repeated feature keeps its later slice
  }
  const uint64_t stride = histogram.stride;
  // The audit runs only when rows, gradients and hessians are all non-empty.
  const bool audit = !audit_rows.rows.empty() && !audit_rows.g.empty() && !audit_rows.h.empty();
  const size_t nf = features.size();
  std::vector<SplitCandidate> cands(nf);
  // Skipped features leave default candidates, so this flag excludes them from the reduction.
  std::vector<uint8_t> scanned(nf, 0);
  const auto run = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint64_t f = features[i];
      if (f >= data.n_features) throw InternalError("find_best_split_in_histograms: feature index out of range");
      const uint64_t k = position[f];
      if (k == kNoPosition) continue;
      // Slice k spans [k * stride, (k + 1) * stride) of the sums, and the missing arrays need an
      // entry k; both are checked before spans are formed.
      const uint64_t base = k * stride;
      if (base + stride > histogram.grad_sums.size() || base + stride > histogram.hess_sums.size() ||
          k >= histogram.missing_grad.size() || k >= histogram.missing_hess.size())
        throw InternalError("find_best_split_in_histograms: histogram has no slice for a position");
      const std::span<const double> gs(histogram.grad_sums.data() + base, stride);
      const std::span<const double> hs(histogram.hess_sums.data() + base, stride);
      cands[i] = split_scan_histogram(f, data, gs, hs, {histogram.missing_grad[k], histogram.missing_hess[k]},
                                      node, params, monotone_sign(monotone, f));
      if (audit) audit_in_place(cands[i], f, data, audit_rows, node, params);
      scanned[i] = 1;
    }
  };
  // With four or more features, tasks of two features each run in parallel, each writing only its
  // own indices.
  if (nf >= 4)
    parallel_chunks(nf, 2, run);
  else
    run(0, nf);

  // Features beyond the end of the prior get weight 1.
  const auto weight = [&](uint64_t f) { return f < feature_gain_prior.size() ? feature_gain_prior[f] : 1.0; };
  SplitCandidate best = SplitCandidate::none(0);
  for (size_t i = 0; i < nf; ++i) {
    SplitCandidate& c = cands[i];
    if (!scanned[i] || !c.is_split()) continue;
    // The starting "no split" never blocks a real candidate, whatever its
    // feature's prior (a prior of 0 would make -inf * 0 = NaN compare false).
    bool better;
    if (!best.is_split())
      better = true;
    else if (feature_gain_prior.empty())
      better = c.gain > best.gain;
    else
      better = c.gain * weight(c.feature) > best.gain * weight(best.feature);
    if (better) best = std::move(c);
  }
  return best;
}

}  // namespace vellox
