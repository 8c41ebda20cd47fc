#include "tree/leaf/node_ancestor_features.h"

#include <algorithm>

namespace vellox {

std::vector<uint32_t> node_ancestor_features(const DecisionTree& tree, uint64_t depth) {
  const size_t n = tree.n_nodes();
  if (depth == 0) return {};
  std::vector<uint32_t> table(n * depth, NO_FEATURE);
  // Children come after their parents, so a parent's entries are final
  // before its children copy them.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t f = tree.split_features[i];
    if (f == NO_FEATURE) continue;
    for (const std::vector<uint32_t>* side : {&tree.left_children, &tree.right_children}) {
      if (i >= side->size()) continue;
      const size_t child = (*side)[i];
      if (child <= i || child >= n) continue;
      uint32_t* to = table.data() + child * depth;
      const uint32_t* from = table.data() + i * depth;
      to[0] = f;
      std::copy(from, from + depth - 1, to + 1);
    }
  }
  return table;
}

}  // namespace vellox
