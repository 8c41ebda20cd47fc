// Layout: the row set is grouped by leaf with a counting pass, so each leaf's
// (g, h) pairs sit contiguously in row-set order in one flat buffer; leaf
// sums are accumulated in that order.
#include "tree/leaf/leaf_refit.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tree/grow/grow_common.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"
#include "util/stable_sort.h"

namespace vellox {
namespace {

// Row lookups are split into tasks of this size for parallel_chunks; each task writes only its own
// range of `leaf`.
constexpr size_t kLeafChunk = 16384;  // rows per task of the leaf lookup

struct GH {
  double g = 0.0, h = 0.0;
};

// The leaf of every listed row, in row-set order; `leaf_cache` as for
// refit_leaf_values.
std::vector<uint32_t> leaves_of_rows(const DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                                     std::span<const double> h, std::span<const uint32_t> rows,
                                     std::span<const uint32_t> leaf_cache = {}) {
  // Every row is validated before the parallel pass starts, so the tasks never read g or h out of
  // range.
  const uint64_t limit = std::min<uint64_t>(g.size(), h.size());
  for (const uint32_t r : rows)
    if (r >= limit) throw InternalError("leaf refit: row " + std::to_string(r) + " outside the gradients");
  std::vector<uint32_t> leaf(rows.size());
  parallel_chunks(rows.size(), kLeafChunk, [&](size_t b, size_t e) {
    // The cache is used only when it has exactly one entry per binned row. An entry equal to
    // NO_FEATURE falls back to walking the tree.
    if (leaf_cache.size() == data.n_rows) {
      for (size_t i = b; i < e; ++i) {
        const uint32_t known = rows[i] < leaf_cache.size() ? leaf_cache[rows[i]] : NO_FEATURE;
        leaf[i] = known != NO_FEATURE ? known : leaf_index_binned(tree, data, rows[i]);
      }
    } else {
      for (size_t i = b; i < e; ++i) leaf[i] = leaf_index_binned(tree, data, rows[i]);
    }
  });
  // Every leaf index is checked against the node count, so callers can index per-node arrays by it
  // without further checks.
  for (const uint32_t l : leaf)
    if (l >= tree.n_nodes()) throw InternalError("leaf refit: leaf index outside the tree");
  return leaf;
}

// Per-node ranges [offset[v], offset[v + 1]) of `pairs`, each in row-set order.
struct Grouped {
  std::vector<size_t> offset;
  std::vector<GH> pairs;
};

// This is a counting sort by leaf. Example: leaves [2, 0, 2] over 3 nodes give counts offset = [0,
// 1, 0, 2], prefix sums [0, 1, 1, 3] and pos = [0, 1, 1]. Row 0 goes to pairs[1], row 1 to
// pairs[0] and row 2 to pairs[2], which keeps row-set order inside each leaf. No leaf cache is
// passed, so every row is walked.
Grouped group_rows(const DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                   std::span<const double> h, std::span<const uint32_t> rows) {
  const std::vector<uint32_t> leaf = leaves_of_rows(tree, data, g, h, rows);
  Grouped out;
  out.offset.assign(tree.n_nodes() + 1, 0);
  for (const uint32_t l : leaf) ++out.offset[l + 1];
  for (size_t v = 0; v < tree.n_nodes(); ++v) out.offset[v + 1] += out.offset[v];
  std::vector<size_t> pos(out.offset.begin(), out.offset.end() - 1);
  out.pairs.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out.pairs[pos[leaf[i]]++] = {g[rows[i]], h[rows[i]]};
  return out;
}

// Raises lambda for leaves with fewer than 10 rows: n = 4 gives a factor of 2.5, and n >= 10 gives
// 1. Callers pass n >= 1.
double damping(double n) { return std::max(10.0 / n, 1.0); }

void write_leaf(DecisionTree& t, size_t leaf, double H, uint64_t count, double value, double prior_count,
                double n_blend) {
  // The old value is read before it is overwritten. Example: prior_count 10 and n_blend 30 give w
  // = 0.75.
  if (prior_count > 0.0) {
    const double w = n_blend / (prior_count + n_blend);
    value = w * value + (1.0 - w) * t.values[leaf];
  }
  t.values[leaf] = value;
  t.node_h_sum[leaf] = H;
  t.node_count[leaf] = node_count_of(count);
}

void require_leaf_arrays(const DecisionTree& t) {
  const size_t n = t.n_nodes();
  if (t.values.size() < n || t.node_h_sum.size() < n || t.node_count.size() < n)
    throw InternalError("leaf refit: per-node arrays shorter than the tree");
}

double newton_value(double g, double h) { return -g / std::fmax(h, 1e-12); }

// Value of the first pair at which the running weight reaches half the total
// (the last pair when it never does). Pairs: (value, weight), sorted.
double weighted_median(std::span<const GH> sorted) {
  double total = 0.0;
  for (const GH& p : sorted) total += p.h;
  double run = 0.0;
  for (const GH& p : sorted) {
    run += p.h;
    if (run >= total / 2.0) return p.g;
  }
  return sorted.back().g;
}

void sort_by_first(std::span<GH> s) {
  stable_sort_fixed(s, [](const GH& a, const GH& b) { return a.g < b.g; });
}

// Median m and robust scale s of (value, weight) pairs sorted by value.
void median_and_scale(std::span<const GH> sorted, double& m, double& s) {
  m = weighted_median(sorted);
  std::vector<GH> dev(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) dev[i] = {std::fabs(sorted[i].g - m), sorted[i].h};
  sort_by_first(dev);
  const double mad = weighted_median(dev);
  // The scale is floored at 1e-6, so dividing by s or multiplying by it always gives a usable
  // bound.
  s = std::fmax(1.4826 * mad, 1e-6);
}

// Rows with h > 0 as (Newton value, h) pairs sorted by value, with their G, H.
struct Positive {
  std::vector<GH> vh;
  double G = 0.0, H = 0.0;
};

Positive positive_rows(std::span<const GH> rows) {
  Positive p;
  for (const GH& r : rows) {
    // Rows whose h is zero, negative or NaN are left out of both the pairs and the G, H sums.
    if (!(r.h > 0.0)) continue;
    p.vh.push_back({newton_value(r.g, r.h), r.h});
    p.G += r.g;
    p.H += r.h;
  }
  sort_by_first(p.vh);
  return p;
}

void estimator_clip(DecisionTree& t, size_t leaf, std::span<const GH> rows, double lambda, double prior,
                    double mad_clip) {
  const Positive p = positive_rows(rows);
  const double n = static_cast<double>(p.vh.size());
  if (p.vh.empty() || p.H <= 0.0) return;
  double num;
  // With fewer than 8 positive rows, nothing is clipped. Because h * (-g / h) = -g, the clipped
  // sum equals -G whenever no value lies outside m +/- d.
  if (p.vh.size() < 8) {
    num = -p.G;
  } else {
    double m, s;
    median_and_scale(p.vh, m, s);
    const double d = mad_clip * s;
    num = 0.0;
    for (const GH& x : p.vh) num += x.h * clamp_keep_nan(x.g, m - d, m + d);
  }
  // Damping and blending use the count of positive rows, while the count written to the node
  // covers every row of the leaf.
  write_leaf(t, leaf, p.H, rows.size(), num / (p.H + lambda * damping(n)), prior, n);
}

void estimator_median(DecisionTree& t, size_t leaf, std::span<const GH> rows, double lambda, double prior,
                      double a) {
  double G = 0.0, H = 0.0;
  for (const GH& r : rows) {
    G += r.g;
    H += r.h;
  }
  if (H <= 0.0) return;
  std::vector<GH> vh(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) vh[i] = {newton_value(rows[i].g, rows[i].h), rows[i].h};
  sort_by_first(vh);
  double m = vh.front().g;
  double run = 0.0;
  for (const GH& x : vh) {
    const double before = run;
    run += x.h;
    // m keeps advancing while the weight before x is under half, so it ends on the first value at
    // which the running hessian reaches H / 2.
    if (before < H / 2.0 || run < H / 2.0) m = x.g;
  }
  const double n = static_cast<double>(rows.size());
  const double D = H + lambda * damping(n);
  // With a = 1 the result is the median's damped value; with a = 0.5 it is the average of that and
  // the damped mean Newton value -G / D.
  const double value = a * (H * m / D) - (1.0 - a) * (G / D);
  write_leaf(t, leaf, H, rows.size(), value, prior, n);
}

void estimator_trim(DecisionTree& t, size_t leaf, std::span<const GH> rows, double lambda, double prior,
                    double trim_pct) {
  const size_t n = rows.size();
  std::vector<GH> kept(rows.begin(), rows.end());
  size_t k = n;
  // Leaves of 9 rows or fewer are not trimmed. Example: n = 20 and trim_pct 0.1 keep k = 18, the
  // rows with the smallest |g|; k never drops below 1.
  if (n > 9) {
    stable_sort_fixed(std::span<GH>(kept), [](const GH& a, const GH& b) { return std::fabs(a.g) < std::fabs(b.g); });
    const double want = std::round((1.0 - trim_pct) * static_cast<double>(n));
    k = std::min<size_t>(n, std::max<uint64_t>(saturating_cast<uint64_t>(want), 1));
  }
  double G = 0.0, H = 0.0;
  for (size_t i = 0; i < k; ++i) {
    G += kept[i].g;
    H += kept[i].h;
  }
  if (H <= 0.0) return;
  const double kk = static_cast<double>(k);
  // The node count records all n rows, while damping and the prior blend use the kept count k.
  write_leaf(t, leaf, H, n, -G / (H + lambda * damping(kk)), prior, kk);
}

void estimator_adaptive(DecisionTree& t, size_t leaf, std::span<const GH> rows, double lambda, double prior,
                        double kappa) {
  const Positive p = positive_rows(rows);
  const double n = static_cast<double>(p.vh.size());
  if (p.vh.empty() || p.H <= 0.0) return;
  const double mu = -p.G / std::fmax(p.H, 1e-12);
  double e = mu;
  if (p.vh.size() >= 8) {
    double m, s;
    median_and_scale(p.vh, m, s);
    const double z = std::fabs(mu - m) / s;
    const double z2 = z * z;
    // When the mean and the median disagree more, the weight moves towards the median. Example:
    // kappa = 2 and z = 2 give alpha = 0.5.
    const double alpha = z2 / (kappa * kappa + z2);
    e = alpha * m + (1.0 - alpha) * mu;
  }
  write_leaf(t, leaf, p.H, rows.size(), p.H * e / (p.H + lambda * damping(n)), prior, n);
}

}  // namespace

void refit_leaf_values(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                       double prior_count, double l1, std::span<const uint32_t> leaf_cache) {
  require_leaf_arrays(tree);
  const std::vector<uint32_t> leaf = leaves_of_rows(tree, data, g, h, rows, leaf_cache);
  const size_t nodes = tree.n_nodes();
  std::vector<double> G(nodes, 0.0), H(nodes, 0.0);
  std::vector<uint64_t> count(nodes, 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    G[leaf[i]] += g[rows[i]];
    H[leaf[i]] += h[rows[i]];
    ++count[leaf[i]];
  }
  for (size_t v = 0; v < nodes; ++v) {
    // Internal nodes, leaves with no listed rows and leaves whose H <= 0 keep their stored value,
    // hessian sum and count.
    if (!tree.is_leaf(v) || count[v] == 0) continue;
    if (H[v] <= 0.0) continue;
    const double n = static_cast<double>(count[v]);
    write_leaf(tree, v, H[v], count[v], -soft_threshold(G[v], l1) / (H[v] + lambda * damping(n)), prior_count, n);
  }
}

void refit_leaves_robust(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                         double prior_count, double trim_pct, double median_blend, double mad_clip, double kappa,
                         bool leaf_median) {
  enum class Estimator { Clip, Median, Trim, Adaptive };
  Estimator which;
  const double a = leaf_median ? 1.0 : median_blend;
  if (mad_clip > 0.0) {
    which = Estimator::Clip;
  } else if (a > 0.0) {
    which = Estimator::Median;
  } else if (kappa == 0.0) {
    if (!(trim_pct > 0.0)) {
      refit_leaf_values(tree, data, g, h, rows, lambda, prior_count, 0.0);
      return;
    }
    which = Estimator::Trim;
  } else if (kappa < 0.0) {
    refit_leaf_values(tree, data, g, h, rows, lambda, prior_count, 0.0);
    return;
  } else {
    which = Estimator::Adaptive;
  }
  require_leaf_arrays(tree);
  // Rows are grouped once, and each leaf then reads its own contiguous span. This path walks every
  // row, since it takes no leaf cache.
  const Grouped grouped = group_rows(tree, data, g, h, rows);
  for (size_t v = 0; v < tree.n_nodes(); ++v) {
    const size_t b = grouped.offset[v], e = grouped.offset[v + 1];
    if (!tree.is_leaf(v) || b == e) continue;
    const std::span<const GH> leaf_rows(grouped.pairs.data() + b, e - b);
    switch (which) {
      case Estimator::Clip: estimator_clip(tree, v, leaf_rows, lambda, prior_count, mad_clip); break;
      // Clamped at 1 so that the mean's weight 1 - a never goes negative.
      case Estimator::Median: estimator_median(tree, v, leaf_rows, lambda, prior_count, std::min(a, 1.0)); break;
      case Estimator::Trim: estimator_trim(tree, v, leaf_rows, lambda, prior_count, trim_pct); break;
      case Estimator::Adaptive: estimator_adaptive(tree, v, leaf_rows, lambda, prior_count, kappa); break;
    }
  }
}

}  // namespace vellox
