// James-Stein shrinkage of a new tree's leaf values, pooled or per depth band.
#include <algorithm>
#include <cmath>
#include <vector>

#include "model/leaves/leaf_shrink.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// A band of depth levels takes in further levels until it holds this many
// nodes with rows, so that its factor rests on more than one or two steps.
constexpr uint64_t kBandNodes = 6;

// Every row index is checked before any sum, so an out-of-range row throws rather than being read
// past the end of a list.
void check_rows(std::span<const double> grad, std::span<const double> hess,
                std::span<const uint32_t> rows) {
  for (uint32_t r : rows) {
    if (r >= grad.size() || r >= hess.size()) {
      throw InternalError("Stein shrinkage: row beyond the gradient or hessian list");
    }
  }
}

// s^2: squared residuals g - (G / H) h of the rows whose leaf has H > 0, per
// unit of their hessian.
double stein_noise(std::span<const double> grad, std::span<const double> hess,
                   std::span<const uint32_t> rows, const std::vector<uint32_t>& leaf,
                   const std::vector<double>& G, const std::vector<double>& H,
                   bool bounded_noise) {
  // Rows in a leaf with H <= 0 (or NaN) add neither residual nor hessian.
  double rss = 0.0, hs = 0.0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t v = leaf[i];
    if (!(H[v] > 0.0)) continue;
    const double r = grad[rows[i]] - (G[v] / H[v]) * hess[rows[i]];
    rss += r * r;
    hs += hess[rows[i]];
  }
  // The floor on the hessian sum avoids dividing by zero when no row is counted; rss is then 0.
  // Unbounded noise keeps a floor of 1e-12 so it stays positive.
  const double s2 = rss / std::fmax(hs, 1e-12);
  return bounded_noise ? clamp_keep_nan(s2, 0.02, 2.0) : std::fmax(s2, 1e-12);
}

void stein_pooled(DecisionTree& tree, const BinnedData& bins, std::span<const double> grad,
                  std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                  bool bounded_noise, std::span<const uint32_t> cache) {
  const size_t n = tree.n_nodes();
  const std::vector<uint32_t> leaf = leaves_of_rows(tree, bins, rows, cache);
  std::vector<double> G(n, 0.0), H(n, 0.0);
  for (size_t i = 0; i < rows.size(); ++i) {
    G[leaf[i]] += grad[rows[i]];
    H[leaf[i]] += hess[rows[i]];
  }
  uint64_t k = 0;
  double s2_sum = 0.0, s1 = 0.0, sh = 0.0;
  // Over leaves with H > 0: s2_sum sums G^2 / (lambda + H), that is (lambda + H) times the squared
  // Newton value; s1 is the total G and sh the total lambda + H.
  for (size_t v = 0; v < n; ++v) {
    if (!tree.is_leaf(v) || !(H[v] > 0.0)) continue;
    ++k;
    s2_sum += G[v] * G[v] / (lambda + H[v]);
    s1 += G[v];
    sh += lambda + H[v];
  }
  if (k < 4) return;
  const double sh_floor = std::fmax(sh, 1e-12);
  // The between-leaf signal: the (lambda + H)-weighted sum of squared distances of the leaves'
  // Newton values from the pooled value -s1 / sh.
  const double signal = std::fmax(s2_sum - s1 * s1 / sh_floor, 0.0);
  const double s2 = stein_noise(grad, hess, rows, leaf, G, H, bounded_noise);
  // Example: k = 6, s^2 = 0.5, signal 4 give B = 1 - 3 * 0.5 / 4 = 0.625, so each leaf keeps 62.5
  // % of its value and takes 37.5 % of the pooled value. A signal at or below (k - 3) s^2 gives B
  // = 0: every leaf becomes the pooled value.
  const double b = std::fmax(1.0 - static_cast<double>(k - 3) * s2 / std::fmax(signal, 1e-12), 0.0);
  if (b >= 1.0) return;
  const double pooled = -s1 / sh_floor;
  for (size_t v = 0; v < n; ++v) {
    // The blend starts from the leaf's current value, not from the Newton value of its rows;
    // leaves without rows keep theirs.
    if (tree.is_leaf(v) && H[v] > 0.0) tree.values[v] = pooled * (1.0 - b) + b * tree.values[v];
  }
}

// Marks a node with no depth or no parent; the root's parent keeps it, which ends the climb from a
// leaf.
constexpr uint32_t kUnreached = 0xFFFFFFFFu;

void stein_per_level(DecisionTree& tree, const BinnedData& bins, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                     bool bounded_noise, std::span<const uint32_t> cache) {
  const size_t n = tree.n_nodes();
  // Depth and parent of every node reachable from the root.
  std::vector<uint32_t> depth(n, kUnreached), parent(n, kUnreached);
  std::vector<uint32_t> stack{0};
  depth[0] = 0;
  uint32_t deepest = 0;
  while (!stack.empty()) {
    const uint32_t v = stack.back();
    stack.pop_back();
    if (tree.is_leaf(v)) continue;
    for (const uint32_t c : {tree.left_children[v], tree.right_children[v]}) {
      // Only unseen children with a larger index than their parent are followed, so a link back or
      // a shared child cannot loop; nodes never reached keep kUnreached and get no level.
      if (c <= v || c >= n || depth[c] != kUnreached) continue;
      depth[c] = depth[v] + 1;
      parent[c] = v;
      deepest = std::max(deepest, depth[c]);
      stack.push_back(c);
    }
  }
  // Every node on a row's path gets its pair; climbing from the leaf visits
  // the same nodes as the walk down, and each node still adds its rows in
  // row-list order.
  const std::vector<uint32_t> leaf = leaves_of_rows(tree, bins, rows, cache);
  std::vector<double> G(n, 0.0), H(n, 0.0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const double g = grad[rows[i]], h = hess[rows[i]];
    // Adds the row to its leaf and to every ancestor up to the root.
    for (uint32_t v = leaf[i]; v != kUnreached; v = parent[v]) {
      G[v] += g;
      H[v] += h;
    }
  }
  const double s2 = stein_noise(grad, hess, rows, leaf, G, H, bounded_noise);
  // A node without positive hessian has Newton value 0.
  const auto newton = [&](uint32_t v) { return H[v] > 0.0 ? -G[v] / (lambda + H[v]) : 0.0; };

  // Nodes by level, in index order within a level (the stable sort by depth).
  std::vector<std::vector<uint32_t>> level(deepest + 1);
  for (uint32_t v = 0; v < n; ++v) {
    if (depth[v] != kUnreached) level[depth[v]].push_back(v);
  }
  std::vector<double> factor(deepest + 1, 1.0);
  // Bands start at depth 1, since the root has no step from a parent.
  for (uint32_t first = 1; first <= deepest;) {
    uint32_t last = first;
    uint64_t m = 0;
    double s = 0.0;
    // Levels join the band until it holds 6 nodes with rows or the deepest level is reached.
    // Example: 2 such nodes at depth 1 and 4 at depth 2 form one band with m = 6.
    for (;; ++last) {
      for (const uint32_t v : level[last]) {
        if (!(H[v] > 0.0)) continue;
        const double step = newton(v) - newton(parent[v]);
        s += (lambda + H[v]) * step * step;
        ++m;
      }
      if (m >= kBandNodes || last == deepest) break;
    }
    // Fewer than 3 steps keep factor 1. Example: m = 6, s^2 = 0.5, s = 4 give 1 - 4 * 0.5 / 4 =
    // 0.5, halving every step of the band.
    const double f = m >= 3 ? std::fmax(1.0 - s2 * static_cast<double>(m - 2) / std::fmax(s, 1e-12), 0.0) : 1.0;
    for (uint32_t l = first; l <= last; ++l) factor[l] = f;
    first = last + 1;
  }
  std::vector<double> shrunk(n, 0.0);
  // The root keeps its own Newton value, unscaled.
  shrunk[0] = newton(0);
  for (uint32_t l = 1; l <= deepest; ++l) {
    for (const uint32_t v : level[l]) {
      // Levels run top down, so the parent's shrunk value is final before its children add their
      // scaled steps.
      shrunk[v] = shrunk[parent[v]] + factor[l] * (newton(v) - newton(parent[v]));
    }
  }
  for (uint32_t v = 0; v < n; ++v) {
    // The leaf's old value is discarded and replaced by the shrunk path sum.
    if (tree.is_leaf(v) && H[v] > 0.0) tree.values[v] = shrunk[v];
  }
}

}  // namespace

std::vector<uint32_t> leaves_of_rows(const DecisionTree& tree, const BinnedData& bins,
                                     std::span<const uint32_t> rows,
                                     std::span<const uint32_t> leaf_cache) {
  // A fixed chunk size keeps the chunk bounds independent of the thread count; each slot is
  // written by exactly one iteration.
  constexpr size_t kChunk = 4096;
  std::vector<uint32_t> leaf(rows.size());
  // The cache is used only when it holds exactly one entry per training row; with any other length
  // every row is walked.
  const bool cached = leaf_cache.size() == bins.n_rows;
  parallel_chunks(rows.size(), kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint32_t r = rows[i];
      const uint32_t known = cached ? leaf_cache[r] : NO_FEATURE;
      leaf[i] = known != NO_FEATURE ? known : leaf_index_binned(tree, bins, r);
    }
  });
  return leaf;
}

void stein_shrink_leaves(DecisionTree& tree, const BinnedData& bins, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         double lambda, bool bounded_noise, bool per_level,
                         std::span<const uint32_t> leaf_cache) {
  const size_t n = tree.n_nodes();
  if (rows.empty() || n == 0) return;
  if (tree.values.size() < n) throw InternalError("Stein shrinkage: tree without node values");
  check_rows(grad, hess, rows);
  if (!per_level) {
    stein_pooled(tree, bins, grad, hess, rows, lambda, bounded_noise, leaf_cache);
  } else if (n >= 4) {
    stein_per_level(tree, bins, grad, hess, rows, lambda, bounded_noise, leaf_cache);
  }
}

}  // namespace vellox
