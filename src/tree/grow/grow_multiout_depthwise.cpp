#include "tree/grow/grow_multiout_depthwise.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "tree/grow/grow_common.h"
#include "tree/grow/multiout_node_rows.h"
#include "tree/split/multiout/multiout_hist.h"
#include "tree/split/multiout/multiout_node_split.h"
#include "tree/split/multiout/multiout_random_threshold.h"
#include "tree/tree_builder.h"
#include "util/errors.h"
#include "util/rng.h"

namespace vellox {

namespace {

constexpr uint64_t kColumnSeedMul = 0x9E3779B1ull;
constexpr uint64_t kColumnDepthMul = 1000003ull;
constexpr uint64_t kGateNodeMul = 0x517CC1B727220A95ull;
constexpr uint64_t kGateDepthMul = 0x2545F4914F6CDD1Dull;

struct Pending {
  size_t start, end;
  uint64_t depth;
  uint32_t node;
  int side = 0;   // the side of the row buffer holding its rows
  int hist = -1;  // its histogram in the pool, or -1
};

bool usable_gain(double gain) { return std::isfinite(gain) && gain > 0.0; }

// Whether a node at this depth with m rows and hessian sum sum_h is searched
// (a NaN sum does not stop it).
bool searched(uint64_t depth, uint64_t m, double sum_h, uint64_t max_depth, double mcw) {
  return depth < max_depth && m >= 2 && !(sum_h < mcw);
}

// The grower's node histograms: buffers handed out by index and reused, so a
// tree allocates only as many as are alive at once (and a kept store none
// after the first trees).
class HistPool {
 public:
  explicit HistPool(std::deque<MultiOutHist>& store) : bufs_(store) {
    for (size_t i = bufs_.size(); i-- > 0;) free_.push_back(static_cast<int>(i));
  }
  int acquire() {
    if (free_.empty()) {
      bufs_.emplace_back();
      return static_cast<int>(bufs_.size() - 1);
    }
    const int i = free_.back();
    free_.pop_back();
    return i;
  }
  void release(int& i) {
    if (i >= 0) free_.push_back(i);
    i = -1;
  }
  MultiOutHist& at(int i) { return bufs_[static_cast<size_t>(i)]; }

 private:
  std::deque<MultiOutHist>& bufs_;
  std::vector<int> free_;
};

// The node histograms of a tree's diagonal searches. With every allowed
// feature a candidate of every node (no per-node column sample) they share
// one layout, and a child's histogram may come from its parent's: the child
// with fewer rows is built from its rows, the other is the parent minus it.
// That happens only when the larger child is searched and holds at least
// max_bins rows: a smaller node is cheaper to build from its rows when its
// turn comes than to keep while it waits, and this bounds the waiting
// histograms by the rows as well as by the depth. Otherwise each node builds
// its own (on its own candidates' layout when they are sampled).
class NodeHists {
 public:
  NodeHists(const BinnedData& binned, std::span<const uint64_t> allowed, size_t K, bool subtract, size_t max_bins,
            std::deque<MultiOutHist>& store)
      : binned_(binned), K_(K), subtract_(subtract), max_bins_(max_bins), tree_layout_(binned, allowed, K), pool_(store) {}

  // The node's histogram for its candidates, built now unless its parent
  // left it one.
  MultiOutNodeSums sums(Pending& pn, std::span<const uint64_t> candidates, const MultiOutNodeRows& rows) {
    MultiOutNodeSums out;
    out.pairs = rows.pairs(pn.side, pn.start);
    out.layout = &tree_layout_;
    if (!subtract_) {
      node_layout_ = MultiOutHistLayout(binned_, candidates, K_);
      out.layout = &node_layout_;
    }
    if (pn.hist < 0) {
      pn.hist = pool_.acquire();
      multiout_hist_build(binned_, *out.layout, rows.rows(pn.side, pn.start, pn.end), out.pairs, pool_.at(pn.hist));
    }
    out.hist = &pool_.at(pn.hist);
    return out;
  }

  // Hands the parent's histogram (`parent`, released here) on to the children.
  void split(int& parent, Pending& left, bool left_searched, Pending& right, bool right_searched,
             const MultiOutNodeRows& rows) {
    const bool left_small = left.end - left.start <= right.end - right.start;
    Pending& small = left_small ? left : right;
    Pending& large = left_small ? right : left;
    const bool small_searched = left_small ? left_searched : right_searched;
    const bool large_searched = left_small ? right_searched : left_searched;
    if (subtract_ && parent >= 0 && large_searched && large.end - large.start >= max_bins_) {
      int built = pool_.acquire();
      multiout_hist_build(binned_, tree_layout_, rows.rows(small.side, small.start, small.end),
                          rows.pairs(small.side, small.start), pool_.at(built));
      multiout_hist_subtract(tree_layout_, pool_.at(parent), pool_.at(built));
      large.hist = parent;
      parent = -1;
      if (small_searched) {
        small.hist = built;
      } else {
        pool_.release(built);
      }
    }
    pool_.release(parent);
  }

  void release(int& hist) { pool_.release(hist); }

 private:
  const BinnedData& binned_;
  size_t K_;
  bool subtract_;
  size_t max_bins_;
  MultiOutHistLayout tree_layout_, node_layout_;
  HistPool pool_;
};

double kind_constant(const SplitCandidate& c) {
  if (c.is_cat_pair) return 0.044;
  if (c.is_oblique) return 0.036;
  if (c.is_cat) return 0.027;
  return 0.02;
}

// The permuted gradients of the gate, laid over the node's rows of a copy that
// otherwise equals the real data: the search reads nothing outside the node,
// so this gives the result of a fully permuted copy without one per node.
class GateOverlay {
 public:
  GateOverlay(std::span<const double> g, std::span<const double> p) : g_(g), p_(p) {}

  // Writes the values of shuffled[i] into rows[i] for every class.
  void apply(std::span<const uint32_t> rows, std::span<const uint32_t> shuffled, size_t K, size_t n) {
    if (gc_.empty()) {
      gc_.assign(g_.begin(), g_.end());
      pc_.assign(p_.begin(), p_.end());
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t r = rows[i], s = shuffled[i];
      for (size_t k = 0; k < K; ++k) gc_[k * n + r] = g_[k * n + s];
      if (!pc_.empty()) {
        for (size_t k = 0; k < K; ++k) pc_[r * K + k] = p_[s * K + k];
      }
    }
  }

  // Puts the real values of `rows` back.
  void restore(std::span<const uint32_t> rows, size_t K, size_t n) {
    for (const size_t r : rows) {
      for (size_t k = 0; k < K; ++k) gc_[k * n + r] = g_[k * n + r];
      if (!pc_.empty()) {
        for (size_t k = 0; k < K; ++k) pc_[r * K + k] = p_[r * K + k];
      }
    }
  }

  std::span<const double> g() const { return gc_; }
  std::span<const double> p() const { return pc_; }

 private:
  std::span<const double> g_, p_;
  std::vector<double> gc_, pc_;
};

}  // namespace

std::vector<uint64_t> multiout_allowed_features(const BinnedData& binned, std::span<const double> g,
                                                std::span<const double> h, std::span<const uint32_t> rows,
                                                const MultiOutGrowParams& prm) {
  const size_t K = prm.K, n = binned.n_rows, nf = binned.n_features;
  if (K == 0 || g.size() < K * n || h.size() < K * n || prm.rules.feature_mask.size() < nf) {
    throw InternalError("multi-output grower: gradients or feature mask shorter than the data");
  }
  for (uint32_t r : rows) {
    if (r >= n) throw InternalError("multi-output grower: row beyond the data");
  }
  std::vector<uint64_t> allowed;
  for (uint64_t f = 0; f < nf; ++f) {
    if (prm.rules.feature_mask[f]) allowed.push_back(f);
  }
  return allowed;
}

double multiout_min_child_weight(double mcw) { return std::isnan(mcw) ? 1e-10 : std::max(mcw, 1e-10); }

uint64_t multiout_node_capacity(uint64_t max_depth) {
  return max_depth >= 15 ? uint64_t{65536} : uint64_t{1} << (max_depth + 1);
}

double multiout_placeholder(double G0, double H0, double lambda, uint64_t rows) {
  return -G0 / ((lambda + H0) + lambda / std::sqrt(static_cast<double>(std::max<uint64_t>(rows, 1))));
}

double multiout_adaptive_threshold(uint64_t m, double sum_h, double root_h, uint64_t depth, uint64_t max_depth,
                                   uint64_t n_cand, double kind, double h_left, double h_right) {
  double thr = 0.0;
  if (m >= 3 && std::isfinite(sum_h) && sum_h > 0.0) {
    const double r = std::clamp(sum_h / std::max({root_h, sum_h, 1e-12}), 1e-9, 1.0);
    const double d = std::min(static_cast<double>(depth + 1) / static_cast<double>(max_depth), 1.0);
    thr = (1.0 + 1.5 * d * d) *
          (0.5 * std::log(std::max<double>(static_cast<double>(m), 2.0)) +
           0.35 * std::log(std::max<double>(static_cast<double>(n_cand), 2.0))) *
          kind / std::sqrt(r);
  }
  double f = std::numeric_limits<double>::infinity();
  if (h_left > 0.0 && sum_h > 0.0 && h_right > 0.0) {
    const double a = std::clamp(h_left / sum_h, 1e-9, 1.0);
    const double b = std::clamp(h_right / sum_h, 1e-9, 1.0);
    const double q = std::clamp(4.0 * a * b, 1e-4, 1.0);
    f = 1.0 + 0.25 * (1.0 / std::sqrt(q) - 1.0);
  }
  return thr * f;
}

DecisionTree grow_multiout_tree_depthwise(const BinnedData& binned, std::span<const double> g,
                                          std::span<const double> h, std::span<const double> p,
                                          std::span<const uint32_t> rows_in, const MultiOutGrowParams& prm) {
  const size_t K = prm.K, n = binned.n_rows;
  const std::vector<uint64_t> allowed = multiout_allowed_features(binned, g, h, rows_in, prm);
  const double lambda = prm.rules.lambda_reg;
  const double mcw = multiout_min_child_weight(prm.rules.min_child_weight);
  const uint64_t capacity = multiout_node_capacity(prm.max_depth);
  TreeBuilder b = tree_builder_with_capacity(capacity);
  MultiOutGrowBuffers own_buffers;
  MultiOutGrowBuffers& buffers = prm.buffers != nullptr ? *prm.buffers : own_buffers;
  MultiOutNodeRows rows(g, h, K, n, rows_in, &buffers);
  std::vector<Pending> stack;
  stack.reserve(capacity);
  std::vector<double> G, H;
  G.reserve(capacity * K);
  H.reserve(capacity * K);
  G.assign(K, 0.0);
  H.assign(K, 0.0);
  add_node(b);
  rows.class_sums(0, 0, rows.size(), G.data(), H.data());
  double root_h = 0.0;
  for (size_t k = 0; k < K; ++k) root_h += H[k];
  stack.push_back({0, rows.size(), 0, 0});

  const uint64_t n_sample = sampled_feature_count(prm.rules.colsample_bylevel, allowed.size()).value_or(0);
  const size_t max_bins = std::max<size_t>(multiout_max_bins(binned), 1);
  const bool full = K >= 3 && prm.coupled && p.size() >= n * K;
  MultiOutScanScratch scratch;
  scratch.size_for(K, max_bins, full);
  MultiOutParallelScratch parallel;
  const MultiOutData data{binned, g, h, p, K, n};
  const MultiOutSettings settings = multiout_settings(prm.rules, mcw);
  MultiOutSettings gate_settings = settings;
  gate_settings.gamma = 0.0;
  gate_settings.random_strength = 0.0;
  GateOverlay overlay(g, p);
  const bool use_search = prm.coupled || !prm.rules.extra_trees;
  // Diagonal searches read node histograms (full statistics sum their rows).
  const bool use_hists = use_search && !full;
  NodeHists hists(binned, allowed, K, n_sample == 0, max_bins, buffers.hists);

  std::vector<uint64_t> candidates;
  std::vector<uint32_t> shuffled;
  std::vector<double> GL(K), HL(K), GR(K), HR(K);
  while (!stack.empty()) {
    Pending pn = stack.back();
    stack.pop_back();
    const uint32_t node = pn.node;
    const uint64_t m = pn.end - pn.start;
    const double* Gn = &G[static_cast<size_t>(node) * K];
    const double* Hn = &H[static_cast<size_t>(node) * K];
    double sum_h = 0.0;
    for (size_t k = 0; k < K; ++k) sum_h += Hn[k];
    b.node_h_sum[node] = sum_h;
    b.node_count[node] = static_cast<uint32_t>(m);
    const double v_node = multiout_placeholder(Gn[0], Hn[0], lambda, m);

    auto make_leaf = [&] {
      b.split_features[node] = NO_FEATURE;
      b.values[node] = v_node;
      hists.release(pn.hist);
    };
    if (!searched(pn.depth, m, sum_h, prm.max_depth, mcw)) {
      make_leaf();
      continue;
    }
    candidates = allowed;
    if (n_sample > 0) {
      Rng rng(static_cast<uint64_t>(node) + prm.rules.seed * kColumnSeedMul + pn.depth * kColumnDepthMul);
      rng.slice_shuffle(std::span<uint64_t>(candidates));
      candidates.resize(std::min<size_t>(n_sample, candidates.size()));
    }
    const std::span<const uint32_t> node_rows = rows.rows(pn.side, pn.start, pn.end);
    const std::span<const double> node_g(Gn, K), node_h(Hn, K);
    MultiOutNodeSums sums;
    sums.pairs = rows.pairs(pn.side, pn.start);
    if (use_hists) sums = hists.sums(pn, candidates, rows);
    SplitCandidate cand =
        use_search ? multiout_node_split(data, settings, node_rows, candidates, node_g, node_h, scratch,
                                         prm.rules.seed + pn.depth, prm.coupled, prm.jit_catpair, pn.depth, &parallel, sums)
                   : multiout_random_threshold_split(data, settings, node_rows, node, pn.depth, node_g, node_h,
                                                     sum_h, candidates, prm.rules.seed, scratch);
    const double gain = cand.gain;
    if (!usable_gain(gain)) {
      make_leaf();
      continue;
    }
    if (use_search && binned.signal_gate > 0.0 && m >= 16) {
      const uint64_t s2 = (static_cast<uint64_t>(node) * kGateNodeMul) ^ prm.rules.seed ^ (pn.depth * kGateDepthMul);
      shuffled.assign(node_rows.begin(), node_rows.end());
      Rng rng(s2);
      rng.slice_shuffle(std::span<uint32_t>(shuffled));
      overlay.apply(node_rows, shuffled, K, n);
      const MultiOutData permuted{binned, overlay.g(), h, overlay.p(), K, n};
      const SplitCandidate pc = multiout_node_split(permuted, gate_settings, node_rows, candidates, node_g, node_h,
                                                    scratch, s2, prm.coupled, prm.jit_catpair, pn.depth, &parallel);
      overlay.restore(node_rows, K, n);
      const double gp = std::isfinite(pc.gain) ? std::max(pc.gain, 0.0) : 0.0;
      if (gain < binned.signal_gate * gp) {
        make_leaf();
        continue;
      }
    }
    // Children at the depth limit are never split: their rows need not move.
    const bool move = pn.depth + 1 < prm.max_depth;
    const size_t mid = rows.partition(pn.side, pn.start, pn.end, cand, binned, move, GL.data(), HL.data());
    if (mid == pn.start || mid == pn.end) {
      make_leaf();
      continue;
    }
    const int child_side = 1 - pn.side;
    double hl = 0.0, hr = 0.0;
    for (size_t k = 0; k < K; ++k) {
      GR[k] = Gn[k] - GL[k];
      HR[k] = Hn[k] - HL[k];
    }
    for (size_t k = 0; k < K; ++k) hl += HL[k];
    for (size_t k = 0; k < K; ++k) hr += HR[k];
    if (prm.adaptive) {
      const double limit = multiout_adaptive_threshold(m, sum_h, root_h, pn.depth, prm.max_depth,
                                                       candidates.size(), kind_constant(cand), hl, hr);
      if (gain <= limit) {
        make_leaf();
        continue;
      }
    }
    const auto [left, right] = apply_split_to_node(b, node, std::move(cand), v_node);
    G.resize((static_cast<size_t>(right) + 1) * K, 0.0);
    H.resize((static_cast<size_t>(right) + 1) * K, 0.0);
    std::copy(GL.begin(), GL.end(), G.begin() + static_cast<std::ptrdiff_t>(left * K));
    std::copy(HL.begin(), HL.end(), H.begin() + static_cast<std::ptrdiff_t>(left * K));
    std::copy(GR.begin(), GR.end(), G.begin() + static_cast<std::ptrdiff_t>(right * K));
    std::copy(HR.begin(), HR.end(), H.begin() + static_cast<std::ptrdiff_t>(right * K));
    Pending lp{pn.start, mid, pn.depth + 1, left, child_side}, rp{mid, pn.end, pn.depth + 1, right, child_side};
    hists.split(pn.hist, lp, searched(lp.depth, mid - pn.start, hl, prm.max_depth, mcw), rp,
                searched(rp.depth, pn.end - mid, hr, prm.max_depth, mcw), rows);
    stack.push_back(rp);
    stack.push_back(lp);
  }
  return tree_from_builder(std::move(b));
}

}  // namespace vellox
