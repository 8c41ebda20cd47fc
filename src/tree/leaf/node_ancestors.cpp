// Ancestor feature table of a tree.
#include "tree/leaf/node_ancestors.h"

namespace vellox {

std::vector<uint32_t> node_ancestor_features(const DecisionTree& tree, uint64_t k) {
  const uint64_t n = tree.n_nodes();
  std::vector<uint32_t> out(n * k, NO_FEATURE);
  // k of 0 returns the empty list, since n * 0 is 0.
  if (k == 0) return out;
  for (uint64_t v = 0; v < n; ++v) {
    const uint32_t f = tree.split_features[v];
    if (f == NO_FEATURE) continue;
    for (const auto* children : {&tree.left_children, &tree.right_children}) {
      if (v >= children->size()) continue;
      const uint64_t c = (*children)[v];
      if (c <= v || c >= n) continue;
      out[c * k] = f;
      // Each child takes the split feature, then its parent's list shifted by one. With k 3, a
      // parent holding a, b, c and splitting on f gives its child f, a, b.
      for (uint64_t i = 1; i < k; ++i) out[c * k + i] = out[v * k + i - 1];
    }
  }
  return out;
}

}  // namespace vellox
