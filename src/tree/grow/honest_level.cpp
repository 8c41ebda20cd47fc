#include "tree/grow/honest_level.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tree/walk/routing.h"
#include "tree/split/split_scan.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr uint32_t kNoSlice = std::numeric_limits<uint32_t>::max();

SplitScanParams scan_params(const HonestNodeInputs& in) {
  SplitScanParams p = split_scan_params(*in.rules, in.mcw);
  p.l1 = 0.0;
  p.seed = in.node_seed;
  return p;
}

// The gain of a fixed split from its left sums (gl, hl) and the missing rows'
// hessian sum hm over rows with sums (G, H).
double fixed_split_gain(const BinnedData& data, uint64_t feature, double G, double H, double gl, double hl,
                        double hm, double lambda, double gamma, double min_child_hess, double gain_penalty);

// `gh`, when given, holds (g[rows[i]], h[rows[i]]) at gh[2i], gh[2i + 1]: the
// same values read in the same order, gathered once per node so that each
// feature's pass reads them sequentially instead of at random rows.
double eval_fixed_split_core(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                             const double* gh, std::span<const uint32_t> rows, uint64_t feature, double G, double H, double lambda,
                        double gamma, double min_child_hess, double gain_penalty, uint16_t threshold_bin,
                        bool missing_goes_left, bool is_cat, std::span<const uint64_t> cat_mask) {
  if (rows.size() < 2 || H < min_child_hess) return kNegInf;
  if (feature >= data.n_features || (feature + 1) * data.n_rows > data.bin_indices.size())
    throw InternalError("eval_fixed_split: feature " + std::to_string(feature) + " outside the bins");
  const uint16_t* column = data.bin_indices.data() + feature * data.n_rows;
  const uint64_t limit = std::min<uint64_t>({data.n_rows, g.size(), h.size()});
  // Every row adds to the sums, a row off the side adding +0.0 instead of its
  // value: the sums start at +0.0 and so never hold -0.0, which makes s + 0.0
  // bitwise s, and the running order stays the row-list order. Selecting the
  // addend avoids a mispredicted branch per row (a split sends rows either way
  // at random).
  double gl = 0.0, hl = 0.0, hm = 0.0;
  const auto walk = [&](auto goes_left_bin) {
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t r = rows[i];
      if (r >= limit) throw InternalError("eval_fixed_split: row " + std::to_string(r) + " out of range");
      const uint16_t b = column[r];
      const bool missing = b == MISSING_BIN;
      const bool left = missing ? missing_goes_left : goes_left_bin(b);
      const double gv = gh != nullptr ? gh[2 * i] : g[r];
      const double hv = gh != nullptr ? gh[2 * i + 1] : h[r];
      hm += missing ? hv : 0.0;
      gl += left ? gv : 0.0;
      hl += left ? hv : 0.0;
    }
  };
  if (is_cat) {
    const uint64_t* words = cat_mask.data();
    const size_t n_words = cat_mask.size();
    walk([&](uint16_t b) { return size_t{b} / 64 < n_words && ((words[b / 64] >> (b % 64)) & 1u) != 0; });
  } else {
    walk([&](uint16_t b) { return b <= threshold_bin; });
  }
  return fixed_split_gain(data, feature, G, H, gl, hl, hm, lambda, gamma, min_child_hess, gain_penalty);
}

double fixed_split_gain(const BinnedData& data, uint64_t feature, double G, double H, double gl, double hl,
                        double hm, double lambda, double gamma, double min_child_hess, double gain_penalty) {
  const double hr = H - hl;
  if (hl < min_child_hess || hr < min_child_hess) return kNegInf;
  const double gr = G - gl;
  double gain = 0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - G * G / (H + lambda)) - gamma;
  if (gain_penalty > 0.0)
    gain -= 0.5 * gain_penalty * (1.0 / (lambda + hl) + 1.0 / (lambda + hr) - 1.0 / (lambda + H));
  const double p = data.split_pessimism;
  if (p > 0.0 && std::isfinite(gain) && gain > 0.0) {
    const uint64_t bins = feature_bin_count(data, feature);
    const uint64_t t = bins > 0 ? bins - 1 : 0;
    const uint64_t f = std::max<uint64_t>(data.n_features, 1);
    uint64_t tests = 0;
    if (__builtin_mul_overflow(std::max<uint64_t>(t, 1), f, &tests)) tests = std::numeric_limits<uint64_t>::max();
    tests = std::max<uint64_t>(tests, 2);
    const double P = p * std::log(static_cast<double>(tests));
    const double q = std::fmax(std::fmin(hl, hr), 0.0);
    const double shrink = q / std::fmax(q + P, 1e-12);
    const double w = std::fmax(0.5 * (1.0 / std::fmax(lambda + hl, 1e-12) + 1.0 / std::fmax(lambda + hr, 1e-12) -
                                      1.0 / std::fmax(lambda + H, 1e-12)),
                               0.0);
    gain = gain * shrink - w * P;
  }
  if (hm > 1e-12 && std::fmax(H - hm, 0.0) > 1e-12) gain -= 0.5 * std::log(std::fmax(H, 0.0) + 1.0);
  return gain;
}

// The scanned candidate's gain replaced by its combined score. `gh` as for
// eval_fixed_split_core (may be null).
void combine_in_place(const HonestNodeInputs& in, SplitCandidate& c, const double* gh = nullptr) {
  const double e = eval_fixed_split_core(*in.data, in.g, in.h, gh, in.estimation_rows, c.feature, in.estimation_sums.grad,
                                         in.estimation_sums.hess, in.rules->lambda_reg, in.rules->gamma, in.mcw, in.rules->gain_penalty,
                                         static_cast<uint16_t>(std::min<uint64_t>(c.threshold_bin, MISSING_BIN)),
                                         c.missing_goes_left, c.is_cat, c.cat_mask);
  c.gain = combine_honest_scores(in.combine_mode, c.gain, e);
}

}  // namespace

double combine_honest_scores(uint8_t mode, double split_score, double estimation_score) {
  const double a = std::fmax(split_score, 0.0);
  const double e = std::isfinite(estimation_score) ? std::fmax(estimation_score, 0.0) : 0.0;
  switch (mode) {
    case 1: return std::sqrt(a * e);
    case 2: return std::min(a, e);
    case 3: return (a + e) * 0.5;
    default: return a;
  }
}

double eval_fixed_split(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                        std::span<const uint32_t> rows, uint64_t feature, double G, double H, double lambda,
                        double gamma, double min_child_hess, double gain_penalty, uint16_t threshold_bin,
                        bool missing_goes_left, bool is_cat, std::span<const uint64_t> cat_mask) {
  return eval_fixed_split_core(data, g, h, nullptr, rows, feature, G, H, lambda, gamma, min_child_hess, gain_penalty,
                               threshold_bin, missing_goes_left, is_cat, cat_mask);
}

namespace {

// Fixed splits scored together on the estimation rows: one pass over the rows
// serves kFixedBlock candidates, whose running sums are independent chains.
// Each candidate's sums are the ones eval_fixed_split_core forms (same
// addends, same row order, +0.0 for a row off the side), so the scores are
// bitwise the same.
constexpr size_t kFixedBlock = 4;

// Rows (split and estimation) from which a node's histogram-form search runs
// its features on the pool.
constexpr size_t kParallelNodeRows = 8192;

// A fixed split's rule and its answers for the feature's bins as a byte
// table; a bin past the table (binning never writes one) asks the rule.
struct FixedRule {
  uint64_t feature = 0;
  uint16_t threshold = 0;
  bool missing_left = false;
  bool is_cat = false;
  const uint64_t* words = nullptr;
  size_t n_words = 0;
  std::vector<uint8_t> table;

  bool goes_left(uint16_t b) const {
    if (b == MISSING_BIN) return missing_left;
    if (is_cat) return size_t{b} / 64 < n_words && ((words[b / 64] >> (b % 64)) & 1u) != 0;
    return b <= threshold;
  }
};

// The block's row pass over bins read at base[j][r * stride]. Each rule's
// (left gradient, left hessian) pair is one 16-byte accumulator of two
// independent sums; a row adds its (g, h) pair masked by the rule's entry for
// its bin (all ones to the left, all zeros, so +0.0, to the right). Without
// missing rows in the block's features (kMissing false) the missing sums stay
// +0.0, as adding +0.0 row by row leaves them.
template <bool kMissing, class Bin>
void fixed_block_sums(const FixedRule* rules, const Bin* const* base, uint64_t stride, const uint32_t* rows, size_t n,
                      const double* gh, double* gl, double* hl, double* hm) {
  // masks[j][b] for b < nb; masks[j][nb] is the missing side.
  // Two all-ones or all-zeros words per entry.
  std::vector<uint64_t> masks[kFixedBlock];
  uint32_t nbins[kFixedBlock];
  const __m128d ones = _mm_castsi128_pd(_mm_set1_epi32(-1));
  const __m128d zeros = _mm_setzero_pd();
  for (size_t j = 0; j < kFixedBlock; ++j) {
    const FixedRule& r = rules[j];
    nbins[j] = static_cast<uint32_t>(r.table.size());
    masks[j].resize(2 * (r.table.size() + 1));
    for (size_t b = 0; b <= r.table.size(); ++b) {
      const bool left = b < r.table.size() ? r.table[b] != 0 : r.missing_left;
      masks[j][2 * b] = masks[j][2 * b + 1] = left ? ~uint64_t{0} : 0;
    }
  }
  __m128d acc[kFixedBlock];
  double sm[kFixedBlock];
  for (size_t j = 0; j < kFixedBlock; ++j) {
    acc[j] = zeros;
    sm[j] = 0.0;
  }
  constexpr size_t kAhead = 16;  // estimation rows of a deep node lie far apart
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(base[0] + size_t{rows[i + kAhead]} * stride);
    const size_t at = size_t{rows[i]} * stride;
    const __m128d pair = _mm_loadu_pd(gh + 2 * i);
#pragma GCC unroll 4
    for (size_t j = 0; j < kFixedBlock; ++j) {
      const uint16_t b = base[j][at];
      uint32_t idx = b;
      if constexpr (kMissing) {
        const bool missing = b == MISSING_BIN;
        sm[j] += missing ? gh[2 * i + 1] : 0.0;
        idx = missing ? nbins[j] : idx;
        if (idx > nbins[j]) {  // a bin past the table (binning never writes one)
          acc[j] = _mm_add_pd(acc[j], _mm_and_pd(pair, rules[j].goes_left(b) ? ones : zeros));
          continue;
        }
      } else if (idx >= nbins[j]) {
        acc[j] = _mm_add_pd(acc[j], _mm_and_pd(pair, rules[j].goes_left(b) ? ones : zeros));
        continue;
      }
      const __m128d mask = _mm_castsi128_pd(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[j].data() + 2 * size_t{idx})));
      acc[j] = _mm_add_pd(acc[j], _mm_and_pd(pair, mask));
    }
  }
  for (size_t j = 0; j < kFixedBlock; ++j) {
    alignas(16) double v[2];
    _mm_store_pd(v, acc[j]);
    gl[j] = v[0];
    hl[j] = v[1];
    hm[j] = sm[j];
  }
}

// fixed_block_sums<false> over the one-byte row-major copy: every byte value
// has a mask entry (a bin past the rule's table takes the rule's answer, the
// addend the general pass forms for it), so the row pass has no branch and the
// four sums stay in registers. Same addends in the same order.
void fixed_block_sums_u8(const FixedRule* rules, const uint8_t* const* base, uint64_t stride, const uint32_t* rows,
                         size_t n, const double* gh, double* gl, double* hl, double* hm) {
  static_assert(kFixedBlock == 4, "the pass below names its four sums");
  constexpr size_t kEntries = 256;
  std::vector<uint64_t> masks(kFixedBlock * kEntries * 2);
  for (size_t j = 0; j < kFixedBlock; ++j) {
    const FixedRule& r = rules[j];
    for (size_t b = 0; b < kEntries; ++b) {
      const bool left = b < r.table.size() ? r.table[b] != 0 : r.goes_left(static_cast<uint16_t>(b));
      masks[(j * kEntries + b) * 2] = masks[(j * kEntries + b) * 2 + 1] = left ? ~uint64_t{0} : 0;
    }
  }
  const uint64_t* m0 = masks.data();
  const uint64_t* m1 = m0 + 2 * kEntries;
  const uint64_t* m2 = m1 + 2 * kEntries;
  const uint64_t* m3 = m2 + 2 * kEntries;
  const uint8_t *b0 = base[0], *b1 = base[1], *b2 = base[2], *b3 = base[3];
  const auto mask_at = [](const uint64_t* m, uint8_t b) {
    return _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 2 * size_t{b})));
  };
  __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  constexpr size_t kAhead = 16;  // estimation rows of a deep node lie far apart
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(b0 + size_t{rows[i + kAhead]} * stride);
    const size_t at = size_t{rows[i]} * stride;
    const __m128d pair = _mm_loadu_pd(gh + 2 * i);
    a0 = _mm_add_pd(a0, _mm_and_pd(pair, mask_at(m0, b0[at])));
    a1 = _mm_add_pd(a1, _mm_and_pd(pair, mask_at(m1, b1[at])));
    a2 = _mm_add_pd(a2, _mm_and_pd(pair, mask_at(m2, b2[at])));
    a3 = _mm_add_pd(a3, _mm_and_pd(pair, mask_at(m3, b3[at])));
  }
  const __m128d acc[kFixedBlock] = {a0, a1, a2, a3};
  for (size_t j = 0; j < kFixedBlock; ++j) {
    alignas(16) double v[2];
    _mm_store_pd(v, acc[j]);
    gl[j] = v[0];
    hl[j] = v[1];
    hm[j] = 0.0;
  }
}

// Replaces the gains of cands[idx[0 .. count)] (count <= kFixedBlock, each a
// scanned candidate with a positive gain) by their combined scores. `gh`
// holds the estimation rows' gathered pairs; the rows were checked by the
// gather and the node passed eval_fixed_split_core's row and hessian tests.
// The bins come from the row-major copy when there is one (a row's bins
// share a cache line), else from the columns.
void combine_block(const HonestNodeInputs& in, const double* gh, std::span<SplitCandidate> cands,
                   const size_t* idx, size_t count) {
  const BinnedData& d = *in.data;
  FixedRule rules[kFixedBlock];
  for (size_t j = 0; j < count; ++j) {
    const SplitCandidate& c = cands[idx[j]];
    if (c.feature >= d.n_features || (c.feature + 1) * d.n_rows > d.bin_indices.size())
      throw InternalError("eval_fixed_split: feature " + std::to_string(c.feature) + " outside the bins");
    FixedRule& r = rules[j];
    r.feature = c.feature;
    r.threshold = static_cast<uint16_t>(std::min<uint64_t>(c.threshold_bin, MISSING_BIN));
    r.missing_left = c.missing_goes_left;
    r.is_cat = c.is_cat;
    r.words = c.cat_mask.data();
    r.n_words = c.cat_mask.size();
    r.table.resize(std::min<uint64_t>(feature_bin_count(d, c.feature), MISSING_BIN));
    for (size_t b = 0; b < r.table.size(); ++b) r.table[b] = r.goes_left(static_cast<uint16_t>(b)) ? 1 : 0;
  }
  for (size_t j = count; j < kFixedBlock; ++j) rules[j] = rules[0];  // padding, results unused
  double gl[kFixedBlock], hl[kFixedBlock], hm[kFixedBlock];
  const uint32_t* rows = in.estimation_rows.data();
  const size_t n = in.estimation_rows.size();
  const uint64_t cells = d.n_features * d.n_rows;
  bool missing = false;
  for (size_t j = 0; j < count; ++j) missing = missing || feature_may_have_missing(d, rules[j].feature);
  const auto sums = [&](const auto* const* base, uint64_t stride) {
    if (missing)
      fixed_block_sums<true>(rules, base, stride, rows, n, gh, gl, hl, hm);
    else
      fixed_block_sums<false>(rules, base, stride, rows, n, gh, gl, hl, hm);
  };
  if (d.row_major_cache_u8.size() == cells) {
    const uint8_t* base[kFixedBlock];
    for (size_t j = 0; j < kFixedBlock; ++j) base[j] = d.row_major_cache_u8.data() + rules[j].feature;
    if (missing)
      sums(base, d.n_features);
    else
      fixed_block_sums_u8(rules, base, d.n_features, rows, n, gh, gl, hl, hm);
  } else if (d.row_major_cache.size() == cells) {
    const uint16_t* base[kFixedBlock];
    for (size_t j = 0; j < kFixedBlock; ++j) base[j] = d.row_major_cache.data() + rules[j].feature;
    sums(base, d.n_features);
  } else {
    const uint16_t* base[kFixedBlock];
    for (size_t j = 0; j < kFixedBlock; ++j) base[j] = d.bin_indices.data() + rules[j].feature * d.n_rows;
    sums(base, 1);
  }
  for (size_t j = 0; j < count; ++j) {
    SplitCandidate& c = cands[idx[j]];
    const double e = fixed_split_gain(d, c.feature, in.estimation_sums.grad, in.estimation_sums.hess, gl[j], hl[j],
                                      hm[j], in.rules->lambda_reg, in.rules->gamma, in.mcw, in.rules->gain_penalty);
    c.gain = combine_honest_scores(in.combine_mode, c.gain, e);
  }
}

// The histogram scan of one feature without the estimation-row score: an
// empty candidate unless its gain is positive.
SplitCandidate scan_level_split(const HonestNodeInputs& in, uint64_t feature) {
  const uint32_t k = feature < in.slice_of.size() ? in.slice_of[feature] : kNoSlice;
  if (k == kNoSlice || in.histogram == nullptr) return SplitCandidate::none(feature);
  const NodeHistogram& hist = *in.histogram;
  const uint64_t base = uint64_t{k} * hist.stride;
  if (base + hist.stride > hist.grad_sums.size() || base + hist.stride > hist.hess_sums.size() ||
      k >= hist.missing_grad.size() || k >= hist.missing_hess.size())
    throw InternalError("refine_level_split: histogram has no slice at position " + std::to_string(k));
  const std::span<const double> gs(hist.grad_sums.data() + base, hist.stride);
  const std::span<const double> hs(hist.hess_sums.data() + base, hist.stride);
  SplitCandidate c = split_scan_histogram(feature, *in.data, gs, hs, {hist.missing_grad[k], hist.missing_hess[k]},
                                          in.split_sums, scan_params(in), monotone_sign(in.rules->monotone, feature));
  if (!std::isfinite(c.gain) || !(c.gain > 0.0)) return SplitCandidate::none(feature);
  return c;
}

SplitCandidate refine_level_split_gathered(const HonestNodeInputs& in, uint64_t feature, const double* gh) {
  SplitCandidate c = scan_level_split(in, feature);
  if (std::isfinite(c.gain)) combine_in_place(in, c, gh);
  return c;
}

}  // namespace

SplitCandidate refine_level_split(const HonestNodeInputs& in, uint64_t feature) {
  return refine_level_split_gathered(in, feature, nullptr);
}

SplitCandidate honest_rows_split(const HonestNodeInputs& in, uint64_t feature, std::span<double> grad_scratch,
                                 std::span<double> hess_scratch) {
  SplitCandidate c = split_scan_feature(feature, *in.data, NodeRows{in.g, in.h, in.split_rows}, in.split_sums,
                                        scan_params(in), monotone_sign(in.rules->monotone, feature), grad_scratch,
                                        hess_scratch);
  if (std::isfinite(c.gain) && c.gain > 0.0) combine_in_place(in, c);
  return c;
}

SplitCandidate honest_best_split(const HonestNodeInputs& in, std::span<const uint64_t> features,
                                 std::span<double> grad_scratch, std::span<double> hess_scratch) {
  const size_t nf = features.size();
  std::vector<SplitCandidate> cands(nf);
  const bool from_hist = in.histogram != nullptr;
  bool parallel = nf >= 4;
  if (from_hist) {
    // A small node's features take little time each; such nodes run side by
    // side with the other nodes of the tree instead.
    parallel = parallel && in.split_rows.size() + in.estimation_rows.size() >= kParallelNodeRows;
  } else {
    uint64_t work = 0;
    const bool overflow = __builtin_mul_overflow(uint64_t{nf}, uint64_t{in.split_rows.size()}, &work);
    parallel = parallel && (overflow || work / 32 > 3124);
  }
  // The estimation rows' gradients and hessians, gathered once for all the
  // features that the histogram form scores on them.
  std::vector<double> gh;
  if (from_hist && nf >= 2 && in.estimation_rows.size() >= 2 && in.estimation_sums.hess >= in.mcw) {
    const uint64_t limit = std::min<uint64_t>({in.data->n_rows, in.g.size(), in.h.size()});
    gh.resize(2 * in.estimation_rows.size());
    for (size_t i = 0; i < in.estimation_rows.size(); ++i) {
      const uint32_t r = in.estimation_rows[i];
      if (r >= limit) throw InternalError("eval_fixed_split: row " + std::to_string(r) + " out of range");
      gh[2 * i] = in.g[r];
      gh[2 * i + 1] = in.h[r];
    }
  }
  const double* ghp = gh.empty() ? nullptr : gh.data();
  if (ghp != nullptr) {
    // Scan every feature, then score the positive ones on the estimation
    // rows a block at a time.
    const auto scan = [&](size_t i) { cands[i] = scan_level_split(in, features[i]); };
    if (parallel)
      parallel_for_each(nf, scan);
    else
      for (size_t i = 0; i < nf; ++i) scan(i);
    std::vector<size_t> positive;
    for (size_t i = 0; i < nf; ++i)
      if (std::isfinite(cands[i].gain)) positive.push_back(i);
    // Scores the listed candidates in blocks of up to kFixedBlock, evened
    // out, the blocks on the pool (a candidate's score never depends on the
    // other candidates of its block). A pass over the estimation rows waits
    // on their scattered bins, so a block serves as many candidates per pass
    // as it can rather than splitting them across workers.
    const auto score_list = [&](const std::vector<size_t>& list) {
      const size_t P = list.size();
      size_t blocks = (P + kFixedBlock - 1) / kFixedBlock;
      const size_t per = blocks > 0 ? (P + blocks - 1) / blocks : 0;
      if (per > 0) blocks = (P + per - 1) / per;
      const auto score = [&](size_t q) {
        const size_t b = q * per;
        combine_block(in, ghp, cands, list.data() + b, std::min(per, P - b));
      };
      if (parallel && blocks > 1)
        parallel_for_each(blocks, score);
      else
        for (size_t q = 0; q < blocks; ++q) score(q);
    };
    if (in.combine_mode == 2 && positive.size() > kFixedBlock) {
      // The minimum of the two scores never exceeds the split-row score: once
      // a scored candidate reaches B, a candidate whose split-row score is
      // below B can neither win nor tie, so it is left unscored (and out of
      // the choice below). The highest split-row scores go first; the choice
      // itself is made over the candidates in feature order as always.
      std::vector<size_t> order = positive;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return cands[a].gain > cands[b].gain; });
      const std::vector<size_t> first(order.begin(), order.begin() + kFixedBlock);
      score_list(first);
      double reached = -std::numeric_limits<double>::infinity();
      for (const size_t i : first) reached = std::max(reached, cands[i].gain);
      std::vector<size_t> rest;
      for (size_t k = kFixedBlock; k < order.size(); ++k) {
        SplitCandidate& c = cands[order[k]];
        if (c.gain < reached)
          c = SplitCandidate::none(c.feature);
        else
          rest.push_back(order[k]);
      }
      score_list(rest);
    } else {
      score_list(positive);
    }
  } else if (parallel) {
    const size_t scratch = grad_scratch.size();
    parallel_for_each(nf, [&](size_t i) {
      if (from_hist) {
        cands[i] = refine_level_split_gathered(in, features[i], ghp);
      } else {
        std::vector<double> gs(scratch, 0.0), hs(scratch, 0.0);
        cands[i] = honest_rows_split(in, features[i], gs, hs);
      }
    });
  } else {
    for (size_t i = 0; i < nf; ++i)
      cands[i] = from_hist ? refine_level_split_gathered(in, features[i], ghp)
                           : honest_rows_split(in, features[i], grad_scratch, hess_scratch);
  }
  SplitCandidate best;
  for (SplitCandidate& c : cands)
    if (c.gain > best.gain) best = std::move(c);
  return best;
}

}  // namespace vellox
