/*
 * Routes one raw row of doubles through a decision tree without binning it, comparing values
 * against the bin edges held in BinnedData. The hard walks send each node one way. The blending
 * walk splits a node with an unknown category between its children by row counts or hessian sums,
 * and the pruned walk also shrinks every step toward the node's own value. The soft walk replaces
 * numeric tests with a logistic weight and keeps a stack of weighted branches. raw_step,
 * blend_weights and leaf_value_raw are shared among these walks, and leaf outputs reuse the
 * walk_detail lookup-table helpers.
 */
#include "tree/walk/walk_raw.h"

#include <cmath>
#include <limits>
#include <string>

#include "tree/walk/routing.h"
#include "tree/walk/virtual_features.h"
#include "tree/walk/walk_binned_impl.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {

namespace {

// Value of a feature the row cannot supply; the walks then take the node's missing side.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Blend means the node cannot decide, so the caller weighs both children.
enum class Step { Left, Right, Blend };

// The blending walk recurses only at blend nodes and the pruned walk at every level, so this limit
// bounds the call depth of both.
void check_depth(uint32_t depth) {
  if (depth > kMaxRawWalkDepth) {
    throw InternalError("raw tree walk deeper than " + std::to_string(kMaxRawWalkDepth) +
                        " levels");
  }
}

// Decision at internal node v for the raw walks with blending.
Step raw_step(const DecisionTree& t, size_t v, const BinnedData& d, std::span<const double> x,
              bool scored, double score) {
  const uint32_t f = t.split_features[v];
  const auto side = [&] { return missing_side_left(t, v) ? Step::Left : Step::Right; };
  // A score node is compared against the score only in scored walks. A NaN or infinite score
  // follows the missing side.
  if (scored && f == SCORE_FEATURE) {
    if (!std::isfinite(score)) return side();
    return score <= node_threshold(t, v) ? Step::Left : Step::Right;
  }
  // An oblique node whose sum cannot be formed follows the missing side.
  if (node_flag(t.is_oblique_split, v)) {
    const auto s = oblique_sum_raw(t, v, d.bin_edges, x);
    if (!s) return side();
    return *s <= node_threshold(t, v) ? Step::Left : Step::Right;
  }
  const double value = raw_feature_value(d, x, f);
  // A NaN in the split feature takes the missing side before any categorical test, so only a
  // present but unknown category can blend.
  if (std::isnan(value)) return side();
  if (is_cat_pair_node(t, v)) {
    const uint8_t route = cat_pair_route_raw(t, v, d.bin_edges, x);
    if (route == ROUTE_UNDECIDED) return Step::Blend;
    return route == ROUTE_LEFT ? Step::Left : Step::Right;
  }
  const auto& e = edges_of(d, f);
  // A value matching no stored category blends. A node without a stored mask is tested against an
  // empty one.
  if (node_flag(t.is_cat_split, v)) {
    const auto b = category_match(e, value);
    if (!b) return Step::Blend;
    static const std::vector<uint64_t> kEmpty;
    return mask_has_bin(v < t.cat_left_masks.size() ? t.cat_left_masks[v] : kEmpty, *b)
               ? Step::Left
               : Step::Right;
  }
  const uint16_t bin = node_field(t.split_bins, v, "split_bins");
  // A split bin past the edges sends every present value left.
  if (bin >= e.size()) return Step::Left;
  return value <= e[bin] ? Step::Left : Step::Right;
}

// Blend weights of the children l and r of node v: row counts, else positive
// hessian sums; false when neither gives a positive total.
bool blend_weights(const DecisionTree& t, size_t l, size_t r, double& wl, double& wr) {
  // For example, counts of 30 and 10 give shares of 0.75 and 0.25 once divided by the total.
  wl = l < t.node_count.size() ? static_cast<double>(t.node_count[l]) : 0.0;
  wr = r < t.node_count.size() ? static_cast<double>(t.node_count[r]) : 0.0;
  if (wl + wr > 0.0) return true;
  // Only when both counts are zero do hessian sums take over, each passed through max_nan_to_bound
  // with bound 0.
  wl = l < t.node_h_sum.size() ? max_nan_to_bound(t.node_h_sum[l], 0.0) : 0.0;
  wr = r < t.node_h_sum.size() ? max_nan_to_bound(t.node_h_sum[r], 0.0) : 0.0;
  return wl + wr > 0.0;
}

// predict_raw / predict_raw_scored from node v; recursion only at blends.
double walk_raw_from(const DecisionTree& t, size_t v, const BinnedData& d,
                     std::span<const double> x, bool scored, double score, uint32_t depth) {
  check_depth(depth);
  for (;;) {
    // Leaves go through leaf_value_raw, so lookup tables and leaf terms apply on this walk.
    if (t.split_features[v] == NO_FEATURE) return leaf_value_raw(t, v, d, x);
    const Step s = raw_step(t, v, d, x, scored, score);
    if (s != Step::Blend) {
      v = child_of(t, v, s == Step::Left);
      continue;
    }
    const size_t l = child_of(t, v, true);
    const size_t r = child_of(t, v, false);
    double wl = 0.0, wr = 0.0;
    // With no weight on either child, the blend stops at this node's own value.
    if (!blend_weights(t, l, r, wl, wr)) return node_field(t.values, v, "values");
    const double total = wl + wr;
    // Both subtrees are walked in full. Depth rises only here, so ordinary steps add no recursion.
    const double left = walk_raw_from(t, l, d, x, scored, score, depth + 1);
    const double right = walk_raw_from(t, r, d, x, scored, score, depth + 1);
    return (wl / total) * left + (wr / total) * right;
  }
}

double walk_pruned_from(const DecisionTree& t, size_t v, uint32_t depth, const BinnedData& d,
                        std::span<const double> x, double tau) {
  check_depth(depth);
  // Leaves give the bare stored value here; lookup tables and leaf terms are not applied on this
  // walk.
  if (t.split_features[v] == NO_FEATURE) return node_field(t.values, v, "values");
  const double own = node_field(t.values, v, "values");
  const double h = v < t.node_h_sum.size() ? t.node_h_sum[v] : 0.0;
  // Shrinkage is h / (h + tau * 2^depth), with the power capped at 2^20. For example, h = 30, tau
  // = 1 and depth 2 give w = 34 and conf ≈ 0.88, so the child contributes 88% and the node's own
  // value 12%.
  const double w = h + tau * std::ldexp(1.0, static_cast<int>(std::min<uint32_t>(depth, 20)));
  // A non-positive w, such as h = 0 with tau = 0, gives full weight to the child.
  const double conf = w > 0.0 ? h / w : 1.0;
  const Step s = raw_step(t, v, d, x, false, 0.0);
  if (s != Step::Blend) {
    const size_t c = child_of(t, v, s == Step::Left);
    return conf * walk_pruned_from(t, c, depth + 1, d, x, tau) + (1.0 - conf) * own;
  }
  const size_t l = child_of(t, v, true);
  const size_t r = child_of(t, v, false);
  double wl = 0.0, wr = 0.0;
  if (!blend_weights(t, l, r, wl, wr)) return own;
  const double total = wl + wr;
  const double left = walk_pruned_from(t, l, depth + 1, d, x, tau);
  const double right = walk_pruned_from(t, r, depth + 1, d, x, tau);
  const double blend = (wl / total) * left + (wr / total) * right;
  // Blended children are mixed first, then shrunk toward own just like a single child.
  return conf * blend + (1.0 - conf) * own;
}

// Ramp terms of a leaf from raw values (shared by leaf_value_raw and the soft walk).
double raw_ramp_terms(const DecisionTree& t, size_t leaf, const BinnedData& d,
                      std::span<const double> x) {
  double sum = 0.0;
  const uint64_t r = t.ramp_k;
  // Adds nothing when there are no slopes, when ramp_k is 0, or when the leaf lacks a full row of
  // ramp_k features.
  if (t.ramp_slopes.empty() || r == 0 || leaf >= t.ramp_features.size() / r) return sum;
  for (uint64_t i = 0; i < r; ++i) {
    const size_t j = leaf * r + i;
    const uint32_t f = t.ramp_features[j];
    if (f == NO_FEATURE || f >= x.size() || std::isnan(x[f]) || j >= t.ramp_slopes.size()) {
      continue;
    }
    // A feature without edges adds nothing; otherwise the slope multiplies the bin from
    // numeric_bin_of.
    if (f >= d.bin_edges.size() || d.bin_edges[f].empty()) continue;
    sum += t.ramp_slopes[j] * static_cast<double>(numeric_bin_of(d.bin_edges[f], x[f]));
  }
  return sum;
}

// Bin of a leaf-term feature from its raw value, 0 when it has no edges.
double raw_term_bin(const BinnedData& d, std::span<const double> x, uint64_t f) {
  // Callers check NaN and row bounds first; this only covers features without edges.
  if (f >= d.bin_edges.size() || d.bin_edges[f].empty()) return 0.0;
  return static_cast<double>(numeric_bin_of(d.bin_edges[f], x[f]));
}

double raw_lookup_answer(const CatLookup& tab, const BinnedData& d, std::span<const double> x) {
  const double dflt = tab.default_value;
  // A key feature outside the row throws InternalError; only NaN or unmatched values fall back to
  // the default.
  const auto in_row = [&](uint64_t f) {
    if (f >= x.size()) {
      throw InternalError("lookup key feature " + std::to_string(f) + " beyond a row of " +
                          std::to_string(x.size()) + " values");
    }
  };
  if (tab.is_numeric) {
    const uint64_t k = tab.n_coarse_bins;
    const auto bin = [&](uint64_t f) -> std::optional<uint64_t> {
      in_row(f);
      const auto& e = edges_of(d, f);
      if (std::isnan(x[f])) return std::nullopt;
      // A present value on a column without edges takes bin 0.
      return e.empty() ? 0 : numeric_bin_of(e, x[f]);
    };
    const auto b1 = bin(tab.feature);
    if (!b1) return dflt;
    // A single key uses the coarse bin min(k - 1, b * k / 256). For example, b = 200 and k = 4
    // give min(3, 800 / 256 = 3) = 3.
    if (tab.feature2 == NO_FEATURE) return walk_detail::table_cell(tab, walk_detail::coarse_bin(*b1, k));
    const auto b2 = bin(tab.feature2);
    if (!b2) return dflt;
    const uint64_t stride = tab.pair_stride != 0 ? tab.pair_stride : k;
    // A pair key is the second feature's coarse bin plus the first's times the stride, which is k
    // when pair_stride is 0. For example, coarse bins 3 (first) and 1 (second) with k = 4 give
    // cell 1 + 3 * 4 = 13.
    return walk_detail::table_cell(
        tab, walk_detail::coarse_bin(*b2, k) + walk_detail::coarse_bin(*b1, k) * stride);
  }
  const auto key = [&](uint64_t f) {
    in_row(f);
    // Categorical keys come from raw_value_to_cat_bin, which also runs the row check.
    return raw_value_to_cat_bin(f, x, d);
  };
  const auto k1 = key(tab.feature);
  if (!k1) return dflt;
  if (tab.feature2 == NO_FEATURE) return walk_detail::table_cell(tab, *k1);
  const auto k2 = key(tab.feature2);
  if (!k2) return dflt;
  if (tab.feature3 == NO_FEATURE) {
    // categorical_cell combines the keys through the strides, or else as a remainder mod the table
    // size. table_cell returns default_value for a cell past the table.
    return walk_detail::table_cell(tab, walk_detail::categorical_cell(tab, *k1, k2, std::nullopt));
  }
  const auto k3 = key(tab.feature3);
  if (!k3) return dflt;
  return walk_detail::table_cell(tab, walk_detail::categorical_cell(tab, *k1, k2, k3));
}

}  // namespace

double raw_feature_value(const BinnedData& d, std::span<const double> x, uint64_t f) {
  // Ids from virtual_first_id up name derived features computed from the row by
  // virtual_split_value. An id past virtual_defs, or a real feature past the row, gives NaN.
  if (f >= d.virtual_first_id) {
    const uint64_t k = f - d.virtual_first_id;
    if (k < d.virtual_defs.size()) return virtual_split_value(d.virtual_defs[k], x);
    return kNaN;
  }
  return f < x.size() ? x[f] : kNaN;
}

double predict_raw(const DecisionTree& t, const BinnedData& d, std::span<const double> x) {
  require_root(t);
  return walk_raw_from(t, 0, d, x, false, 0.0, 0);
}

double predict_raw_scored(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
                          double score) {
  require_root(t);
  // The same walk as predict_raw, but score nodes compare the given score against their threshold.
  return walk_raw_from(t, 0, d, x, true, score, 0);
}

// Routes by the numeric test only, whatever other flags a node carries, and returns the leaf's
// stored value without lookup tables or leaf terms.
double predict_raw_plain(const DecisionTree& t, const BinnedData& d, std::span<const double> x) {
  require_root(t);
  size_t v = 0;
  for (;;) {
    const uint32_t f = t.split_features[v];
    if (f == NO_FEATURE) return node_field(t.values, v, "values");
    const double value = raw_feature_value(d, x, f);
    bool left;
    if (std::isnan(value)) {
      left = missing_side_left(t, v);
    } else {
      const auto& e = edges_of(d, f);
      const uint16_t bin = node_field(t.split_bins, v, "split_bins");
      // This is the same rule as raw_step's numeric branch: a bin past the edges goes left,
      // otherwise the test is value <= e[bin].
      left = bin >= e.size() || value <= e[bin];
    }
    v = child_of(t, v, left);
  }
}

double predict_raw_pruned(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
                          double tau) {
  require_root(t);
  return walk_pruned_from(t, 0, 0, d, x, tau);
}

namespace {

// The soft routing of one row: on_leaf(leaf, weight) for every leaf the row
// reaches, on_node(node, weight) where an unknown category cannot be blended
// and the weight stays on an internal node. Callbacks come in walk order.
template <class OnLeaf, class OnNode>
void soft_walk(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
               std::span<const double> scale, double bandwidth, OnLeaf&& on_leaf,
               OnNode&& on_node) {
  require_root(t);
  // At most 127 branches are pending. A right branch reuses the slot freed by the pop, and a left
  // branch is pushed only below 127, so the 128-entry array is enough.
  constexpr size_t kMaxPending = 127;
  // Branches whose weight falls below 1e-4 are neither pushed nor walked, so their weight drops
  // out of the total.
  constexpr double kMinWeight = 1e-4;
  struct Pending {
    size_t node;
    double weight;
  };
  Pending stack[kMaxPending + 1];
  size_t top = 0;
  stack[top++] = {0, 1.0};
  // A split continues the right branch in the popped entry's place, then
  // pushes the left branch so that it is taken next.
  const auto split = [&](size_t l, size_t r, double wl, double wr) {
    // Right is pushed first so that the left branch, on top, is walked next. When 127 entries are
    // pending, the left share is not kept.
    if (wr > kMinWeight) stack[top++] = {r, wr};
    if (wl > kMinWeight && top < kMaxPending) stack[top++] = {l, wl};
  };
  while (top > 0) {
    const Pending p = stack[--top];
    if (p.weight < kMinWeight) continue;
    size_t v = p.node;
    const double w = p.weight;
    for (;;) {
      const uint32_t f = t.split_features[v];
      if (f == NO_FEATURE) {
        on_leaf(v, w);
        break;
      }
      if (node_flag(t.is_oblique_split, v)) {
        const auto s = oblique_sum_raw(t, v, d.bin_edges, x);
        // Oblique and missing-value nodes route hard, moving the whole weight to one child.
        v = child_of(t, v, s ? *s <= node_threshold(t, v) : missing_side_left(t, v));
        continue;
      }
      const double value = raw_feature_value(d, x, f);
      if (std::isnan(value)) {
        v = child_of(t, v, missing_side_left(t, v));
        continue;
      }
      const bool pair = is_cat_pair_node(t, v);
      if (pair || node_flag(t.is_cat_split, v)) {
        bool known = true;
        bool left = false;
        if (pair) {
          const uint8_t route = cat_pair_route_raw(t, v, d.bin_edges, x);
          known = route != ROUTE_UNDECIDED;
          left = route == ROUTE_LEFT;
        } else {
          const auto b = category_match(edges_of(d, f), value);
          known = b.has_value();
          static const std::vector<uint64_t> kEmpty;
          left = known &&
                 mask_has_bin(v < t.cat_left_masks.size() ? t.cat_left_masks[v] : kEmpty, *b);
        }
        if (known) {
          v = child_of(t, v, left);
          continue;
        }
        const size_t l = child_of(t, v, true);
        const size_t r = child_of(t, v, false);
        double wl = 0.0, wr = 0.0;
        // With no counts or hessian weight to split by, the weight is reported on this internal
        // node through on_node.
        if (!blend_weights(t, l, r, wl, wr)) {
          on_node(v, w);
          break;
        }
        const double total = wl + wr;
        split(l, r, w * (wl / total), w * (wr / total));
        break;
      }
      const auto& e = edges_of(d, f);
      const uint16_t bin = node_field(t.split_bins, v, "split_bins");
      if (bin >= e.size()) {
        v = child_of(t, v, true);
        continue;
      }
      // A per-feature scale stretches the bandwidth; a missing or non-positive scale counts as 1.
      const double s = f < scale.size() && scale[f] > 0.0 ? scale[f] : 1.0;
      // The left share is the logistic of the distance below the edge. For example, a value equal
      // to e[bin] gives wl = w / 2, and a value bandwidth * s below the edge gives about 0.73 w.
      const double wl = w / (1.0 + std::exp(-(e[bin] - value) / (bandwidth * s)));
      split(child_of(t, v, true), child_of(t, v, false), wl, w - wl);
      break;
    }
  }
}

}  // namespace

double predict_soft(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
                    std::span<const double> scale, double bandwidth) {
  double result = 0.0;
  // Only ramp terms are added at leaves; pair terms, product terms and lookup tables are not used
  // by the soft prediction.
  const bool terms = walk_detail::has_term_arrays(t);
  soft_walk(
      t, d, x, scale, bandwidth,
      [&](size_t v, double w) {
        const double value = node_field(t.values, v, "values");
        result += w * (terms ? value + raw_ramp_terms(t, v, d, x) : value);
      },
      [&](size_t v, double w) { result += w * node_field(t.values, v, "values"); });
  return result;
}

void soft_route_weights(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
                        std::span<const double> scale, double bandwidth,
                        std::vector<std::pair<uint32_t, double>>& out) {
  // Leaves and stuck internal nodes are appended alike, in walk order; existing entries of out are
  // kept.
  const auto add = [&](size_t v, double w) { out.emplace_back(static_cast<uint32_t>(v), w); };
  soft_walk(t, d, x, scale, bandwidth, add, add);
}

double leaf_value_raw(const DecisionTree& t, size_t leaf, const BinnedData& d,
                      std::span<const double> x) {
  // A lookup table on the leaf replaces both its value and its terms.
  if (leaf < t.cat_lookups.size() && t.cat_lookups[leaf]) {
    return raw_lookup_answer(*t.cat_lookups[leaf], d, x);
  }
  // Without term arrays the stored value is returned unchanged, with the same bits as the binned
  // walks.
  if (!walk_detail::has_term_arrays(t)) return node_field(t.values, leaf, "values");
  double sum = raw_ramp_terms(t, leaf, d, x);
  const size_t nx = x.size();
  if (leaf < t.leaf_pair_slopes.size() && 2 * leaf + 1 < t.leaf_pair_features.size()) {
    const uint32_t f1 = t.leaf_pair_features[2 * leaf];
    const uint32_t f2 = t.leaf_pair_features[2 * leaf + 1];
    // The pair term needs both features in the row, present and with edges; otherwise it adds
    // nothing.
    if (f1 < nx && f2 < nx && !std::isnan(x[f1]) && !std::isnan(x[f2]) &&
        f1 < d.bin_edges.size() && f2 < d.bin_edges.size() && !d.bin_edges[f1].empty() &&
        !d.bin_edges[f2].empty()) {
      sum += t.leaf_pair_slopes[leaf] * raw_term_bin(d, x, f1) * raw_term_bin(d, x, f2);
    }
  }
  const uint64_t m = t.quad_n_interactions;
  if (m > 0 && leaf < t.quad_slopes.size() / m) {
    for (uint64_t i = 0; i < m && i < t.quad_pairs.size(); ++i) {
      const auto [a, b] = t.quad_pairs[i];
      // Product terms skip NaN or out-of-row features. A feature without edges gets bin 0, so its
      // term adds zero.
      if (a >= nx || b >= nx || std::isnan(x[a]) || std::isnan(x[b])) continue;
      sum += t.quad_slopes[leaf * m + i] * raw_term_bin(d, x, a) * raw_term_bin(d, x, b);
    }
  }
  return node_field(t.values, leaf, "values") + sum;
}

std::optional<double> oblique_sum_raw(const DecisionTree& t, size_t node,
                                      const std::vector<std::vector<double>>& bin_edges,
                                      std::span<const double> x) {
  // A node without oblique slots is undecidable, like a missing value.
  if (!has_oblique_slots(t, node)) return std::nullopt;
  const uint32_t f1 = t.oblique_features[2 * node];
  const uint32_t f2 = t.oblique_features[2 * node + 1];
  const auto bin = [&](uint32_t f) -> std::optional<double> {
    // A feature past the row counts as missing. One past the stored edge vectors throws; the row
    // check runs first.
    if (f >= x.size()) return std::nullopt;
    if (f >= bin_edges.size()) {
      throw InternalError("oblique feature " + std::to_string(f) + " beyond the " +
                          std::to_string(bin_edges.size()) + " stored edge vectors");
    }
    if (bin_edges[f].empty() || std::isnan(x[f])) return std::nullopt;
    return static_cast<double>(numeric_bin_of(bin_edges[f], x[f]));
  };
  if (f1 == NO_FEATURE) return std::nullopt;
  const auto b1 = bin(f1);
  if (!b1) return std::nullopt;
  // For example, bins 3 and 5 with weights 0.5 and -1 give 1.5 - 5 = -3.5. A second feature of
  // NO_FEATURE leaves just the first product.
  const double s = *b1 * static_cast<double>(t.oblique_weights[2 * node]);
  if (f2 == NO_FEATURE) return s;
  const auto b2 = bin(f2);
  if (!b2) return std::nullopt;
  return s + *b2 * static_cast<double>(t.oblique_weights[2 * node + 1]);
}

std::optional<uint64_t> raw_value_to_cat_bin(uint64_t f, std::span<const double> x,
                                             const BinnedData& d) {
  if (f >= x.size()) {
    throw InternalError("lookup key feature " + std::to_string(f) + " beyond a row of " +
                        std::to_string(x.size()) + " values");
  }
  const double v = x[f];
  if (std::isnan(v)) return std::nullopt;
  // Hashed keys apply to columns flagged in cll_is_categorical but not in is_categorical. Other
  // columns match their value against the category edges.
  const bool hashed = f < d.cll_is_categorical.size() && d.cll_is_categorical[f] &&
                      !(f < d.is_categorical.size() && d.is_categorical[f]);
  if (hashed) {
    // The value goes through saturating_cast<int64_t> and then uint64_t, and the product's top 8
    // bits (>> 56) give a key from 0 to 255.
    const uint64_t code = static_cast<uint64_t>(saturating_cast<int64_t>(v));
    return (code * 0x9E3779B97F4A7C15ull) >> 56;
  }
  const auto b = category_match(edges_of(d, f), v);
  if (!b) return std::nullopt;
  return *b;
}

// Hard routing to a leaf's node index. Every undecidable case follows the missing side, except an
// unknown category at a categorical split, which goes right.
uint32_t leaf_index_raw(const DecisionTree& t, const BinnedData& d, std::span<const double> x) {
  require_root(t);
  size_t v = 0;
  for (;;) {
    const uint32_t f = t.split_features[v];
    if (f == NO_FEATURE) return static_cast<uint32_t>(v);
    const bool miss = missing_side_left(t, v);
    bool left;
    if (node_flag(t.is_oblique_split, v)) {
      const auto s = oblique_sum_raw(t, v, d.bin_edges, x);
      // Written as !(s > threshold), so a sum equal to the threshold goes left.
      left = s ? !(*s > node_threshold(t, v)) : miss;
    } else if (is_cat_pair_node(t, v)) {
      const uint8_t route = cat_pair_route_raw(t, v, d.bin_edges, x);
      left = route == ROUTE_UNDECIDED ? miss : route == ROUTE_LEFT;
    } else {
      const double value = raw_feature_value(d, x, f);
      if (std::isnan(value)) {
        left = miss;
      } else if (node_flag(t.is_cat_split, v)) {
        const auto b = category_match(edges_of(d, f), value);
        static const std::vector<uint64_t> kEmpty;
        left = b && mask_has_bin(v < t.cat_left_masks.size() ? t.cat_left_masks[v] : kEmpty, *b);
      } else {
        const auto& e = edges_of(d, f);
        const uint16_t bin = node_field(t.split_bins, v, "split_bins");
        // Goes left unless the split bin lies within the edges and the value exceeds e[bin], which
        // matches raw_step's numeric test.
        left = !(bin < e.size() && e[bin] < value);
      }
    }
    v = child_of(t, v, left);
  }
}

}  // namespace vellox
