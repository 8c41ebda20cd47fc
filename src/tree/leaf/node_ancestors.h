// The split features above every node of a tree, nearest ancestor first.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/decision_tree.h"

namespace vellox {

// K entries per node (entry k of node n at n * K + k): the split feature of
// the node's parent, grandparent, ... up to K generations, padded with
// NO_FEATURE; the root's entries are all NO_FEATURE and repeats are kept.
// Nodes are filled in index order, so a child must lie after its parent (as
// every grower stores it); a child index that does not is skipped.
std::vector<uint32_t> node_ancestor_features(const DecisionTree& tree, uint64_t k);

}  // namespace vellox
