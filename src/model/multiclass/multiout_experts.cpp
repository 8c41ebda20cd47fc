/*
 * Chooses a categorical lookup key for each large-enough leaf of a multi-output structure, and
 * later fits per-class tables on that key. The key is one column, a pair or a triple of binned
 * categorical key columns. select_leaf_lookup_experts groups rows by leaf. leaf_expert then uses
 * LeafScorer and the round's class-major gradients and hessians to score each key column, combines
 * the best columns into pairs and triples, and keeps a wider key only if it outscores the narrower
 * ones. fit_joint_lookup_leaves sums each chosen key's cells again from labels and probabilities,
 * solves a coupled step per cell and blends it with the leaf's coupled value. set_joint_lookup
 * installs one class's table into a tree copy.
 */
#include "model/multiclass/multiout_experts.h"

#include <algorithm>
#include <cmath>

#include "model/multiclass/multiclass_gradients.h"
#include "tree/leaf/lookup_refit.h"

namespace vellox {

namespace {

constexpr uint64_t kExactCellLimit = 256;   // largest exact pair or triple key
constexpr uint64_t kHashedRowsPerCell = 10;  // hashed pair: one cell per 10 leaf rows...
constexpr uint64_t kHashedMinCells = 8;      // ...within [8, 32]
constexpr uint64_t kHashedMaxCells = 32;
constexpr uint64_t kManyColumns = 12;        // beyond this many key columns...
constexpr size_t kCombinedColumns = 6;       // ...only the six best singles combine
// Multipliers of the hashed pair and triple cells in key_cell.
constexpr uint64_t kHashA = 257, kHashB = 17;
// These penalties scale gamma * sqrt(counted cells) in a candidate's score, so a pair or triple
// must gain more than a single column to win.
constexpr double kPairPenalty = 1.5;
constexpr double kTriplePenalty = 2.0;
constexpr size_t kNoCell = SIZE_MAX;

// A lookup key column: its values per row and its key count L.
struct KeyColumn {
  uint32_t feature;
  uint64_t L;
  // Points into cll_hash_bins at this feature's column; it stays valid only while the BinnedData
  // it came from is alive and unchanged.
  const uint16_t* v;
};

bool key_column_present(const BinnedData& d, uint64_t f) {
  // cll_hash_bins is feature-major, so the column exists only if the array reaches the end of
  // feature f's n_rows values.
  return f < d.n_features && (f + 1) * d.n_rows <= d.cll_hash_bins.size();
}

std::vector<KeyColumn> key_columns(const BinnedData& d) {
  std::vector<KeyColumn> out;
  for (uint64_t f = 0; f < d.n_features && f < d.cll_is_categorical.size() && f < d.cll_n_bins.size(); ++f) {
    // Only categorical columns with more than one bin and a stored column become keys.
    if (!d.cll_is_categorical[f] || d.cll_n_bins[f] <= 1 || !key_column_present(d, f)) continue;
    out.push_back(KeyColumn{static_cast<uint32_t>(f), d.cll_n_bins[f], d.cll_hash_bins.data() + f * d.n_rows});
  }
  return out;
}

// The cell of a key's values under the rules prediction reads tables with;
// kNoCell for a missing value or an exact key beyond the cells.
size_t key_cell(const LeafLookupExpert& e, uint64_t cells, uint64_t a, uint64_t b, uint64_t c) {
  if (a == MISSING_BIN) return kNoCell;
  if (e.feature2 == NO_FEATURE) return a < cells ? static_cast<size_t>(a) : kNoCell;
  if (b == MISSING_BIN) return kNoCell;
  uint64_t cell = 0;
  if (e.feature3 == NO_FEATURE) {
    if (e.pair_stride == 0) return static_cast<size_t>((kHashA * a + b) % cells);
    // Exact pair cell a * stride + b, where stride is the second column's key count. With counts 3
    // and 4, a = 2 and b = 3 give cell 11 of 12.
    cell = a * e.pair_stride + b;
  } else {
    if (c == MISSING_BIN) return kNoCell;
    // A triple falls back to hashing whenever either stride is zero.
    if (e.pair_stride == 0 || e.triple_stride == 0) return static_cast<size_t>((kHashA * a + kHashB * b + c) % cells);
    cell = (a * e.pair_stride + b) * e.triple_stride + c;
  }
  return cell < cells ? static_cast<size_t>(cell) : kNoCell;
}

// Class sums of one leaf, per key cell.
struct LeafScorer {
  // Class-major arrays: class c of row r sits at c * n + r.
  std::span<const double> g, h;
  uint64_t n = 0, K = 0;
  const ExpertSearchSettings& p;
  const std::vector<uint32_t>& rows;
  // The leaf's unsplit gain sum over classes, G^2 / (lambda + H). leaf_expert adds it once before
  // any scoring, so it must start at zero.
  double base = 0.0;
  // Scratch buffers reused by every score call.
  std::vector<double> G, H, W;

  // (S - base) / 2 less penalty * gamma * sqrt(counted cells); nothing with
  // fewer than min_cells counted cells.
  template <class CellOf>
  std::optional<double> score(uint64_t n_cells, CellOf cell_of, double penalty, uint64_t min_cells) {
    G.assign(n_cells * K, 0.0);
    H.assign(n_cells * K, 0.0);
    W.assign(n_cells, 0.0);
    for (const uint32_t r : rows) {
      const size_t cell = cell_of(r);
      if (cell == kNoCell) continue;
      for (uint64_t c = 0; c < K; ++c) {
        const double hc = h[c * n + r];
        G[cell * K + c] += g[c * n + r];
        H[cell * K + c] += hc;
        W[cell] += hc;
      }
    }
    double S = 0.0;
    uint64_t cnt = 0;
    for (uint64_t cell = 0; cell < n_cells; ++cell) {
      // A cell counts only if its summed hessian reaches min_child_weight; a NaN weight fails the
      // test and is skipped.
      if (!(W[cell] >= p.min_child_weight)) continue;
      ++cnt;
      for (uint64_t c = 0; c < K; ++c) S += G[cell * K + c] * G[cell * K + c] / (p.lambda + H[cell * K + c]);
    }
    if (cnt < min_cells) return std::nullopt;
    // For example, S = 10, base = 4, gamma = 0.5, penalty 1 and 4 counted cells give 3 - 0.5 * 2 =
    // 2.
    return (S - base) * 0.5 - penalty * p.gamma * std::sqrt(static_cast<double>(cnt));
  }
};

struct ScoredColumn {
  double score;
  size_t column;
};

std::optional<LeafLookupExpert> leaf_expert(const std::vector<KeyColumn>& cols, LeafScorer& s) {
  const uint64_t K = s.K, n_rows = s.rows.size();
  for (uint64_t c = 0; c < K; ++c) {
    double Gc = 0.0, Hc = 0.0;
    for (const uint32_t r : s.rows) {
      Gc += s.g[c * s.n + r];
      Hc += s.h[c * s.n + r];
    }
    s.base += Gc * Gc / (s.p.lambda + Hc);
  }
  std::vector<ScoredColumn> kept;
  for (size_t i = 0; i < cols.size(); ++i) {
    const KeyColumn& k = cols[i];
    const std::optional<double> v = s.score(
        k.L, [&](uint32_t r) { return k.v[r] == MISSING_BIN || k.v[r] >= k.L ? kNoCell : size_t{k.v[r]}; }, 1.0, 2);
    if (v && std::isfinite(*v)) kept.push_back(ScoredColumn{*v, i});
  }
  // With fewer than two scorable columns, the leaf gets no expert at all, not even a single-column
  // one.
  if (kept.size() < 2) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ScoredColumn& a, const ScoredColumn& b) { return a.score > b.score; });
  // With more than 12 key columns, pairs and triples come only from the six best singles;
  // otherwise every kept column takes part.
  const size_t use = cols.size() > kManyColumns ? std::min(kept.size(), kCombinedColumns) : kept.size();

  std::optional<LeafLookupExpert> pair, triple;
  // Scores start at zero, so a pair or triple is recorded only if its score is positive.
  double pair_score = 0.0, triple_score = 0.0;
  for (size_t i = 0; i < use; ++i) {
    for (size_t j = i + 1; j < use; ++j) {
      const KeyColumn& a = cols[kept[i].column];
      const KeyColumn& b = cols[kept[j].column];
      LeafLookupExpert e{0, 0, a.feature, b.feature, 0, NO_FEATURE};
      // An exact key is used when the product of key counts is at most 256 (for example 10 x 20 =
      // 200 cells). Otherwise the pair is hashed into rows / 10 cells clamped to [8, 32], so 150
      // rows give 15 cells and 1000 rows give 32.
      if (a.L * b.L <= kExactCellLimit) {
        e.n_cells = a.L * b.L;
        e.pair_stride = b.L;
      } else {
        e.n_cells = std::clamp(n_rows / kHashedRowsPerCell, kHashedMinCells, kHashedMaxCells);
      }
      const std::optional<double> v = s.score(
          e.n_cells,
          [&](uint32_t r) {
            // Exact pairs drop out-of-range values; hashed pairs still place them.
            if (e.pair_stride != 0 && (a.v[r] >= a.L || b.v[r] >= b.L)) return kNoCell;
            return key_cell(e, e.n_cells, a.v[r], b.v[r], 0);
          },
          kPairPenalty, 2);
      if (v && std::isfinite(*v) && *v > pair_score) {
        pair_score = *v;
        pair = e;
      }
    }
  }
  // Triples need at least max(16 K, 48) leaf rows (64 for K = 4) and three combinable columns, and
  // they are tried only as exact keys.
  if (n_rows >= std::max<uint64_t>(16 * K, 48) && use >= 3) {
    for (size_t i = 0; i < use; ++i) {
      for (size_t j = i + 1; j < use; ++j) {
        for (size_t l = j + 1; l < use; ++l) {
          const KeyColumn& a = cols[kept[i].column];
          const KeyColumn& b = cols[kept[j].column];
          const KeyColumn& c = cols[kept[l].column];
          if (a.L * b.L * c.L > kExactCellLimit) continue;
          const LeafLookupExpert e{a.L * b.L * c.L, b.L, a.feature, b.feature, c.L, c.feature};
          const std::optional<double> v = s.score(
              e.n_cells,
              [&](uint32_t r) {
                if (a.v[r] >= a.L || b.v[r] >= b.L || c.v[r] >= c.L) return kNoCell;
                return key_cell(e, e.n_cells, a.v[r], b.v[r], c.v[r]);
              },
              kTriplePenalty, 3);
          if (v && std::isfinite(*v) && *v > triple_score) {
            triple_score = *v;
            triple = e;
          }
        }
      }
    }
  }
  const double single_score = kept[0].score;
  // A triple must beat both the best single and any pair; a pair must beat the best single. Ties
  // keep the narrower key.
  if (triple && triple_score > std::max(single_score, pair ? pair_score : single_score)) return triple;
  if (pair && pair_score > single_score) return pair;
  const KeyColumn& best = cols[kept[0].column];
  // The best single column is returned even if its score is negative.
  return LeafLookupExpert{best.L, 0, best.feature, NO_FEATURE, 0, NO_FEATURE};
}

bool expert_keys_present(const BinnedData& d, const LeafLookupExpert& e) {
  // Checks every column the expert uses, so an expert chosen on one BinnedData can be rejected for
  // another.
  return key_column_present(d, e.feature) && (e.feature2 == NO_FEATURE || key_column_present(d, e.feature2)) &&
         (e.feature3 == NO_FEATURE || key_column_present(d, e.feature3));
}

}  // namespace

// For example, K = 3 needs 8 rows and K = 10 needs 20.
uint64_t expert_min_leaf_rows(uint64_t K) { return std::max<uint64_t>(2 * K, 8); }

LeafExpertList select_leaf_lookup_experts(const DecisionTree& structure, const BinnedData& bins,
                                          std::span<const double> g, std::span<const double> h,
                                          std::span<const uint32_t> rows, uint64_t K, const ExpertSearchSettings& p) {
  // One entry per node, all absent until a leaf qualifies.
  LeafExpertList out(structure.n_nodes());
  const uint64_t n = bins.n_rows;
  if (K < 3 || g.size() < K * n || h.size() < K * n) return out;
  const std::vector<KeyColumn> cols = key_columns(bins);
  if (cols.size() < 2) return out;
  const std::vector<std::vector<uint32_t>> by_leaf = rows_by_leaf(structure, bins, rows);
  for (size_t node = 0; node < structure.n_nodes(); ++node) {
    if (!structure.is_leaf(node) || by_leaf[node].size() < expert_min_leaf_rows(K)) continue;
    // Each leaf gets a fresh scorer, so base and scratch buffers do not carry over between leaves.
    LeafScorer s{g, h, n, K, p, by_leaf[node], 0.0, {}, {}, {}};
    out[node] = leaf_expert(cols, s);
  }
  return out;
}

JointLookupLeaves fit_joint_lookup_leaves(const VelloxModel& m, const DecisionTree& structure, const BinnedData& bins,
                                          std::span<const double> labels, std::span<const double> probs,
                                          const CoupledValues& coupled, const LeafExpertList& experts,
                                          std::span<const uint32_t> rows, uint64_t K,
                                          std::optional<std::span<const double>> sample_weight) {
  const size_t n_nodes = structure.n_nodes();
  // Indexed as [class][node].
  JointLookupLeaves out(K, std::vector<std::optional<CatLookup>>(n_nodes));
  if (coupled.values.size() != n_nodes * K || coupled.counts.size() != n_nodes) return out;
  const double cap = m.newton_decrement_cap > 0.0 ? m.newton_decrement_cap : 1.0;
  const double smooth = std::max(m.cat_lookup_smooth, 0.0);
  const double lambda = m.lambda_reg, ls = m.label_smooth;
  const ClassGradientSettings weights{K, 0.0, m.class_weights, sample_weight};
  const uint64_t n = bins.n_rows;
  const std::vector<std::vector<uint32_t>> by_leaf = rows_by_leaf(structure, bins, rows);
  std::vector<double> t(K), pk(K);
  for (size_t leaf = 0; leaf < n_nodes && leaf < experts.size(); ++leaf) {
    // The loop also stops at experts.size(). Leaves whose expert columns are absent from these
    // bins are skipped.
    if (!experts[leaf] || !expert_keys_present(bins, *experts[leaf])) continue;
    const LeafLookupExpert& e = *experts[leaf];
    if (by_leaf[leaf].size() < expert_min_leaf_rows(K)) continue;
    const uint64_t cells = std::max<uint64_t>(e.n_cells, 1);
    const uint16_t* va = bins.cll_hash_bins.data() + static_cast<size_t>(e.feature) * n;
    // A column the key does not use gets a null pointer, and 0 is passed in its place; key_cell
    // ignores that value because the matching feature is NO_FEATURE.
    const uint16_t* vb = e.feature2 == NO_FEATURE ? nullptr : bins.cll_hash_bins.data() + size_t{e.feature2} * n;
    const uint16_t* vc = e.feature3 == NO_FEATURE ? nullptr : bins.cll_hash_bins.data() + size_t{e.feature3} * n;
    std::vector<double> G(cells * K, 0.0), H(cells * K * K, 0.0), W(cells, 0.0), count(cells, 0.0);
    for (const uint32_t r : by_leaf[leaf]) {
      const size_t cell = key_cell(e, cells, va[r], vb ? vb[r] : 0, vc ? vc[r] : 0);
      if (cell == kNoCell) continue;
      const uint64_t y = class_index(labels[r]);
      const double w = class_row_weight(weights, y, r);
      smoothed_targets(y, K, ls, t);
      for (uint64_t k = 0; k < K; ++k) pk[k] = probs[static_cast<size_t>(r) * K + k];
      // W sums the weighted Hessian diagonals, while count tallies rows whatever their weight.
      W[cell] += add_softmax_row(K, w, pk, t, std::span<double>(G).subspan(cell * K, K),
                                 std::span<double>(H).subspan(cell * K * K, K * K));
      count[cell] += 1.0;
    }
    uint64_t used = 0;
    for (double v : W) used += v >= m.min_child_weight ? 1 : 0;
    // A table needs at least two cells that reach min_child_weight; otherwise the leaf keeps no
    // table.
    if (used < 2) continue;
    std::vector<std::vector<double>> tables(K);
    // Every cell starts at the leaf's coupled value, so light or empty cells answer like the plain
    // leaf.
    for (uint64_t k = 0; k < K; ++k) tables[k].assign(cells, coupled.values[leaf * K + k]);
    for (uint64_t cell = 0; cell < cells; ++cell) {
      if (!(W[cell] >= m.min_child_weight)) continue;
      // Same ridge form as the node values, using the cell's row count.
      const double ridge = std::max(lambda + lambda / std::sqrt(std::max(count[cell], 1.0)), 1e-6);
      const std::vector<double> x =
          coupled_step(K, std::vector<double>(H.begin() + static_cast<std::ptrdiff_t>(cell * K * K),
                                              H.begin() + static_cast<std::ptrdiff_t>((cell + 1) * K * K)),
                       std::span<const double>(G).subspan(cell * K, K), ridge, cap);
      for (uint64_t k = 0; k < K; ++k) {
        const double c = coupled.values[leaf * K + k];
        // With zero smoothing the cell takes its own step; otherwise lookup_cell_blend combines
        // the leaf value and the step using the cell weight.
        tables[k][cell] = smooth == 0.0 ? x[k] : lookup_cell_blend(c, x[k], W[cell], smooth);
      }
    }
    for (uint64_t k = 0; k < K; ++k) {
      CatLookup tab;
      tab.feature = e.feature;
      tab.feature2 = e.feature2;
      tab.feature3 = e.feature3;
      tab.bin_values = std::move(tables[k]);
      tab.default_value = coupled.values[leaf * K + k];
      tab.pair_stride = e.pair_stride;
      tab.triple_stride = e.triple_stride;
      out[k][leaf] = std::move(tab);
    }
  }
  return out;
}

void set_joint_lookup(DecisionTree& copy, size_t node, const CatLookup& table) {
  // The cat_lookups array is grown to one slot per node before writing.
  if (copy.cat_lookups.size() < copy.n_nodes()) copy.cat_lookups.resize(copy.n_nodes());
  copy.cat_lookups[node] = table;
  const uint64_t rk = copy.ramp_k;
  // Ramp arrays hold ramp_k slots per node; a short array is left untouched.
  for (uint64_t s = 0; s < rk; ++s) {
    const size_t i = node * rk + s;
    if (i < copy.ramp_features.size()) copy.ramp_features[i] = NO_FEATURE;
    if (i < copy.ramp_slopes.size()) copy.ramp_slopes[i] = 0.0;
  }
  // Each node owns two leaf-pair feature slots, at 2 * node and 2 * node + 1.
  for (size_t i = 2 * node; i < 2 * node + 2 && i < copy.leaf_pair_features.size(); ++i) {
    copy.leaf_pair_features[i] = NO_FEATURE;
  }
  if (node < copy.leaf_pair_slopes.size()) copy.leaf_pair_slopes[node] = 0.0;
  const uint64_t q = copy.quad_n_interactions;
  for (uint64_t s = 0; s < q; ++s) {
    const size_t i = node * q + s;
    if (i < copy.quad_slopes.size()) copy.quad_slopes[i] = 0.0;
  }
}

}  // namespace vellox
