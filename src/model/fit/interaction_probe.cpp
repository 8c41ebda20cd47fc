/*
 * Picks feature pairs that interact, appends one derived column per chosen pair to the training
 * bins, and records the pairs and their bin edges on the model. run_interaction_probe splits the
 * raw columns into numeric and categorical candidates, grows a few boosted probe trees on the bins
 * as they are on entry, and ranks parent/child split pairs from those trees. Numeric pairs combine
 * that ranking with an even/odd correlation screen on the raw matrix, while categorical pairs use
 * the tree ranking alone. Every append goes on the end of the bins, so last_edges must run right
 * after the matching appends to read back exactly their edges.
 */
#include "model/fit/interaction_probe.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "model/encodings/engineered_matrix.h"
#include "model/loop/objectives.h"
#include "model/task_kind.h"
#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/walk/score_update.h"
#include "util/numeric.h"
#include "util/parallel.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

constexpr uint64_t kDefaultPairBudget = 10;
constexpr uint64_t kManyRows = 5000;
constexpr uint64_t kTreesFewRows = 15;
constexpr uint64_t kTreesManyRows = 6;
constexpr uint64_t kProbeMaxDepth = 6;
// Step passed with each probe tree when its predictions are added to the running margins.
constexpr double kProbeStep = 0.3;
constexpr uint64_t kScreenMaxCandidates = 128;
constexpr uint64_t kScreenMinRows = 64;
constexpr uint64_t kScreenMinFinite = 8;
constexpr double kScreenMinMargin = 0.025;
constexpr uint64_t kMaxCategoricalPairs = 8;
// Code columns hold values 0..255, and append_code_column sizes its seen and index tables by this.
constexpr uint64_t kCodeBins = 256;

// Raw column indices split by kind, kept both as ascending lists and as per-column flags; the
// flags become rank_probe_pairs' in_set filter.
struct Candidates {
  std::vector<uint64_t> numeric, categorical;
  std::vector<bool> is_numeric, is_categorical;
};

Candidates split_candidates(const VelloxModel& m, uint64_t n_cols) {
  Candidates c;
  c.is_numeric.assign(n_cols, false);
  c.is_categorical.assign(n_cols, false);
  for (uint64_t f = 0; f < n_cols; ++f) {
    // Columns past the end of cat_features count as numeric, so an empty cat_features makes every
    // column numeric.
    if (f < m.cat_features.size() && m.cat_features[f]) {
      c.categorical.push_back(f);
      c.is_categorical[f] = true;
    } else {
      c.numeric.push_back(f);
      c.is_numeric[f] = true;
    }
  }
  return c;
}

bool categorical_pairs_allowed(const VelloxModel& m, const Candidates& c) {
  const TaskKind task = parse_task(m.task);
  return c.categorical.size() >= 2 && m.auto_cat_interactions && task != TaskKind::Poisson &&
         task != TaskKind::Regression;
}

// Starting margin for probe boosting: the label mean, mapped through log for Poisson and through
// log-odds for binary. For example, binary labels with mean 0.25 give log(0.25/0.75) ≈ -1.099. The
// 1e-6 floors keep the log finite when the mean is 0 (or 1 for binary). run_interaction_probe
// returns before reaching this when there are zero rows.
double probe_base(TaskKind task, std::span<const double> y) {
  double sum = 0.0;
  for (double v : y) sum += v;
  const double m0 = sum / static_cast<double>(y.size());
  if (task == TaskKind::Poisson) return std::log(std::fmax(m0, 1e-6));
  if (task == TaskKind::Binary) {
    const double p = clamp_keep_nan(m0, 1e-6, 0.999999);
    return std::log(p / (1.0 - p));
  }
  return m0;
}

// Writes each row's loss derivatives at its current margin into g and h, which must already have
// margin's length. Binary uses log-loss with the hessian floored at kHessFloor, Poisson defers to
// poisson_derivatives, regression with a positive huber_delta uses Huber loss, and every other
// case uses squared error.
void probe_gradients(TaskKind task, double huber_delta, std::span<const double> margin,
                     std::span<const double> y, std::vector<double>& g, std::vector<double>& h) {
  parallel_chunks(margin.size(), 4096, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const double m = margin[i];
      if (task == TaskKind::Binary) {
        const double p = 1.0 / (1.0 + std::exp(-m));
        g[i] = p - y[i];
        h[i] = std::fmax(p * (1.0 - p), kHessFloor);
      } else if (task == TaskKind::Poisson) {
        const RowDerivatives d = poisson_derivatives(y[i], m);
        g[i] = d.grad;
        h[i] = d.hess;
      } else if (task == TaskKind::Regression && huber_delta > 0.0) {
        const double r = m - y[i];
        if (std::fabs(r) <= huber_delta) {
          g[i] = r;
          h[i] = 1.0;
        } else {
          // Outside the Huber band the gradient is ±delta and the hessian delta/|r|, so delta 1
          // and r = 4 give g = 1, h = 0.25. A NaN residual fails the <= test, and its NaN passes
          // on as the gradient.
          g[i] = std::isnan(r) ? r : (r > 0.0 ? huber_delta : -huber_delta);
          h[i] = huber_delta / std::fabs(r);
        }
      } else {
        g[i] = m - y[i];
        h[i] = 1.0;
      }
    }
  });
}

// Boosts n_trees small trees on the binned features with the model's regularisation, no L1, depth
// capped at kProbeMaxDepth, every feature allowed and no monotone constraints. Gradients are
// recomputed before each tree from the margins the earlier trees moved. In this file the trees are
// used only for their split structure.
std::vector<DecisionTree> grow_probe_trees(const VelloxModel& m, const BinnedData& bins,
                                           std::span<const double> y, uint64_t n_rows,
                                           uint64_t n_trees) {
  std::vector<DecisionTree> trees;
  if (n_trees == 0) return trees;
  const TaskKind task = parse_task(m.task);
  std::vector<double> margin(n_rows, probe_base(task, y)), g(n_rows), h(n_rows);
  std::vector<uint32_t> rows(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) rows[r] = static_cast<uint32_t>(r);
  const std::vector<uint8_t> mask(bins.n_features, 1);
  const std::vector<int8_t> monotone(bins.n_features, 0);
  GrowBuffers buffers;
  GrowParams p;
  p.rules.lambda_reg = m.lambda_reg;
  p.rules.l1_reg = 0.0;
  p.rules.gamma = m.gamma;
  p.rules.min_child_weight = m.min_child_weight;
  p.max_depth = std::min<uint64_t>(m.max_depth, kProbeMaxDepth);
  p.rules.feature_mask = mask;
  p.rules.monotone = monotone;
  // One scratch set is shared by all probe trees; p only points at it, so it must outlive the
  // loop.
  p.buffers = &buffers;
  for (uint64_t t = 0; t < n_trees; ++t) {
    probe_gradients(task, m.huber_delta, margin, y, g, h);
    // The seed changes per tree, so trees fitted to similar gradients can still differ.
    p.rules.seed = m.seed + t;
    trees.push_back(grow_tree_depthwise(bins, g, h, rows, p));
    // Moves margin by the new tree at step kProbeStep before the next tree's gradients are
    // computed.
    predict_binned_parallel(trees.back(), bins, margin, kProbeStep);
  }
  return trees;
}

// Running sums of one correlation.
struct CorrSums {
  uint64_t k = 0;
  double su = 0.0, sv = 0.0, suu = 0.0, svv = 0.0, suv = 0.0;
  void add(double u, double v) {
    // Rows where either value is non-finite are skipped without counting, so k counts only rows
    // where both are finite.
    if (!std::isfinite(u) || !std::isfinite(v)) return;
    ++k;
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
  }
  // Pearson correlation from the centred sums. It returns 0 with fewer than kScreenMinFinite rows,
  // or when either centred sum of squares is not above 1e-24, a test that NaN also fails. Flooring
  // at 0 absorbs small negatives from cancellation. For u = v = 1..8: 204 - 36²/8 = 42 for both
  // sums and for the cross term, so the correlation is 1.
  double correlation() const {
    if (k < kScreenMinFinite) return 0.0;
    const double n = static_cast<double>(k);
    const double vu = std::max(suu - su * su / n, 0.0);
    const double vv = std::max(svv - sv * sv / n, 0.0);
    if (!(vu > 1e-24) || !(vv > 1e-24)) return 0.0;
    return (suv - su * sv / n) / (std::sqrt(vu) * std::sqrt(vv));
  }
};

// Columns split into their even rows (0, 2, 4, ...) followed by their odd
// rows, each half in row order, so every correlation reads contiguous memory.
struct Halves {
  uint64_t n_even = 0, n = 0;
  std::vector<double> values;  // one block of n per column
  std::span<const double> column(size_t j) const { return {values.data() + j * n, n}; }
};

Halves split_halves(std::span<const double> x, uint64_t n_rows, uint64_t stride,
                    std::span<const uint64_t> columns) {
  Halves h;
  h.n = n_rows;
  // n_even is ceil(n/2). With 5 rows, rows 0, 2 and 4 fill slots 0..2, and rows 1 and 3 fill slots
  // 3..4.
  h.n_even = (n_rows + 1) / 2;
  h.values.resize(columns.size() * n_rows);
  parallel_for_each(columns.size(), [&](size_t j) {
    double* out = h.values.data() + j * n_rows;
    // Row r lands at r/2 within its half, offset by n_even when r is odd. stride is the row length
    // of x, so stride 1 with column 0 reads a plain vector.
    for (uint64_t r = 0; r < n_rows; ++r) out[(r % 2 == 0 ? 0 : h.n_even) + r / 2] = x[r * stride + columns[j]];
  });
  return h;
}

// Even-half and odd-half correlations of u (or of u * v when v is given) with y.
std::pair<double, double> half_correlations(const Halves& h, std::span<const double> y,
                                            std::span<const double> u,
                                            std::span<const double> v = {}) {
  // Each half has its own sums, so rows of one half never affect the other half's correlation.
  CorrSums sums[2];
  const auto run = [&](CorrSums& out, uint64_t begin, uint64_t end) {
    if (v.empty()) {
      for (uint64_t i = begin; i < end; ++i) out.add(u[i], y[i]);
      return;
    }
    for (uint64_t i = begin; i < end; ++i) {
      // The product is NaN unless both factors are finite, which makes add skip the row.
      const double product = std::isfinite(u[i]) && std::isfinite(v[i]) ? u[i] * v[i] : std::nan("");
      out.add(product, y[i]);
    }
  };
  run(sums[0], 0, h.n_even);
  run(sums[1], h.n_even, h.n);
  return {sums[0].correlation(), sums[1].correlation()};
}

// Scores each pair of candidate numeric columns by how far their product's correlation with y
// exceeds both factors' own correlations, on the even and odd halves separately. A pair survives
// only if its product correlates with the same sign on both halves and its worse-half margin
// exceeds kScreenMinMargin. Example: |re| = 0.4, |ro| = 0.3 and best single correlations 0.2 and
// 0.25 give margin min(0.2, 0.05) = 0.05 and score 0.35 × 0.05 = 0.0175.
std::vector<ScoredPair> correlation_screen(std::span<const double> x, std::span<const double> y,
                                           uint64_t n_rows, uint64_t n_cols,
                                           const std::vector<uint64_t>& cand, uint64_t budget) {
  const size_t n = cand.size();
  const Halves cols = split_halves(x, n_rows, n_cols, cand);
  const std::vector<uint64_t> label_column = {0};
  const Halves labels = split_halves(y, n_rows, 1, label_column);
  const std::span<const double> ys = labels.column(0);
  std::vector<std::pair<double, double>> single(n);
  parallel_for_each(n, [&](size_t j) { single[j] = half_correlations(cols, ys, cols.column(j)); });
  // Each j writes only per_first[j], so the parallel loop needs no locking, and concatenating in j
  // order keeps the result independent of thread timing.
  std::vector<std::vector<ScoredPair>> per_first(n);
  parallel_for_each(n, [&](size_t j) {
    for (size_t k = j + 1; k < n; ++k) {
      const uint64_t a = cand[j], b = cand[k];
      const auto [re, ro] = half_correlations(cols, ys, cols.column(j), cols.column(k));
      // The single !(x > 0) test rejects opposite signs, a zero and NaN together.
      if (!(re * ro > 0.0)) continue;
      const double margin =
          std::min(std::fabs(re) - std::max(std::fabs(single[j].first), std::fabs(single[k].first)),
                   std::fabs(ro) - std::max(std::fabs(single[j].second), std::fabs(single[k].second)));
      if (!(margin > kScreenMinMargin)) continue;
      const double score = (std::fabs(re) + std::fabs(ro)) * 0.5 * margin;
      if (!std::isfinite(score) || !(score > 0.0)) continue;
      // Stored as (min, max) so a pair has one form when contains compares it.
      per_first[j].push_back({std::min(a, b), std::max(a, b), score});
    }
  });
  std::vector<ScoredPair> out;
  for (auto& list : per_first) out.insert(out.end(), list.begin(), list.end());
  sort_scored_pairs(out);
  if (out.size() > budget) out.resize(budget);
  return out;
}

// Matches (a, b) exactly, so every stored pair must use the same min/max order.
bool contains(const std::vector<U64Pair>& pairs, uint64_t a, uint64_t b) {
  return std::find(pairs.begin(), pairs.end(), U64Pair{a, b}) != pairs.end();
}

// Copies the last count edge vectors, which belong to the columns just appended; count must not
// exceed bins.bin_edges.size().
std::vector<std::vector<double>> last_edges(const BinnedData& bins, size_t count) {
  return std::vector<std::vector<double>>(bins.bin_edges.end() - static_cast<std::ptrdiff_t>(count),
                                          bins.bin_edges.end());
}

// Appends one code column as a categorical feature: its edges are the sorted
// distinct codes ([0.0] when every code is NaN), a row's bin the index of its
// code, MISSING_BIN for NaN. The lookup-key fields are not extended.
void append_code_column(BinnedData& bins, const std::vector<double>& codes) {
  // Codes index 256-entry tables directly, so every non-NaN code must be an integer in [0,
  // kCodeBins).
  std::vector<bool> seen(kCodeBins, false);
  for (double c : codes) {
    if (!std::isnan(c)) seen[static_cast<size_t>(c)] = true;
  }
  std::vector<double> edges;
  std::vector<uint16_t> index(kCodeBins, MISSING_BIN);
  for (size_t c = 0; c < kCodeBins; ++c) {
    if (!seen[c]) continue;
    // Bin numbers follow ascending code order: codes {3, 7, 200} get bins 0, 1 and 2.
    index[c] = static_cast<uint16_t>(edges.size());
    edges.push_back(static_cast<double>(c));
  }
  if (edges.empty()) edges.push_back(0.0);
  std::vector<uint16_t> col(codes.size());
  uint32_t missing = 0;
  for (size_t r = 0; r < codes.size(); ++r) {
    col[r] = std::isnan(codes[r]) ? MISSING_BIN : index[static_cast<size_t>(codes[r])];
    missing += col[r] == MISSING_BIN ? 1 : 0;
  }
  clear_row_major_cache(bins);
  // The new column's n_rows bins go after every earlier feature's block.
  bins.bin_indices.insert(bins.bin_indices.end(), col.begin(), col.end());
  bins.bin_edges.push_back(std::move(edges));
  bins.is_categorical.push_back(true);
  bins.feature_has_missing.push_back(missing > 0);
  bins.feature_non_missing_count.push_back(static_cast<uint32_t>(codes.size()) - missing);
  bins.n_features += 1;
  bins.n_raw_features += 1;
  push_sparse_column(bins, col, missing > 0);
}

}  // namespace

// With budget 10, up to 5 screened pairs come first and the probe ranking fills the rest, skipping
// duplicates. With budget 3, only 1 screened pair is taken. A short screen leaves more room for
// probe pairs, and budget 0 yields nothing because min(from_screen, 0) is 0.
std::vector<U64Pair> select_numeric_pairs(const std::vector<ScoredPair>& screened,
                                          const std::vector<ScoredPair>& probe, uint64_t budget) {
  std::vector<U64Pair> chosen;
  const uint64_t from_screen = budget < 4 ? 1 : budget / 2;
  for (const ScoredPair& p : screened) {
    if (chosen.size() >= std::min(from_screen, budget)) break;
    if (!contains(chosen, p.a, p.b)) chosen.push_back({p.a, p.b});
  }
  for (const ScoredPair& p : probe) {
    if (chosen.size() >= budget) break;
    if (!contains(chosen, p.a, p.b)) chosen.push_back({p.a, p.b});
  }
  return chosen;
}

uint64_t interaction_pair_budget(uint64_t max_interaction_features) {
  return max_interaction_features == 0 ? kDefaultPairBudget : max_interaction_features;
}

uint64_t interaction_probe_tree_count(uint64_t n_rows, uint64_t n_rounds) {
  return std::min<uint64_t>(n_rounds, n_rows < kManyRows ? kTreesFewRows : kTreesManyRows);
}

double screen_correlation(std::span<const double> u, std::span<const double> v) {
  CorrSums s;
  // When the lengths differ, only the common prefix is read.
  for (size_t i = 0; i < std::min(u.size(), v.size()); ++i) s.add(u[i], v[i]);
  return s.correlation();
}

// Equal scores fall back to ascending a and then b, so ties come out in one fixed order whatever
// the input order.
void sort_scored_pairs(std::vector<ScoredPair>& pairs) {
  stable_sort_fixed(std::span<ScoredPair>(pairs), [](const ScoredPair& l, const ScoredPair& r) {
    if (l.score != r.score) return l.score > r.score;
    if (l.a != r.a) return l.a < r.a;
    return l.b < r.b;
  });
}

// Walks each tree from node 0 with an explicit stack that carries the parent's split feature. C
// and W are tallied in ordered maps. Example: W = 2, C[a] = 3 and C[b] = 12 give 2 × sqrt(36) =
// 12.
std::vector<ScoredPair> rank_probe_pairs(std::span<const DecisionTree> trees, uint64_t n_cols,
                                         const std::vector<bool>& in_set) {
  std::map<uint64_t, uint64_t> splits;
  std::map<U64Pair, double> weights;
  for (const DecisionTree& t : trees) {
    for (uint32_t f : t.split_features) {
      // C counts every split node, including those on features outside in_set or at or beyond
      // n_cols.
      if (f != NO_FEATURE) ++splits[f];
    }
    constexpr uint64_t kNoParent = UINT64_MAX;
    std::vector<std::pair<uint64_t, uint64_t>> stack{{0, kNoParent}};
    while (!stack.empty()) {
      const auto [node, parent] = stack.back();
      stack.pop_back();
      // Leaves and out-of-range child indices end the walk down that branch.
      if (node >= t.n_nodes() || t.is_leaf(node)) continue;
      const uint64_t f = t.split_features[node];
      // Pairs with a feature at or beyond n_cols, and a feature splitting directly under itself,
      // are not counted.
      if (parent != kNoParent && f < n_cols && parent < n_cols && f != parent) {
        weights[{std::min(parent, f), std::max(parent, f)}] += 1.0;
      }
      stack.push_back({t.left_children[node], f});
      stack.push_back({t.right_children[node], f});
    }
  }
  std::vector<ScoredPair> out;
  const auto count = [&](uint64_t f) {
    const auto it = splits.find(f);
    return it == splits.end() ? 0.0 : static_cast<double>(it->second);
  };
  for (const auto& [pair, w] : weights) {
    const auto [a, b] = pair;
    if (a >= in_set.size() || b >= in_set.size() || !in_set[a] || !in_set[b]) continue;
    out.push_back({a, b, w * std::sqrt(count(a) * count(b))});
  }
  sort_scored_pairs(out);
  return out;
}

// Trees are grown before any column is appended, so the probe sees only the features the bins held
// on entry. Numeric columns are appended and their edges read back before any categorical column
// is added. Nothing changes when neither kind applies or n_rows is 0.
void run_interaction_probe(VelloxModel& m, BinnedData& bins, std::span<const double> x,
                           std::span<const double> y, uint64_t n_rows, uint64_t n_cols,
                           uint64_t n_rounds, uint64_t bin_budget) {
  const Candidates cand = split_candidates(m, n_cols);
  const bool numeric = cand.numeric.size() >= 2 && m.auto_interactions;
  const bool categorical = categorical_pairs_allowed(m, cand);
  if ((!numeric && !categorical) || n_rows == 0) return;
  const uint64_t budget = interaction_pair_budget(m.max_interaction_features);
  // One tree set serves both the numeric and the categorical ranking.
  const std::vector<DecisionTree> trees =
      grow_probe_trees(m, bins, y, n_rows, interaction_probe_tree_count(n_rows, n_rounds));

  // Only auto_interactions is tested here, so with fewer than two numeric columns this block still
  // runs: the screen is skipped and rank_probe_pairs finds no pair inside is_numeric.
  if (m.auto_interactions) {
    uint64_t cells = 0;
    std::vector<ScoredPair> screened;
    // The screen needs 2..kScreenMaxCandidates numeric columns, at least kScreenMinRows rows, and
    // an x holding n_rows × n_cols values with no overflow in that product; otherwise only the
    // probe ranking is used.
    if (cand.numeric.size() >= 2 && cand.numeric.size() <= kScreenMaxCandidates &&
        n_rows >= kScreenMinRows && !__builtin_mul_overflow(n_rows, n_cols, &cells) &&
        x.size() >= cells) {
      screened = correlation_screen(x, y, n_rows, n_cols, cand.numeric, budget);
    }
    const std::vector<U64Pair> chosen =
        select_numeric_pairs(screened, rank_probe_pairs(trees, n_cols, cand.is_numeric), budget);
    if (!chosen.empty()) {
      const ColumnList columns = numeric_interaction_columns(x, n_rows, n_cols, chosen);
      append_binned_columns(bins, columns, bin_budget);
      m.numeric_interaction_pairs = chosen;
      // Read right away, while the product columns are still the last ones in bins.
      m.numeric_interaction_edges = last_edges(bins, chosen.size());
    }
  }
  if (categorical) {
    const std::vector<ScoredPair> ranked = rank_probe_pairs(trees, n_cols, cand.is_categorical);
    std::vector<U64Pair> chosen;
    for (const ScoredPair& p : ranked) {
      // Takes the head of the tree ranking, at most min(budget, 8) pairs; the default budget of 10
      // gives 8.
      if (chosen.size() >= std::min(budget, kMaxCategoricalPairs)) break;
      chosen.push_back({p.a, p.b});
    }
    if (!chosen.empty()) {
      const ColumnList codes = categorical_interaction_columns(x, n_rows, n_cols, chosen);
      for (const std::vector<double>& c : codes) append_code_column(bins, c);
      m.categorical_interaction_pairs = chosen;
      // One code column was appended per pair in chosen order, so the last chosen.size() edge
      // vectors line up with chosen.
      m.categorical_interaction_edges = last_edges(bins, chosen.size());
    }
  }
}

}  // namespace vellox
