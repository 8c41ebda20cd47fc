/*
 * Finds, within each round of a multiclass ensemble, per-class threshold trees at the same
 * position that route every row alike, and groups them behind their class-0 tree. It then gathers
 * the members' leaf values into a leaf-by-class-lane table. For each row it adds every member's
 * leaf value times its multiplier to that class's accumulator, using AVX-512 when the processor
 * has it and a scalar loop otherwise. find_route_groups must run before fill_route_values;
 * class_slot_order lists the trees to walk with followers left out.
 */
#include "model/predict/predict_route_groups.h"

#include <immintrin.h>

#include <algorithm>

namespace vellox {

// Only routing is compared, not leaf values, since those differ by class. A NaN threshold never
// equals itself, so such trees never group.
bool same_routes(const ThresholdTree& a, const ThresholdTree& b) {
  if (a.depth != b.depth || a.nodes.size() != b.nodes.size()) return false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const ThresholdNode& x = a.nodes[i];
    const ThresholdNode& y = b.nodes[i];
    // == on the thresholds: -0.0 and +0.0 send every value the same way.
    if (x.left != y.left || x.slot != y.slot || !(x.threshold == y.threshold)) return false;
  }
  return true;
}

RouteGroups find_route_groups(std::span<const ThresholdTree> copies, uint64_t n_classes,
                              uint64_t trees_per_class) {
  RouteGroups out;
  const uint64_t n = copies.size();
  // -1 means the tree is in no group.
  out.group_of.assign(n, -1);
  const uint64_t d = trees_per_class;
  uint64_t round = 0;
  // Fewer than two classes, too many classes, zero trees per class, or an overflowing round size
  // leave every tree ungrouped.
  if (n_classes < 2 || n_classes > kMaxRouteClasses || d == 0 ||
      __builtin_mul_overflow(n_classes, d, &round)) {
    return out;
  }
  // A round holds n_classes * d trees, with class k at position t at r0 + k * d + t. Example: 3
  // classes and d = 2 give rounds of 6, and class 1 at position 0 is r0 + 2. The min keeps a short
  // final round from stepping past n.
  for (uint64_t r0 = 0; r0 < n; r0 += std::min(round, n - r0)) {
    for (uint64_t t = 0; t < d && r0 + t < n; ++t) {
      RouteGroup g;
      // Lanes are rounded up to whole vectors of eight, so 10 classes use 16 lanes.
      g.lanes = (n_classes + 7) / 8 * 8;
      g.members.push_back(r0 + t);
      g.classes.push_back(0);
      for (uint64_t k = 1; k < n_classes; ++k) {
        const uint64_t i = r0 + k * d + t;
        if (i >= n) break;
        // Each class is compared only with class 0. A mismatching class is skipped, and later
        // classes may still join. Classes that match one another but not class 0 stay ungrouped.
        if (!same_routes(copies[r0 + t], copies[i])) continue;
        g.members.push_back(i);
        g.classes.push_back(k);
      }
      // A lone tree makes no group.
      if (g.members.size() < 2) continue;
      g.lane_masks.assign(g.lanes / 8, 0);
      // Class k sets bit k % 8 of mask byte k / 8. Example: classes {0, 3, 9} give masks {0b1001,
      // 0b10}.
      for (const uint64_t k : g.classes) g.lane_masks[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      for (const uint64_t i : g.members) out.group_of[i] = static_cast<int32_t>(out.groups.size());
      out.groups.push_back(std::move(g));
    }
  }
  return out;
}

void fill_route_values(RouteGroups& groups, std::span<const ThresholdTree> copies,
                       const HeapSet& heap, std::span<const ByteTree> bytes) {
  for (RouteGroup& g : groups.groups) {
    const uint64_t lead = g.members.front();
    const ThresholdTree& t = copies[lead];
    // The node each leaf number stands for; node indices are their own.
    std::vector<uint32_t> nodes;
    // Leaf numbers mean different nodes in each walk: heap order from heap_leaf_nodes, the last
    // 2^depth nodes of a symmetric byte copy (depth 2: nodes 3 to 6), otherwise the node index
    // itself.
    if (lead < heap.index.size() && heap.index[lead] >= 0) {
      const auto leaves = heap_leaf_nodes(t);
      nodes.assign(leaves.begin(), leaves.end());
    } else if (lead < bytes.size() && bytes[lead].symmetric) {
      // Symmetric leaves come last in breadth-first order, by leaf number.
      const size_t leaves = size_t{1} << t.depth;
      nodes.resize(leaves);
      for (size_t l = 0; l < leaves; ++l) nodes[l] = static_cast<uint32_t>(leaves - 1 + l);
    } else {
      nodes.resize(t.nodes.size());
      for (size_t l = 0; l < nodes.size(); ++l) nodes[l] = static_cast<uint32_t>(l);
    }
    // One row per leaf number and one lane per class; lanes with no member stay 0.0. The leader's
    // leaf map serves every member, since they share their node structure.
    g.values.assign(nodes.size() * g.lanes, 0.0);
    for (size_t j = 0; j < g.members.size(); ++j) {
      const std::vector<double>& v = copies[g.members[j]].values;
      for (size_t l = 0; l < nodes.size(); ++l) g.values[l * g.lanes + g.classes[j]] = v[nodes[l]];
    }
  }
}

namespace {

template <class Leaf>
void add_group_rows_scalar(const RouteGroup& g, const double* mults, const Leaf* leaf, size_t n,
                           double* acc) {
  const uint64_t lanes = g.lanes;
  for (size_t q = 0; q < n; ++q) {
    // The accumulator row stride is lanes. Only member classes are read or written.
    const double* v = g.values.data() + leaf[q] * lanes;
    double* a = acc + q * lanes;
    for (const uint64_t k : g.classes) a[k] = a[k] + v[k] * mults[k];
  }
}

// Eight classes a vector, lanes without a member masked off (neither read
// nor written); each lane a separate multiply and add, as the scalar loop.
// kChunks: vectors per row when fixed (their masks and multipliers stay in
// registers), 0 otherwise. The group's fields are read into locals first:
// the vector stores may alias anything, so fields would be read again per row.
template <size_t kChunks, class Leaf>
__attribute__((target("avx512f"))) void add_group_rows_avx512(const RouteGroup& g,
                                                              const double* mults,
                                                              const Leaf* leaf, size_t n,
                                                              double* acc) {
  const uint64_t lanes = g.lanes;
  const double* const values = g.values.data();
  if constexpr (kChunks > 0) {
    __mmask8 m[kChunks];
    __m512d x[kChunks];
    for (size_t c = 0; c < kChunks; ++c) {
      m[c] = g.lane_masks[c];
      x[c] = _mm512_maskz_loadu_pd(m[c], mults + 8 * c);
    }
    for (size_t q = 0; q < n; ++q) {
      const double* v = values + leaf[q] * lanes;
      double* a = acc + q * lanes;
      for (size_t c = 0; c < kChunks; ++c) {
        const __m512d vc = _mm512_maskz_loadu_pd(m[c], v + 8 * c);
        const __m512d ac = _mm512_maskz_loadu_pd(m[c], a + 8 * c);
        _mm512_mask_storeu_pd(a + 8 * c, m[c], _mm512_add_pd(ac, _mm512_mul_pd(vc, x[c])));
      }
    }
    return;
  }
  // A chunk whose mask is zero holds no member and is skipped.
  const std::vector<uint8_t> masks = g.lane_masks;
  for (size_t q = 0; q < n; ++q) {
    const double* v = values + leaf[q] * lanes;
    double* a = acc + q * lanes;
    for (size_t c = 0; c < masks.size(); ++c) {
      const __mmask8 m = masks[c];
      if (m == 0) continue;
      const __m512d x = _mm512_maskz_loadu_pd(m, mults + 8 * c);
      const __m512d vc = _mm512_maskz_loadu_pd(m, v + 8 * c);
      const __m512d ac = _mm512_maskz_loadu_pd(m, a + 8 * c);
      _mm512_mask_storeu_pd(a + 8 * c, m, _mm512_add_pd(ac, _mm512_mul_pd(vc, x)));
    }
  }
}

bool cpu_has_avx512f() {
  // Queried once; a function-local static is initialised only once, even across threads.
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

template <class Leaf>
void add_group_rows_any(const RouteGroup& g, const double* mults, const Leaf* leaf, size_t n,
                        double* acc) {
  // Groups of up to 8 or 16 classes take the fixed-chunk forms; wider groups take the general
  // loop.
  if (cpu_has_avx512f() && g.lane_masks.size() == 1) {
    add_group_rows_avx512<1>(g, mults, leaf, n, acc);
  } else if (cpu_has_avx512f() && g.lane_masks.size() == 2) {
    add_group_rows_avx512<2>(g, mults, leaf, n, acc);
  } else if (cpu_has_avx512f()) {
    add_group_rows_avx512<0>(g, mults, leaf, n, acc);
  } else {
    add_group_rows_scalar(g, mults, leaf, n, acc);
  }
}

}  // namespace

void add_group_rows(const RouteGroup& g, const double* mults, const uint8_t* leaf, size_t n,
                    double* acc) {
  add_group_rows_any(g, mults, leaf, n, acc);
}

void add_group_rows(const RouteGroup& g, const double* mults, const uint32_t* leaf, size_t n,
                    double* acc) {
  add_group_rows_any(g, mults, leaf, n, acc);
}

// Lists the trees of each round position by position, with the classes in order within each
// position, and leaves out group followers because their leader's walk covers them. Example: 2
// classes, d = 2, 4 trees give 0, 2, 1, 3. If the round size overflows, all trees count as one
// round.
std::vector<uint64_t> class_slot_order(uint64_t n_trees, uint64_t n_classes,
                                       uint64_t trees_per_class, const RouteGroups& groups) {
  std::vector<uint64_t> order;
  order.reserve(n_trees);
  const uint64_t k_max = std::max<uint64_t>(n_classes, 1);
  const uint64_t d = std::max<uint64_t>(trees_per_class, 1);
  uint64_t round = 0;
  if (__builtin_mul_overflow(k_max, d, &round)) round = n_trees;
  for (uint64_t r0 = 0; r0 < n_trees; r0 += std::min(round, n_trees - r0)) {
    for (uint64_t t = 0; t < d; ++t) {
      for (uint64_t k = 0; k < k_max; ++k) {
        const uint64_t i = r0 + k * d + t;
        if (i < n_trees && !groups.follows(i)) order.push_back(i);
      }
    }
  }
  return order;
}

}  // namespace vellox
