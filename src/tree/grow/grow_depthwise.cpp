#include "tree/grow/grow_depthwise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_group.h>

#include "tree/grow/grow_common.h"
#include "tree/grow/grow_lookahead.h"
#include "tree/leaf/node_lookup_table.h"
#include "tree/split/histogram.h"
#include "tree/split/split_accept.h"
#include "tree/split/split_audit.h"
#include "tree/split/split_search.h"
#include "tree/split/split_search_extra.h"
#include "tree/split/split_search_oblique.h"
#include "tree/tree_builder.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Extra-trees mode: the per-bin sums of a child, computed on the pool from
// its parent's partition on (for a right child, while the left subtree
// grows). They read only the child's own rows, which nothing else moves until
// the child is taken, and no seed; the child's draws need its id, which is
// known only when it comes off the stack.
struct PreparedSums {
  oneapi::tbb::task_group work;
  ExtraTreesScratch sums;
  PreparedSums() = default;
  PreparedSums(const PreparedSums&) = delete;
  PreparedSums& operator=(const PreparedSums&) = delete;
  ~PreparedSums() {
    try {
      work.wait();
    } catch (...) {  // the grower is already failing with its own error
    }
  }
};

// One pending node. Its rows are rows_[start, end); its estimation rows (when
// it is still checked on them) honest_[hstart, hend).
struct NodeTask {
  size_t start = 0, end = 0;
  uint64_t depth = 0;
  uint32_t node = 0;
  GradHessSum sums;
  FeatureGainPrior prior;
  bool has_hist = false;
  NodeHistogram hist;
  bool honest = false;
  size_t hstart = 0, hend = 0;
  std::unique_ptr<PreparedSums> prepared;
};

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

class DepthwiseGrower {
 public:
  DepthwiseGrower(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                  std::span<const uint32_t> rows, const GrowParams& p, bool allow_levels,
                  std::vector<uint32_t>* leaf_index)
      : data_(data),
        g_(g),
        h_(h),
        p_(p),
        buffers_(p.buffers ? *p.buffers : own_buffers_),
        rows_(buffers_.rows),
        pool_(buffers_.histograms) {
    rows_.resize(rows.size());
    parallel_copy(rows, rows_.data());
    allow_levels_ = allow_levels;
    leaf_index_ = leaf_index;
  }

  DecisionTree run();

 private:
  void process(NodeTask& t);
  void make_leaf(NodeTask& t, double v);
  SplitCandidate search(const NodeTask& t, const NodeRows& nr, std::span<const uint64_t> F, double noise,
                        bool interval);
  SplitCandidate search(const NodeTask& t, const NodeRows& nr, std::span<const uint64_t> F, double noise,
                        bool interval, std::span<double> gs, std::span<double> hs);
  SplitScanParams scan_params(const NodeTask& t, double noise, bool interval) const;
  void oblique_step(const NodeTask& t, const NodeRows& nr, std::span<const uint64_t> F, SplitCandidate& B) const;
  std::unique_ptr<PreparedSums> start_sums(size_t start, size_t end, uint64_t depth);
  SplitCandidate interval_recheck(const NodeTask& t, const NodeRows& nr, std::span<const uint64_t> F,
                                  SplitCandidate B);
  std::optional<size_t> honest_check(const NodeTask& t, const SplitCandidate& B);
  void child_histograms(NodeTask& t, NodeTask& left, NodeTask& right);
  double noise_for(uint64_t d, uint64_t k, size_t n) const;
  // What split acceptance reads of the grower and the node.
  NodeSplitContext split_context(const NodeTask& t, double prior, std::span<const uint64_t> F,
                                 uint32_t node) const;

  // Level mode (see run_levels).
  struct LevelNode {
    NodeTask task;
    bool split = false;
    double value = 0.0;
    SplitCandidate best;
    size_t n_left = 0;           // rows going left, once partitioned
    GradHessSum left_sums;       // the left child's sums, once partitioned
    size_t left = 0, right = 0;  // children in levels_
    uint32_t id = 0;             // tree node id, known once written
    // Split without moving rows: its children are leaves at the depth limit.
    // The rows stay in the parent's order and the partition flags of the
    // parent's range tell each row's side.
    bool rows_in_place = false;
    bool parent_in_place = false;
  };
  bool level_mode() const;
  void run_levels(NodeTask root);
  void decide(LevelNode& x);
  void split_rows(LevelNode& x, std::vector<size_t>& chunk_lefts);
  void write_levels();
  std::vector<LevelNode> levels_;
  bool allow_levels_ = true;
  std::vector<uint32_t>* leaf_index_ = nullptr;  // per-row leaf, when asked for
  void record_leaf_rows(uint32_t id, size_t start, size_t end);
  void release(NodeTask& t) {
    if (t.has_hist) release_histogram_buffer(pool_, std::move(t.hist));
    t.has_hist = false;
  }

  const BinnedData& data_;
  std::span<const double> g_, h_;
  const GrowParams& p_;
  GrowBuffers own_buffers_;
  GrowBuffers& buffers_;
  std::vector<uint32_t>& rows_;
  HistogramPool& pool_;
  std::vector<uint32_t> honest_;
  PartitionScratch tape_;
  std::vector<uint64_t> candidates_;
  std::vector<uint64_t> root_list_;
  std::optional<uint64_t> sample_m_;
  std::vector<double> gs_, hs_;  // max_bins scratch for the row searches
  ExtraTreesScratch extra_;
  TreeBuilder builder_;
  std::vector<NodeTask> stack_;
  GateScratch gate_;
  double mcw_ = 1e-10;
  SplitScanParams scan_;  // the tree's scan settings; nodes set their seed, noise and interval flag
  double h_root_ = 0.0;
  NodeSplitContext split_ctx_;  // the tree's acceptance settings; nodes set prior, depth, features and id
};

DecisionTree DepthwiseGrower::run() {
  check_grow_rows(data_, g_, h_, rows_, "grow_tree_depthwise");
  if (p_.honest_rows) {
    honest_.assign(p_.honest_rows->begin(), p_.honest_rows->end());
    check_grow_rows(data_, g_, h_, honest_, "grow_tree_depthwise");
  }
  if (leaf_index_) {
    leaf_index_->resize(data_.n_rows);
    parallel_fill(std::span<uint32_t>(*leaf_index_), NO_FEATURE);
  }
  mcw_ = floored_min_child_weight(p_.rules.min_child_weight);
  scan_ = split_scan_params(p_.rules, mcw_);
  builder_ = tree_builder_with_capacity(builder_reservation(p_.max_depth, rows_.size()));
  add_node(builder_);
  candidates_ = candidate_feature_list(data_, p_.rules.feature_mask);
  if (p_.root_feature && *p_.root_feature < data_.n_features && p_.rules.feature_mask[*p_.root_feature] == 1)
    root_list_.push_back(*p_.root_feature);
  sample_m_ = sampled_feature_count(p_.rules.colsample_bylevel, candidates_.size());
  const uint64_t max_bins = max_bin_count(data_);
  gs_.assign(max_bins, 0.0);
  hs_.assign(max_bins, 0.0);

  NodeTask t;
  t.start = 0;
  t.end = rows_.size();
  t.honest = p_.honest_rows.has_value();
  t.hend = honest_.size();
  if (pool_.n_features != candidates_.size() || pool_.stride != max_bins) {
    pool_.buffers.clear();
    pool_.n_features = candidates_.size();
    pool_.stride = max_bins;
  }
  GradHessSum root;
  // Extra-trees mode draws its cuts from the rows and keeps no histograms.
  if (!p_.rules.extra_trees && rows_.size() >= 2 && p_.max_depth > 0) {
    // The root sums are one pass in a fixed order; they run beside the root
    // histogram, which is dropped again when the root stays a leaf.
    t.hist = take_histogram_buffer(pool_);
    oneapi::tbb::parallel_invoke([&] { root = sum_grad_hess(g_, h_, rows_); },
                                 [&] { build_node_histograms(data_, NodeRows{g_, h_, rows_}, candidates_, t.hist); });
    t.has_hist = true;
    if (root.hess < mcw_) release(t);
  } else {
    root = sum_grad_hess(g_, h_, rows_);
  }
  t.sums = root;
  h_root_ = root.hess;
  split_ctx_ = tree_split_context(p_.rules, mcw_, h_root_, p_.max_depth, p_.adaptive);
  if (allow_levels_ && level_mode()) {
    run_levels(std::move(t));
    own_buffers_ = GrowBuffers();
    return tree_from_builder(std::move(builder_));
  }
  stack_.push_back(std::move(t));

  while (!stack_.empty()) {
    NodeTask task = std::move(stack_.back());
    stack_.pop_back();
    process(task);
  }
  own_buffers_ = GrowBuffers();
  return tree_from_builder(std::move(builder_));
}

void DepthwiseGrower::record_leaf_rows(uint32_t id, size_t start, size_t end) {
  if (!leaf_index_) return;
  uint32_t* out = leaf_index_->data();
  for (size_t i = start; i < end; ++i) out[rows_[i]] = id;
}

void DepthwiseGrower::make_leaf(NodeTask& t, double v) {
  builder_.split_features[t.node] = NO_FEATURE;
  builder_.values[t.node] = v;
  record_leaf_rows(t.node, t.start, t.end);
  release(t);
}

SplitCandidate DepthwiseGrower::search(const NodeTask& t, const NodeRows& nr, std::span<const uint64_t> F,
                                       double noise, bool interval) {
  return search(t, nr, F, noise, interval, gs_, hs_);
}

SplitScanParams DepthwiseGrower::scan_params(const NodeTask& t, double noise, bool interval) const {
  SplitScanParams sp = scan_;
  sp.noise_scale = noise;
  sp.interval_splits = interval;
  sp.seed = p_.rules.seed + t.depth;
  return sp;
}

SplitCandidate DepthwiseGrower::search(const NodeTask& t, const NodeRows& nr, std::span<const uint64_t> F,
                                       double noise, bool interval, std::span<double> gs, std::span<double> hs) {
  const SplitScanParams sp = scan_params(t, noise, interval);
  if (!t.has_hist) {
    return find_best_split_with_pairs(data_, nr, t.sums, sp, F, p_.rules.monotone, gs, hs, p_.jit_catpair, t.depth);
  }
  const std::span<const double> prior =
      p_.feature_gain_prior ? *p_.feature_gain_prior : std::span<const double>();
  SplitCandidate B =
      find_best_split_in_histograms(t.hist, candidates_, F, data_, t.sums, sp, p_.rules.monotone, nr, prior);
  if (p_.jit_catpair.enabled && !B.is_oblique) {
    SplitCandidate pair = cat_pair_split_search(data_, nr, t.sums, sp, B.gain, F, t.depth, p_.jit_catpair);
    if (pair.gain > B.gain) B = std::move(pair);
  }
  return B;
}

// The oblique split replaces B when its gain is finite and strictly greater.
// It reads the node's histogram when the node has one.
void DepthwiseGrower::oblique_step(const NodeTask& t, const NodeRows& nr, std::span<const uint64_t> F,
                                   SplitCandidate& B) const {
  if (!p_.sparse_oblique_splits || F.size() < 2 || t.depth >= p_.max_depth || nr.rows.size() < 16) return;
  SplitCandidate oblique = sparse_oblique_split_search(data_, nr, t.sums, scan_params(t, 0.0, false), F, p_.rules.monotone,
                                                       t.has_hist ? &t.hist : nullptr, candidates_);
  if (std::isfinite(oblique.gain) && oblique.gain > B.gain) B = std::move(oblique);
}

// Starts the per-bin sums of a child (rows [start, end) at `depth`) that may
// be searched over the whole candidate list (no per-node sampling) in
// extra-trees mode; nothing when it will be a leaf by its rows or depth. A
// child that turns out light is a leaf and drops its sums.
std::unique_ptr<PreparedSums> DepthwiseGrower::start_sums(size_t start, size_t end, uint64_t depth) {
  const size_t n = end - start;
  if (!p_.rules.extra_trees || sample_m_ || n < 2 || depth >= p_.max_depth || candidates_.empty()) return nullptr;
  auto ps = std::make_unique<PreparedSums>();
  PreparedSums* raw = ps.get();
  const std::span<const uint32_t> rows(rows_.data() + start, n);
  raw->work.run([this, raw, rows] { extra_trees_bin_sums(data_, NodeRows{g_, h_, rows}, candidates_, raw->sums); });
  return ps;
}

SplitCandidate DepthwiseGrower::interval_recheck(const NodeTask& t, const NodeRows& nr,
                                                 std::span<const uint64_t> F, SplitCandidate B) {
  SplitCandidate plain = search(t, nr, F, p_.rules.random_strength, false);
  if (!positive_finite(plain.gain) || plain.is_oblique || plain.is_cat_pair) return B;
  const uint64_t mix = (t.depth * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{t.node} * 0xBF58476D1CE4E5B9ULL) ^ p_.rules.seed;
  std::vector<uint32_t> held;
  for (const uint32_t r : nr.rows)
    if (((uint64_t{r} * 0xD6E8FD9D50D51735ULL + mix) >> 63) == 0) held.push_back(r);
  if (held.size() < 48 || held.size() == nr.rows.size()) return B;
  const GradHessSum hs = sum_grad_hess(g_, h_, held);
  const double a_int =
      audit_split_holdout(data_, g_, h_, nr.rows, held, B, t.sums, hs, p_.rules.lambda_reg, p_.rules.l1_reg, mcw_);
  const double a_plain =
      audit_split_holdout(data_, g_, h_, nr.rows, held, plain, t.sums, hs, p_.rules.lambda_reg, p_.rules.l1_reg, mcw_);
  if (std::isfinite(a_int) && a_int > std::fmax(a_plain, 0.0) * 1.15 + 1e-12) return B;
  return plain;
}

// Partitions the node's estimation rows by B and returns their left count
// when B also gains on them; nothing when it does not.
std::optional<size_t> DepthwiseGrower::honest_check(const NodeTask& t, const SplitCandidate& B) {
  const std::span<uint32_t> est(honest_.data() + t.hstart, t.hend - t.hstart);
  const size_t nl = partition_rows(est, SplitRouter(B, data_), tape_);
  const GradHessSum l = sum_grad_hess(g_, h_, est.first(nl));
  const GradHessSum all = sum_grad_hess(g_, h_, est);
  const double lam = p_.rules.lambda_reg;
  const double gr = all.grad - l.grad;
  const double hg = l.grad * l.grad / (l.hess + lam) + gr * gr / (all.hess - l.hess + lam) -
                    all.grad * all.grad / (all.hess + lam);
  if (!positive_finite(hg)) return std::nullopt;
  return nl;
}

// Histograms of the children: the smaller child is built from its rows and
// the other one is the parent minus it, computed in the parent's buffer.
void DepthwiseGrower::child_histograms(NodeTask& t, NodeTask& left, NodeTask& right) {
  if (!t.has_hist) return;
  if (t.depth + 1 >= p_.max_depth) {
    release(t);
    return;
  }
  const size_t nl = left.end - left.start;
  const size_t nr = right.end - right.start;
  if (nl < 2 && nr < 2) {
    release(t);
    return;
  }
  const NodeTask& small = left_child_is_built(nl, nr) ? left : right;
  NodeHistogram built = take_histogram_buffer(pool_);
  build_node_histograms(data_, NodeRows{g_, h_, std::span<const uint32_t>(rows_).subspan(small.start, small.end - small.start)},
                        candidates_, built);
  subtract_histograms(t.hist, built, t.hist);
  hand_out_child_histograms(t, std::move(built), left, right, nl, nr, pool_);
}

NodeSplitContext DepthwiseGrower::split_context(const NodeTask& t, double prior, std::span<const uint64_t> F,
                                                uint32_t node) const {
  NodeSplitContext ctx = split_ctx_;
  ctx.prior = prior;
  ctx.depth = t.depth;
  ctx.features = F;
  ctx.node = node;
  return ctx;
}

double DepthwiseGrower::noise_for(uint64_t d, uint64_t k, size_t n) const {
  if (!(p_.thermal > 0.0)) return p_.rules.random_strength;
  const double kk = static_cast<double>(std::max<uint64_t>(k, 2));
  const int64_t dd = d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
  return std::min(p_.thermal * std::sqrt(2.0 * std::log(64.0 * kk)) * powi(p_.thermal_depth_gamma, dd) /
                      std::pow(static_cast<double>(n), p_.thermal_n_exp),
                  3.0);
}

void DepthwiseGrower::process(NodeTask& t) {
  const size_t n = t.end - t.start;
  const uint32_t i = t.node;
  const uint64_t d = t.depth;
  const GradHessSum S = t.sums;
  const double v = damped_node_value(S.grad, S.hess, n, p_.rules.lambda_reg, p_.rules.l1_reg);
  builder_.node_h_sum[i] = S.hess;
  builder_.node_count[i] = node_count_of(n);

  const NodeRows nr{g_, h_, std::span<const uint32_t>(rows_).subspan(t.start, n)};
  if (n < 2 || d >= p_.max_depth || S.hess < mcw_) {
    if (p_.rules.cat_lookup_smooth > 0.0) builder_.cat_lookups[i] = node_lookup_table(data_, nr, S, p_.rules, v);
    make_leaf(t, v);
    return;
  }

  std::vector<uint64_t> sampled;
  std::span<const uint64_t> F;
  if (d == 0 && !root_list_.empty()) {
    F = root_list_;
  } else if (sample_m_) {
    sampled = sample_features(candidates_, *sample_m_, uint64_t{i} + p_.rules.seed * 2654435761ULL + d * 1000003ULL);
    F = sampled;
  } else {
    F = candidates_;
  }
  const uint64_t k = F.size();

  const double noise = noise_for(d, k, n);
  const bool interval = p_.interval_splits && d == 0;

  SplitCandidate B;
  if (p_.rules.extra_trees) {
    // Extra-trees mode: hashed cuts only; no pair, oblique or lookahead
    // search and no interval re-check.
    const SplitScanParams sp = scan_params(t, 0.0, false);
    if (t.prepared) {
      t.prepared->work.wait();
      B = extra_trees_draws(data_, S, sp, F, p_.rules.seed + d + i, p_.rules.monotone, t.prepared->sums);
      t.prepared.reset();
    } else {
      B = extra_trees_split_search(data_, nr, S, sp, F, p_.rules.seed + d + i, p_.rules.monotone, extra_);
    }
  } else {
    B = search(t, nr, F, noise, interval);
    oblique_step(t, nr, F, B);
  }

  if (!p_.rules.extra_trees && p_.lookahead_alpha > 0.0 && d + 1 < p_.max_depth && k >= 2 && n >= 16 && B.gain > 0.0) {
    LookaheadContext la;
    la.data = &data_;
    la.rows = nr;
    la.node = S;
    la.h_root = h_root_;
    la.depth = d;
    la.max_depth = p_.max_depth;
    la.features = F;
    la.seed = p_.rules.seed + i + 31 * d;
    la.scan = scan_;  // noise and the seed come from the lookahead's own settings
    la.scan.noise_scale = 0.0;
    la.scan.seed = 0;
    la.random_strength = p_.rules.random_strength;
    la.interval_splits = interval;
    la.monotone = p_.rules.monotone;
    la.alpha = p_.lookahead_alpha;
    la.leaf_model = p_.leaf_model;
    la.lookup_smooth = p_.rules.cat_lookup_smooth;
    la.grad_scratch = gs_;
    la.hess_scratch = hs_;
    B = lookahead_choose(la, std::move(B));
  }

  // A lookup table that beats the split keeps the node a leaf.
  if (p_.rules.cat_lookup_smooth > 0.0) {
    if (std::optional<CatLookup> table = node_lookup_table(data_, nr, S, p_.rules, v, B.gain)) {
      builder_.cat_lookups[i] = std::move(table);
      make_leaf(t, v);
      return;
    }
  }

  if (!p_.rules.extra_trees && B.is_cat && !B.is_cat_pair && B.feature < data_.n_features &&
      !data_.is_categorical[B.feature] && interval && n >= 96 && positive_finite(B.gain)) {
    B = interval_recheck(t, nr, F, std::move(B));
  }

  const double p = prior_value(t.prior, B.feature);
  const double score = evaluate_node_split(data_, nr, S, B, split_context(t, p, F, i), &gate_);
  if (!(score > 0.0)) {
    make_leaf(t, v);
    return;
  }

  std::optional<size_t> honest_left;
  if (t.honest && t.hend - t.hstart >= 8) {
    honest_left = honest_check(t, B);
    if (!honest_left) {
      make_leaf(t, v);
      return;
    }
  }

  const SplitRouter router(B, data_);
  const size_t nl = partition_rows(std::span<uint32_t>(rows_).subspan(t.start, n), router, tape_);
  if (nl == 0 || nl == n) {
    make_leaf(t, v);
    return;
  }
  // Both children's rows are final: their per-bin sums start now, beside the
  // rest of this node's work and, for the right child, its left sibling's
  // subtree.
  std::unique_ptr<PreparedSums> left_sums = start_sums(t.start, t.start + nl, d + 1);
  std::unique_ptr<PreparedSums> right_sums = start_sums(t.start + nl, t.end, d + 1);
  const GradHessSum L = split_left_sums(B, g_, h_, std::span<const uint32_t>(rows_).subspan(t.start, nl));
  const GradHessSum R{S.grad - L.grad, S.hess - L.hess};

  FeatureGainPrior child_prior;
  if (p_.adaptive) {
    const double pen = split_complexity_penalty(d, p_.max_depth, n, k, B, S.hess, h_root_, L.hess, R.hess, p);
    child_prior = update_feature_gain_prior(t.prior, B.feature, score, pen);
  } else {
    child_prior = std::move(t.prior);
  }

  const auto [left_id, right_id] = apply_split_to_node(builder_, i, std::move(B), v);

  NodeTask left, right;
  left.start = t.start;
  left.end = t.start + nl;
  right.start = t.start + nl;
  right.end = t.end;
  left.depth = right.depth = d + 1;
  left.node = left_id;
  right.node = right_id;
  left.sums = L;
  right.sums = R;
  if (honest_left) {
    left.honest = right.honest = true;
    left.hstart = t.hstart;
    left.hend = t.hstart + *honest_left;
    right.hstart = left.hend;
    right.hend = t.hend;
  }
  child_histograms(t, left, right);
  left.prepared = std::move(left_sums);
  right.prepared = std::move(right_sums);
  right.prior = child_prior;
  left.prior = std::move(child_prior);
  stack_.push_back(std::move(right));
  stack_.push_back(std::move(left));
}


// Level mode grows the same tree as the node-by-node walk, one depth at a
// time: every node of a depth is searched, then partitioned, then given its
// children's histograms, each step over all nodes of the depth at once, so
// small nodes still keep the whole pool busy. Node ids are handed out in the
// walk's order only when the tree is written, so this mode is taken only when
// no choice at a node depends on its id or on nodes decided before it in that
// order: no per-node feature sampling, lookahead, interval re-check, adaptive
// prior, estimation rows, pessimism, signal gate, extra-trees draws (seeded
// by the id) or leaf lookup tables (decide() has no lookup steps). The
// oblique and categorical-pair searches read no id (their audits are salted
// by features, depth and row count) and run in decide().
bool DepthwiseGrower::level_mode() const {
  return !sample_m_ && !(p_.lookahead_alpha > 0.0) && !(p_.rules.cat_lookup_smooth > 0.0) && !p_.interval_splits &&
         !p_.adaptive && !p_.honest_rows && !p_.rules.extra_trees && !(data_.split_pessimism > 0.0) &&
         !(data_.signal_gate > 0.0);
}

// The walk's steps up to the partition for one node: a leaf, or the split to
// apply. Uses no state shared with other nodes of its depth.
void DepthwiseGrower::decide(LevelNode& x) {
  NodeTask& t = x.task;
  const size_t n = t.end - t.start;
  const uint64_t d = t.depth;
  const GradHessSum S = t.sums;
  x.value = damped_node_value(S.grad, S.hess, n, p_.rules.lambda_reg, p_.rules.l1_reg);
  x.split = false;
  if (n < 2 || d >= p_.max_depth || S.hess < mcw_) return;
  const std::span<const uint64_t> F = d == 0 && !root_list_.empty() ? std::span<const uint64_t>(root_list_)
                                                                    : std::span<const uint64_t>(candidates_);
  const NodeRows nr{g_, h_, std::span<const uint32_t>(rows_).subspan(t.start, n)};
  std::vector<double> gs, hs;  // only the search without a histogram reads them
  if (!t.has_hist) {
    gs.assign(gs_.size(), 0.0);
    hs.assign(hs_.size(), 0.0);
  }
  SplitCandidate B = search(t, nr, F, noise_for(d, F.size(), n), false, gs, hs);
  oblique_step(t, nr, F, B);
  // The id is not known yet; level mode is taken only where it is not read.
  const double score =
      evaluate_node_split(data_, nr, S, B, split_context(t, prior_value(t.prior, B.feature), F, 0), nullptr);
  if (!(score > 0.0)) return;
  x.best = std::move(B);
  x.split = true;
}

// Partitions a split node's rows and sets up its two children (appended to
// levels_ by the caller); an empty side makes it a leaf.
void DepthwiseGrower::split_rows(LevelNode& x, std::vector<size_t>& chunk_lefts) {
  NodeTask& t = x.task;
  const size_t n = t.end - t.start;
  const SplitRouter router(x.best, data_);
  const std::span<uint32_t> rows = std::span<uint32_t>(rows_).subspan(t.start, n);
  // The nodes of a depth hold disjoint row ranges; each partitions in the
  // same range of the shared space.
  uint8_t* flags = buffers_.partition_flags.data() + t.start;
  // Children at the depth limit are leaves: only their row counts are read
  // (their sums come with the split), and the per-row leaf list can follow
  // each row's side. Without known sums the left rows are summed, so they
  // must be moved.
  x.rows_in_place = t.depth + 1 >= p_.max_depth && std::isfinite(x.best.left_grad_sum) &&
                    std::isfinite(x.best.left_hess_sum);
  size_t nl = 0;
  if (x.rows_in_place) {
    nl = leaf_index_ ? mark_rows_left(rows, router, flags) : count_rows_left(rows, router);
  } else {
    const PartitionSpace space{buffers_.partition_tape.data() + t.start, flags,
                               buffers_.partition_origin.data() + t.start, &chunk_lefts};
    nl = partition_rows(rows, router, space);
  }
  if (nl == 0 || nl == n) {
    x.split = false;
    return;
  }
  x.n_left = nl;
  // Sums the split did not bring are summed over the left rows here, where
  // the nodes of a depth run in parallel.
  x.left_sums = split_left_sums(x.best, g_, h_, std::span<const uint32_t>(rows_).subspan(t.start, nl));
}

void DepthwiseGrower::run_levels(NodeTask root) {
  levels_.clear();
  levels_.push_back(LevelNode{});
  levels_[0].task = std::move(root);
  const size_t n_rows = rows_.size();
  if (buffers_.partition_tape.size() < n_rows) {
    buffers_.partition_tape.resize(n_rows);
    buffers_.partition_origin.resize(n_rows);
    buffers_.partition_flags.resize(n_rows);
  }
  std::vector<std::vector<size_t>>& chunk_lefts = buffers_.partition_chunks;
  for (size_t begin = 0, end = 1; begin < end; begin = end, end = levels_.size()) {
    const size_t count = end - begin;
    parallel_for_each(count, [&](size_t j) { decide(levels_[begin + j]); });

    std::vector<size_t> split;
    for (size_t j = begin; j < end; ++j) {
      if (levels_[j].split) split.push_back(j);
      else release(levels_[j].task);
    }
    if (chunk_lefts.size() < split.size()) chunk_lefts.resize(split.size());
    parallel_for_each(split.size(), [&](size_t q) { split_rows(levels_[split[q]], chunk_lefts[q]); });

    // Children: left then right, each from the parent's rows.
    std::vector<size_t> built;  // parents whose small child is built from rows
    for (const size_t j : split) {
      LevelNode& x = levels_[j];
      if (!x.split) {
        release(x.task);
        continue;
      }
      const NodeTask& t = x.task;
      const size_t nl = x.n_left;
      const size_t n = t.end - t.start;
      const GradHessSum L = x.left_sums;
      const GradHessSum R{t.sums.grad - L.grad, t.sums.hess - L.hess};
      x.left = levels_.size();
      x.right = x.left + 1;
      LevelNode left, right;
      left.parent_in_place = right.parent_in_place = x.rows_in_place;
      left.task.start = t.start;
      left.task.end = t.start + nl;
      right.task.start = t.start + nl;
      right.task.end = t.end;
      left.task.depth = right.task.depth = t.depth + 1;
      left.task.sums = L;
      right.task.sums = R;
      right.task.prior = t.prior;
      left.task.prior = t.prior;
      levels_.push_back(std::move(left));
      levels_.push_back(std::move(right));
      // Same choices as child_histograms.
      LevelNode& p = levels_[j];
      if (!p.task.has_hist) continue;
      if (p.task.depth + 1 >= p_.max_depth || (nl < 2 && n - nl < 2)) {
        release(p.task);
        continue;
      }
      built.push_back(j);
    }
    // Histograms of the small children of every parent of the depth at once;
    // the large child is the parent minus it, in the parent's buffer.
    std::vector<NodeHistogram> fresh(built.size());
    for (NodeHistogram& b : fresh) b = take_histogram_buffer(pool_);
    parallel_for_each(built.size(), [&](size_t q) {
      LevelNode& p = levels_[built[q]];
      const LevelNode& l = levels_[p.left];
      const LevelNode& r = levels_[p.right];
      const size_t nl = l.task.end - l.task.start;
      const size_t nr = r.task.end - r.task.start;
      const NodeTask& small = left_child_is_built(nl, nr) ? l.task : r.task;
      build_node_histograms(
          data_,
          NodeRows{g_, h_, std::span<const uint32_t>(rows_).subspan(small.start, small.end - small.start)},
          candidates_, fresh[q]);
      subtract_histograms(p.task.hist, fresh[q], p.task.hist);
    });
    for (size_t q = 0; q < built.size(); ++q) {
      LevelNode& p = levels_[built[q]];
      NodeTask& l = levels_[p.left].task;
      NodeTask& r = levels_[p.right].task;
      hand_out_child_histograms(p.task, std::move(fresh[q]), l, r, l.end - l.start, r.end - r.start, pool_);
    }
  }
  write_levels();
}

// Writes the decided tree in the node-by-node walk's order (a stack, the left
// child on top), which is the order that fixes the node ids.
void DepthwiseGrower::write_levels() {
  std::vector<size_t> stack{0};
  std::vector<size_t> leaves, in_place;
  levels_[0].id = 0;
  while (!stack.empty()) {
    const size_t stack_index = stack.back();
    LevelNode& x = levels_[stack_index];
    stack.pop_back();
    const uint32_t i = x.id;
    const size_t n = x.task.end - x.task.start;
    builder_.node_h_sum[i] = x.task.sums.hess;
    builder_.node_count[i] = node_count_of(n);
    if (!x.split) {
      builder_.split_features[i] = NO_FEATURE;
      builder_.values[i] = x.value;
      if (leaf_index_ && !x.parent_in_place) leaves.push_back(stack_index);
      continue;
    }
    const auto [left_id, right_id] = apply_split_to_node(builder_, i, std::move(x.best), x.value);
    levels_[x.left].id = left_id;
    levels_[x.right].id = right_id;
    if (leaf_index_ && x.rows_in_place) in_place.push_back(stack_index);
    stack.push_back(x.right);
    stack.push_back(x.left);
  }
  // Leaves hold disjoint row ranges (a row repeated in the list stays in one
  // leaf), so they are recorded in parallel.
  parallel_for_each(leaves.size() + in_place.size(), [&](size_t k) {
    if (k < leaves.size()) {
      const LevelNode& x = levels_[leaves[k]];
      record_leaf_rows(x.id, x.task.start, x.task.end);
      return;
    }
    const LevelNode& x = levels_[in_place[k - leaves.size()]];
    const uint32_t left_id = levels_[x.left].id, right_id = levels_[x.right].id;
    const uint8_t* flags = buffers_.partition_flags.data();
    uint32_t* out = leaf_index_->data();
    // A row listed twice sits in two chunks but takes one side: the relaxed
    // stores write the same value and cost what plain ones do.
    parallel_chunks(x.task.end - x.task.start, size_t{1} << 14, [&](size_t b, size_t e) {
      for (size_t i = x.task.start + b; i < x.task.start + e; ++i)
        std::atomic_ref<uint32_t>(out[rows_[i]]).store(flags[i] ? left_id : right_id, std::memory_order_relaxed);
    });
  });
  levels_.clear();
}

}  // namespace

DecisionTree grow_tree_depthwise(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                                 std::span<const uint32_t> rows, const GrowParams& params,
                                 std::vector<uint32_t>* leaf_index) {
  DepthwiseGrower grower(data, g, h, rows, params, true, leaf_index);
  return grower.run();
}

DecisionTree grow_tree_depthwise_node_by_node(const BinnedData& data, std::span<const double> g,
                                              std::span<const double> h, std::span<const uint32_t> rows,
                                              const GrowParams& params,
                                              std::vector<uint32_t>* leaf_index) {
  DepthwiseGrower grower(data, g, h, rows, params, false, leaf_index);
  return grower.run();
}

}  // namespace vellox
