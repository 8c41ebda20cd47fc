// The split features above every node of a tree, nearest ancestor first.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/decision_tree.h"

namespace vellox {

// `depth` entries per node: node i's at i * depth .. i * depth + depth - 1
// hold the split feature of its parent, grandparent, ... up to `depth`
// generations, padded with NO_FEATURE (the root has none). A child index
// that is not after its parent or lies outside the tree is skipped (loaded
// trees are checked for this; the growers never write one). depth 0 gives
// an empty table.
std::vector<uint32_t> node_ancestor_features(const DecisionTree& tree, uint64_t depth);

}  // namespace vellox
