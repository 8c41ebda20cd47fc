/*
 * Builds the flat PlainTree copies of a DecisionTree. copy_shape checks the node arrays and node
 * kinds, and fills nodes, the mask pool and depth; each compile function then sets the payloads. A
 * tree with category lookup tables, leaf slope terms, oblique or paired-category splits is
 * refused. Any refusal returns an empty PlainTree, never a partly filled one.
 */
#include "tree/plain_tree.h"

#include <algorithm>
#include <limits>

namespace vellox {

namespace {

// Shape checks common to both copies; fills everything but internal payloads.
bool copy_shape(const DecisionTree& t, PlainTree& out, bool allow_categorical,
                uint64_t n_features) {
  const size_t n = t.split_features.size();
  // n == 0 is refused so that node 0 exists as the root, and n above the uint32 range is refused
  // because child indices are uint32; arrays longer than n are allowed.
  if (n == 0 || n > std::numeric_limits<uint32_t>::max() || t.values.size() < n ||
      t.left_children.size() < n || t.right_children.size() < n ||
      t.missing_goes_left.size() < n || t.split_bins.size() < n) {
    return false;
  }
  for (const auto& l : t.cat_lookups) {
    if (l) return false;
  }
  if (!t.ramp_slopes.empty() || !t.leaf_pair_slopes.empty() || !t.quad_slopes.empty()) {
    return false;
  }
  out.nodes.resize(n);
  // Depths are pushed forward in one pass, which works only because the check below forces every
  // child index above its parent's.
  std::vector<uint32_t> depth(n, 0);
  for (size_t v = 0; v < n; ++v) {
    PlainNode& nd = out.nodes[v];
    const uint32_t f = t.split_features[v];
    out.depth = std::max(out.depth, depth[v]);
    if (f == NO_FEATURE) {
      nd.payload = t.values[v];
      nd.child[0] = nd.child[1] = static_cast<uint32_t>(v);
      continue;
    }
    if (f >= n_features) return false;
    if (v < t.is_oblique_split.size() && t.is_oblique_split[v]) return false;
    if (v < t.cat_pair_feat2.size() && t.cat_pair_feat2[v] != NO_FEATURE) return false;
    const uint32_t l = t.left_children[v];
    const uint32_t r = t.right_children[v];
    // Children strictly after their parent also mean every walk moves forward and ends at a leaf.
    if (l <= v || l >= n || r <= v || r >= n) return false;
    // Children come after their parent, so their depth is final once set here.
    depth[l] = std::max(depth[l], depth[v] + 1);
    depth[r] = std::max(depth[r], depth[v] + 1);
    nd.feature = f;
    nd.child[0] = l;
    nd.child[1] = r;
    // A threshold of 0xFFFF sends every present bin left, as 0xFFFE does.
    nd.missing_left = t.missing_goes_left[v] ? 1 : 0;
    // Clamping to 0xFFFE keeps the key within uint16 after adding missing_left. Example: split bin
    // 5 with missing left gives key 6; bin 5 tests 6 <= 6 and goes left, and bin 0xFFFF wraps to 0
    // and also goes left.
    nd.bin = static_cast<uint16_t>(std::min<uint16_t>(t.split_bins[v], MISSING_BIN - 1) +
                                   nd.missing_left);
    if (v < t.is_cat_split.size() && t.is_cat_split[v]) {
      if (!allow_categorical) return false;
      nd.categorical = 1;
      out.numeric_only = false;
      // A categorical node with no stored mask keeps mask_words 0, so every present bin goes
      // right.
      if (v < t.cat_left_masks.size()) {
        const auto& mask = t.cat_left_masks[v];
        // Pool offsets are uint32, so the pool may not outgrow that range.
        if (out.masks.size() + mask.size() > std::numeric_limits<uint32_t>::max()) return false;
        nd.mask_begin = static_cast<uint32_t>(out.masks.size());
        nd.mask_words = static_cast<uint32_t>(mask.size());
        out.masks.insert(out.masks.end(), mask.begin(), mask.end());
      }
    }
  }
  return true;
}

}  // namespace

PlainTree compile_plain_tree(const DecisionTree& t, uint64_t n_features) {
  PlainTree out;
  if (!copy_shape(t, out, true, n_features)) return PlainTree{};
  return out;
}

PlainTree compile_plain_leaf_index_tree(const DecisionTree& t, uint64_t n_features) {
  // An empty result from compile_plain_tree leaves this loop with nothing to do.
  PlainTree out = compile_plain_tree(t, n_features);
  for (size_t v = 0; v < out.nodes.size(); ++v) {
    PlainNode& nd = out.nodes[v];
    if (is_leaf(nd, static_cast<uint32_t>(v))) nd.payload = static_cast<double>(v);
  }
  return out;
}

PlainTree compile_raw_plain_tree(const DecisionTree& t, const BinnedData& d, uint64_t width) {
  PlainTree out;
  // The feature bound is checked against bin_edges below, and categorical nodes are refused.
  if (!copy_shape(t, out, false, std::numeric_limits<uint64_t>::max())) return PlainTree{};
  for (size_t v = 0; v < out.nodes.size(); ++v) {
    PlainNode& nd = out.nodes[v];
    if (t.split_features[v] == NO_FEATURE) continue;
    if (nd.feature == SCORE_FEATURE || nd.feature >= d.bin_edges.size()) return PlainTree{};
    const auto& e = d.bin_edges[nd.feature];
    const uint16_t bin = t.split_bins[v];
    // For example, an edge vector of 3 entries and split bin 7 gives +inf, so every present value
    // satisfies value <= payload.
    nd.payload = bin < e.size() ? e[bin] : std::numeric_limits<double>::infinity();
    const bool inside = nd.feature < width && nd.feature < d.virtual_first_id;
    const bool synthesised = nd.feature >= d.virtual_first_id &&
                             nd.feature - d.virtual_first_id < d.virtual_defs.size();
    // Both flags start true and can only fall, so one node outside its class clears them for the
    // whole tree.
    out.direct = out.direct && inside;
    out.stepped = out.stepped && (inside || synthesised);
  }
  return out;
}

}  // namespace vellox
