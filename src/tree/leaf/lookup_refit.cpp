// Lookup-table and leaf-term refits of a finished tree (see lookup_refit.h).
#include "tree/leaf/lookup_refit.h"

#include <algorithm>
#include <cmath>

#include "tree/grow/grow_common.h"
#include "tree/split/histogram.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/walk_binned_impl.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Each task walks this many consecutive rows. Every row writes only its own slot of the leaf
// array, so chunks share nothing.
constexpr size_t kLeafChunk = 4096;  // rows per task when finding leaves
// write_ramps and the clearing in refit_cat_lookups index a node's slots as 2 * j and 2 * j + 1,
// so both depend on this staying 2.
constexpr uint64_t kRefitRampK = 2;  // ramp slots per node after refit_cat_lookups

// Nodes that are leaves with at least two rows, in index order.
std::vector<size_t> leaves_with_rows(const DecisionTree& tree, const std::vector<std::vector<uint32_t>>& by_leaf) {
  // by_leaf must hold an entry per node, as rows_by_leaf returns. Leaves with fewer than two rows
  // are left out, so they keep their current table and terms.
  std::vector<size_t> out;
  for (size_t j = 0; j < tree.n_nodes(); ++j) {
    if (tree.is_leaf(j) && by_leaf[j].size() >= 2) out.push_back(j);
  }
  return out;
}

LeafRowSums leaf_rows(std::span<const double> g, std::span<const double> h, const std::vector<uint32_t>& rows) {
  // Every row index is checked against both spans before summing, so a bad row list throws instead
  // of reading past the gradients.
  for (const uint32_t r : rows) {
    if (r >= g.size() || r >= h.size()) throw InternalError("lookup refit: row beyond the gradient list");
  }
  const GradHessSum s = sum_grad_hess(g, h, rows);
  return LeafRowSums{g, h, rows, s.grad, s.hess};
}

struct CellSums {
  std::vector<double> grad, hess;
};

// Per-cell sums of g and h over the leaf's rows, keyed and laid out as the
// categorical table is read; a row missing a key, or whose cell lies beyond
// the table, adds nothing. Sums run in row-list order.
CellSums table_cell_sums(const CatLookup& tab, const BinnedData& data, const LeafRowSums& leaf) {
  const size_t L = tab.bin_values.size();
  CellSums out{std::vector<double>(L, 0.0), std::vector<double>(L, 0.0)};
  // Column f covers f * n_rows to (f + 1) * n_rows - 1 of the hash-bin array. With n_rows 1000,
  // feature 2 needs at least 3000 entries. The bound is computed in 64 bits.
  const auto key = [&](uint32_t f, uint32_t r) -> std::optional<uint64_t> {
    if (f == NO_FEATURE) return std::nullopt;
    if ((static_cast<uint64_t>(f) + 1) * data.n_rows > data.cll_hash_bins.size()) {
      throw InternalError("lookup refit: key column out of range");
    }
    const uint16_t k = data.cll_hash_bins[f * data.n_rows + r];
    return k == MISSING_BIN ? std::nullopt : std::optional<uint64_t>(k);
  };
  for (const uint32_t r : leaf.rows) {
    const std::optional<uint64_t> k1 = key(tab.feature, r);
    if (!k1) continue;
    std::optional<uint64_t> k2, k3;
    // The second key is read only when the table has one, and the third only when the second
    // exists too. A missing key on any used feature drops the row.
    if (tab.feature2 != NO_FEATURE && !(k2 = key(tab.feature2, r))) continue;
    if (tab.feature2 != NO_FEATURE && tab.feature3 != NO_FEATURE && !(k3 = key(tab.feature3, r))) continue;
    // The walker's own cell function puts these sums on the same cells that prediction reads.
    const uint64_t cell = walk_detail::categorical_cell(tab, *k1, k2, k3);
    if (cell >= L) continue;
    out.grad[cell] += leaf.g[r];
    out.hess[cell] += leaf.h[r];
  }
  return out;
}

// Cell values of a table from per-cell sums (the rule of init_lookup_values).
void set_cells(CatLookup& tab, const std::vector<double>& cg, const std::vector<double>& ch, double D, double lambda,
               double smooth, double min_cell_hess) {
  // The candidate copies the table's keys, cell count and strides, so init_lookup_values rebuilds
  // a table of the same layout.
  LookupCandidate c;
  c.cell_grad = cg;
  c.cell_hess = ch;
  c.n_cells = tab.bin_values.size();
  c.feature = tab.feature;
  // An absent key is NO_FEATURE in a table but UINT64_MAX in a candidate. write_ramps converts it
  // back the same way.
  c.feature2 = tab.feature2 == NO_FEATURE ? UINT64_MAX : tab.feature2;
  c.feature3 = tab.feature3 == NO_FEATURE ? UINT64_MAX : tab.feature3;
  c.pair_stride = tab.pair_stride;
  c.triple_stride = tab.triple_stride;
  tab = init_lookup_values(c, D, smooth, lambda, min_cell_hess);
}

// Ramp slots at stride 2 and pair lists of the node count. A tree laid out
// with another ramp_k keeps each node's first min(ramp_k, 2) slots.
void lay_out_terms(DecisionTree& t) {
  const size_t n = t.n_nodes();
  const uint64_t k = t.ramp_k;
  // A different ramp_k with existing lists moves slot positions. For example, with ramp_k 3, node
  // 4's slots 12 and 13 go to 8 and 9, and slot 14 is dropped.
  if (k != kRefitRampK && (!t.ramp_slopes.empty() || !t.ramp_features.empty())) {
    std::vector<double> slopes(kRefitRampK * n, 0.0);
    std::vector<uint32_t> features(kRefitRampK * n, NO_FEATURE);
    for (size_t i = 0; i < n; ++i) {
      for (uint64_t s = 0; s < std::min(k, kRefitRampK); ++s) {
        // The bounds checks cover lists shorter than n * k. Slots that are not copied stay 0 and
        // NO_FEATURE, as slot 1 does when ramp_k was 1.
        const size_t from = i * k + s;
        if (from < t.ramp_slopes.size()) slopes[kRefitRampK * i + s] = t.ramp_slopes[from];
        if (from < t.ramp_features.size()) features[kRefitRampK * i + s] = t.ramp_features[from];
      }
    }
    t.ramp_slopes = std::move(slopes);
    t.ramp_features = std::move(features);
  } else {
    // With the same stride or no lists, resizing pads short lists, as re-split trees leave them,
    // without moving any slot.
    t.ramp_slopes.resize(kRefitRampK * n, 0.0);
    t.ramp_features.resize(kRefitRampK * n, NO_FEATURE);
  }
  t.ramp_k = kRefitRampK;
  // There are two pair features and one pair slope per node. Quad slots are not touched.
  t.leaf_pair_features.resize(2 * n, NO_FEATURE);
  t.leaf_pair_slopes.resize(n, 0.0);
}

void write_ramps(DecisionTree& t, size_t j, uint64_t k, uint64_t f1, double s1, uint64_t f2, double s2) {
  // Slot 0 is always written. Slot 1 is written only for a two-ramp fit; otherwise it keeps
  // whatever the caller left there.
  t.ramp_features[2 * j] = static_cast<uint32_t>(f1);
  t.ramp_slopes[2 * j] = s1;
  if (k > 1) {
    t.ramp_features[2 * j + 1] = f2 == UINT64_MAX ? NO_FEATURE : static_cast<uint32_t>(f2);
    t.ramp_slopes[2 * j + 1] = s2;
  }
}

void write_fit(DecisionTree& t, size_t j, LeafModelFit&& fit) {
  // Only the winning alternative is written. A table leaves the value alone, ramps and pair
  // products set the value to their intercept, and any other alternative writes nothing.
  if (auto* l = std::get_if<LookupFit>(&fit)) {
    t.cat_lookups[j] = std::move(l->table);
  } else if (const auto* r = std::get_if<LeafRamp>(&fit)) {
    t.values[j] = r->intercept;
    write_ramps(t, j, r->k, r->feature, r->slope, r->feature2, r->slope2);
  } else if (const auto* q = std::get_if<LeafPairProduct>(&fit)) {
    t.values[j] = q->intercept;
    write_ramps(t, j, q->k, q->feature, q->slope, q->feature2, q->slope2);
    if (q->k > 1) {
      t.leaf_pair_features[2 * j] = static_cast<uint32_t>(q->feature);
      t.leaf_pair_features[2 * j + 1] = static_cast<uint32_t>(q->feature2);
      t.leaf_pair_slopes[j] = q->pair_slope;
    }
  }
}

}  // namespace

std::vector<std::vector<uint32_t>> rows_by_leaf(const DecisionTree& tree, const BinnedData& data,
                                                std::span<const uint32_t> rows) {
  const size_t n_nodes = tree.n_nodes();
  std::vector<uint32_t> leaf(rows.size());
  // Rows are routed in parallel into per-row slots, then grouped in one serial pass, so each
  // leaf's list follows the row-set order whatever the thread count.
  parallel_chunks(rows.size(), kLeafChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) leaf[i] = leaf_index_binned(tree, data, rows[i]);
  });
  std::vector<std::vector<uint32_t>> out(n_nodes);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (leaf[i] >= n_nodes) throw InternalError("lookup refit: leaf beyond the tree");
    out[leaf[i]].push_back(rows[i]);
  }
  return out;
}

void refit_cat_lookup_values(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                             std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                             double smooth, double min_cell_hess) {
  const std::vector<std::vector<uint32_t>> by_leaf = rows_by_leaf(tree, data, rows);
  // Nodes beyond the table list have no table and are skipped.
  const size_t n_nodes = std::min(tree.n_nodes(), tree.cat_lookups.size());
  for (size_t i = 0; i < n_nodes; ++i) {
    // Numeric tables are left as they are. Nodes that no row reaches still go through the refit,
    // with all-zero cell sums.
    if (!tree.cat_lookups[i] || tree.cat_lookups[i]->is_numeric) continue;
    CatLookup& tab = *tree.cat_lookups[i];
    const LeafRowSums leaf = leaf_rows(g, h, by_leaf[i]);
    double D = tree.values[i];
    // Without rows, or with a hessian that is not positive, D falls back to the current value. l1
    // is 0 here, unlike in refit_lookup_cells.
    if (!leaf.rows.empty() && leaf.H > 0.0) D = damped_node_value(leaf.G, leaf.H, leaf.rows.size(), lambda, 0.0);
    tree.values[i] = D;
    const CellSums cells = table_cell_sums(tab, data, leaf);
    set_cells(tab, cells.grad, cells.hess, D, lambda, smooth, min_cell_hess);
  }
}

void refit_lookup_cells(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                        std::span<const double> h, std::span<const uint32_t> rows, double lambda, double l1,
                        double smooth, double min_cell_hess) {
  const std::vector<std::vector<uint32_t>> by_leaf = rows_by_leaf(tree, data, rows);
  const size_t n_nodes = std::min(tree.n_nodes(), tree.cat_lookups.size());
  for (size_t i = 0; i < n_nodes; ++i) {
    // Unlike refit_cat_lookup_values, a node that no row reaches keeps its table untouched.
    if (!tree.cat_lookups[i] || tree.cat_lookups[i]->is_numeric || by_leaf[i].empty()) continue;
    CatLookup& tab = *tree.cat_lookups[i];
    const LeafRowSums leaf = leaf_rows(g, h, by_leaf[i]);
    // D is only the table's default and blend target; tree.values is not written.
    const double D = damped_node_value(leaf.G, leaf.H, leaf.rows.size(), lambda, l1);
    const CellSums cells = table_cell_sums(tab, data, leaf);
    set_cells(tab, cells.grad, cells.hess, D, lambda, smooth, min_cell_hess);
  }
}

void rescore_cat_lookups(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda, double penalty,
                         double min_cell_hess, double smooth) {
  if (data.n_features == 0) return;
  std::vector<uint64_t> candidates;
  for (uint64_t f = 0; f < data.n_features && f < data.is_categorical.size(); ++f) {
    if (data.is_categorical[f]) candidates.push_back(f);
  }
  if (candidates.empty()) return;
  const std::vector<std::vector<uint32_t>> by_leaf = rows_by_leaf(tree, data, rows);
  // Growing the table list before the parallel loop lets each task write only its own leaf's
  // cat_lookups[j], with no reallocation during the loop.
  if (tree.cat_lookups.size() < tree.n_nodes()) tree.cat_lookups.resize(tree.n_nodes());
  const std::vector<size_t> leaves = leaves_with_rows(tree, by_leaf);
  parallel_for_each(leaves.size(), [&](size_t q) {
    const size_t j = leaves[q];
    const LeafRowSums leaf = leaf_rows(g, h, by_leaf[j]);
    std::optional<LookupCandidate> best;
    for (const uint64_t f : candidates) {
      const uint64_t N = data.bin_edges[f].size() + 1;
      const uint16_t* col = data.bin_indices.data() + f * data.n_rows;
      LookupCandidate c;
      c.feature = f;
      c.n_cells = N;
      c.cell_grad.assign(N, 0.0);
      c.cell_hess.assign(N, 0.0);
      for (const uint32_t r : leaf.rows) {
        const uint16_t b = col[r];
        // Missing or out-of-range bins add nothing to the cells, while the leaf's G and H used
        // below still count those rows.
        if (b == MISSING_BIN || b >= N) continue;
        c.cell_grad[b] += g[r];
        c.cell_hess[b] += h[r];
      }
      double s = 0.0;
      for (size_t k = 0; k < N; ++k) {
        if (!(c.cell_hess[k] >= min_cell_hess)) continue;
        s += c.cell_grad[k] * c.cell_grad[k] / (lambda + c.cell_hess[k]);
        ++c.n_used_cells;
      }
      if (c.n_used_cells < 2) continue;
      // Example: cells with G = -3 and 3, H = 2 and 2, and lambda 1 give s = 3 + 3 = 6. The leaf
      // term is 0, so gain = 3 - penalty * sqrt(2), which is 1.586 for penalty 1.
      c.gain = 0.5 * (s - leaf.G * leaf.G / (lambda + leaf.H)) -
               penalty * std::sqrt(static_cast<double>(c.n_used_cells));
      // A candidate must strictly beat 0 and every earlier candidate, so ties keep the lower
      // feature index.
      if (c.gain > (best ? best->gain : 0.0)) best = std::move(c);
    }
    // Without a winner the leaf keeps its existing table. A winner's default is the leaf's current
    // value.
    if (best) tree.cat_lookups[j] = init_lookup_values(*best, tree.values[j], smooth, lambda, min_cell_hess);
  });
}

void refit_cat_lookups(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows, const LookupFitParams& params,
                       std::span<const std::optional<LookupShape>> shapes, const CatTupleSettings* tuple_settings) {
  // Layout must come first, because the clearing below indexes ramp and pair slots at stride 2.
  lay_out_terms(tree);
  if (tree.cat_lookups.size() < tree.n_nodes()) tree.cat_lookups.resize(tree.n_nodes());
  const std::vector<std::vector<uint32_t>> by_leaf = rows_by_leaf(tree, data, rows);
  const std::vector<size_t> leaves = leaves_with_rows(tree, by_leaf);
  std::vector<LeafModelFit> fits(leaves.size());
  // Fits are computed in parallel into fits[q] and written to the tree only afterwards, in a
  // serial pass.
  parallel_for_each(leaves.size(), [&](size_t q) {
    const size_t j = leaves[q];
    const LeafRowSums leaf = leaf_rows(g, h, by_leaf[j]);
    // A shapes list shorter than the tree gives no requested shape for the later nodes.
    const std::optional<LookupShape> shape = j < shapes.size() ? shapes[j] : std::nullopt;
    fits[q] = fit_cat_lookup(data, leaf, tree.values[j], params, shape, tuple_settings);
  });
  for (size_t q = 0; q < leaves.size(); ++q) {
    const size_t j = leaves[q];
    // Every term is cleared before write_fit. A leaf whose fit has no winner therefore ends with
    // its value alone, and a one-ramp fit leaves slot 1 empty.
    tree.cat_lookups[j].reset();
    tree.ramp_features[2 * j] = tree.ramp_features[2 * j + 1] = NO_FEATURE;
    tree.ramp_slopes[2 * j] = tree.ramp_slopes[2 * j + 1] = 0.0;
    tree.leaf_pair_features[2 * j] = tree.leaf_pair_features[2 * j + 1] = NO_FEATURE;
    tree.leaf_pair_slopes[j] = 0.0;
    write_fit(tree, j, std::move(fits[q]));
  }
}

}  // namespace vellox
