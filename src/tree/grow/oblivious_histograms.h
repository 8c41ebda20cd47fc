// The node histograms an oblivious tree keeps from one level to the next
// (gradient and hessian sums of the candidates, as build_node_histograms
// lays them out). The root is built from its rows; below it, of each pair of
// children the one left_child_is_built names is built from its rows and the
// other is the parent's histogram minus it, computed in the parent's buffer.
// Every sum therefore has one fixed order that depends on the nodes' rows
// alone, never on the thread count. A child without rows is never a
// difference: it holds no histogram, and its sibling takes the parent's as it
// is (parent - 0).
//
// Only nodes with two rows or more hold a histogram (the level scan reads no
// other), and a level keeps its histograms only within a budget of entries
// (see the constructor): past it, the level is scanned from the columns and
// the next level that fits builds every node from its rows again. Memory is
// therefore bounded by the rows and the budget, never by the level's node
// count, and empty nodes take nothing.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"

namespace vellox {

// The most f64 entries one level's histograms may take:
// min(moments * rows * candidates, 2^23), the product saturating. That is as
// many as the level's rows add to them (`moments` per row and candidate), so
// memory stays bounded by the rows, and never more than 64 MB.
uint64_t level_histogram_budget(uint64_t moments, uint64_t rows, uint64_t candidates);

// One level's histograms.
struct KeptLevel {
  std::vector<NodeHistogram> held;            // the nodes that hold one, in level order
  std::vector<const NodeHistogram*> by_node;  // per node: its histogram in held, or nullptr
  // Empty by_node: the level keeps none.
  bool kept() const { return !by_node.empty(); }
};

class ObliviousHistograms {
 public:
  // A level may keep at most level_histogram_budget(2, rows, candidates)
  // entries (two moments per row and candidate), so that past the depth
  // where nodes hold fewer rows than bins, summing a node from its rows
  // costs about what a kept histogram saves.
  ObliviousHistograms(const BinnedData& data, std::span<const uint64_t> candidates, uint64_t rows);

  // Builds every node of a level with two rows or more from its rows
  // order[ranges[k]] and the given gradients; false (level keeps none) past
  // the budget. Whatever `level` held goes back to the pool first.
  bool build_level(KeptLevel& level, std::span<const double> g, std::span<const double> h,
                   std::span<const uint32_t> order, std::span<const std::pair<uint64_t, uint64_t>> ranges);

  // Turns a kept level into the next one: the children of node k are nodes
  // 2k and 2k + 1 of child_ranges. False (level keeps none) past the budget.
  bool build_children(KeptLevel& level, std::span<const double> g, std::span<const double> h,
                      std::span<const uint32_t> order,
                      std::span<const std::pair<uint64_t, uint64_t>> child_ranges);

  // Gives the level's buffers back to the pool; the level keeps none.
  void drop(KeptLevel& level);

 private:
  bool fits(size_t nodes) const;
  NodeHistogram take();

  const BinnedData& data_;
  std::span<const uint64_t> candidates_;
  HistogramPool pool_;
  uint64_t budget_ = 0;
};

}  // namespace vellox
