/*
 * Validates a loaded model record before prediction uses it, returning the first problem as text
 * or an empty string. find_structure_problem checks record-level lengths, then the bins through
 * check_bins, then the engineered-feature state through check_engineered, then each tree through
 * check_tree. Each helper stops at its first problem. The bins go first because the later checks
 * rely on their n_features and synthesised definitions; without bins, tree feature indices are
 * compared against no width.
 */
#include "io/model_check.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <variant>

#include "model/encodings/engineered_matrix.h"
#include "model/loop/boosting_loop.h"
#include "model/predict/predict.h"

namespace vellox {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Per-tree and per-record checks return an empty string when sound.
std::string length_problem(std::string_view name, size_t have, uint64_t want) {
  // A mismatch gives a message such as "bins: bin_edges has 3 entries, expected 4".
  if (have == want) return {};
  return std::string(name) + " has " + num(have) + " entries, expected " + num(want);
}

// NO_FEATURE marks an unused slot and passes only when allow_none is set. Any other value must
// name one of the n_features columns.
bool feature_ok(uint64_t f, uint64_t n_features, bool allow_none) {
  return f < n_features || (allow_none && f == NO_FEATURE);
}

// Synthesised columns read only columns before the first synthesised one.
template <class... C>
bool all_below(uint64_t n, C... c) { return ((c < n) && ...); }
// Each overload lists the columns its definition reads, and all of them must lie below n. The
// std::visit call below needs an overload for every alternative of VirtualFeatureDef.
bool columns_ok(const vdef::Identity& d, uint64_t n) { return all_below(n, d.f); }
bool columns_ok(const vdef::Ratio& d, uint64_t n) { return all_below(n, d.i, d.j); }
bool columns_ok(const vdef::Diff& d, uint64_t n) { return all_below(n, d.i, d.j); }
bool columns_ok(const vdef::Product& d, uint64_t n) { return all_below(n, d.i, d.j); }
bool columns_ok(const vdef::HingePos& d, uint64_t n) { return all_below(n, d.i); }
bool columns_ok(const vdef::HingeNeg& d, uint64_t n) { return all_below(n, d.i); }
bool columns_ok(const vdef::GatedAbove& d, uint64_t n) { return all_below(n, d.gate_i, d.value_j); }
bool columns_ok(const vdef::GatedBelow& d, uint64_t n) { return all_below(n, d.gate_i, d.value_j); }
bool columns_ok(const vdef::CatMeanBy& d, uint64_t n) { return all_below(n, d.num_i, d.cat_j); }
bool columns_ok(const vdef::CatDevBy& d, uint64_t n) { return all_below(n, d.num_i, d.cat_j); }
bool columns_ok(const vdef::CatStdBy& d, uint64_t n) { return all_below(n, d.num_i, d.cat_j); }
bool columns_ok(const vdef::Log1p& d, uint64_t n) { return all_below(n, d.i); }
bool columns_ok(const vdef::SqrtAbs& d, uint64_t n) { return all_below(n, d.i); }
bool columns_ok(const vdef::Square& d, uint64_t n) { return all_below(n, d.i); }
bool columns_ok(const vdef::Walsh2& d, uint64_t n) { return all_below(n, d.i, d.j); }
bool columns_ok(const vdef::Walsh3& d, uint64_t n) { return all_below(n, d.i, d.j, d.k); }

// Per-category statistics are looked up at the position of the level.
template <class T>
bool stats_ok(const T&) { return true; }
// The three category-statistic definitions need one statistic per level. Every other kind matches
// the template above and passes.
bool stats_ok(const vdef::CatMeanBy& d) { return d.values.size() == d.levels.size(); }
bool stats_ok(const vdef::CatDevBy& d) { return d.means.size() == d.levels.size(); }
bool stats_ok(const vdef::CatStdBy& d) { return d.values.size() == d.levels.size(); }

std::string check_bins(const BinnedData& b) {
  const uint64_t nf = b.n_features;
  const uint64_t nr = b.n_rows;
  // This test runs before any product, so nf * nr below cannot wrap. For example, 2^33 features by
  // 2^32 rows would wrap.
  if (nr != 0 && nf > std::numeric_limits<uint64_t>::max() / nr)
    return "bins: n_features x n_rows overflows";
  std::string p;
  // Each length test returns at once, so the message names only the first mismatch.
  if (!(p = length_problem("bins: bin_indices", b.bin_indices.size(), nf * nr)).empty()) return p;
  if (!(p = length_problem("bins: bin_edges", b.bin_edges.size(), nf)).empty()) return p;
  if (!(p = length_problem("bins: is_categorical", b.is_categorical.size(), nf)).empty()) return p;
  if (!(p = length_problem("bins: feature_has_missing", b.feature_has_missing.size(), nf)).empty()) return p;
  if (!(p = length_problem("bins: feature_non_missing_count", b.feature_non_missing_count.size(), nf)).empty())
    return p;
  if (!(p = length_problem("bins: non_missing_offsets", b.non_missing_offsets.size(), nf + 1)).empty()) return p;
  const size_t n_sparse = b.non_missing_row_indices.size();
  if (!(p = length_problem("bins: non_missing_bin_values", b.non_missing_bin_values.size(), n_sparse)).empty())
    return p;
  // The size test above guarantees nf + 1 offsets, so index 0 exists. Starting at 0, never
  // decreasing and ending at n_sparse keep every range [offsets[f], offsets[f+1]) inside the
  // sparse arrays, which the bin loop below reads.
  if (b.non_missing_offsets[0] != 0) return "bins: non_missing_offsets does not start at 0";
  for (uint64_t f = 0; f < nf; ++f) {
    if (b.non_missing_offsets[f + 1] < b.non_missing_offsets[f])
      return "bins: non_missing_offsets decrease at feature " + num(f);
  }
  if (b.non_missing_offsets[nf] != n_sparse)
    return "bins: non_missing_offsets end at " + num(b.non_missing_offsets[nf]) + ", expected " + num(n_sparse);
  for (const uint32_t row : b.non_missing_row_indices) {
    if (row >= nr) return "bins: non-missing row " + num(row) + " is outside " + num(nr) + " rows";
  }
  const size_t n_keyed = b.cll_is_categorical.size();
  if (!(p = length_problem("bins: cll_n_bins", b.cll_n_bins.size(), n_keyed)).empty()) return p;
  // This runs before the hash-bin length test so that n_keyed * nr cannot overflow: n_keyed is at
  // most nf, and nf * nr already fits.
  if (n_keyed > nf) return "bins: lookup keys cover " + num(n_keyed) + " features, more than " + num(nf);
  if (!(p = length_problem("bins: cll_hash_bins", b.cll_hash_bins.size(), n_keyed * nr)).empty()) return p;

  // A bin is the missing marker or at most the feature's edge count (the
  // categorical "other" bin is one past the kept codes).
  for (uint64_t f = 0; f < nf; ++f) {
    // For example, a feature with 3 edges allows bins 0 to 3 plus MISSING_BIN.
    const uint64_t limit = b.bin_edges[f].size();
    // bin_indices is feature-major: the nr rows of feature f start at f * nr.
    const uint16_t* col = b.bin_indices.data() + f * nr;
    for (uint64_t r = 0; r < nr; ++r) {
      if (col[r] != MISSING_BIN && col[r] > limit)
        return "bins: bin " + num(col[r]) + " of feature " + num(f) + " is beyond its " + num(limit) + " edges";
    }
    for (uint64_t k = b.non_missing_offsets[f]; k < b.non_missing_offsets[f + 1]; ++k) {
      const uint16_t bin = b.non_missing_bin_values[k];
      // Sparse entries list only non-missing rows, so the missing marker is refused here as well.
      if (bin == MISSING_BIN || bin > limit)
        return "bins: sparse bin " + num(bin) + " of feature " + num(f) + " is not a bin of the feature";
    }
  }

  if (b.virtual_first_id == NO_VIRTUAL_FEATURES) {
    if (!b.virtual_defs.empty()) return "bins: synthesised definitions without a first synthesised column";
  } else {
    const uint64_t first = b.virtual_first_id;
    // Testing first > nf before nf - first keeps the subtraction from wrapping. For example, nf 10
    // and first 8 leave room for 2 definitions, so 3 fail.
    if (first > nf || b.virtual_defs.size() > nf - first)
      return "bins: synthesised columns from " + num(first) + " (" + num(b.virtual_defs.size()) +
             " definitions) do not fit " + num(nf) + " features";
    for (size_t k = 0; k < b.virtual_defs.size(); ++k) {
      const VirtualFeatureDef& def = b.virtual_defs[k];
      // Every synthesised definition may read only columns below the first synthesised one, so
      // none reads another synthesised column.
      if (!std::visit([first](const auto& d) { return columns_ok(d, first); }, def))
        return "bins: synthesised definition " + num(k) + " reads a column past the engineered row";
      if (!std::visit([](const auto& d) { return stats_ok(d); }, def))
        return "bins: synthesised definition " + num(k) + " has a different number of statistics and levels";
    }
  }
  return {};
}

std::string check_tree(const DecisionTree& t, bool have_bins, uint64_t nf) {
  const size_t n = t.n_nodes();
  // Children are read as uint32_t indices, so a tree with more nodes than that could not be
  // addressed.
  if (n == 0) return "has no nodes";
  if (n > std::numeric_limits<uint32_t>::max()) return "has too many nodes";
  std::string p;
// Each listed per-node array must hold factor entries per node. Oblique splits keep two features
// and two weights per node.
#define VX_PER_NODE(field, factor) \
  if (!(p = length_problem(#field, t.field.size(), uint64_t{factor} * n)).empty()) return p;
  VX_PER_NODE(split_bins, 1)
  VX_PER_NODE(values, 1)
  VX_PER_NODE(left_children, 1)
  VX_PER_NODE(right_children, 1)
  VX_PER_NODE(missing_goes_left, 1)
  VX_PER_NODE(is_oblique_split, 1)
  VX_PER_NODE(is_cat_split, 1)
  VX_PER_NODE(cat_left_masks, 1)
  VX_PER_NODE(oblique_features, 2)
  VX_PER_NODE(oblique_weights, 2)
  VX_PER_NODE(oblique_thresholds, 1)
  VX_PER_NODE(cat_lookups, 1)
  VX_PER_NODE(node_h_sum, 1)
  VX_PER_NODE(node_count, 1)
  VX_PER_NODE(cat_pair_feat2, 1)
  VX_PER_NODE(cat_pair_bucket_map_a, 1)
  VX_PER_NODE(cat_pair_bucket_map_b, 1)
  VX_PER_NODE(cat_pair_cell_mask, 1)
  VX_PER_NODE(cat_pair_k_buckets, 1)
#undef VX_PER_NODE

  // Leaf terms may be shorter than the tree (walkers skip what they cannot
  // address), but the slopes must cover the slots the walkers index.
  constexpr uint64_t kMaxTermsPerNode = uint64_t{1} << 32;
  // These tests run only when the tree has ramp slopes; an empty slope list skips both.
  if (!t.ramp_slopes.empty()) {
    if (t.ramp_slopes.size() != t.ramp_features.size())
      return "ramp_slopes has " + num(t.ramp_slopes.size()) + " entries but ramp_features " +
             num(t.ramp_features.size());
    if (t.ramp_k > kMaxTermsPerNode) return "ramp_k " + num(t.ramp_k) + " is too large";
  }
  if (t.quad_n_interactions > 0) {
    if (t.quad_n_interactions > kMaxTermsPerNode)
      return "quad_n_interactions " + num(t.quad_n_interactions) + " is too large";
    // Pairs are required only when the slopes cover every interaction. With quad_n_interactions 3,
    // six slopes and two pairs fail, while two slopes skip the test.
    if (t.quad_slopes.size() >= t.quad_n_interactions && t.quad_pairs.size() < t.quad_n_interactions)
      return "quad_pairs has " + num(t.quad_pairs.size()) + " pairs, expected " + num(t.quad_n_interactions);
  }

  for (size_t v = 0; v < n; ++v) {
    const uint32_t f = t.split_features[v];
    const std::string at = "node " + num(v) + ": ";
    if (f != NO_FEATURE) {
      const uint32_t l = t.left_children[v];
      const uint32_t r = t.right_children[v];
      // A child strictly after its parent makes each step of a walk raise the node index, so a
      // walk ends within n steps and never revisits a node.
      if (l <= v || l >= n) return at + "left child " + num(l) + " is not after its parent inside the tree";
      if (r <= v || r >= n) return at + "right child " + num(r) + " is not after its parent inside the tree";
    }
    // Without bins, nf is 0 and the feature width is unknown, so only the child links are checked.
    if (!have_bins) continue;
    // SCORE_FEATURE passes as a split feature even though it is not below nf.
    if (f != NO_FEATURE && f != SCORE_FEATURE && f >= nf)
      return at + "split feature " + num(f) + " is outside " + num(nf) + " features";
    if (t.is_oblique_split[v] &&
        (!feature_ok(t.oblique_features[2 * v], nf, true) || !feature_ok(t.oblique_features[2 * v + 1], nf, true)))
      return at + "oblique feature outside " + num(nf) + " features";
    if (!feature_ok(t.cat_pair_feat2[v], nf, true))
      return at + "categorical-pair feature " + num(t.cat_pair_feat2[v]) + " is outside " + num(nf) + " features";
    // A lookup table must name a real first feature; its second and third features may be
    // NO_FEATURE.
    if (const auto& table = t.cat_lookups[v]) {
      if (!feature_ok(table->feature, nf, false) || !feature_ok(table->feature2, nf, true) ||
          !feature_ok(table->feature3, nf, true))
        return at + "lookup-table feature outside " + num(nf) + " features";
    }
  }
  // Leaf-term feature lists may hold NO_FEATURE, but no other value at or past nf.
  if (have_bins) {
    for (const uint32_t f : t.ramp_features)
      if (!feature_ok(f, nf, true)) return "ramp feature " + num(f) + " is outside " + num(nf) + " features";
    for (const uint32_t f : t.leaf_pair_features)
      if (!feature_ok(f, nf, true)) return "pair-term feature " + num(f) + " is outside " + num(nf) + " features";
    for (const auto& [a, b] : t.quad_pairs)
      if (!feature_ok(a, nf, true) || !feature_ok(b, nf, true))
        return "product-term pair (" + num(a) + ", " + num(b) + ") is outside " + num(nf) + " features";
  }
  return {};
}

// Engineered state: the apply operations index raw columns and table sums
// with these, and the trees read the engineered columns by position, so the
// bins must hold exactly the columns the stored tables produce.
std::string check_cfe_sums(const std::vector<CfeTable>& tables, std::string_view name, uint64_t least) {
  // Each entry is a (value, sums) pair, and its sums vector must hold at least `least` values, for
  // example cfe_n_out sums in cfe_tables.
  for (size_t t = 0; t < tables.size(); ++t) {
    for (const auto& [key, entry] : tables[t]) {
      if (entry.second.size() < least)
        return std::string(name) + " " + num(t) + ": key " + std::to_string(key) + " holds " +
               num(entry.second.size()) + " sums, fewer than " + num(least);
    }
  }
  return {};
}

std::string check_engineered(const VelloxModel& m) {
  // The prior and table sums are checked even without bins; the column checks below need bins to
  // know the expected width.
  if (m.cfe_prior.size() < m.cfe_n_out)
    return "cfe_prior has " + num(m.cfe_prior.size()) + " values, fewer than cfe_n_out " + num(m.cfe_n_out);
  std::string p;
  if (!(p = check_cfe_sums(m.cfe_tables, "cfe_tables", m.cfe_n_out)).empty()) return p;
  if (!(p = check_cfe_sums(m.cfe_resid_tables, "cfe_resid_tables", 1)).empty()) return p;
  if (!m.binned) return {};
  // raw is the width of the fitted input, and every stored column index into it must be below raw.
  const uint64_t raw = fitted_input_width(m);
  const auto outside = [raw](std::string_view what, size_t i, uint64_t c) {
    return std::string(what) + " " + num(i) + " names column " + num(c) + ", beyond the " + num(raw) +
           " raw columns";
  };
  // Each column list gets the same test, and the message names the list, the entry index and the
  // offending column.
  for (size_t i = 0; i < m.numeric_interaction_pairs.size(); ++i) {
    const auto& [a, b] = m.numeric_interaction_pairs[i];
    if (std::max(a, b) >= raw) return outside("numeric_interaction_pairs", i, std::max(a, b));
  }
  for (size_t i = 0; i < m.categorical_interaction_pairs.size(); ++i) {
    const auto& [a, b] = m.categorical_interaction_pairs[i];
    if (std::max(a, b) >= raw) return outside("categorical_interaction_pairs", i, std::max(a, b));
  }
  for (size_t i = 0; i < m.ordered_ctr_features.size(); ++i) {
    if (m.ordered_ctr_features[i] >= raw) return outside("ordered_ctr_features", i, m.ordered_ctr_features[i]);
  }
  for (size_t i = 0; i < m.ordered_ctr_pair_features.size(); ++i) {
    const auto& [a, b] = m.ordered_ctr_pair_features[i];
    if (std::max(a, b) >= raw) return outside("ordered_ctr_pair_features", i, std::max(a, b));
  }
  for (size_t i = 0; i < m.ordered_ctr_triple_features.size(); ++i) {
    for (const uint64_t c : m.ordered_ctr_triple_features[i])
      if (c >= raw) return outside("ordered_ctr_triple_features", i, c);
  }
  for (size_t i = 0; i < m.cfe_tuples.size(); ++i) {
    for (const uint64_t c : m.cfe_tuples[i])
      if (c >= raw) return outside("cfe_tuples", i, c);
  }
  // The single-output loop appends the self-score column after all of these
  // when its options ask for one; the multiclass loop never does.
  const bool self_score = m.task != "multiclass" && uses_self_score_column(m, *m.binned);
  // For example, 10 raw columns, 4 engineered columns, 2 synthesised definitions and a self-score
  // column give 17 features.
  const uint64_t expected =
      raw + engineered_column_count(m, raw) + m.binned->virtual_defs.size() + (self_score ? 1 : 0);
  if (m.binned->n_features != expected)
    return "bins: " + num(m.binned->n_features) + " features, but the " + num(raw) +
           " raw columns, the engineered tables" +
           (self_score ? ", the synthesised definitions and the self-score column"
                       : " and the synthesised definitions") +
           " make " + num(expected);
  return {};
}

}  // namespace

std::string find_structure_problem(const VelloxModel& m) {
  // A multiclass model must have between 1 and 65536 classes; other tasks skip this test.
  if (m.task == "multiclass" && (m.n_classes < 1 || m.n_classes > 65536))
    return "multiclass model with " + num(m.n_classes) + " classes";
  if (m.numeric_interaction_pairs.size() != m.numeric_interaction_edges.size())
    return "numeric_interaction_pairs and numeric_interaction_edges differ in length";
  if (m.categorical_interaction_pairs.size() != m.categorical_interaction_edges.size())
    return "categorical_interaction_pairs and categorical_interaction_edges differ in length";
  // Empty means every tree weighs 1.0; any other length is not a list a fit
  // or set_tree_weights could have made.
  if (!m.dart_tree_weights.empty() && m.dart_tree_weights.size() != m.trees.size())
    return "dart_tree_weights holds " + num(m.dart_tree_weights.size()) + " weights for " + num(m.trees.size()) +
           " trees (expected none or one per tree)";
  // nf stays 0 without bins, and check_tree then skips its feature tests, so that zero is never
  // used as a width.
  const bool have_bins = m.binned.has_value();
  uint64_t nf = 0;
  if (have_bins) {
    // The bins are checked before the engineered and tree checks because check_engineered reads
    // binned->virtual_defs and check_tree takes nf as the feature width.
    if (std::string p = check_bins(*m.binned); !p.empty()) return p;
    nf = m.binned->n_features;
  }
  if (std::string p = check_engineered(m); !p.empty()) return p;
  for (size_t i = 0; i < m.trees.size(); ++i) {
    if (std::string p = check_tree(m.trees[i], have_bins, nf); !p.empty())
      return "tree " + num(i) + ": " + p;
  }
  return {};
}

}  // namespace vellox
