// Trees of a class-wise ensemble that route every row alike. A multi-output
// round stores each structure as one tree per class, copies that differ only
// in their leaf values; prediction walks one of them (the group's leader) and
// lets every copy add its own value of the leaf the row reached. Groups are
// found from the threshold copies of one predict call, as symmetric trees are
// found from their byte copies, so nothing about them is saved with a model.
//
// Candidates: with K classes and d trees per class and round, tree
// (r*K + k)*d + t is class k's tree of round r and slot t. The K trees of one
// (r, t) are each their class's (r*d + t)-th tree, so walking a group where
// its slot comes, (r, t) in order, keeps every class's trees in tree order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/walk/byte_walk.h"
#include "tree/walk/heap_walk.h"
#include "tree/walk/walk_binned_thresholds.h"

namespace vellox {

// Groups are found for at most this many classes: the row loop keeps a
// block's sums for all classes beside the output, a copy that for more
// classes would rival the output itself.
inline constexpr uint64_t kMaxRouteClasses = 256;

struct RouteGroup {
  // Ascending tree indices, one per class; the first is the leader.
  std::vector<uint64_t> members;
  std::vector<uint64_t> classes;  // each member's class
  uint64_t lanes = 0;             // K rounded up to a multiple of 8
  // Leaf number l, class k at values[l * lanes + k]; 0.0 for a class
  // without a member. A leaf's values sit side by side, as a row's sums do.
  // Leaf numbers are those of the leader's walk: its heap leaf numbers when
  // it has a heap copy, its symmetric leaf numbers when it has a symmetric
  // byte copy, else the node indices of its threshold copy.
  std::vector<double> values;
  // Per 8 classes from 8j: bit b set when class 8j + b has a member.
  std::vector<uint8_t> lane_masks;
};

struct RouteGroups {
  std::vector<int32_t> group_of;  // per tree: its group, or -1
  std::vector<RouteGroup> groups;

  bool empty() const { return groups.empty(); }
  // A member other than its group's leader: walked only through the leader.
  bool follows(uint64_t i) const {
    return i < group_of.size() && group_of[i] >= 0 &&
           groups[static_cast<size_t>(group_of[i])].members.front() != i;
  }
};

// Whether two threshold copies send every row to the same node.
bool same_routes(const ThresholdTree& a, const ThresholdTree& b);

// The groups among the copies of the leading trees of an ensemble of K
// classes and d trees per class and round: of the candidates of one (r, t),
// the trees that route as class 0's tree, when there are at least two. None
// for K = 1 or K > kMaxRouteClasses.
RouteGroups find_route_groups(std::span<const ThresholdTree> copies, uint64_t n_classes,
                              uint64_t trees_per_class);

// Fills every group's leaf numbers and values from the walks chosen for its
// leader: heap.index (heap copies) and bytes (symmetric byte copies, empty
// entries for the others).
void fill_route_values(RouteGroups& groups, std::span<const ThresholdTree> copies,
                       const HeapSet& heap, std::span<const ByteTree> bytes);

// The walk order of a class-wise row block: every (r, t) in order, its trees
// by class, leaving out the followers of groups.
std::vector<uint64_t> class_slot_order(uint64_t n_trees, uint64_t n_classes,
                                       uint64_t trees_per_class, const RouteGroups& groups);

// acc[q * lanes + k] = acc[q * lanes + k] + values[leaf[q] * lanes + k] *
// mults[k] for the rows q < n and the classes k of the group's members, each
// rounded as that scalar expression; mults holds K entries. Rows of sums
// `lanes` apart keep a row's vectors clear of its neighbours' (a load that
// overlaps a masked store still in flight waits for it).
void add_group_rows(const RouteGroup& g, const double* mults, const uint8_t* leaf, size_t n,
                    double* acc);
void add_group_rows(const RouteGroup& g, const double* mults, const uint32_t* leaf, size_t n,
                    double* acc);

}  // namespace vellox
