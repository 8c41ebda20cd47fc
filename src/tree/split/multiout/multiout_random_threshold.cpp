// Hashed random-threshold search of the multi-output depthwise grower.
#include "tree/split/multiout/multiout_random_threshold.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tree/split/multiout/multiout_categorical.h"
#include "tree/split/multiout/multiout_stats.h"
#include "util/errors.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

// Draws extra-trees splits for a multi-output node. For each candidate feature the node's rows are
// summed per class and bin into the scratch, with missing rows kept apart. Up to
// kMultiOutRandomTrials hashed draws then pick numeric thresholds among bins that carry hessian,
// or cut points in the categories sorted by a smoothed direction-weighted score. Every trial's two
// sides are built by multiout_side_sums into the shared Search state and scored by side_gain; the
// highest finite gain over all features and trials wins. The draws depend only on seed, depth,
// node id, feature position and trial index.
constexpr uint64_t kGoldenMul = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kFxMul = 0x517CC1B727220A95ull;
constexpr uint64_t kNumericTrialMul = 0x9FB21C651E98DF25ull;
constexpr uint64_t kCategoricalTrialMul = 0xD1B54A32D192ED03ull;
constexpr double kMinChildFloor = 1e-10;
constexpr double kDefaultSmooth = 10.0;
constexpr double kPriorHessFloor = 1e-10;
constexpr double kMissingPenaltyFloor = 1e-12;

// Scoring state shared across features: node sums G and H, the floored min child weight, the
// current feature's pessimism and missing penalty, and the side buffers lg, lh, rg, rh that
// multiout_side_sums fills before each side_gain call.
struct Search {
  const MultiOutData& data;
  const MultiOutSettings& settings;
  std::span<const double> G, H;
  double mcw = kMinChildFloor;
  double pessimism = 0.0;  // Lp of the current feature
  double missing_penalty = 0.0;
  std::vector<double> lg{}, lh{}, rg{}, rh{};
};

// Diagonal Newton gain of the sides in lg..rh, with the pessimism shrink and
// the missing penalty; -inf when a side is too light.
double side_gain(const Search& s) {
  const size_t K = s.data.K;
  const double lambda = s.settings.lambda;
  double sl = 0.0, sr = 0.0, sum = 0.0;
  for (size_t k = 0; k < K; ++k) sl += s.lh[k];
  for (size_t k = 0; k < K; ++k) sr += s.rh[k];
  for (size_t k = 0; k < K; ++k) {
    // Per class GL²/(λ+HL) + GR²/(λ+HR) − G²/(λ+H); half the total minus gamma is the raw gain.
    sum += s.lg[k] * s.lg[k] / (lambda + s.lh[k]) + s.rg[k] * s.rg[k] / (lambda + s.rh[k]) -
           s.G[k] * s.G[k] / (lambda + s.H[k]);
  }
  double gain = 0.5 * sum - s.settings.gamma;
  // Only positive finite gains are shrunk: the gain is scaled by mm/(Lp + mm), mm being the
  // lighter side's hessian, then Lp times a variance term is subtracted; Lp 2 and mm 8 scale the
  // gain by 0.8 first.
  if (s.data.binned.split_pessimism > 0.0 && gain > 0.0 && std::isfinite(gain)) {
    const double mm = std::fmax(std::fmin(sl, sr), 0.0);
    const double den = std::fmax(s.pessimism + mm, 1e-12);
    const double v = std::fmax(0.0, 0.5 * (1.0 / std::fmax(lambda + sl, 1e-12) + 1.0 / std::fmax(lambda + sr, 1e-12) -
                                           1.0 / std::fmax(lambda + sl + sr, 1e-12)));
    gain = gain * mm / den - s.pessimism * v;
  }
  gain = gain - s.missing_penalty;
  // The weight test is negated so NaN hessian totals also reject the side.
  if (!(sl >= s.mcw) || !(sr >= s.mcw)) return -std::numeric_limits<double>::infinity();
  return gain;
}

}  // namespace

// Numeric and categorical draws use different multipliers, so the same (position, a, trial)
// generally lands on different picks for the two kinds; the shift keeps the top 31 bits of the
// wrapped product.
uint64_t multiout_random_numeric_draw(uint64_t position, uint64_t a, uint64_t trial) {
  return ((position + a * kFxMul + trial * kNumericTrialMul) * kGoldenMul) >> 33;
}

uint64_t multiout_random_categorical_draw(uint64_t position, uint64_t a, uint64_t trial) {
  return ((position + a * kGoldenMul + trial * kCategoricalTrialMul) * kFxMul) >> 33;
}

SplitCandidate multiout_random_threshold_split(const MultiOutData& data, const MultiOutSettings& settings,
                                               std::span<const uint32_t> rows, uint64_t node_id, uint64_t depth,
                                               std::span<const double> node_g, std::span<const double> node_h,
                                               double sum_h, std::span<const uint64_t> features, uint64_t seed,
                                               MultiOutScanScratch& scratch) {
  const size_t K = data.K, n = data.n;
  const BinnedData& bd = data.binned;
  if (K == 0 || node_g.size() < K || node_h.size() < K) throw InternalError("random thresholds: node sums shorter than K");
  Search s{data, settings, node_g.subspan(0, K), node_h.subspan(0, K)};
  // Flooring at 1e-10 means a zero min_child_weight still rejects a side with no hessian.
  s.mcw = std::fmax(settings.min_child_weight, kMinChildFloor);
  for (std::vector<double>* v : {&s.lg, &s.lh, &s.rg, &s.rh}) v->assign(K, 0.0);
  // The diagonal direction w collapses each category's class gradients into one number for
  // ordering.
  const std::vector<double> w = multiout_diag_direction(s.G, s.H, settings.lambda);
  const double smooth = settings.cat_smooth > 0.0 ? settings.cat_smooth : kDefaultSmooth;
  // a wraps modulo 2^64; a given seed, depth and node id always give the same draws.
  const uint64_t a = seed + depth + node_id;
  // nf is at least 1 so the pessimism count grows with the number of features even when it is
  // recorded as zero.
  const uint64_t nf = std::max<uint64_t>(bd.n_features, 1);
  // Per-class stride in Gb and Hb is the scratch's bin capacity, checked against nb below.
  const size_t stride = scratch.Gb.size() / K;
  std::vector<double>& Gb = scratch.Gb;
  std::vector<double>& Hb = scratch.Hb;
  std::vector<double>& Gm = scratch.Gm;
  std::vector<double>& Hm = scratch.Hm;
  std::vector<double> gn(K), hn(K), gl(K), hl(K);
  std::vector<size_t> cuts;
  std::vector<size_t> cats;
  std::vector<double> key;

  SplitCandidate best;
  for (size_t pos = 0; pos < features.size(); ++pos) {
    const uint64_t f = features[pos];
    if (f >= bd.bin_edges.size()) throw InternalError("random thresholds: feature " + std::to_string(f) + " has no edges");
    const bool cat = f < bd.is_categorical.size() && bd.is_categorical[f];
    const size_t nb = bd.bin_edges[f].size() + (cat ? 1 : 0);
    // A feature with fewer than two bins is skipped, but its position still counts for the draws.
    if (nb < 2) continue;
    if (stride < nb || Gm.size() < K || Hm.size() < K) throw InternalError("random thresholds: work buffers too short");
    for (size_t k = 0; k < K; ++k) {
      std::fill_n(Gb.begin() + k * stride, nb, 0.0);
      std::fill_n(Hb.begin() + k * stride, nb, 0.0);
    }
    std::fill_n(Gm.begin(), K, 0.0);
    std::fill_n(Hm.begin(), K, 0.0);
    // bin_indices is feature-major with n_rows entries per feature.
    const uint16_t* bins = bd.bin_indices.data() + f * bd.n_rows;
    for (uint32_t r : rows) {
      if (r >= bd.n_rows || r >= n) throw InternalError("random thresholds: row outside the data");
      const uint16_t b = bins[r];
      if (b != MISSING_BIN && b >= nb) throw InternalError("random thresholds: bin beyond the feature's bins");
      for (size_t k = 0; k < K; ++k) {
        if (b == MISSING_BIN) {
          Gm[k] += data.g[k * n + r];
          Hm[k] += data.h[k * n + r];
        } else {
          Gb[k * stride + b] += data.g[k * n + r];
          Hb[k * stride + b] += data.h[k * n + r];
        }
      }
    }
    double hm_tot = 0.0;
    for (size_t k = 0; k < K; ++k) {
      // gn and hn are the node sums without the missing rows.
      gn[k] = s.G[k] - Gm[k];
      hn[k] = s.H[k] - Hm[k];
      hm_tot += Hm[k];
    }
    // The missing penalty 0.5*ln(1 + sum_h) applies only when both missing and present rows carry
    // hessian: sum_h 99 gives 0.5*ln 100 ≈ 2.30.
    s.missing_penalty = hm_tot > kMissingPenaltyFloor && std::fmax(sum_h - hm_tot, 0.0) > kMissingPenaltyFloor
                            ? 0.5 * std::log(1.0 + std::fmax(sum_h, 0.0))
                            : 0.0;
    const auto set_pessimism = [&](uint64_t trials) {
      // Lp = split_pessimism * ln(max(trials*nf, 2)): 3 trials over 10 features give ln 30 ≈ 3.40
      // times the pessimism.
      s.pessimism = bd.split_pessimism * std::log(static_cast<double>(std::max<uint64_t>(trials * nf, 2)));
    };
    // A trial must beat the best so far strictly, so the first of equal gains is kept.
    const auto accept = [&](double gain) { return std::isfinite(gain) && gain > best.gain; };
    const auto add_bin = [&](size_t b) {
      for (size_t k = 0; k < K; ++k) {
        gl[k] += Gb[k * stride + b];
        hl[k] += Hb[k * stride + b];
      }
    };

    if (!cat) {
      cuts.clear();
      // A cut after bin b is offered only when bins b and b+1 together carry hessian: hessians 0,
      // 0, 5 allow cut 1 but not cut 0.
      for (size_t b = 0; b + 1 < nb; ++b) {
        double hs = 0.0;
        for (size_t k = 0; k < K; ++k) hs += Hb[k * stride + b] + Hb[k * stride + b + 1];
        if (hs > 0.0) cuts.push_back(b);
      }
      if (cuts.empty()) continue;
      // With fewer cuts than kMultiOutRandomTrials the trials shrink to match; draws can still
      // repeat a cut.
      const uint64_t trials = std::min<uint64_t>(cuts.size(), kMultiOutRandomTrials);
      set_pessimism(trials);
      for (uint64_t t = 0; t < trials; ++t) {
        const size_t pick = cuts[multiout_random_numeric_draw(pos, a, t) % cuts.size()];
        std::fill(gl.begin(), gl.end(), 0.0);
        std::fill(hl.begin(), hl.end(), 0.0);
        // Left sums are rebuilt from bin 0 through pick for every trial.
        for (size_t b = 0; b <= pick; ++b) add_bin(b);
        // Each drawn threshold is scored with missing rows on the left, then on the right.
        for (int side = 0; side < 2; ++side) {
          const bool missing_left = side == 0;
          multiout_side_sums(K, missing_left, s.G.data(), s.H.data(), Gm.data(), Hm.data(), gl.data(), hl.data(),
                             s.lg.data(), s.lh.data(), s.rg.data(), s.rh.data());
          const double gain = side_gain(s);
          if (!accept(gain)) continue;
          // best is reset so fields of an earlier categorical winner, such as is_cat and the mask,
          // do not survive.
          best = SplitCandidate{};
          best.gain = gain;
          best.feature = f;
          best.threshold_bin = pick;
          best.missing_goes_left = missing_left;
        }
      }
      continue;
    }

    cats.clear();
    for (size_t b = 0; b < nb; ++b) {
      double hs = 0.0;
      for (size_t k = 0; k < K; ++k) hs += Hb[k * stride + b];
      // Categories with no hessian in this node are left out of the order and of every mask.
      if (hs > 0.0) cats.push_back(b);
    }
    if (cats.size() < 2) continue;
    double wg = 0.0, hs_non = 0.0;
    for (size_t k = 0; k < K; ++k) wg += w[k] * gn[k];
    for (size_t k = 0; k < K; ++k) hs_non += hn[k];
    // t0 is the direction-weighted gradient per unit hessian over present rows, or 0 when that
    // hessian is at most 1e-10.
    const double t0 = hs_non <= kPriorHessFloor ? 0.0 : wg / hs_non;
    key.assign(nb, 0.0);
    for (size_t b : cats) {
      double wgr = 0.0, hr = 0.0;
      for (size_t k = 0; k < K; ++k) wgr += w[k] * Gb[k * stride + b];
      for (size_t k = 0; k < K; ++k) hr += Hb[k * stride + b];
      // The key shrinks each category's w·G/H toward t0 with weight smooth: w·G 2, H 1, smooth 10
      // and t0 0.5 give (2 + 5)/11 ≈ 0.636.
      key[b] = (wgr + smooth * t0) / (hr + smooth);
    }
    // A stable sort keeps bin order among equal keys, so the order and the masks are reproducible.
    stable_sort_fixed(std::span<size_t>(cats), [&](size_t x, size_t y) { return key[x] < key[y]; });
    // Sorted categories allow cats.size() - 1 cut points.
    const uint64_t trials = std::min<uint64_t>(cats.size() - 1, kMultiOutRandomTrials);
    set_pessimism(trials);
    for (uint64_t t = 0; t < trials; ++t) {
      // cut lies in [1, cats.size() - 1], so each side gets at least one present category.
      const size_t cut = multiout_random_categorical_draw(pos, a, t) % (cats.size() - 1) + 1;
      std::fill(gl.begin(), gl.end(), 0.0);
      std::fill(hl.begin(), hl.end(), 0.0);
      for (size_t i = 0; i < cut; ++i) add_bin(cats[i]);
      // For categorical cuts missing rows always go left.
      multiout_side_sums(K, true, s.G.data(), s.H.data(), Gm.data(), Hm.data(), gl.data(), hl.data(), s.lg.data(),
                         s.lh.data(), s.rg.data(), s.rh.data());
      const double gain = side_gain(s);
      if (!accept(gain)) continue;
      best = SplitCandidate{};
      best.gain = gain;
      best.feature = f;
      best.is_cat = true;
      // The mask holds the first cut categories of the sorted order.
      best.cat_mask = multiout_category_mask(std::span<const size_t>(cats.data(), cut));
    }
  }
  return best;
}

}  // namespace vellox
