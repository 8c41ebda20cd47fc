// Leaf lookup-table search and the leaf-model chooser (see leaf_lookup_fit.h).
#include "tree/leaf/leaf_lookup_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "util/errors.h"

namespace vellox {

namespace {

// Sentinel a cell_of function returns for a row that enters no cell; fill_cells skips such rows,
// and no real cell index reaches size_t's maximum because cells are bounded by n_cells.
constexpr size_t kSkipRow = std::numeric_limits<size_t>::max();
// A candidate's feature2 or feature3 equal to kNone becomes NO_FEATURE in init_lookup_values,
// marking a single or pair table.
constexpr uint64_t kNone = UINT64_MAX;
// The pair search in step 4 hashes into this many cells, and runs only for leaves of at least
// kPairSearchMinRows rows.
constexpr uint64_t kPairCells = 64;           // cells of the pair search's table
constexpr size_t kPairSearchFeatures = 6;     // features the pair search combines
constexpr uint64_t kPairSearchMinRows = 24;
// Step 5 combines at most this many ranked singles (at most 66 pairs and 220 triples), and tries
// triples only on leaves of at least max(min_leaf, kTripleMinRows) rows.
constexpr size_t kTupleMaxFeatures = 12;
constexpr uint64_t kTripleMinRows = 48;
constexpr double kKeyComplexity = 4.0;        // c of the complexity factor, key tables
constexpr double kNumericComplexity = 8.0;    // c for coarse numeric tables
// Penalty factors multiply p.penalty * sqrt(used cells) in score_cells; a single table uses 1.0.
constexpr double kPairPenalty = 1.5;
constexpr double kTriplePenalty = 2.0;
constexpr double kNumericPenalty = 1.25;
// Hashed cells are (257*k1 + 17*k2 + k3) % cells for triples and (257*k1 + k2) % cells for pairs;
// e.g. k1=2, k2=3 over 64 cells gives 517 % 64 = 5.
constexpr uint64_t kHashA = 257, kHashB = 17; // hashed pair and triple cells

// Bounds-checks f against both n_features and the flag vector before reading the categorical flag.
bool key_eligible(const BinnedData& d, uint64_t f) {
  return f < d.n_features && f < d.cll_is_categorical.size() && d.cll_is_categorical[f];
}

// Zero when cll_n_bins is short; callers skip a zero count or clamp it to 1.
uint64_t key_count(const BinnedData& d, uint64_t f) { return f < d.cll_n_bins.size() ? d.cll_n_bins[f] : 0; }

// Key columns lie feature-major, column f starting at f * n_rows; throws rather than reading past
// cll_hash_bins.
const uint16_t* key_column(const BinnedData& d, uint64_t f) {
  if ((f + 1) * d.n_rows > d.cll_hash_bins.size()) throw InternalError("lookup fit: key column out of range");
  return d.cll_hash_bins.data() + f * d.n_rows;
}

// Each leaf row is checked before its g and h are read, so a bad row throws instead of reading out
// of bounds.
void check_row(const LeafRowSums& leaf, uint32_t r, uint64_t n_rows) {
  if (r >= leaf.g.size() || r >= leaf.h.size() || r >= n_rows) {
    throw InternalError("lookup fit: row beyond the gradient list");
  }
}

// Sums g and h per cell; cell_of returns kSkipRow for a row that enters no cell.
template <class CellOf>
LookupCandidate fill_cells(const BinnedData& d, const LeafRowSums& leaf, uint64_t n_cells, CellOf cell_of) {
  // Cells start at zero, so a cell no row reaches keeps zero sums; skipped rows still pass
  // check_row first.
  LookupCandidate c;
  c.n_cells = n_cells;
  c.cell_grad.assign(n_cells, 0.0);
  c.cell_hess.assign(n_cells, 0.0);
  for (const uint32_t r : leaf.rows) {
    check_row(leaf, r, d.n_rows);
    const size_t k = cell_of(r);
    if (k == kSkipRow) continue;
    c.cell_grad[k] += leaf.g[r];
    c.cell_hess[k] += leaf.h[r];
  }
  return c;
}

// 0.5 * (sum over used cells of G_k^2 / (H_k + lambda) - G^2 / (H + lambda));
// records the used-cell count.
double raw_gain(LookupCandidate& c, const LeafRowSums& leaf, double lambda, double min_cell_hess) {
  // Cells whose hessian fails the >= test (NaN included) leave both the sum and the used count.
  // The parent term uses the whole leaf's G and H, skipped rows included. Example: cells G=(-4,4),
  // H=(2,2), lambda 0, leaf G=0, H=4: s = 8 + 8 = 16, gain 8.
  double s = 0.0;
  uint64_t used = 0;
  for (size_t k = 0; k < c.cell_hess.size(); ++k) {
    if (!(c.cell_hess[k] >= min_cell_hess)) continue;
    s += c.cell_grad[k] * c.cell_grad[k] / (c.cell_hess[k] + lambda);
    ++used;
  }
  c.n_used_cells = used;
  return 0.5 * (s - leaf.G * leaf.G / (leaf.H + lambda));
}

// Scores c in place: raw gain less penalty_factor * b * sqrt(used). False when
// fewer than min_used cells are used.
bool score_cells(LookupCandidate& c, const LeafRowSums& leaf, const LookupFitParams& p, double penalty_factor,
                 uint64_t min_used = 2) {
  // raw_gain must run first because it sets n_used_cells, which the min_used test reads. Example:
  // penalty 1, factor 1.5, 4 used cells: gain is raw - 3.
  const double raw = raw_gain(c, leaf, p.lambda, p.min_child_weight);
  if (c.n_used_cells < min_used) return false;
  c.gain = raw - penalty_factor * p.penalty * std::sqrt(static_cast<double>(c.n_used_cells));
  return true;
}

// The complexity factor n' / (n' + c v) applied to a finite positive score.
double damped(double score, std::span<const double> cell_hess, double s, const LeafRowSums& leaf,
              const LookupFitParams& p, double c) {
  // Negative, zero or non-finite scores and a non-positive complexity return unchanged; otherwise
  // the score shrinks by the row count against c times the complexity, e.g. 100 rows, c=4, v=2.5
  // scales it by 100/110. The factor is positive, so a positive score stays positive.
  const double v = lookup_complexity(cell_hess, s, p.lambda, p.min_child_weight);
  if (!(v > 0.0) || !std::isfinite(score) || !(score > 0.0)) return score;
  const double n = std::max(static_cast<double>(leaf.rows.size()), 1.0);
  return score * n / (n + c * v);
}

// Single categorical table of feature f: cell k1, keys of K or more skipped.
LookupCandidate single_table(const BinnedData& d, const LeafRowSums& leaf, uint64_t f, uint64_t K) {
  // K cells, one per key; missing keys and keys of K or more enter no cell.
  const uint16_t* col = key_column(d, f);
  LookupCandidate c = fill_cells(d, leaf, K, [&](uint32_t r) {
    const uint16_t k = col[r];
    return k == MISSING_BIN || k >= K ? kSkipRow : static_cast<size_t>(k);
  });
  c.feature = f;
  return c;
}

// Key tables on two or three features, exact (strides given) or hashed.
LookupCandidate tuple_table(const BinnedData& d, const LeafRowSums& leaf, const std::vector<uint64_t>& fs,
                            uint64_t n_cells, bool exact) {
  // Key counts are clamped to at least 1, so strides and the exact bounds test stay defined. For a
  // pair, k3 is 0 and N3 is 1, so the triple terms drop out.
  const uint16_t* c1 = key_column(d, fs[0]);
  const uint16_t* c2 = key_column(d, fs[1]);
  const uint16_t* c3 = fs.size() > 2 ? key_column(d, fs[2]) : nullptr;
  const uint64_t N1 = std::max<uint64_t>(key_count(d, fs[0]), 1);
  const uint64_t N2 = std::max<uint64_t>(key_count(d, fs[1]), 1);
  const uint64_t N3 = c3 ? std::max<uint64_t>(key_count(d, fs[2]), 1) : 1;
  LookupCandidate c = fill_cells(d, leaf, n_cells, [&](uint32_t r) {
    const uint64_t k1 = c1[r], k2 = c2[r], k3 = c3 ? c3[r] : 0;
    if (k1 == MISSING_BIN || k2 == MISSING_BIN || k3 == MISSING_BIN) return kSkipRow;
    if (exact) {
      if (k1 >= N1 || k2 >= N2 || k3 >= N3) return kSkipRow;
      // Exact cells are mixed-radix: with N2=3, keys (2,1) give cell 7. Callers choose exact only
      // when exact_cells proved the product of counts fits n_cells.
      return static_cast<size_t>(c3 ? (k1 * N2 + k2) * N3 + k3 : k1 * N2 + k2);
    }
    return static_cast<size_t>((c3 ? kHashA * k1 + kHashB * k2 + k3 : kHashA * k1 + k2) % n_cells);
  });
  // Only exact tables record strides; refit_shape reads a zero stride as a hashed table.
  c.feature = fs[0];
  c.feature2 = fs[1];
  if (c3) c.feature3 = fs[2];
  if (exact) {
    c.pair_stride = N2;
    if (c3) c.triple_stride = N3;
  }
  return c;
}

// The table a candidate becomes, with its score.
LookupFit to_fit(const LookupCandidate& c, double D, double s, const LookupFitParams& p) {
  // The table's default and values come from init_lookup_values with strength s; its score is the
  // candidate's gain as already scored and damped.
  return LookupFit{init_lookup_values(c, D, s, p.lambda, p.min_child_weight), c.gain};
}

// Step 2: refit of a given shape. Nothing for an invalid shape or fewer than
// two used cells (three for a triple key).
std::optional<LookupFit> refit_shape(const BinnedData& d, const LeafRowSums& leaf, double D, const LookupShape& shape,
                                     const LookupFitParams& p) {
  // Reapplies a stored shape to this leaf's rows: a pair when feature2 is set, a triple only when
  // feature3 is also set. Every feature used must still be categorical.
  const bool pair = shape.feature2 != NO_FEATURE;
  const bool triple = pair && shape.feature3 != NO_FEATURE;
  if (!key_eligible(d, shape.feature) || (pair && !key_eligible(d, shape.feature2)) ||
      (triple && !key_eligible(d, shape.feature3))) {
    return std::nullopt;
  }
  // At least one cell, so the hashed modulo below never divides by zero.
  const uint64_t L = std::max<uint64_t>(shape.n_cells, 1);
  const uint16_t* c1 = key_column(d, shape.feature);
  const uint16_t* c2 = pair ? key_column(d, shape.feature2) : nullptr;
  const uint16_t* c3 = triple ? key_column(d, shape.feature3) : nullptr;
  // A triple is exact only with both strides positive; otherwise it is hashed over L cells.
  const bool exact_triple = shape.pair_stride > 0 && shape.triple_stride > 0;
  LookupCandidate c = fill_cells(d, leaf, L, [&](uint32_t r) {
    const uint64_t k1 = c1[r];
    if (k1 == MISSING_BIN) return kSkipRow;
    if (!pair) return k1 >= L ? kSkipRow : static_cast<size_t>(k1);
    const uint64_t k2 = c2[r];
    if (k2 == MISSING_BIN) return kSkipRow;
    if (triple) {
      const uint64_t k3 = c3[r];
      if (k3 == MISSING_BIN) return kSkipRow;
      if (!exact_triple) return static_cast<size_t>((kHashA * k1 + kHashB * k2 + k3) % L);
      const uint64_t cell = (shape.pair_stride * k1 + k2) * shape.triple_stride + k3;
      return cell >= L ? kSkipRow : static_cast<size_t>(cell);
    }
    // An exact key beyond the cells (a loaded shape) skips the row.
    if (shape.pair_stride > 0) {
      const uint64_t cell = shape.pair_stride * k1 + k2;
      return cell >= L ? kSkipRow : static_cast<size_t>(cell);
    }
    return static_cast<size_t>((kHashA * k1 + k2) % L);
  });
  c.feature = shape.feature;
  if (pair) c.feature2 = shape.feature2;
  if (triple) c.feature3 = shape.feature3;
  c.pair_stride = pair ? shape.pair_stride : 0;
  c.triple_stride = triple ? shape.triple_stride : 0;
  // Same penalties as the searches: a triple needs three used cells at factor 2.0, a pair two at
  // 1.5, a single two at 1.0.
  const bool scored = triple ? score_cells(c, leaf, p, kTriplePenalty, 3)
                             : score_cells(c, leaf, p, pair ? kPairPenalty : 1.0);
  if (!scored) return std::nullopt;
  // The strength is computed from the refitted cell sums before damping because the complexity
  // measure depends on it; a table whose damped gain is not positive is dropped.
  const double s = shrink_lookup_values(c.cell_grad, c.cell_hess, leaf.G, leaf.H, p.lambda, p.min_child_weight,
                                        p.smooth, p.adaptive);
  c.gain = damped(c.gain, c.cell_hess, s, leaf, p, kKeyComplexity);
  if (!(c.gain > 0.0)) return std::nullopt;
  return to_fit(c, D, s, p);
}

// Step 3: the best single key table with its adapted strength.
std::optional<LookupFit> best_single(const BinnedData& d, const LeafRowSums& leaf, double D,
                                     const LookupFitParams& p) {
  // best_lookup_feature ranks by undamped gain; the winner is then damped with its own adaptive
  // strength and dropped if that leaves no positive gain.
  std::optional<LookupCandidate> c = best_lookup_feature(d, leaf, p.lambda, p.penalty, p.min_child_weight);
  if (!c) return std::nullopt;
  const double s = shrink_lookup_values(c->cell_grad, c->cell_hess, leaf.G, leaf.H, p.lambda, p.min_child_weight,
                                        p.smooth, p.adaptive);
  c->gain = damped(c->gain, c->cell_hess, s, leaf, p, kKeyComplexity);
  if (!(c->gain > 0.0)) return std::nullopt;
  return to_fit(*c, D, s, p);
}

struct ScoredFeature {
  double score;
  uint64_t feature;
};

// Descending by score; stable, so among equal scores the lower feature index, pushed first, stays
// ahead.
void sort_by_score(std::vector<ScoredFeature>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const ScoredFeature& a, const ScoredFeature& b) { return a.score > b.score; });
}

// Step 4: the 64-cell pair table over the six best single keys.
std::optional<LookupFit> search_cat_pair_lookup(const BinnedData& d, const LeafRowSums& leaf, double D,
                                                const LookupFitParams& p) {
  // Singles are ranked by undamped gain with factor 1.0; fewer than two leaves nothing to pair.
  std::vector<ScoredFeature> singles;
  for (uint64_t f = 0; f < d.n_features; ++f) {
    const uint64_t K = key_count(d, f);
    if (!key_eligible(d, f) || K == 0) continue;
    LookupCandidate c = single_table(d, leaf, f, K);
    if (score_cells(c, leaf, p, 1.0)) singles.push_back({c.gain, f});
  }
  if (singles.size() < 2) return std::nullopt;
  sort_by_score(singles);
  // Six singles give 15 hashed pair tables.
  if (singles.size() > kPairSearchFeatures) singles.resize(kPairSearchFeatures);
  std::optional<LookupCandidate> best;
  for (size_t i = 0; i < singles.size(); ++i) {
    for (size_t j = i + 1; j < singles.size(); ++j) {
      LookupCandidate c = tuple_table(d, leaf, {singles[i].feature, singles[j].feature}, kPairCells, false);
      if (!score_cells(c, leaf, p, kPairPenalty)) continue;
      // A pair must beat 0 and every earlier pair; ties keep the earlier one.
      if (c.gain > (best ? best->gain : 0.0)) best = std::move(c);
    }
  }
  if (!best) return std::nullopt;
  const double s = shrink_lookup_values(best->cell_grad, best->cell_hess, leaf.G, leaf.H, p.lambda,
                                        p.min_child_weight, p.smooth, p.adaptive);
  // Damping is applied only to the winner and cannot make its positive gain non-positive.
  best->gain = damped(best->gain, best->cell_hess, s, leaf, p, kKeyComplexity);
  return to_fit(*best, D, s, p);
}

// Cells of an exact tuple when the product of key counts fits in hash_bins.
std::optional<uint64_t> exact_cells(std::span<const uint64_t> counts, uint64_t hash_bins) {
  // Tests product <= hash_bins / n before multiplying, so overflow cannot occur; n is at least 1
  // from every caller. Example with 64 bins: counts {4,6} give 24 exact cells; with 32 bins,
  // counts {5,7} stop at 5 > 32/7 and fall back to hashing.
  uint64_t product = 1;
  for (const uint64_t n : counts) {
    if (product > hash_bins / n) return std::nullopt;  // beyond hash_bins, overflow included
    product *= n;
  }
  return product <= hash_bins ? std::optional<uint64_t>(product) : std::nullopt;
}

// Step 5: exact or hashed pairs and triples of the best single keys.
std::optional<LookupCandidate> search_cat_tuple_lookup(const BinnedData& d, const LeafRowSums& leaf,
                                                       const LookupFitParams& p, const CatTupleSettings& ts) {
  // Unlike step 4, singles need at least two keys and are ranked by score damped with the fixed
  // strength p.smooth.
  const uint64_t n = leaf.rows.size();
  std::vector<ScoredFeature> singles;
  for (uint64_t f = 0; f < d.n_features; ++f) {
    const uint64_t K = key_count(d, f);
    if (!key_eligible(d, f) || K <= 1) continue;
    LookupCandidate c = single_table(d, leaf, f, K);
    if (!score_cells(c, leaf, p, 1.0)) continue;
    const double score = damped(c.gain, c.cell_hess, p.smooth, leaf, p, kKeyComplexity);
    if (std::isfinite(score) && score > 0.0) singles.push_back({score, f});
  }
  if (singles.size() < 2) return std::nullopt;
  sort_by_score(singles);
  // t is top_features raised to 2 and capped by the singles found; the loops then use at most
  // kTupleMaxFeatures of them.
  const size_t t = std::min<size_t>(std::max<uint64_t>(ts.top_features, 2), singles.size());
  const size_t used = std::min(t, kTupleMaxFeatures);
  // Cell budget clamped to [8, 512]; a tuple whose key-count product fits it is exact, any other
  // is hashed into exactly hash_bins cells.
  const uint64_t hash_bins = std::clamp<uint64_t>(ts.hash_bins, 8, 512);
  std::optional<LookupCandidate> best;
  // Builds, scores and damps one tuple with p.smooth; it replaces best only with a finite gain
  // strictly above 0 and above best.
  auto consider = [&](const std::vector<uint64_t>& fs, double penalty_factor, uint64_t min_used) {
    std::vector<uint64_t> counts;
    for (const uint64_t f : fs) counts.push_back(std::max<uint64_t>(key_count(d, f), 1));
    const std::optional<uint64_t> exact = exact_cells(counts, hash_bins);
    LookupCandidate c = tuple_table(d, leaf, fs, exact ? *exact : hash_bins, exact.has_value());
    if (!score_cells(c, leaf, p, penalty_factor, min_used)) return;
    c.gain = damped(c.gain, c.cell_hess, p.smooth, leaf, p, kKeyComplexity);
    if (!std::isfinite(c.gain)) return;
    if (c.gain > (best ? best->gain : 0.0)) best = std::move(c);
  };
  for (size_t i = 0; i < used; ++i) {
    for (size_t j = i + 1; j < used; ++j) consider({singles[i].feature, singles[j].feature}, kPairPenalty, 2);
  }
  // Triples are tried after all pairs, so a triple must strictly beat the best pair to win.
  if (n >= std::max<uint64_t>(ts.min_leaf, kTripleMinRows) && ts.max_order != 2 && t >= 3) {
    for (size_t i = 0; i < used; ++i) {
      for (size_t j = i + 1; j < used; ++j) {
        for (size_t l = j + 1; l < used; ++l) {
          consider({singles[i].feature, singles[j].feature, singles[l].feature}, kTriplePenalty, 3);
        }
      }
    }
  }
  // Returns the scored candidate, not a table; the caller decides whether it beats the current
  // best.
  return best;
}

// Step 6: the coarse numeric table of the best numeric feature.
std::optional<LookupFit> fit_numeric_lookup(const BinnedData& d, const LeafRowSums& leaf, double D,
                                            const LookupFitParams& p) {
  // Rows / 8 cells, clamped to 2..4: 20 rows give 2, 100 rows give 4.
  const uint64_t K = std::clamp<uint64_t>(leaf.rows.size() / 8, 2, 4);
  std::optional<LookupCandidate> best;
  for (uint64_t f = 0; f < d.n_features; ++f) {
    if (!ramp_eligible(d, f)) continue;
    if ((f + 1) * d.n_rows > d.bin_indices.size()) throw InternalError("lookup fit: bin column out of range");
    const uint16_t* col = d.bin_indices.data() + f * d.n_rows;
    LookupCandidate c = fill_cells(d, leaf, K, [&](uint32_t r) {
      const uint64_t b = col[r];
      // Bins split into K equal bands of 0..255: with K=4, bin 200 maps to 800 >> 8 = 3 and bin
      // 100 to 1; min keeps larger bins in the last cell.
      return b == MISSING_BIN ? kSkipRow : static_cast<size_t>(std::min<uint64_t>(K - 1, (K * b) >> 8));
    });
    c.feature = f;
    if (!score_cells(c, leaf, p, kNumericPenalty)) continue;
    if (c.gain > (best ? best->gain : 0.0)) best = std::move(c);
  }
  if (!best) return std::nullopt;
  // Numeric tables use the larger complexity constant and the fixed strength p.smooth, and are
  // tagged so the K coarse bins can be read back.
  best->gain = damped(best->gain, best->cell_hess, p.smooth, leaf, p, kNumericComplexity);
  LookupFit fit = to_fit(*best, D, p.smooth, p);
  fit.table.is_numeric = true;
  fit.table.n_coarse_bins = K;
  return fit;
}

// Number of features ramp_eligible accepts; fit_cat_lookup tries the pair-product model only when
// it is 2 to 10.
uint64_t ramp_eligible_count(const BinnedData& d) {
  uint64_t count = 0;
  for (uint64_t f = 0; f < d.n_features; ++f) count += ramp_eligible(d, f);
  return count;
}

}  // namespace

std::optional<LookupCandidate> best_lookup_feature(const BinnedData& data, const LeafRowSums& leaf, double lambda,
                                                   double penalty, double min_cell_hess) {
  // Scores with penalty factor 1.0 and no damping; the loop bound caps f by cll_is_categorical's
  // size so the flag read stays in range.
  const LookupFitParams p{lambda, penalty, min_cell_hess, 0.0, false};
  std::optional<LookupCandidate> best;
  const uint64_t n = std::min<uint64_t>(data.n_features, data.cll_is_categorical.size());
  for (uint64_t f = 0; f < n; ++f) {
    const uint64_t K = key_count(data, f);
    if (!data.cll_is_categorical[f] || K == 0) continue;
    LookupCandidate c = single_table(data, leaf, f, K);
    if (!score_cells(c, leaf, p, 1.0)) continue;
    // Keeps the first feature with the highest gain strictly above 0.
    if (c.gain > (best ? best->gain : 0.0)) best = std::move(c);
  }
  return best;
}

CatLookup init_lookup_values(const LookupCandidate& c, double default_value, double smooth, double lambda,
                             double min_cell_hess) {
  // Every cell starts at default_value, so cells that are unused or below min_cell_hess predict
  // the default; the rest get the Newton value -G/(H+lambda), e.g. G=-6, H=2, lambda 1 gives 2,
  // blended with the default when smooth > 0.
  CatLookup t;
  t.feature = static_cast<uint32_t>(c.feature);
  t.feature2 = c.feature2 == kNone ? NO_FEATURE : static_cast<uint32_t>(c.feature2);
  t.feature3 = c.feature3 == kNone ? NO_FEATURE : static_cast<uint32_t>(c.feature3);
  t.pair_stride = c.pair_stride;
  t.triple_stride = c.triple_stride;
  t.default_value = default_value;
  t.bin_values.assign(c.n_cells, default_value);
  const size_t cells = std::min<size_t>(c.n_cells, std::min(c.cell_grad.size(), c.cell_hess.size()));
  for (size_t k = 0; k < cells; ++k) {
    const double Hk = c.cell_hess[k], Gk = c.cell_grad[k];
    if (!(Hk >= min_cell_hess)) continue;
    const double newton = -Gk / (Hk + lambda);
    t.bin_values[k] = smooth > 0.0 ? lookup_cell_blend(default_value, newton, Hk, smooth) : newton;
  }
  return t;
}

double shrink_lookup_values(std::span<const double> cell_grad, std::span<const double> cell_hess, double G,
                            double H, double lambda, double temperature, double base_smooth, bool adaptive) {
  // Returns the base strength unless adaptive is set, base is positive and the cell lists are
  // non-empty and equal in length.
  const double base = base_smooth > 0.0 ? base_smooth : 0.0;  // NaN counts as 0
  if (cell_grad.size() != cell_hess.size() || !(base > 0.0) || !adaptive || cell_grad.empty()) return base;
  const double T = std::max(temperature, 1e-12);
  const double l = std::max(lambda, 0.0);
  const double prior = G / std::max(H + l, 1e-12);
  double A = 0.0, B = 0.0, W = 0.0;
  uint64_t counted = 0;
  for (size_t k = 0; k < cell_hess.size(); ++k) {
    const double Hk = cell_hess[k];
    if (!(Hk > 0.0)) continue;
    // Weights each cell by its hessian times 1 - exp(-H/T), so cells with hessian small against T
    // count little.
    const double w = Hk * (1.0 - std::exp(-Hk / T));
    if (!(w > 0.0)) continue;
    const double den = std::max(l + Hk, 1e-12);
    const double diff = prior - cell_grad[k] / den;
    A += w * diff * diff;
    B += w / den;
    W += w;
    ++counted;
  }
  if (counted < 2 || !(W > 0.0)) return base;
  // A measures the weighted spread of cell values around the leaf's value and B/W the weighted
  // noise term 1/(lambda+H); v is the spread beyond noise, floored at 0.
  const double v = std::max(A / W - B / W, 0.0);
  // With no spread beyond noise, the strongest allowed shrink is returned.
  if (v <= 1e-12 || std::isinf(v)) return std::min(std::max(250.0 * base, base), 5000.0);
  const double lo = std::max(base / 4.0, 1.0);
  const double hi = std::min(std::max(250.0 * base, lo), 5000.0);
  if (hi <= lo) return lo;
  // Strength 1/v clamped to [max(base/4, 1), min(max(250*base, lo), 5000)]; e.g. base 10 gives
  // [2.5, 2500], and v = 0.01 gives 100.
  return std::clamp(1.0 / v, lo, hi);
}

double lookup_complexity(std::span<const double> cell_hess, double s, double lambda, double min_cell_hess) {
  // Each positive-hessian cell contributes r = H/(s + lambda + H), the share of its own value kept
  // after shrinking, weighted by 1 - exp(-H/T).
  const double sp = std::max(s, 0.0) + std::max(lambda, 0.0);
  const double T = std::max(min_cell_hess, 1e-12);
  double P = 0.0, Q = 0.0, C = 0.0;
  for (const double Hk : cell_hess) {
    if (!(Hk > 0.0)) continue;
    const double e = 1.0 - std::exp(-Hk / T);
    const double r = Hk / std::max(sp + Hk, 1e-12);
    P += e * r;
    Q += Hk * e * r;
    C += Hk * e;
  }
  // P sums the weighted shares and Q/C is their hessian-weighted mean, so the result counts free
  // cell values beyond one shared level: two reliable cells with r=0.5 each give 1 - 0.5 = 0.5.
  return C > 0.0 ? std::max(P - Q / C, 0.0) : 0.0;
}

// With no current model any positive score wins; otherwise the tuple must exceed the current score
// by the margin, e.g. 10 with margin 0.1 needs more than 11. A non-positive or NaN margin counts
// as 0.
bool tuple_table_wins(bool has_current, double current_score, double tuple_score, double gain_margin) {
  if (!has_current) return tuple_score > 0.0;
  return tuple_score > current_score * (1.0 + (gain_margin > 0.0 ? gain_margin : 0.0));
}

// Zero when no model is held.
double leaf_model_score(const LeafModelFit& fit) {
  if (const auto* l = std::get_if<LookupFit>(&fit)) return l->score;
  if (const auto* r = std::get_if<LeafRamp>(&fit)) return r->score;
  if (const auto* q = std::get_if<LeafPairProduct>(&fit)) return q->score;
  return 0.0;
}

// A stored shape is only refitted; otherwise the best single is taken, then the pair table and
// numeric table are offered and a tuple replaces the best only past the gain margin. Ramp and
// pair-product models are tried last, each offered under its own row and hessian limits.
LeafModelFit fit_cat_lookup(const BinnedData& data, const LeafRowSums& leaf, double default_value,
                            const LookupFitParams& p, const std::optional<LookupShape>& shape,
                            const CatTupleSettings* tuple_settings) {
  const uint64_t n = leaf.rows.size();
  LeafModelFit best;
  // Replaces the best when strictly above it (above 0 when there is none).
  auto offer = [&best](auto&& fit) {
    // Strict comparison, so on equal scores the model found earlier stays.
    if (fit.score > (std::holds_alternative<std::monostate>(best) ? 0.0 : leaf_model_score(best))) {
      best = std::forward<decltype(fit)>(fit);
    }
  };
  if (p.smooth > 0.0) {
    if (shape) {
      if (std::optional<LookupFit> r = refit_shape(data, leaf, default_value, *shape, p)) best = std::move(*r);
    } else {
      if (std::optional<LookupFit> r = best_single(data, leaf, default_value, p)) best = std::move(*r);
      if (tuple_settings && n >= kPairSearchMinRows) {
        if (std::optional<LookupFit> r = search_cat_pair_lookup(data, leaf, default_value, p)) offer(std::move(*r));
      }
      const CatTupleSettings* ts = tuple_settings;
      if (ts && ts->enabled && ts->max_order >= 2 && n >= std::max<uint64_t>(ts->min_leaf, 2)) {
        if (std::optional<LookupCandidate> c = search_cat_tuple_lookup(data, leaf, p, *ts)) {
          const bool current = !std::holds_alternative<std::monostate>(best);
          if (tuple_table_wins(current, leaf_model_score(best), c->gain, ts->gain_margin)) {
            // The tuple table uses the fixed strength p.smooth, the same strength its score was
            // damped with.
            best = to_fit(*c, default_value, p.smooth, p);
          }
        }
      }
    }
    if (std::optional<LookupFit> r = fit_numeric_lookup(data, leaf, default_value, p)) offer(std::move(*r));
  }
  // Ramp and pair-product fits need the leaf hessian above max(min_child_weight, 1e-10).
  const bool enough_hess = leaf.H > std::max(p.min_child_weight, 1e-10);
  if (n >= 8 && enough_hess) {
    if (std::optional<LeafRamp> r = fit_leaf_ramp(data, leaf, p.lambda, default_value)) offer(std::move(*r));
  }
  const uint64_t eligible = ramp_eligible_count(data);
  if (n >= 12 && enough_hess && eligible >= 2 && eligible <= 10) {
    if (std::optional<LeafPairProduct> q = fit_leaf_pair_product(data, leaf, p.lambda, default_value)) {
      offer(std::move(*q));
    }
  }
  // Returns no model unless some candidate scored above 0.
  if (!(leaf_model_score(best) > 0.0)) return std::monostate{};
  return best;
}

}  // namespace vellox
