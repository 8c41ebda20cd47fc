/*
 * Reads counts and copies out of a VelloxModel record, and edits its tree weights, leaf values and
 * soft bandwidth after fitting. The getters walk each tree's per-node arrays (split_features,
 * is_oblique_split, cat_pair_feat2, is_cat_split, oblique_features, cat_lookups), and a node whose
 * split feature is NO_FEATURE is a leaf. set_tree_weights and add_leaf_corrections check all of
 * their input before writing, so a thrown ValueError leaves the record as it was.
 */
#include "model/model_queries.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {

// These getters return by value, so the vectors and string the caller gets are copies that later
// edits to the record do not change.
uint64_t n_trees(const VelloxModel& m) { return m.trees.size(); }
uint64_t n_classes(const VelloxModel& m) { return m.n_classes; }
std::string task_name(const VelloxModel& m) { return m.task; }
uint64_t best_tree_count(const VelloxModel& m) { return m.best_round; }
std::vector<double> tree_weights(const VelloxModel& m) { return m.dart_tree_weights; }
std::vector<double> val_loss_history(const VelloxModel& m) { return m.val_losses; }

// Leaves are the NO_FEATURE entries of split_features, and every other entry counts as a split.
// For example, split_features {3, NO_FEATURE, NO_FEATURE} gives (2, 1).
std::vector<std::pair<uint64_t, uint64_t>> tree_info(const VelloxModel& m) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(m.trees.size());
  for (const DecisionTree& t : m.trees) {
    const uint64_t leaves = static_cast<uint64_t>(
        std::count(t.split_features.begin(), t.split_features.end(), NO_FEATURE));
    out.emplace_back(leaves, t.split_features.size() - leaves);
  }
  return out;
}

// The tests run in a fixed order: oblique first, then categorical pair, then any non-categorical
// split counts as numeric. A categorical split is split again by the bins' is_categorical flag of
// its feature. The flags come from binned, so an untrained model returns zeros.
std::array<uint64_t, 5> split_op_counts(const VelloxModel& m) {
  std::array<uint64_t, 5> counts{};
  if (!m.binned) return counts;
  const std::vector<bool>& categorical = m.binned->is_categorical;
  // A flag list shorter than the node count reads as false past its end, so the extra nodes count
  // as neither oblique nor categorical.
  const auto at = [](const std::vector<bool>& v, size_t i) { return i < v.size() && v[i]; };
  for (const DecisionTree& t : m.trees) {
    for (size_t v = 0; v < t.split_features.size(); ++v) {
      const uint32_t f = t.split_features[v];
      if (f == NO_FEATURE) continue;
      if (at(t.is_oblique_split, v)) {
        counts[3] += 1;
      } else if (v < t.cat_pair_feat2.size() && t.cat_pair_feat2[v] != NO_FEATURE) {
        counts[4] += 1;
      } else if (!at(t.is_cat_split, v)) {
        counts[0] += 1;
      } else if (f >= categorical.size() || categorical[f]) {
        counts[1] += 1;
      } else {
        counts[2] += 1;
      }
    }
  }
  return counts;
}

// Null table slots are skipped. Each table adds its bin_values size to the cell count whatever its
// kind, and then counts once as numeric, triple (feature3 set), single (no feature2) or pair.
std::array<uint64_t, 5> lookup_op_counts(const VelloxModel& m) {
  std::array<uint64_t, 5> counts{};
  for (const DecisionTree& t : m.trees) {
    for (const auto& table : t.cat_lookups) {
      if (!table) continue;
      counts[4] += table->bin_values.size();
      if (table->is_numeric) {
        counts[3] += 1;
      } else if (table->feature3 != NO_FEATURE) {
        counts[2] += 1;
      } else if (table->feature2 == NO_FEATURE) {
        counts[0] += 1;
      } else {
        counts[1] += 1;
      }
    }
  }
  return counts;
}

// An oblique node counts the features in its two slots 2v and 2v+1 of oblique_features instead of
// split_features[v]. For example, oblique node 1 with oblique_features[2] = 0 and [3] = 4 adds 1
// to features 0 and 4. Any index past the vector's end is dropped by add.
std::vector<double> feature_split_counts(const VelloxModel& m) {
  std::vector<double> counts(std::max<uint64_t>(m.n_features, 1), 0.0);
  const auto add = [&](uint64_t f) {
    if (f < counts.size()) counts[f] += 1.0;
  };
  for (const DecisionTree& t : m.trees) {
    for (size_t v = 0; v < t.split_features.size(); ++v) {
      const uint32_t f = t.split_features[v];
      if (f == NO_FEATURE) continue;
      if (v < t.is_oblique_split.size() && t.is_oblique_split[v]) {
        for (const size_t slot : {2 * v, 2 * v + 1}) {
          if (slot < t.oblique_features.size() && t.oblique_features[slot] != NO_FEATURE) {
            add(t.oblique_features[slot]);
          }
        }
      } else {
        add(f);
      }
    }
  }
  return counts;
}

void set_tree_weights(VelloxModel& m, std::vector<double> weights) {
  if (weights.empty()) {
    m.dart_tree_weights.clear();
    return;
  }
  // Length and every value are checked before the move at the end, so a failed call keeps the old
  // weights.
  if (weights.size() != m.trees.size()) {
    throw ValueError("tree weight length (" + std::to_string(weights.size()) +
                     ") must equal number of trees (" + std::to_string(m.trees.size()) + ")");
  }
  for (const double w : weights) {
    if (!std::isfinite(w) || w < 0.0) {
      throw ValueError("tree weights must be finite and non-negative");
    }
  }
  m.dart_tree_weights = std::move(weights);
}

void add_leaf_corrections(VelloxModel& m, std::span<const uint32_t> tree_idx,
                          std::span<const uint32_t> node_idx, std::span<const double> delta) {
  if (tree_idx.size() != node_idx.size() || tree_idx.size() != delta.size()) {
    throw ValueError("tree_idx, node_idx and delta must have equal lengths");
  }
  // Every leaf's new value, formed in entry order (as applying the entries
  // one by one would), so a leaf named twice is checked at its final value
  // and nothing is written until every entry has passed.
  std::map<std::pair<uint32_t, uint32_t>, double> new_values;
  for (size_t i = 0; i < tree_idx.size(); ++i) {
    const uint32_t t = tree_idx[i];
    const uint32_t v = node_idx[i];
    if (t >= m.trees.size()) {
      throw ValueError("tree_idx " + std::to_string(t) + " out of range (" +
                       std::to_string(m.trees.size()) + " trees)");
    }
    const DecisionTree& tree = m.trees[t];
    if (v >= tree.values.size()) {
      throw ValueError("node_idx " + std::to_string(v) + " out of range for tree " +
                       std::to_string(t));
    }
    // A node index past the end of split_features but inside values counts as a leaf, since only
    // values bounds the index.
    if (v < tree.split_features.size() && tree.split_features[v] != NO_FEATURE) {
      throw ValueError("node " + std::to_string(v) + " of tree " + std::to_string(t) +
                       " is not a leaf");
    }
    if (!std::isfinite(delta[i])) {
      throw ValueError("delta " + std::to_string(i) + " must be finite");
    }
    // try_emplace seeds the running value from the stored leaf only on that leaf's first entry,
    // and later entries add to it. For example, a leaf holding 1.0 with deltas 2.0 then -0.5 runs
    // 3.0, 2.5, and only 2.5 is written.
    double& value = new_values.try_emplace({t, v}, tree.values[v]).first->second;
    value += delta[i];
    // A saved model holds only finite leaf values.
    if (!std::isfinite(value)) {
      throw ValueError("delta " + std::to_string(i) + " makes the value of leaf " + std::to_string(v) +
                       " of tree " + std::to_string(t) + " non-finite");
    }
  }
  // The write happens only after the loop has finished without a throw, in the map's (tree, node)
  // order. Each leaf is written once.
  for (const auto& [leaf, value] : new_values) m.trees[leaf.first].values[leaf.second] = value;
}

void set_soft_predict_bandwidth(VelloxModel& m, double bw) {
  // For example, 15.0 stores 10.0 and -1.0 stores 0.0.
  m.soft_predict_bandwidth = clamp_keep_nan(bw, 0.0, 10.0);
}

}  // namespace vellox
