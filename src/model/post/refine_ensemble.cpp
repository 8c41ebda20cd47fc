// Backfitting sweeps over a trained ensemble: per-tree leaf refits against
// the other trees, with a line-searched step.
#include "model/post/refine_ensemble.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "model/loop/ensemble_margins.h"
#include "model/loop/objectives.h"
#include "model/task_kind.h"
#include "model/post/refine_leaf_fit.h"
#include "tree/leaf/node_ancestor_features.h"
#include "tree/plain_tree.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {
namespace {

// The row sample needs more rows than this to leave a useful 80%.
constexpr uint64_t kSampleMinRows = 100;
constexpr double kSampleFraction = 0.8;
constexpr uint64_t kSampleSeedOffset = 999;
constexpr double kMinLogisticHessian = 1e-16;
constexpr double kTinyCurvature = 1e-30;
constexpr double kMaxStepScale = 2.0;
constexpr int kStepNewtonIterations = 5;
// The Poisson step search ends once a step moves c by less than this, or
// after this many steps (about two per halving of the bracket at worst).
constexpr int kPoissonStepIterations = 128;
constexpr double kPoissonStepTolerance = 1e-12;
// Row loops split into fixed chunks of this many rows, in parallel from
// kParallelRows rows; sums add the chunks' partial sums in chunk order, so
// the bits never depend on the thread count.
constexpr size_t kRowChunk = 1024;
constexpr size_t kParallelRows = 4096;
// Trees with at most this many nodes fit their leaf indices in 16 bits.
constexpr uint64_t kNarrowCacheNodes = uint64_t{1} << 16;

template <class F>
void row_loop(size_t n, F&& f) {
  if (n >= kParallelRows) {
    parallel_chunks(n, kRowChunk, f);
    return;
  }
  for (size_t b = 0; b < n; b += kRowChunk) f(b, std::min(n, b + kRowChunk));
}

// Two sums over the rows, chunk by chunk in chunk order.
template <class F>
std::array<double, 2> row_sums(size_t n, F&& f) {
  const auto add = [](std::array<double, 2> a, std::array<double, 2> b) {
    return std::array<double, 2>{a[0] + b[0], a[1] + b[1]};
  };
  if (n >= kParallelRows) return ordered_reduce(n, kRowChunk, std::array<double, 2>{0.0, 0.0}, f, add);
  std::array<double, 2> acc{0.0, 0.0};
  for (size_t b = 0; b < n; b += kRowChunk) acc = add(acc, f(b, std::min(n, b + kRowChunk)));
  return acc;
}

// One tree's leaf index per training row, cached for every tree when the
// whole cache fits its budget; indices never narrow (16 bits only for trees
// of at most 65,536 nodes).
struct LeafCache {
  std::vector<std::vector<uint16_t>> narrow;
  std::vector<std::vector<uint32_t>> wide;
  bool kept = false;
};

// Leaf indices of rows [begin, end) into out[0 ..]: plain trees through a flat
// copy whose leaves carry their node index, eight rows at a time; other trees
// through the checked walk. Both give the same leaf.
template <class Out>
void walk_leaves(const DecisionTree& t, const PlainTree& flat, const BinnedData& bins,
                 size_t begin, size_t end, Out* out) {
  if (flat.empty()) {
    for (size_t r = begin; r < end; ++r) out[r - begin] = static_cast<Out>(leaf_index_binned(t, bins, r));
    return;
  }
  const uint16_t* b = bins.bin_indices.data();
  const uint64_t stride = bins.n_rows;
  double payload[kPlainGroup];
  for (size_t r = begin; r < end; r += kPlainGroup) {
    const size_t k = std::min(kPlainGroup, end - r);
    plain_walk_group(flat, k, payload, [&](size_t j, uint32_t f) { return b[f * stride + r + j]; });
    for (size_t j = 0; j < k; ++j) out[r + j - begin] = static_cast<Out>(payload[j]);
  }
}

LeafCache build_leaf_cache(const std::vector<DecisionTree>& trees, const BinnedData& bins,
                           uint64_t n_rows, uint64_t budget_bytes) {
  LeafCache c;
  uint64_t bytes = 0;
  for (const DecisionTree& t : trees) {
    const uint64_t width = t.n_nodes() <= kNarrowCacheNodes ? 2 : 4;
    if (n_rows > (budget_bytes - bytes) / width) return c;
    bytes += n_rows * width;
  }
  c.kept = true;
  c.narrow.resize(trees.size());
  c.wide.resize(trees.size());
  parallel_for_each(trees.size(), [&](size_t i) {
    const DecisionTree& t = trees[i];
    const PlainTree flat = compile_plain_leaf_index_tree(t, bins.n_features);
    if (t.n_nodes() <= kNarrowCacheNodes) {
      c.narrow[i].resize(n_rows);
      walk_leaves(t, flat, bins, 0, n_rows, c.narrow[i].data());
    } else {
      c.wide[i].resize(n_rows);
      walk_leaves(t, flat, bins, 0, n_rows, c.wide[i].data());
    }
  });
  return c;
}

void leaves_of_tree(const LeafCache& cache, size_t i, const DecisionTree& t,
                    const BinnedData& bins, std::vector<uint32_t>& leaf) {
  const size_t n = leaf.size();
  if (!cache.kept) {
    const PlainTree flat = compile_plain_leaf_index_tree(t, bins.n_features);
    row_loop(n, [&](size_t b, size_t e) { walk_leaves(t, flat, bins, b, e, leaf.data() + b); });
    return;
  }
  row_loop(n, [&](size_t b, size_t e) {
    if (!cache.narrow[i].empty()) {
      for (size_t r = b; r < e; ++r) leaf[r] = cache.narrow[i][r];
    } else {
      for (size_t r = b; r < e; ++r) leaf[r] = cache.wide[i][r];
    }
  });
}

bool has_lookup(const DecisionTree& t, size_t leaf) {
  return leaf < t.cat_lookups.size() && t.cat_lookups[leaf].has_value();
}

// What prediction adds for a tree besides the refitted part.
bool has_extras(const DecisionTree& t) {
  if (!t.ramp_slopes.empty() || !t.leaf_pair_slopes.empty() || !t.quad_slopes.empty()) return true;
  return std::any_of(t.cat_lookups.begin(), t.cat_lookups.end(),
                     [](const std::optional<CatLookup>& l) { return l.has_value(); });
}

// Slot features of a leaf: K entries, NO_FEATURE where the tree has none.
uint32_t slot_feature(const DecisionTree& t, uint64_t k, size_t leaf, uint64_t i) {
  const uint64_t j = leaf * k + i;
  return j < t.ramp_features.size() ? t.ramp_features[j] : NO_FEATURE;
}

// The refitted terms of one row: slot slopes times raw bins, then quadratic
// slopes times products of raw bins (missing bins and empty slots skipped),
// in the order the walkers add them.
double refitted_terms(const DecisionTree& t, const RefineTerms& terms, const BinnedData& bins,
                      uint64_t n_rows, size_t leaf, uint64_t r, const double* slopes,
                      const double* quad) {
  double sum = 0.0;
  for (uint64_t i = 0; i < terms.k; ++i) {
    const uint32_t f = slot_feature(t, terms.k, leaf, i);
    if (f == NO_FEATURE || f >= bins.n_features) continue;
    const uint16_t b = bins.bin_indices[f * n_rows + r];
    if (b == MISSING_BIN) continue;
    sum += slopes[i] * static_cast<double>(b);
  }
  for (size_t i = 0; i < terms.pairs.size(); ++i) {
    const uint16_t ba = bins.bin_indices[terms.pairs[i].first * n_rows + r];
    const uint16_t bb = bins.bin_indices[terms.pairs[i].second * n_rows + r];
    if (ba == MISSING_BIN || bb == MISSING_BIN) continue;
    sum += quad[i] * static_cast<double>(ba) * static_cast<double>(bb);
  }
  return sum;
}

// Term slots and quadratic pairs of every tree, laid out before the first pass.
void lay_out_terms(std::vector<DecisionTree>& trees, const RefineTerms& terms) {
  if (terms.mode != RefineTerms::Mode::None) {
    const uint64_t k = terms.k;
    for (DecisionTree& t : trees) {
      const uint64_t n = t.n_nodes();
      if (t.ramp_slopes.size() == k * n) continue;
      t.ramp_k = k;
      if (terms.empty_ramp_slots) {
        t.ramp_features.clear();
      } else if (terms.mode == RefineTerms::Mode::Linear) {
        t.ramp_features.clear();
        t.ramp_features.reserve(k * n);
        for (uint64_t v = 0; v < n; ++v) {
          t.ramp_features.insert(t.ramp_features.end(), terms.numeric.begin(), terms.numeric.end());
        }
      } else {
        t.ramp_features = node_ancestor_features(t, k);
      }
      t.ramp_slopes.resize(k * n, 0.0);
    }
  }
  if (!terms.pairs.empty()) {
    const uint64_t m = terms.pairs.size();
    for (DecisionTree& t : trees) {
      t.quad_pairs.assign(terms.pairs.begin(), terms.pairs.end());
      t.quad_n_interactions = m;
      t.quad_slopes.resize(m * t.n_nodes(), 0.0);
    }
  }
}

}  // namespace

bool refine_samples_rows(uint64_t passes, uint64_t n_rows) {
  return passes >= 2 && n_rows > kSampleMinRows;
}

void draw_refine_sample(Rng& rng, std::span<uint8_t> in_sample) {
  for (uint8_t& flag : in_sample) {
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
    flag = u < kSampleFraction ? 1 : 0;
  }
}

namespace {

// The loss a call refits on: "binary" the log-loss, "poisson" the Poisson
// loss (the loop's own derivatives), every other task squared error.
enum class RefineLoss : uint8_t { Squared, Logistic, Poisson };

RefineLoss refine_loss(const VelloxModel& m) {
  switch (parse_task(m.task)) {
    case TaskKind::Binary:
      return RefineLoss::Logistic;
    case TaskKind::Poisson:
      return RefineLoss::Poisson;
    default:
      return RefineLoss::Squared;
  }
}

// One row's derivatives at margin `margin`. The Newton step scale of the two
// curved losses reads them at the scaled candidate margin.
RowDerivatives refine_derivatives(RefineLoss loss, double label, double margin) {
  switch (loss) {
    case RefineLoss::Logistic: {
      const double p = 1.0 / (1.0 + std::exp(-margin));
      return {p - label, std::max(p * (1.0 - p), kMinLogisticHessian)};
    }
    case RefineLoss::Poisson:
      return poisson_derivatives(label, margin);
    case RefineLoss::Squared:
      break;
  }
  return {margin - label, 1.0};
}

// The working state of one refine call.
struct Refiner {
  VelloxModel& m;
  const BinnedData& bins;
  std::span<const double> y;
  uint64_t n;
  RefineTerms terms;
  LeafFitSettings fit;
  RefineLoss loss = RefineLoss::Squared;
  LeafCache cache;
  std::vector<double> margins, grad, hess, out;
  std::vector<uint32_t> leaf, order, offsets, fill;
  std::vector<uint8_t> sampled, eligible;
  std::vector<double> new_values, new_slopes, new_quad, leaf_g, leaf_h;
  LeafFitScratch scratch;

  Refiner(VelloxModel& model, const BinnedData& b, std::span<const double> labels, uint64_t n_rows)
      : m(model), bins(b), y(labels), n(n_rows), terms(refine_terms(model, b, n_rows)) {}

  double factor(size_t t) const { return tree_prediction_factor(m, t); }

  void start(std::optional<std::span<const double>> start_margins);
  void draw_sample(Rng& rng, bool active);
  void refit_tree(size_t t);
  void remove_tree(size_t t, bool lookups);
  void fit_leaves(const DecisionTree& tree);
  void fit_term_leaves(const DecisionTree& tree);
  void new_outputs(const DecisionTree& tree, bool lookups);
  std::array<double, 2> step_sums(double f, double c) const;
  double step_scale(double f) const;
  double poisson_step_scale(double f) const;
};

void Refiner::start(std::optional<std::span<const double>> start_margins) {
  margins.resize(n);
  const std::vector<DecisionTree>& trees = m.trees;
  std::vector<uint8_t> plain(trees.size());
  for (size_t t = 0; t < trees.size(); ++t) plain[t] = !has_extras(trees[t]);
  // Tree by tree over a chunk of rows: every row still adds its trees in
  // ensemble order, and each tree's cached leaves are read in sequence.
  row_loop(n, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) margins[r] = start_margins ? (*start_margins)[r] : m.base_score;
    for (size_t t = 0; t < trees.size(); ++t) {
      const DecisionTree& tree = trees[t];
      const double f = factor(t);
      if (plain[t] && cache.kept && !cache.narrow[t].empty()) {
        const uint16_t* l = cache.narrow[t].data();
        for (size_t r = b; r < e; ++r) margins[r] = margins[r] + tree.values[l[r]] * f;
      } else if (plain[t] && cache.kept) {
        const uint32_t* l = cache.wide[t].data();
        for (size_t r = b; r < e; ++r) margins[r] = margins[r] + tree.values[l[r]] * f;
      } else {
        for (size_t r = b; r < e; ++r) margins[r] = margins[r] + predict_value_binned(tree, bins, r) * f;
      }
    }
  });
}

void Refiner::draw_sample(Rng& rng, bool active) {
  if (active) draw_refine_sample(rng, sampled);
}

// First and second derivative, over the eligible rows, of the loss of
// m + c * f * o with respect to c.
std::array<double, 2> Refiner::step_sums(double f, double c) const {
  return row_sums(n, [&](size_t b, size_t e) {
    std::array<double, 2> s{0.0, 0.0};
    for (size_t r = b; r < e; ++r) {
      if (!eligible[r]) continue;
      const double lo = f * out[r];
      const RowDerivatives d = refine_derivatives(loss, y[r], margins[r] + c * lo);
      s[0] += lo * d.grad;
      s[1] += lo * lo * d.hess;
    }
    return s;
  });
}

// The Poisson loss along the new output is convex in c but exponential: from
// an overshoot (a leaf whose rows' means were tiny without the tree takes a
// huge Newton value) plain Newton steps creep back by about 1 / (f * o) each,
// and five of them left predictions of e^40 and more. So the search keeps a
// bracket [lo, hi] of [0, 2] around the minimum, narrowed by the sign of the
// derivative, and bisects it whenever a Newton step would leave it or would
// not halve the step before it; it ends at the minimum to within the
// tolerance.
double Refiner::poisson_step_scale(double f) const {
  double lo = 0.0, hi = kMaxStepScale, c = 1.0, last = hi - lo;
  for (int it = 0; it < kPoissonStepIterations; ++it) {
    const auto [g, h] = step_sums(f, c);
    // A NaN derivative (non-finite sums) ends the search where it stands.
    if (g == 0.0 || std::isnan(g)) break;
    (g > 0.0 ? hi : lo) = c;
    const double newton = c - g / h;
    const bool take = h > kTinyCurvature && newton > lo && newton < hi && 2.0 * std::fabs(newton - c) <= last;
    const double next = take ? newton : 0.5 * (lo + hi);
    last = std::fabs(next - c);
    c = next;
    if (last < kPoissonStepTolerance) break;
  }
  return c;
}

// Log-loss: at most five Newton steps on the loss of m + c * f * o, c clamped
// to [0, 2]. Poisson: the bracketed search above. Squared error: the
// closed-form c of its least squares.
double Refiner::step_scale(double f) const {
  if (loss == RefineLoss::Poisson) return poisson_step_scale(f);
  if (loss == RefineLoss::Logistic) {
    double c = 1.0;
    for (int it = 0; it < kStepNewtonIterations; ++it) {
      const auto [g, h] = step_sums(f, c);
      if (std::fabs(h) < kTinyCurvature) break;
      const double next = c - g / h;
      // A NaN step (non-finite sums) ends the search where it stands.
      if (std::isnan(next)) break;
      c = std::min(std::max(next, 0.0), kMaxStepScale);
    }
    return c;
  }
  const auto [b_sum, a_sum] = row_sums(n, [&](size_t b, size_t e) {
    std::array<double, 2> s{0.0, 0.0};
    for (size_t r = b; r < e; ++r) {
      if (!eligible[r]) continue;
      s[0] += out[r] * out[r];
      s[1] += (margins[r] - y[r]) * out[r];
    }
    return s;
  });
  if (!(b_sum > kTinyCurvature)) return 1.0;
  const double c = -a_sum / (b_sum * f);
  if (std::isnan(c)) return 1.0;
  return std::min(std::max(c, 0.0), kMaxStepScale);
}

void Refiner::fit_term_leaves(const DecisionTree& tree) {
  const size_t n_nodes = tree.n_nodes();
  const uint64_t k = terms.k;
  const size_t mq = terms.pairs.size();
  // Rows grouped by leaf, ascending within each leaf.
  offsets.assign(n_nodes + 1, 0);
  for (uint64_t r = 0; r < n; ++r) ++offsets[leaf[r] + 1];
  for (size_t v = 0; v < n_nodes; ++v) offsets[v + 1] += offsets[v];
  fill.assign(offsets.begin(), offsets.end() - 1);
  for (uint64_t r = 0; r < n; ++r) order[fill[leaf[r]]++] = static_cast<uint32_t>(r);

  static const std::vector<uint32_t> kNoSlots;
  for (size_t v = 0; v < n_nodes; ++v) {
    if (!tree.is_leaf(v)) continue;
    LeafFitRows rows{std::span<const uint32_t>(order).subspan(offsets[v], offsets[v + 1] - offsets[v]),
                     eligible, grad, hess};
    const uint64_t first_slot = v * k;
    std::span<const uint32_t> slot_features =
        first_slot + k <= tree.ramp_features.size()
            ? std::span<const uint32_t>(tree.ramp_features).subspan(first_slot, k)
            : std::span<const uint32_t>(kNoSlots);
    new_values[v] = fit_refined_leaf(rows, fit, terms, bins, slot_features, has_lookup(tree, v),
                                     std::span<double>(new_slopes).subspan(v * k, k),
                                     std::span<double>(new_quad).subspan(v * mq, mq), scratch);
  }
}

// Eligibility of every row for tree t, the tree's refitted part taken out
// of the margins, and gradients at the margins without it.
void Refiner::remove_tree(size_t t, bool lookups) {
  const DecisionTree& tree = m.trees[t];
  const std::vector<uint64_t>* bits = t < m.tree_in_sample.size() ? &m.tree_in_sample[t] : nullptr;
  if (bits && bits->size() < (n + 63) / 64) {
    throw InternalError("refine: in-sample bitset of tree " + std::to_string(t) + " too short");
  }
  const uint64_t k = terms.k;
  const size_t mq = terms.pairs.size();
  const bool with_terms = k > 0 || mq > 0;
  const double* slopes = tree.ramp_slopes.data();
  const double* quads = tree.quad_slopes.data();
  const double f = factor(t);
  row_loop(n, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      eligible[r] = sampled[r] && !(bits && ((*bits)[r / 64] >> (r % 64)) & 1u);
      const uint32_t l = leaf[r];
      if (!lookups || !has_lookup(tree, l)) {
        double part = tree.values[l];
        if (with_terms) {
          part += refitted_terms(tree, terms, bins, n, l, r, slopes + l * k, quads + l * mq);
        }
        margins[r] -= f * part;
      }
      const RowDerivatives d = refine_derivatives(loss, y[r], margins[r]);
      grad[r] = d.grad;
      hess[r] = d.hess;
    }
  });
}

void Refiner::fit_leaves(const DecisionTree& tree) {
  const size_t n_nodes = tree.n_nodes();
  new_values.assign(n_nodes, 0.0);
  new_slopes.assign(terms.k * n_nodes, 0.0);
  new_quad.assign(terms.pairs.size() * n_nodes, 0.0);
  if (terms.k > 0 || !terms.pairs.empty()) {
    fit_term_leaves(tree);
    return;
  }
  // Value-only leaves need just their gradient sums. One ascending pass adds
  // each leaf's rows in the same order as a pass over its own rows.
  leaf_g.assign(n_nodes, 0.0);
  leaf_h.assign(n_nodes, 0.0);
  for (uint64_t r = 0; r < n; ++r) {
    if (!eligible[r]) continue;
    leaf_g[leaf[r]] += grad[r];
    leaf_h[leaf[r]] += hess[r];
  }
  for (size_t v = 0; v < n_nodes; ++v) {
    if (tree.is_leaf(v)) new_values[v] = refined_ridge_value(leaf_g[v], leaf_h[v], fit);
  }
}

// The tree's new refitted output per row (0 on rows whose leaf answers from
// its lookup table).
void Refiner::new_outputs(const DecisionTree& tree, bool lookups) {
  const uint64_t k = terms.k;
  const size_t mq = terms.pairs.size();
  const bool with_terms = k > 0 || mq > 0;
  row_loop(n, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const uint32_t l = leaf[r];
      if (lookups && has_lookup(tree, l)) {
        out[r] = 0.0;
        continue;
      }
      double o = new_values[l];
      if (with_terms) {
        o += refitted_terms(tree, terms, bins, n, l, r, new_slopes.data() + l * k,
                            new_quad.data() + l * mq);
      }
      out[r] = o;
    }
  });
}

void Refiner::refit_tree(size_t t) {
  DecisionTree& tree = m.trees[t];
  const bool lookups = std::any_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                                   [](const std::optional<CatLookup>& l) { return l.has_value(); });
  leaves_of_tree(cache, t, tree, bins, leaf);
  remove_tree(t, lookups);
  fit_leaves(tree);
  new_outputs(tree, lookups);

  const double f = factor(t);
  const double c = step_scale(f);
  const uint64_t k = terms.k;
  const size_t mq = terms.pairs.size();
  for (size_t v = 0; v < tree.n_nodes(); ++v) {
    if (!tree.is_leaf(v)) continue;
    tree.values[v] = c * new_values[v];
    for (uint64_t i = 0; i < k; ++i) tree.ramp_slopes[v * k + i] = c * new_slopes[v * k + i];
    for (size_t i = 0; i < mq; ++i) tree.quad_slopes[v * mq + i] = c * new_quad[v * mq + i];
  }
  const double cf = c * f;
  row_loop(n, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) margins[r] += cf * out[r];
  });
}

}  // namespace

void refine_ensemble(VelloxModel& m, const BinnedData& bins, std::span<const double> labels,
                     uint64_t n_rows, uint64_t passes,
                     std::optional<std::span<const double>> start_margins,
                     uint64_t leaf_cache_budget_bytes) {
  if (m.trees.empty() || passes == 0) return;
  if (labels.size() < n_rows || bins.n_rows != n_rows ||
      (start_margins && start_margins->size() < n_rows)) {
    throw InternalError("refine: labels, margins or bins do not cover the training rows");
  }
  Refiner s(m, bins, labels, n_rows);
  s.fit = {m.lambda_reg, m.l1_reg, m.ramp_lambda};
  s.loss = refine_loss(m);
  lay_out_terms(m.trees, s.terms);
  s.cache = build_leaf_cache(m.trees, bins, n_rows, leaf_cache_budget_bytes);
  s.start(start_margins);
  s.grad.resize(n_rows);
  s.hess.resize(n_rows);
  s.out.resize(n_rows);
  s.leaf.resize(n_rows);
  s.order.resize(n_rows);
  s.eligible.resize(n_rows);
  s.sampled.assign(n_rows, 1);
  Rng rng(m.seed + kSampleSeedOffset);
  const bool sample = refine_samples_rows(passes, n_rows);
  for (uint64_t p = 0; p < passes; ++p) {
    s.draw_sample(rng, sample);
    for (size_t t = 0; t < m.trees.size(); ++t) s.refit_tree(t);
  }
}

}  // namespace vellox
