// Multi-output categorical split search: every subset of up to 8 present
// categories, then every marked prefix of the index, score and direction
// orders, all competing for one best record per feature.
#include "tree/split/multiout/multiout_categorical.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tree/split/multiout/multiout_scan_detail.h"
#include "tree/split/multiout/multiout_stats.h"
#include "tree/split/split_scan.h"
#include "util/errors.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

using multiout_detail::FeatureScan;

// With m present categories the exhaustive search scores 2^(m-1) - 1 left sets on both missing
// sides, so this cap bounds it at 127 sets and 254 scores per feature.
constexpr size_t kExhaustiveMaxCategories = 8;
// Up to this many present categories the ascending bin order is also scanned; above it only the
// score order and the projection orders are.
constexpr size_t kIndexOrderMaxCategories = 32;
// A remaining hessian sum at or below this gives a prior of 0 instead of num / den.
constexpr double kPriorHessFloor = 1e-10;
// Largest sum of absolute differences at which two unit directions count as the same one.
constexpr double kDuplicateDirection = 1e-8;

// The feature's best candidate so far; shared by every search of the feature.
struct CatBest {
  // Starting at -inf lets the first finite score win; with the strict test in offer, later
  // candidates of equal score never replace it.
  double score = -std::numeric_limits<double>::infinity();
  bool missing_left = true;
  bool found = false;
};

// Rejects NaN, infinite and non-improving scores, so among equal scores the first one offered
// stays. The left set is copied into scratch.chosen, which therefore always holds the left set of
// the current best.
void offer(FeatureScan& fs, CatBest& best, double score, bool missing_left, std::span<const size_t> left) {
  if (!(std::isfinite(score) && score > best.score)) return;
  best.score = score;
  best.missing_left = missing_left;
  best.found = true;
  fs.scratch.chosen.assign(left.begin(), left.end());
}

// Adds category c's statistics to the subset sums sg..sq.
void add_category(FeatureScan& fs, size_t c) {
  MultiOutScanScratch& s = fs.scratch;
  const size_t K = fs.data.K;
  for (size_t k = 0; k < K; ++k) {
    s.sg[k] += fs.gb(k, c);
    s.sh[k] += fs.hb(k, c);
  }
  // Outside full mode only the K gradient and hessian sums are kept; full mode also adds the
  // category's K entries of Pb and K*K entries of Qb.
  if (!fs.full) return;
  for (size_t k = 0; k < K; ++k) s.sp[k] += s.Pb[c * K + k];
  for (size_t i = 0; i < K * K; ++i) s.sq[i] += s.Qb[c * K * K + i];
}

// Must run before a subset is rebuilt from scratch; in full mode the P and Q sums are cleared too.
void clear_subset_sums(FeatureScan& fs) {
  MultiOutScanScratch& s = fs.scratch;
  const size_t K = fs.data.K;
  std::fill_n(s.sg.begin(), K, 0.0);
  std::fill_n(s.sh.begin(), K, 0.0);
  if (!fs.full) return;
  std::fill_n(s.sp.begin(), K, 0.0);
  std::fill_n(s.sq.begin(), K * K, 0.0);
}

// Scores both missing sides of the current subset sums; A (missing left) first.
void score_both(FeatureScan& fs, CatBest& best, uint64_t pessimism_count, uint64_t audit_count,
                uint64_t noise_base, std::span<const size_t> left) {
  for (int side = 0; side < 2; ++side) {
    const bool missing_left = side == 0;
    // Each side passes noise_base + side, and callers pass 2*mask or 2*i, so no two candidates of
    // one search share that value.
    multiout_detail::fill_sides(fs, missing_left);
    const double score =
        multiout_detail::score_sides(fs, pessimism_count, true, audit_count, noise_base + static_cast<uint64_t>(side));
    offer(fs, best, score, missing_left, left);
  }
}

void exhaustive_search(FeatureScan& fs, CatBest& best) {
  const std::vector<size_t>& present = fs.scratch.present;
  const size_t m = present.size();
  // Masks only cover the first m - 1 present categories, so the last one always stays right: each
  // two-way partition is tried once and neither side is empty. For m = 3, masks 1, 2, 3 put {p0},
  // {p1}, {p0, p1} left. The caller guarantees m >= 2.
  const uint64_t subsets = (uint64_t{1} << (m - 1)) - 1;
  const uint64_t nf = std::max<uint64_t>(fs.data.binned.n_features, 1);
  // The pessimism count grows with the features times the subsets tried; the subset count itself
  // is the audit count.
  const uint64_t C = nf * std::max<uint64_t>(subsets, 1);
  // At most m - 1 <= 7 categories go left, so the fixed array suffices.
  size_t left[kExhaustiveMaxCategories];
  for (uint64_t mask = 1; mask <= subsets; ++mask) {
    clear_subset_sums(fs);
    size_t n_left = 0;
    for (size_t i = 0; i < m; ++i) {
      if ((mask >> i) & 1u) {
        add_category(fs, present[i]);
        left[n_left++] = present[i];
      }
    }
    score_both(fs, best, C, subsets, 2 * mask, std::span<const size_t>(left, n_left));
  }
}

// Every marked prefix of `order` (the present categories in some order).
void scan_order(FeatureScan& fs, CatBest& best, std::span<const size_t> order) {
  const size_t m = order.size();
  if (m <= 1) return;
  MultiOutScanScratch& s = fs.scratch;
  const size_t K = fs.data.K;
  s.records.clear();
  for (size_t c : order) {
    double hc = 0.0;
    for (size_t k = 0; k < K; ++k) hc += fs.hb(k, c);
    // Each record carries the category, its score weighted by its total hessian hc, and hc itself;
    // candidate_split_bins marks from these which boundaries are evaluated.
    s.records.push_back(CategoryStat{c, s.cat_score[c] * hc, hc});
  }
  const std::vector<uint8_t> marks = candidate_split_bins(s.records, fs.data.binned.cat_prototype_bins);
  uint64_t marked = 0;
  for (uint8_t b : marks) marked += b == 1 ? 1 : 0;
  const uint64_t nf = std::max<uint64_t>(fs.data.binned.n_features, 1);
  // As in the exhaustive search, the pessimism count scales with the prefixes actually scored, at
  // least 1.
  const uint64_t C = nf * std::max<uint64_t>(marked, 1);
  // Sums are cleared once and grow by one category per step; stopping before the last category
  // keeps the right side non-empty.
  clear_subset_sums(fs);
  for (size_t i = 0; i + 1 < m; ++i) {
    add_category(fs, order[i]);
    // A boundary beyond the mask counts as marked.
    const bool evaluate = i >= marks.size() || marks[i] == 1;
    if (evaluate) score_both(fs, best, C, marked, 2 * i, order.subspan(0, i + 1));
  }
}

// v, prior, score[c] and catv[c] of the present categories.
void category_values(FeatureScan& fs) {
  MultiOutScanScratch& s = fs.scratch;
  const MultiOutNode& nd = fs.node;
  const double lambda = fs.settings.lambda, smooth = fs.settings.cat_smooth;
  const size_t K = fs.data.K;
  double num = 0.0, den = 0.0;
  for (size_t k = 0; k < K; ++k) {
    // v[k] is class k's Newton value over the node's sums less Gm and Hm, its denominator held at
    // 1e-12 or more.
    s.v[k] = -(nd.G[k] - s.Gm[k]) / std::fmax((nd.H[k] - s.Hm[k]) + lambda, 1e-12);
  }
  for (size_t k = 0; k < K; ++k) num += (nd.G[k] - s.Gm[k]) * nd.w[k];
  for (size_t k = 0; k < K; ++k) den += nd.H[k] - s.Hm[k];
  // prior is the w-weighted gradient over the hessian sum of those same remainders.
  const double prior = den > kPriorHessFloor ? num / den : 0.0;
  for (size_t c : s.present) {
    double gw = 0.0, hs = 0.0;
    for (size_t k = 0; k < K; ++k) gw += fs.gb(k, c) * nd.w[k];
    for (size_t k = 0; k < K; ++k) hs += fs.hb(k, c);
    // The score pulls the category's w-weighted gradient over its hessian toward prior with weight
    // cat_smooth: smooth 10, prior 0.5, gw 2, hs 2 give (5 + 2) / 12, about 0.583.
    s.cat_score[c] = (smooth * prior + gw) / (smooth + hs);
    for (size_t k = 0; k < K; ++k) {
      // catv holds the category's K per-class values pulled toward v[k] the same way; the
      // projection orders project these.
      s.catv[c * K + k] = -(fs.gb(k, c) + smooth * s.v[k]) / ((smooth + fs.hb(k, c)) + 1e-12);
    }
  }
}

}  // namespace

void push_unique_direction(std::vector<std::vector<double>>& list, std::vector<double> x) {
  if (x.empty()) return;
  const double norm = centre_and_norm(x);
  // Drops vectors whose norm is at most 1e-12 or not finite before they are divided by it.
  if (!(norm > 1e-12) || !std::isfinite(norm)) return;
  for (double& v : x) v /= norm;
  for (const std::vector<double>& e : list) {
    // Vectors of another length are never counted as duplicates.
    if (e.size() != x.size()) continue;
    double diff = 0.0;
    for (size_t i = 0; i < x.size(); ++i) diff += std::fabs(e[i] - x[i]);
    if (diff < kDuplicateDirection) return;
  }
  list.push_back(std::move(x));
}

void multiout_candidate_directions_into(std::span<const double> w, std::span<const double> g,
                                        std::vector<std::vector<double>>& out) {
  out.clear();
  // The shorter of w and g is padded with zeros to n; below two classes no direction is made.
  const size_t n = std::max(w.size(), g.size());
  if (n < 2) return;
  std::vector<double> x(n, 0.0);
  std::copy(w.begin(), w.end(), x.begin());
  push_unique_direction(out, x);
  std::fill(x.begin(), x.end(), 0.0);
  for (size_t i = 0; i < g.size(); ++i) x[i] = -g[i];
  push_unique_direction(out, x);
  // One against the rest puts 1 on class k and -1/(n - 1) elsewhere, so entries sum to zero: n = 3
  // gives (1, -0.5, -0.5).
  const double rest = -1.0 / static_cast<double>(n - 1);
  for (size_t k = 0; k < n; ++k) {
    for (size_t i = 0; i < n; ++i) x[i] = i == k ? 1.0 : rest;
    push_unique_direction(out, x);
  }
  std::vector<size_t> by_mag(n);
  for (size_t i = 0; i < n; ++i) by_mag[i] = i;
  const auto mag = [&](size_t i) { return i < g.size() ? std::fabs(g[i]) : 0.0; };
  // Classes by decreasing |g|, stable so equal magnitudes keep index order; classes beyond g count
  // as 0.
  stable_sort_fixed(std::span<size_t>(by_mag), [&](size_t a, size_t b) { return mag(a) > mag(b); });
  // Below 9 classes every pair is contrasted (n = 8 gives 28), from 9 on only the top 5 (10
  // contrasts), which bounds the orders scanned.
  const size_t E = n < 9 ? n : 5;
  for (size_t a = 0; a < E; ++a) {
    for (size_t b = a + 1; b < E; ++b) {
      std::fill(x.begin(), x.end(), 0.0);
      x[by_mag[a]] = 1.0;
      x[by_mag[b]] = -1.0;
      push_unique_direction(out, x);
    }
  }
}

std::vector<std::vector<double>> multiout_candidate_directions(std::span<const double> w, std::span<const double> g) {
  std::vector<std::vector<double>> out;
  multiout_candidate_directions_into(w, g, out);
  return out;
}

std::vector<uint64_t> multiout_category_mask(std::span<const size_t> left) {
  if (left.empty()) return {};
  size_t top = 0;
  for (size_t c : left) top = std::max(top, c);
  // Left {3, 70} gives two words: bit 3 of word 0 and bit 6 of word 1.
  std::vector<uint64_t> mask(top / 64 + 1, 0);
  for (size_t c : left) mask[c / 64] |= uint64_t{1} << (c % 64);
  return mask;
}

bool cmp_bins_by_projection(size_t a, size_t b, size_t K, std::span<const double> u, std::span<const double> X,
                            std::span<const double> t) {
  const size_t kk = std::min(K, u.size());
  double da = 0.0, db = 0.0;
  for (size_t k = 0; k < kk; ++k) da += X[a * K + k] * u[k];
  for (size_t k = 0; k < kk; ++k) db += X[b * K + k] * u[k];
  // NaN projections fail both tests and fall through to the t tie-break.
  if (da < db) return true;
  if (da > db) return false;
  return t[a] < t[b];
}

namespace multiout_detail {

SplitCandidate scan_categorical(FeatureScan& fs) {
  MultiOutScanScratch& s = fs.scratch;
  const size_t K = fs.data.K;
  if (fs.node.w.size() < K) throw InternalError("multi-output categorical scan: direction shorter than K");
  if (s.cat_score.size() < fs.nb || s.catv.size() < fs.nb * K || s.v.size() < K) {
    throw InternalError("multi-output categorical scan: work buffers shorter than the feature's bins");
  }
  s.present.clear();
  // A category is present when its hessian summed over the K classes is positive; present comes
  // out in ascending bin order, which is the index order scanned below.
  for (size_t c = 0; c < fs.nb; ++c) {
    double hs = 0.0;
    for (size_t k = 0; k < K; ++k) hs += fs.hb(k, c);
    if (hs > 0.0) s.present.push_back(c);
  }
  const size_t m = s.present.size();
  // Fewer than two present categories leave no partition with both sides occupied.
  if (m < 2) return SplitCandidate::none(fs.feature);
  category_values(fs);

  CatBest best;
  // Searches run exhaustive, index order, score order, then projections; since offer needs a
  // strictly better score, earlier searches win ties.
  if (m <= kExhaustiveMaxCategories) exhaustive_search(fs, best);
  if (m <= kIndexOrderMaxCategories) {
    s.order.assign(s.present.begin(), s.present.end());
    scan_order(fs, best, s.order);
  }
  // order is refilled from present before every sort because the previous sort permuted it.
  s.order.assign(s.present.begin(), s.present.end());
  stable_sort_fixed(std::span<size_t>(s.order), [&](size_t a, size_t b) { return s.cat_score[a] < s.cat_score[b]; });
  scan_order(fs, best, s.order);
  // Projection orders are only used with at least three classes.
  if (K >= 3) {
    multiout_candidate_directions_into(fs.node.w.subspan(0, K), fs.node.G.subspan(0, K), s.directions);
    for (const std::vector<double>& u : s.directions) {
      s.order.assign(s.present.begin(), s.present.end());
      stable_sort_fixed(std::span<size_t>(s.order), [&](size_t a, size_t b) {
        return cmp_bins_by_projection(a, b, K, u, s.catv, s.cat_score);
      });
      scan_order(fs, best, s.order);
    }
  }

  SplitCandidate out = SplitCandidate::none(fs.feature);
  if (!best.found) return out;
  out.gain = best.score;
  out.missing_goes_left = best.missing_left;
  out.is_cat = true;
  out.cat_mask = multiout_category_mask(s.chosen);
  return out;
}

}  // namespace multiout_detail

}  // namespace vellox
