/*
 * Tests the extra-trees split search against `reference_search`, which is built from the formulas
 * and not from the search. For each feature the reference builds one histogram, draws a few hashed
 * numeric cuts or categorical prefix lengths, and scores them with the regularised gain, the
 * pessimism shrinkage and the missing-value penalty. A seeded mixed problem drives exact-equality
 * checks across node sizes, pessimism levels, seeds, feature orders and monotone constraints.
 * Further cases cover draws that depend on list position, a hand-computed two-category gain,
 * inputs with nothing to draw, and equal results on one and eight worker threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/split/split_search_extra.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;

// A literal copy of the draw rules, written from the formulas rather than
// from the search: per feature one histogram, the hashed cuts or prefix
// lengths, the plain gain with pessimism and the missing penalty.
struct Reference {
  // Starts at negative infinity, so a search that finds no valid draw reports -inf, and the caller
  // compares that exactly with the real search.
  double gain = -std::numeric_limits<double>::infinity();
  uint64_t feature = 0, threshold = 0;
  bool missing_left = true, is_cat = false;
  std::vector<uint64_t> left_bins;
};

// A later draw replaces the best only when strictly greater, so on ties the earlier list position,
// earlier draw index and missing-left variant win.
Reference reference_search(const BinnedData& d, const std::vector<double>& g, const std::vector<double>& h,
                           const std::vector<uint32_t>& rows, double lambda, double gamma, double mcw,
                           const std::vector<uint64_t>& features, uint64_t seed, const std::vector<int8_t>& mono) {
  double G = 0, H = 0;
  for (uint32_t r : rows) G += g[r], H += h[r];
  // The parent term is G²/(H + lambda); inv_parent clamps its denominator at 1e-12 so an empty
  // node cannot divide by zero.
  const double parent = G * G / (H + lambda), inv_parent = 1.0 / std::max(H + lambda, 1e-12);
  // The missing penalty is 0.5 ln(H + 1); with H = 8 it is 0.5 ln 9, the value checked in the
  // two-category test.
  const double half_log = 0.5 * std::log(std::max(H, 0.0) + 1.0), s = d.split_pessimism;
  // F is the number of features, never below one, and it enters the pessimism log.
  const double F = static_cast<double>(std::max<uint64_t>(d.n_features, 1));
  // Computes the plain gain minus gamma. If pessimism is on and that gain is finite and positive,
  // the gain is scaled by m / (m + P), with m the smaller child hessian, and P times half the
  // growth in inverse hessians is subtracted. The missing penalty is taken off last in every case.
  const auto score = [&](double gl, double hl, double gr, double hr, double P, double mp) {
    double v = 0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - parent) - gamma;
    if (s > 0 && std::isfinite(v) && v > 0) {
      const double m = std::max(std::min(hl, hr), 0.0);
      v = v * m / std::max(m + P, 1e-12) -
          P * std::max(0.5 * (1 / std::max(lambda + hl, 1e-12) + 1 / std::max(lambda + hr, 1e-12) - inv_parent), 0.0);
    }
    return v - mp;
  };
  Reference best;
  for (uint64_t pos = 0; pos < features.size(); ++pos) {
    const uint64_t f = features[pos];
    const bool cat = d.is_categorical[f];
    // A categorical feature gets one bin more than its edge count.
    const uint64_t nb = d.bin_edges[f].size() + (cat ? 1 : 0);
    // With fewer than two bins there is no cut and no pair of categories, so the feature draws
    // nothing. It still keeps its position for the hash.
    if (nb < 2) continue;
    std::vector<double> gs(nb, 0.0), hs(nb, 0.0);
    double Gm = 0, Hm = 0;
    for (uint32_t r : rows) {
      const uint16_t b = d.bin_indices[f * d.n_rows + r];
      // Missing rows are summed apart from the bins, so each draw can send them to either side.
      if (b == MISSING_BIN) Gm += g[r], Hm += h[r];
      else gs[b] += g[r], hs[b] += h[r];
    }
    const double Gn = G - Gm, Hn = H - Hm;
    // The penalty applies only when both the missing and the non-missing hessian exceed 1e-12,
    // that is when the missing side really splits the node.
    const double mp = std::min(Hm, std::max(Hn, 0.0)) > 1e-12 ? half_log : 0.0;
    if (!cat) {
      std::vector<uint64_t> cuts;
      // A cut after bin t counts only if bin t or bin t + 1 holds hessian, so cuts between two
      // empty bins are never drawn.
      for (uint64_t t = 0; t + 1 < nb; ++t)
        if (hs[t] > 0 || hs[t + 1] > 0) cuts.push_back(t);
      if (cuts.empty()) continue;
      // At most three draws per feature; the number of draws D also raises the pessimism P = s
      // ln(max(F·D, 2)).
      const uint64_t D = std::min<uint64_t>(cuts.size(), 3);
      const double P = s * std::log(std::max(F * D, 2.0));
      for (uint64_t k = 0; k < D; ++k) {
        // The hash mixes the seed, the feature's position in the list (not its index) and the draw
        // index k. Keeping the top 31 bits, two draws may hit the same cut; the strict comparison
        // makes such a repeat harmless.
        const uint64_t hh =
            ((seed * 0x517CC1B727220A95ULL + pos + k * 0x9FB21C651E98DF25ULL) * 0x9E3779B97F4A7C15ULL) >> 33;
        const uint64_t t = cuts[hh % cuts.size()];
        double gln = 0, hln = 0;
        for (uint64_t b = 0; b <= t; ++b) gln += gs[b], hln += hs[b];
        // Each cut is scored with the missing rows on the left (ml = 1) and then on the right.
        for (int ml = 1; ml >= 0; --ml) {
          const double gl = ml ? Gm + gln : gln, hl = ml ? Hm + hln : hln;
          const double gr = ml ? Gn - gln : Gm + (Gn - gln), hr = ml ? Hn - hln : Hm + (Hn - hln);
          // The negated test also rejects NaN hessians, not only children below the minimum
          // weight.
          if (!(hl >= mcw && hr >= mcw)) continue;
          const int8_t mo = f < mono.size() ? mono[f] : 0;
          // Leaf values are -G / (lambda + H). An increasing constraint needs left <= right and a
          // decreasing one needs left >= right.
          const double vl = -gl / (lambda + hl), vr = -gr / (lambda + hr);
          if ((mo > 0 && !(vl <= vr)) || (mo < 0 && !(vl >= vr))) continue;
          const double v = score(gl, hl, gr, hr, P, mp);
          if (std::isfinite(v) && v > best.gain) best = {v, f, t, ml == 1, false, {}};
        }
      }
    } else {
      struct Cat { uint64_t bin; double g, h; };
      std::vector<Cat> L;
      // Only categories with positive hessian take part; absent codes never enter a prefix.
      for (uint64_t b = 0; b < nb; ++b)
        if (hs[b] > 0) L.push_back({b, gs[b], hs[b]});
      if (L.size() < 2) continue;
      // Each category is ordered by its gradient smoothed toward the prior p with weight 10.
      // stable_sort keeps bin order on ties, which makes the order deterministic.
      const double p = Hn > 1e-10 ? Gn / Hn : 0.0;
      std::stable_sort(L.begin(), L.end(), [&](const Cat& a, const Cat& b) {
        return (a.g + 10 * p) / (a.h + 10) < (b.g + 10 * p) / (b.h + 10);
      });
      const uint64_t D = std::min<uint64_t>(L.size() - 1, 3);
      const double P = s * std::log(std::max(F * D, 2.0));
      for (uint64_t k = 0; k < D; ++k) {
        const uint64_t hh =
            ((seed * 0x9E3779B97F4A7C15ULL + pos + k * 0xD1B54A32D192ED03ULL) * 0x517CC1B727220A95ULL) >> 33;
        // The length lies in 1..L.size() - 1, so both sides keep at least one present category.
        const uint64_t len = hh % (L.size() - 1) + 1;
        double sg = 0, sh = 0;
        for (uint64_t i = 0; i < len; ++i) sg += L[i].g, sh += L[i].h;
        // In the categorical branch the missing rows always join the prefix side, hence the
        // missing-left result.
        const double gl = Gm + sg, hl = Hm + sh, gr = Gn - sg, hr = Hn - sh;
        if (!(hl >= mcw && hr >= mcw)) continue;
        const double v = score(gl, hl, gr, hr, P, mp);
        if (!(std::isfinite(v) && v > best.gain)) continue;
        best = {v, f, 0, true, true, {}};
        for (uint64_t i = 0; i < len; ++i) best.left_bins.push_back(L[i].bin);
      }
    }
  }
  return best;
}

struct Problem {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
};

// Numeric features of 2 to 40 bins (some with missing values, one all
// missing), categorical ones of 3 to 12 categories; gradients with signal.
Problem mixed_problem(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Bin counts per feature. Categorical features draw codes below bins - 1. Feature 5 is always
  // missing, and features 1, 4 and 7 miss about one row in ten.
  const std::vector<uint64_t> bins{7, 40, 5, 2, 12, 3, 25, 9};
  const std::vector<bool> cat{false, false, true, false, true, false, false, true};
  std::vector<std::vector<uint16_t>> cols(bins.size(), std::vector<uint16_t>(n));
  for (size_t f = 0; f < bins.size(); ++f)
    for (uint64_t r = 0; r < n; ++r) {
      const uint64_t codes = cat[f] ? bins[f] - 1 : bins[f];
      cols[f][r] = (f == 5 || (f % 3 == 1 && rng() % 10 == 0)) ? MISSING_BIN : static_cast<uint16_t>(rng() % codes);
    }
  Problem p;
  p.data = bins_from_columns(cols, bins, cat);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (uint64_t r = 0; r < n; ++r) {
    // The signal is feature 1 below 15 plus the parity of feature 2, with unit noise. Hessians lie
    // in [0.5, 1.49], and about three rows in four join the node.
    p.g.push_back((cols[1][r] != MISSING_BIN && cols[1][r] < 15 ? 1.0 : -0.5) + (cols[2][r] % 2 ? 0.8 : -0.3) +
                  noise(rng));
    p.h.push_back(0.5 + (rng() % 100) / 100.0);
    if (rng() % 4 != 0) p.rows.push_back(static_cast<uint32_t>(r));
  }
  return p;
}

// Runs the search and the reference on the same inputs and requires bit-equal gains. If a split
// exists it also requires the same feature, kind, missing side, and threshold or left-category
// mask.
void expect_matches_reference(const Problem& p, const SplitScanParams& sp, const std::vector<uint64_t>& features,
                              uint64_t seed, const std::vector<int8_t>& mono) {
  GradHessSum node;
  for (uint32_t r : p.rows) node.grad += p.g[r], node.hess += p.h[r];
  ExtraTreesScratch scratch;
  const SplitCandidate c = extra_trees_split_search(p.data, NodeRows{p.g, p.h, p.rows}, node, sp, features, seed,
                                                    mono, scratch);
  const Reference r = reference_search(p.data, p.g, p.h, p.rows, sp.lambda, sp.gamma, sp.min_child_weight, features,
                                       seed, mono);
  ASSERT_EQ(c.gain, r.gain);
  if (!std::isfinite(r.gain)) return;
  EXPECT_EQ(c.feature, r.feature);
  EXPECT_EQ(c.is_cat, r.is_cat);
  EXPECT_EQ(c.missing_goes_left, r.missing_left);
  if (r.is_cat) {
    // The expected mask has one 64-bit word per started 64 bins up to the highest left bin, so the
    // search's mask must have exactly that length.
    uint64_t top = *std::max_element(r.left_bins.begin(), r.left_bins.end());
    std::vector<uint64_t> mask(top / 64 + 1, 0);
    for (uint64_t b : r.left_bins) mask[b / 64] |= uint64_t{1} << (b % 64);
    EXPECT_EQ(c.cat_mask, mask);
  } else {
    EXPECT_EQ(c.threshold_bin, r.threshold);
    EXPECT_TRUE(c.cat_mask.empty());
  }
  // Extra-trees candidates leave the left sums as NaN.
  EXPECT_TRUE(std::isnan(c.left_grad_sum) && std::isnan(c.left_hess_sum));
  EXPECT_FALSE(c.is_oblique || c.is_cat_pair);
}

TEST(ExtraTreesSearch, DrawsMatchTheHashLinesOnSmallAndLargeNodes) {
  // The large node scores its features in parallel.
  for (const uint64_t n : {300u, 40000u}) {
    Problem p = mixed_problem(n, n);
    for (const double pessimism : {0.0, 0.3}) {
      p.data.split_pessimism = pessimism;
      SplitScanParams sp;
      sp.lambda = 1.0;
      sp.gamma = 0.1;
      sp.min_child_weight = 1.0;
      for (const uint64_t seed : {0ull, 7ull, 123456789ull, ~0ull}) {
        SCOPED_TRACE(testing::Message() << n << " rows, pessimism " << pessimism << ", seed " << seed);
        const std::vector<uint64_t> all{0, 1, 2, 3, 4, 5, 6, 7};
        expect_matches_reference(p, sp, all, seed, {});
        // Feature 5 (all missing) is skipped but keeps its position: the
        // features after it draw as in the full list.
        expect_matches_reference(p, sp, {5, 6, 7}, seed, {});
        // The monotone vector is indexed by feature id, so feature 0 is increasing and feature 1
        // decreasing.
        expect_matches_reference(p, sp, {7, 1, 4, 0}, seed, {1, -1, 0, 0, 0, 0, 0, 0});
      }
    }
  }
}

TEST(ExtraTreesSearch, SkippedFeaturesKeepTheirPositions) {
  const Problem p = mixed_problem(500, 3);
  SplitScanParams sp;
  sp.lambda = 1.0;
  sp.min_child_weight = 1.0;
  GradHessSum node;
  for (uint32_t r : p.rows) node.grad += p.g[r], node.hess += p.h[r];
  ExtraTreesScratch scratch;
  const NodeRows nr{p.g, p.h, p.rows};
  // Feature 5 is all missing: as first of two it leaves feature 1 at
  // position 1, which draws other cuts than at position 0.
  bool differs = false;
  // Repeats with the same inputs must agree, so the reused scratch carries no state. Across 20
  // seeds, at least one must show that the position changes feature 1's draw.
  for (uint64_t seed = 0; seed < 20; ++seed) {
    const std::vector<uint64_t> both{5, 1}, alone{1};
    const SplitCandidate a = extra_trees_split_search(p.data, nr, node, sp, both, seed, {}, scratch);
    const SplitCandidate b = extra_trees_split_search(p.data, nr, node, sp, alone, seed, {}, scratch);
    const SplitCandidate again = extra_trees_split_search(p.data, nr, node, sp, both, seed, {}, scratch);
    EXPECT_EQ(a.threshold_bin, again.threshold_bin);
    EXPECT_EQ(a.gain, again.gain);
    differs |= a.threshold_bin != b.threshold_bin;
  }
  EXPECT_TRUE(differs);
}

TEST(ExtraTreesSearch, TwoCategoriesPutTheSmallerPriorMeanAndTheMissingRowsLeft) {
  // Category 0 (bin 0) has mean gradient +2, category 1 (bin 1) -2; two rows
  // miss the feature.
  const std::vector<uint16_t> col{0, 0, 0, 1, 1, 1, MISSING_BIN, MISSING_BIN};
  const BinnedData d = bins_from_columns({col}, {3}, {true});
  const std::vector<double> g{2, 2, 2, -2, -2, -2, 0.5, 0.5}, h(8, 1.0);
  const std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
  SplitScanParams sp;
  sp.lambda = 1.0;
  sp.min_child_weight = 1.0;
  ExtraTreesScratch scratch;
  // The prior is 0 (non-missing gradient 0 over 6 rows), so the scores are -6/13 for bin 1 and
  // 6/13 for bin 0. That leaves a single prefix length, bin 1, and every seed gives the same
  // split.
  for (uint64_t seed = 0; seed < 5; ++seed) {
    const SplitCandidate c = extra_trees_split_search(d, NodeRows{g, h, rows}, {1.0, 8.0}, sp,
                                                      std::vector<uint64_t>{0}, seed, {}, scratch);
    ASSERT_TRUE(c.is_cat);
    EXPECT_EQ(c.cat_mask, std::vector<uint64_t>{0b10});  // the -2 category
    EXPECT_TRUE(c.missing_goes_left);
    // Left: -6 + 1 over 5 rows, right: +6 over 3; missing penalty 0.5 ln 9.
    const double parent = 1.0 / 9.0;
    const double expected = 0.5 * (25.0 / 6.0 + 36.0 / 4.0 - parent) - 0.5 * std::log(9.0);
    EXPECT_DOUBLE_EQ(c.gain, expected);
  }
}

TEST(ExtraTreesSearch, NothingToDrawIsNoSplit) {
  // Bins 4, 4 and 1. Feature 2's single bin means it has no cut at all.
  const std::vector<uint16_t> all_missing(6, MISSING_BIN), one_bin(6, 3), single(6, 0);
  const BinnedData d = bins_from_columns({all_missing, one_bin, single}, {4, 4, 1});
  const std::vector<double> g{1, -1, 1, -1, 1, -1}, h(6, 1.0);
  const std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5};
  SplitScanParams sp;
  sp.lambda = 1.0;
  sp.min_child_weight = 0.5;
  ExtraTreesScratch scratch;
  const NodeRows nr{g, h, rows};
  // No features; all rows missing; all rows in the last bin (its one cut
  // leaves the left side without hessian); a feature of one bin.
  for (const std::vector<uint64_t>& features : {std::vector<uint64_t>{}, {0}, {1}, {2}, {0, 1, 2}}) {
    const SplitCandidate c = extra_trees_split_search(d, nr, {0.0, 6.0}, sp, features, 1, {}, scratch);
    EXPECT_EQ(c.gain, -std::numeric_limits<double>::infinity());
    // With no candidate the search falls back to feature 0 and missing-left.
    EXPECT_EQ(c.feature, 0u);
    EXPECT_TRUE(c.missing_goes_left);
  }
}

TEST(ExtraTreesSearch, SameResultOnOneAndEightThreads) {
  const Problem p = mixed_problem(60000, 5);
  SplitScanParams sp;
  sp.lambda = 0.5;
  sp.min_child_weight = 1.0;
  GradHessSum node;
  for (uint32_t r : p.rows) node.grad += p.g[r], node.hess += p.h[r];
  const std::vector<uint64_t> features{0, 1, 2, 3, 4, 5, 6, 7};
  SplitCandidate one, eight;
  // Each run has its own scratch, so nothing is shared between the two pools.
  ExtraTreesScratch s1, s8;
  const NodeRows nr{p.g, p.h, p.rows};
  WorkerPool(1).run([&] { one = extra_trees_split_search(p.data, nr, node, sp, features, 9, {}, s1); });
  WorkerPool(8).run([&] { eight = extra_trees_split_search(p.data, nr, node, sp, features, 9, {}, s8); });
  // memcmp compares bit patterns, so even a signed-zero or NaN-payload difference would fail.
  EXPECT_EQ(std::memcmp(&one.gain, &eight.gain, sizeof(double)), 0);
  EXPECT_EQ(one.feature, eight.feature);
  EXPECT_EQ(one.threshold_bin, eight.threshold_bin);
  EXPECT_EQ(one.cat_mask, eight.cat_mask);
}

}  // namespace
}  // namespace vellox
