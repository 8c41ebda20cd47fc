// Multi-output node split: direction, feature scans, held-out audit and the
// categorical-pair competition.
#include "tree/split/multiout/multiout_node_split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_arena.h>

#include "tree/split/multiout/multiout_cat_pair.h"
#include "tree/walk/routing.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Finds the best split of one multi-output node. multiout_node_split builds the node's direction w
// and parent score, either from summed probability statistics (P_node, Q_node) in full mode or
// diagonally from G and H, and stores them in a MultiOutNode. It then scores every candidate
// feature with multiout_scan_feature, either in a loop or in parallel tasks, each task using its
// thread's scratch from MultiOutParallelScratch. The winner's gain is pulled toward a held-out
// estimate by audited_gain, which splits the node's rows into two hashed halves, fits on one and
// scores on the other, both ways round. The categorical-pair search runs last against that audited
// gain and replaces the winner only when strictly better.
constexpr uint64_t kAuditDepthMul = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t kAuditRowMul = 0xD6E8FD9D50D51735ull;
constexpr uint64_t kAuditMix = 0xFF51AFD7ED558CCDull;
// The audit's weight on the held-out gain grows with split_pessimism up to this.
constexpr double kAuditMaxWeight = 0.28;

// Mixes the depth into the seed so each depth level splits rows into halves differently; at depth
// 0 the product is zero and the seed passes through unchanged.
uint64_t audit_base(uint64_t audit_seed, uint64_t depth) { return audit_seed ^ (depth * kAuditDepthMul); }

// Membership is one hash bit of (base, row), so a row's half depends only on the seed, depth and
// row index, never on its place in the list or on visiting order.
bool in_half_b(uint64_t base, uint32_t row) {
  uint64_t x = base ^ (static_cast<uint64_t>(row) * kAuditRowMul);
  x ^= x >> 33;
  x *= kAuditMix;
  return ((x ^ (x >> 33)) & 1u) != 0;
}

// g and h are class-major, so class k of row r sits at k*n + r; both outputs are resized to K and
// zeroed before summing.
void class_sums(const MultiOutData& data, std::span<const uint32_t> rows, std::vector<double>& G,
                std::vector<double>& H) {
  const size_t K = data.K, n = data.n;
  G.assign(K, 0.0);
  H.assign(K, 0.0);
  for (uint32_t r : rows) {
    for (size_t k = 0; k < K; ++k) {
      G[k] += data.g[k * n + r];
      H[k] += data.h[k * n + r];
    }
  }
}

double sum_of(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// Steps 6 to 9: the winner's gain after the held-out audit (never raised).
double audited_gain(const MultiOutData& data, const MultiOutSettings& settings, std::span<const uint32_t> rows,
                    uint64_t audit_seed, uint64_t depth, const SplitCandidate& winner) {
  const double gain = winner.gain;
  const double pessimism = data.binned.split_pessimism;
  // Passes the scan's gain through unaudited when it is not a positive finite value (a -inf 'no
  // split' included), the node has fewer than kMultiOutAuditMinRows rows, or split_pessimism is
  // not positive; the negated tests also send NaN here.
  if (!(std::isfinite(gain) && gain > 0.0) || rows.size() < kMultiOutAuditMinRows || !(pessimism > 0.0)) return gain;
  const uint64_t base = audit_base(audit_seed, depth);
  std::vector<uint32_t> half_a, half_b;
  half_a.reserve(rows.size() / 2 + 1);
  half_b.reserve(rows.size() / 2 + 1);
  for (uint32_t r : rows) (in_half_b(base, r) ? half_b : half_a).push_back(r);
  // Both halves need kMultiOutAuditMinHalf rows, so a 100-row node hashed 80/20 skips the audit.
  if (half_a.size() < kMultiOutAuditMinHalf || half_b.size() < kMultiOutAuditMinHalf) return gain;
  std::vector<double> ga, ha, gb, hb;
  class_sums(data, half_a, ga, ha);
  class_sums(data, half_b, gb, hb);
  if (sum_of(ha) < settings.min_child_weight || sum_of(hb) < settings.min_child_weight) return gain;
  // h1 fits leaf values on half A and evaluates them on half B, h2 swaps the roles, and s adds the
  // two out-of-sample loss reductions.
  const double h1 = multiout_heldout_split_gain(data, settings.lambda, settings.min_child_weight, half_a, half_b,
                                                ga, ha, gb, hb, winner);
  const double h2 = multiout_heldout_split_gain(data, settings.lambda, settings.min_child_weight, half_b, half_a,
                                                gb, hb, ga, ha, winner);
  const double s = h1 + h2;
  // An -inf from a light fitted side or a non-finite fitted value leaves the gain as the scan gave
  // it.
  if (!std::isfinite(h1) || !std::isfinite(h2) || !std::isfinite(s)) return gain;
  // Weight b = 1.4*pessimism + 0.1, capped at kAuditMaxWeight: pessimism 0.05 gives b = 0.17, and
  // any pessimism from about 0.129 up gives 0.28.
  const double b = std::min(1.4 * pessimism + 0.1, kAuditMaxWeight);
  // fmin means the audit can only lower the gain: gain 10, s 4, b 0.17 gives 0.83*10 + 0.17*4 =
  // 8.98, while s above 10 leaves 10.
  return std::fmin(gain, (1.0 - b) * gain + b * s);
}

// Strict comparison keeps the earlier candidate on ties; both the sequential and the parallel fold
// rely on this to pick the same feature.
void keep_strictly_better(SplitCandidate& best, SplitCandidate&& c) {
  if (c.gain > best.gain) best = std::move(c);
}

}  // namespace

// Holds one MultiOutScanScratch per worker thread in a TBB enumerable_thread_specific, kept behind
// a pointer so the header needs no TBB include.
struct MultiOutParallelScratch::Impl {
  oneapi::tbb::enumerable_thread_specific<MultiOutScanScratch> per_thread;
};

MultiOutParallelScratch::MultiOutParallelScratch() : impl_(std::make_unique<Impl>()) {}
MultiOutParallelScratch::~MultiOutParallelScratch() = default;

MultiOutScanScratch& MultiOutParallelScratch::local(size_t K, size_t max_bins, bool full) {
  MultiOutScanScratch& s = impl_->per_thread.local();
  // Exact sizes of Gb and Gm confirm K and max_bins; Qb and Qm are checked only when full is
  // requested, so a thread's scratch last sized diagonally is resized on its first full-mode use.
  const bool sized = s.Gb.size() == K * max_bins && s.Gm.size() == K &&
                     (!full || (s.Qb.size() == max_bins * K * K && s.Qm.size() == K * K));
  if (!sized) s.size_for(K, max_bins, full);
  return s;
}

// Exposes the same half assignment that audited_gain uses.
bool multiout_audit_in_half_b(uint64_t audit_seed, uint64_t depth, uint32_t row) {
  return in_half_b(audit_base(audit_seed, depth), row);
}

// Each row is routed by split_goes_left; out_G and out_H must hold at least K entries.
void multiout_left_side_sums(const SplitCandidate& candidate, const MultiOutData& data,
                             std::span<const uint32_t> rows, std::span<double> out_G, std::span<double> out_H) {
  const size_t K = data.K, n = data.n;
  std::fill_n(out_G.begin(), K, 0.0);
  std::fill_n(out_H.begin(), K, 0.0);
  for (uint32_t r : rows) {
    if (!split_goes_left(candidate, data.binned, r)) continue;
    for (size_t k = 0; k < K; ++k) {
      out_G[k] += data.g[k * n + r];
      out_H[k] += data.h[k * n + r];
    }
  }
}

double multiout_heldout_split_gain(const MultiOutData& data, double lambda, double min_child_weight,
                                   std::span<const uint32_t> fit_rows, std::span<const uint32_t> eval_rows,
                                   std::span<const double> fit_G, std::span<const double> fit_H,
                                   std::span<const double> eval_G, std::span<const double> eval_H,
                                   const SplitCandidate& candidate) {
  const size_t K = data.K;
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> gl(K), hl(K), vn(K), vl(K), vr(K);
  multiout_left_side_sums(candidate, data, fit_rows, gl, hl);
  double hl_total = 0.0, hr_total = 0.0;
  for (size_t k = 0; k < K; ++k) {
    // Right-side fit sums come by subtraction, so fit_G and fit_H must be the sums over fit_rows
    // exactly.
    const double gr = fit_G[k] - gl[k], hr = fit_H[k] - hl[k];
    // vn, vl and vr are the per-class Newton leaf values -G/(lambda + H) of the node, left and
    // right sides fitted on fit_rows.
    vn[k] = -fit_G[k] / (lambda + fit_H[k]);
    vl[k] = -gl[k] / (lambda + hl[k]);
    vr[k] = -gr / (lambda + hr);
    hl_total += hl[k];
    hr_total += hr;
  }
  if (hl_total < min_child_weight || hr_total < min_child_weight) return kNone;
  for (size_t k = 0; k < K; ++k) {
    // With no floor, lambda 0 and a side hessian of 0 give inf or NaN here, and the candidate
    // returns -inf.
    if (!std::isfinite(vn[k]) || !std::isfinite(vl[k]) || !std::isfinite(vr[k])) return kNone;
  }
  // gl and hl are reused for the left sums of the evaluation rows.
  multiout_left_side_sums(candidate, data, eval_rows, gl, hl);
  double node_loss = 0.0, left_loss = 0.0, right_loss = 0.0;
  // Each fitted value is charged its second-order loss on the evaluation sums; the result is
  // positive when the split's fitted leaves lower that held-out loss compared with the single node
  // value.
  for (size_t k = 0; k < K; ++k) node_loss += eval_G[k] * vn[k] + 0.5 * eval_H[k] * (vn[k] * vn[k]);
  for (size_t k = 0; k < K; ++k) left_loss += gl[k] * vl[k] + 0.5 * hl[k] * (vl[k] * vl[k]);
  for (size_t k = 0; k < K; ++k) {
    const double gr = eval_G[k] - gl[k], hr = eval_H[k] - hl[k];
    right_loss += gr * vr[k] + 0.5 * hr * (vr[k] * vr[k]);
  }
  return node_loss - (left_loss + right_loss);
}

SplitCandidate multiout_node_split(const MultiOutData& data, const MultiOutSettings& settings,
                                   std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                   std::span<const double> node_g, std::span<const double> node_h,
                                   MultiOutScanScratch& scratch, uint64_t audit_seed, bool coupled,
                                   const JitCatPairConfig& pair_config, uint64_t depth,
                                   MultiOutParallelScratch* parallel, const MultiOutNodeSums& sums) {
  const size_t K = data.K, n = data.n;
  if (K == 0) throw InternalError("multi-output node split: no classes");
  if (node_g.size() < K || node_h.size() < K) throw InternalError("multi-output node split: node sums shorter than K");
  // Full mode needs at least three classes, the coupled flag, and K probabilities per data row.
  const bool full_mode = K >= 3 && coupled && data.p.size() >= n * K;
  std::vector<double> P_node(K, 0.0), Q_node(K * K, 0.0);
  MultiOutNode node;
  node.rows = rows;
  node.G = node_g.subspan(0, K);
  node.H = node_h.subspan(0, K);
  node.seed = audit_seed;
  node.sums = sums;
  std::vector<double> w;
  if (full_mode) {
    // P_node sums each row's probability vector and Q_node its full K×K outer product, row-major
    // at a*K + b.
    for (uint32_t r : rows) {
      // The row is checked before p is read, since r*K must lie inside p.
      if (r >= n) throw InternalError("multi-output node split: row " + std::to_string(r) + " outside the data");
      const double* pr = data.p.data() + static_cast<size_t>(r) * K;
      for (size_t a = 0; a < K; ++a) {
        P_node[a] += pr[a];
        for (size_t b = 0; b < K; ++b) Q_node[a * K + b] += pr[a] * pr[b];
      }
    }
    SideGainScratch solve;
    solve.size_for(K);
    // node.parent is the full-statistics score; in the diagonal branch it is set to 0 because
    // multiout_scan_feature computes the diagonal parent itself.
    node.parent = multiout_side_gain(node.G, P_node, Q_node, settings.lambda, solve);
    w = multiout_newton_direction(node.G, P_node, Q_node, settings.lambda);
    node.P = P_node;
    node.Q = Q_node;
  } else {
    node.parent = 0.0;
    w = multiout_diag_direction(node.G, node.H, settings.lambda);
  }
  node.w = w;

  // Full statistics whatever the dispatch: a sequential scan whose scratch
  // lacks the probability buffers would silently score diagonally.
  const size_t max_bins = scratch.Gb.size() / K;
  if (full_mode && (scratch.Pb.size() < max_bins * K || scratch.Qb.size() < max_bins * K * K ||
                    scratch.Pm.size() < K || scratch.Qm.size() < K * K)) {
    scratch.size_for(K, max_bins, true);
  }

  SplitCandidate best;
  const size_t F = features.size();
  // A scan from the node's histogram costs its bins, not its rows.
  const bool from_hist = !full_mode && sums.hist != nullptr && sums.layout != nullptr;
  // The work test counts histogram slots times K when scanning from the node's histogram,
  // otherwise features times rows: 10 features over 20,000 rows give 200,000, past the 100,000
  // threshold.
  const bool enough_work = from_hist ? sums.layout->total_slots() * K >= kMultiOutParallelMinSlotClasses
                                     : static_cast<uint64_t>(F) * rows.size() >= kMultiOutParallelMinFeatureRows;
  // Parallel dispatch also needs at least kMultiOutParallelMinFeatures features and more than one
  // thread in the current arena.
  const bool parallel_scan = F >= kMultiOutParallelMinFeatures && enough_work &&
                             oneapi::tbb::this_task_arena::max_concurrency() > 1;
  if (!parallel_scan) {
    for (uint64_t f : features) {
      keep_strictly_better(best, multiout_scan_feature(f, data, settings, node, full_mode, scratch));
    }
  } else {
    // Every task scans one feature into its own slot with its thread's
    // scratch (the scan clears what it reads); the slots are then folded in
    // list order with the same strict rule as the sequential loop, so the
    // result is the sequential one, bitwise.
    std::unique_ptr<MultiOutParallelScratch> own;
    // Without a caller-owned scratch a temporary one is built, so every thread's buffers are sized
    // afresh for this node only.
    if (parallel == nullptr) {
      own = std::make_unique<MultiOutParallelScratch>();
      parallel = own.get();
    }
    // One result slot per feature index keeps the fold independent of task finishing order.
    std::vector<SplitCandidate> found(F);
    parallel_for_each(F, [&](size_t i) {
      MultiOutScanScratch& s = parallel->local(K, max_bins, full_mode);
      found[i] = multiout_scan_feature(features[i], data, settings, node, full_mode, s);
    });
    for (SplitCandidate& c : found) keep_strictly_better(best, std::move(c));
  }

  // The audit touches only the scan winner's gain, before the pair search, and never raises it.
  best.gain = audited_gain(data, settings, rows, audit_seed, depth, best);
  if (!pair_config.enabled) return best;
  // The pair search is given the audited gain as the bar it must beat.
  SplitCandidate pair = multiout_cat_pair_split(data, settings, node, best.gain, features, full_mode, depth, pair_config);
  // Strict comparison: a pair split with equal gain leaves the scan winner in place.
  if (pair.gain > best.gain) return pair;
  return best;
}

}  // namespace vellox
