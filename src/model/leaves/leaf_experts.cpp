// Leaf experts: feature screening, ridge fits, step sizes, calibration gains
// and shadow trials, and the storage of admitted experts as ramp slots.
#include "model/leaves/leaf_experts.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "model/leaves/leaf_shrink.h"
#include "model/loop/new_tree.h"
#include "model/task_kind.h"
#include "tree/leaf/node_ancestor_features.h"
#include "tree/walk/walk_binned.h"
#include "util/dense_solve.h"
#include "util/errors.h"
#include "util/mix64.h"
#include "util/parallel.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

constexpr uint64_t kMaxTerms = 4;
constexpr uint64_t kMaxShadowTrials = 8;
// Share of calibration rows an expert must improve.
constexpr double kMinWinShare = 0.55;
// Streams of the shadow trials' row rotations (fit and calibration rows).
constexpr uint64_t kFitRotationStream = 0xD1B54A32D192ED03ull;
constexpr uint64_t kCalRotationStream = 0xA24BAED4963EE407ull;
constexpr uint64_t kTrialStride = 0xBF58476D1CE4E5B9ull;
// Smallest useful spread of a feature's bins and step of a model.
constexpr double kMinSpread = 1e-9;
constexpr double kMinStep = 1e-9;

// The kept features of an expert with their standardisation and, once
// fitted, the model in raw bins: c0 + sum slope_k * bin_k.
struct Expert {
  std::vector<uint32_t> features;
  std::vector<double> mean, sd;
  double c0 = 0.0;
  std::vector<double> slope;
};

// A leaf's rows: gradient pairs of its fit rows, margins and labels of its
// calibration rows, and the kept features' bins of both, row by row.
struct LeafData {
  std::vector<double> g, h;        // per fit row
  std::vector<double> margin, y;   // per calibration row
  std::vector<uint16_t> fit_bins;  // n_fit x m
  std::vector<uint16_t> cal_bins;  // n_cal x m
};

uint16_t bin_of(const BinnedData& b, uint32_t feature, uint32_t row) {
  return b.bin_indices[static_cast<size_t>(feature) * b.n_rows + row];
}

double standardised(uint16_t bin, double mean, double sd) {
  return bin == MISSING_BIN ? 0.0 : (static_cast<double>(bin) - mean) / sd;
}

double judge_loss(bool binary, double margin, double y) {
  if (!binary) return 0.5 * (margin - y) * (margin - y);
  const double m = std::clamp(margin, -50.0, 50.0);
  return y > 0.5 ? std::log(1.0 + std::exp(-m)) : std::log(1.0 + std::exp(m));
}

// Output of the expert on row i of a row-by-row bin block with m columns.
double expert_output(const Expert& e, const std::vector<uint16_t>& block, size_t i) {
  const size_t m = e.features.size();
  double out = e.c0;
  for (size_t k = 0; k < m; ++k) {
    const uint16_t b = block[i * m + k];
    if (b != MISSING_BIN) out += e.slope[k] * static_cast<double>(b);
  }
  return out;
}

struct Candidate {
  uint32_t feature;
  double mean, sd, score;
};

// The bins of the leaf's fit rows for every numeric feature, one column of
// rows.size() entries per feature (in the order of `numeric`). Read row by
// row from the row-major copy when it is valid, so each row costs one
// contiguous read instead of one scattered read per feature.
std::vector<uint16_t> leaf_columns(const BinnedData& bins, const std::vector<uint32_t>& numeric,
                                   std::span<const uint32_t> rows) {
  const size_t n = rows.size(), width = bins.n_features;
  std::vector<uint16_t> block(numeric.size() * n);
  const size_t cells = width * bins.n_rows;
  if (bins.row_major_cache_u8.size() == cells || bins.row_major_cache.size() == cells) {
    const bool narrow = bins.row_major_cache_u8.size() == cells;
    for (size_t i = 0; i < n; ++i) {
      const size_t at = static_cast<size_t>(rows[i]) * width;
      for (size_t j = 0; j < numeric.size(); ++j) {
        block[j * n + i] = narrow ? bins.row_major_cache_u8[at + numeric[j]] : bins.row_major_cache[at + numeric[j]];
      }
    }
    return block;
  }
  for (size_t j = 0; j < numeric.size(); ++j) {
    for (size_t i = 0; i < n; ++i) block[j * n + i] = bin_of(bins, numeric[j], rows[i]);
  }
  return block;
}

// Mean and population spread of the feature's present bins over the leaf's
// fit rows (`column`), and the score |sum z g| / sqrt(sum z^2 h) of its
// standardised bins.
std::optional<Candidate> screen_feature(uint32_t f, std::span<const uint16_t> column,
                                        const std::vector<double>& g, const std::vector<double>& h) {
  uint64_t present = 0;
  double sum = 0.0;
  for (const uint16_t b : column) {
    if (b == MISSING_BIN) continue;
    ++present;
    sum += static_cast<double>(b);
  }
  if (present == 0) return std::nullopt;
  const double mean = sum / static_cast<double>(present);
  double ss = 0.0;
  for (const uint16_t b : column) {
    if (b != MISSING_BIN) ss += (static_cast<double>(b) - mean) * (static_cast<double>(b) - mean);
  }
  const double sd = std::sqrt(ss / static_cast<double>(present));
  if (!std::isfinite(sd) || !(sd > kMinSpread)) return std::nullopt;
  double G = 0.0, H = 0.0;
  for (size_t i = 0; i < column.size(); ++i) {
    const double z = standardised(column[i], mean, sd);
    G += z * g[i];
    H += z * z * h[i];
  }
  if (!(H > 1e-12)) return std::nullopt;
  return Candidate{f, mean, sd, std::fabs(G) / std::sqrt(H)};
}

// Ridge fit of the Newton target on (1, z_1, ..., z_m), weights max(h, 1e-6),
// pairing the features of fit row (i + offset) mod n with the gradient pair
// of fit row i. Writes c0 and the slopes; false when a coefficient is not
// finite.
bool fit_ridge(Expert& e, const LeafData& d, size_t offset, double ridge) {
  const size_t m = e.features.size(), p = m + 1, n = d.g.size();
  std::vector<double> a(p * p, 0.0), rhs(p, 0.0), x(p);
  for (size_t i = 0; i < n; ++i) {
    const size_t src = (i + offset) % n;
    x[0] = 1.0;
    for (size_t k = 0; k < m; ++k) x[k + 1] = standardised(d.fit_bins[src * m + k], e.mean[k], e.sd[k]);
    const double w = std::fmax(d.h[i], 1e-6);
    for (size_t r = 0; r < p; ++r) {
      for (size_t c = 0; c < p; ++c) a[r * p + c] += w * x[r] * x[c];
      rhs[r] += -d.g[i] * x[r];
    }
  }
  a[0] += 1e-8;
  for (size_t k = 1; k < p; ++k) a[k * p + k] += ridge;
  const std::vector<double> beta = solve_or_zeros(p, a, rhs);
  if (!std::all_of(beta.begin(), beta.end(), [](double v) { return std::isfinite(v); })) return false;
  e.c0 = beta[0];
  e.slope.assign(m, 0.0);
  for (size_t k = 0; k < m; ++k) {
    e.slope[k] = beta[k + 1] / e.sd[k];
    e.c0 -= beta[k + 1] * e.mean[k] / e.sd[k];
  }
  return true;
}

// Bounded step of the expert on the fit rows (features rotated by offset).
double expert_step(const VelloxModel& m, const Expert& e, const LeafData& d, size_t offset) {
  const size_t n = d.g.size();
  std::vector<double> direction(n);
  for (size_t i = 0; i < n; ++i) {
    direction[i] = m.learning_rate * expert_output(e, d.fit_bins, (i + offset) % n);
  }
  return bounded_newton_step(d.g, d.h, direction, m.expert_alpha_max);
}

// Loss of the constant leaf minus the loss of the expert on each calibration
// row (the expert reading the features of row (i + offset) mod n_cal).
std::vector<double> calibration_gains(bool binary, double lr, const Expert& e, double step,
                                      const std::vector<double>& leaf_loss, const LeafData& d,
                                      size_t offset) {
  const size_t n = d.margin.size();
  std::vector<double> gains(n);
  for (size_t i = 0; i < n; ++i) {
    const double out = expert_output(e, d.cal_bins, (i + offset) % n);
    gains[i] = leaf_loss[i] - judge_loss(binary, d.margin[i] + step * lr * out, d.y[i]);
  }
  return gains;
}

// The highest robust gain of `trials` fits on rotated rows, where any link
// between features and gradients is broken (0 when none gets a step).
double shadow_level(const VelloxModel& m, bool binary, const Expert& kept, uint64_t leaf,
                    const std::vector<double>& leaf_loss, const LeafData& d) {
  const uint64_t n_fit = d.g.size(), n_cal = d.margin.size();
  if (m.expert_shadow_trials == 0 || n_fit < 2 || n_cal < 2) return 0.0;
  const uint64_t trials = std::min<uint64_t>(m.expert_shadow_trials, kMaxShadowTrials);
  const uint64_t base = m.seed + leaf * kGoldenGamma;
  double level = 0.0;
  for (uint64_t t = 0; t < trials; ++t) {
    const uint64_t fit_offset =
        splitmix64_finalize(base + kFitRotationStream + t * kTrialStride) % (n_fit - 1) + 1;
    Expert shadow = kept;
    if (!fit_ridge(shadow, d, fit_offset, m.expert_ridge_lambda)) continue;
    const double step = expert_step(m, shadow, d, fit_offset);
    if (step <= kMinStep) continue;
    const uint64_t cal_offset =
        splitmix64_finalize(base + kCalRotationStream + t * kTrialStride) % (n_cal - 1) + 1;
    const std::vector<double> gains =
        calibration_gains(binary, m.learning_rate, shadow, step, leaf_loss, d, cal_offset);
    level = std::fmax(level, trimmed_mean(gains));
  }
  return level;
}

bool is_numeric(const BinnedData& bins, uint64_t f) {
  return f < bins.n_features && (f >= bins.is_categorical.size() || !bins.is_categorical[f]);
}

// Ancestor features of the leaf that experts may use, without repeats, nearest first.
std::vector<uint32_t> ancestor_candidates(const std::vector<uint32_t>& numeric,
                                          const std::vector<uint32_t>& table, size_t leaf,
                                          uint64_t k) {
  std::vector<uint32_t> out;
  for (uint64_t s = 0; s < k; ++s) {
    const uint32_t f = table[leaf * k + s];
    if (f == NO_FEATURE || std::find(numeric.begin(), numeric.end(), f) == numeric.end()) continue;
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

// Rows of every node, in list order.
std::vector<std::vector<uint32_t>> rows_by_leaf(const DecisionTree& tree, const BinnedData& bins,
                                                std::span<const uint32_t> rows,
                                                std::span<const uint32_t> leaf_cache) {
  const std::vector<uint32_t> leaf = leaves_of_rows(tree, bins, rows, leaf_cache);
  std::vector<std::vector<uint32_t>> out(tree.n_nodes());
  for (size_t i = 0; i < rows.size(); ++i) out[leaf[i]].push_back(rows[i]);
  return out;
}

// The expert of one leaf when it is admitted.
struct Admitted {
  size_t leaf = 0;
  double step = 0.0;
  Expert expert;
};

struct LeafInputs {
  const VelloxModel* model;
  const BinnedData* bins;
  std::span<const double> grad, hess, margins, labels;
  const std::vector<uint32_t>* numeric;  // numeric features, increasing
  bool binary;
  uint64_t terms;                        // K
};

LeafData gather_rows(const LeafInputs& in, const std::vector<uint32_t>& fit,
                     const std::vector<uint32_t>& cal) {
  LeafData d;
  for (const uint32_t r : fit) {
    d.g.push_back(in.grad[r]);
    d.h.push_back(in.hess[r]);
  }
  for (const uint32_t r : cal) {
    d.margin.push_back(in.margins[r]);
    d.y.push_back(in.labels[r]);
  }
  return d;
}

void gather_bins(const LeafInputs& in, const Expert& e, const std::vector<uint32_t>& fit,
                 const std::vector<uint32_t>& cal, LeafData& d) {
  const size_t m = e.features.size();
  for (const uint32_t r : fit) {
    for (size_t k = 0; k < m; ++k) d.fit_bins.push_back(bin_of(*in.bins, e.features[k], r));
  }
  for (const uint32_t r : cal) {
    for (size_t k = 0; k < m; ++k) d.cal_bins.push_back(bin_of(*in.bins, e.features[k], r));
  }
}

// The strongest screened features (at most K), highest score first.
std::optional<Expert> choose_features(const LeafInputs& in, const std::vector<uint32_t>& fit,
                                      const LeafData& d) {
  std::vector<Candidate> candidates;
  const std::vector<uint32_t>& numeric = *in.numeric;
  const std::vector<uint16_t> block = leaf_columns(*in.bins, numeric, fit);
  const std::span<const uint16_t> columns(block);
  for (size_t j = 0; j < numeric.size(); ++j) {
    const std::span<const uint16_t> column = columns.subspan(j * fit.size(), fit.size());
    if (auto c = screen_feature(numeric[j], column, d.g, d.h)) candidates.push_back(*c);
  }
  if (candidates.empty()) return std::nullopt;
  // Highest score first, equal scores in feature order, a NaN score last.
  stable_sort_fixed(std::span<Candidate>(candidates), [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (!std::isnan(a.score) && std::isnan(b.score));
  });
  Expert e;
  const size_t m = std::min<size_t>(candidates.size(), in.terms);
  for (size_t k = 0; k < m; ++k) {
    e.features.push_back(candidates[k].feature);
    e.mean.push_back(candidates[k].mean);
    e.sd.push_back(candidates[k].sd);
  }
  return e;
}

double population_sd(const std::vector<double>& v) {
  if (v.size() < 2) return 0.0;
  double sum = 0.0;
  for (const double x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  double ss = 0.0;
  for (const double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / static_cast<double>(v.size()));
}

std::optional<Admitted> judge_leaf(const LeafInputs& in, size_t leaf, double value,
                                   const std::vector<uint32_t>& ancestors,
                                   const std::vector<uint32_t>& fit,
                                   const std::vector<uint32_t>& cal) {
  const VelloxModel& m = *in.model;
  LeafData d = gather_rows(in, fit, cal);
  std::optional<Expert> chosen = choose_features(in, fit, d);
  if (!chosen) return std::nullopt;
  Expert& e = *chosen;
  gather_bins(in, e, fit, cal, d);
  if (!fit_ridge(e, d, 0, m.expert_ridge_lambda)) return std::nullopt;
  const double lr = m.learning_rate;
  const std::vector<double> constant(d.g.size(), lr * value);
  const double leaf_step = bounded_newton_step(d.g, d.h, constant, m.expert_alpha_max);
  const double step = expert_step(m, e, d, 0);
  if (step <= kMinStep) return std::nullopt;

  const size_t n_cal = d.margin.size();
  std::vector<double> leaf_loss(n_cal);
  for (size_t i = 0; i < n_cal; ++i) {
    leaf_loss[i] = judge_loss(in.binary, d.margin[i] + leaf_step * lr * value, d.y[i]);
  }
  const std::vector<double> gains = calibration_gains(in.binary, lr, e, step, leaf_loss, d, 0);

  const bool local = !ancestors.empty() &&
                     std::all_of(e.features.begin(), e.features.end(), [&](uint32_t f) {
                       return std::find(ancestors.begin(), ancestors.end(), f) != ancestors.end();
                     });
  const double space = static_cast<double>(local ? ancestors.size() : in.numeric->size());
  const double terms = static_cast<double>(e.features.size());
  const double threshold = m.expert_epsilon +
                           population_sd(gains) * std::sqrt(static_cast<double>(n_cal)) * m.expert_se_multiplier +
                           m.expert_param_penalty * (std::log(space + 1.0) + 1.0) * terms +
                           shadow_level(m, in.binary, e, leaf, leaf_loss, d);
  if (!expert_admitted(gains, threshold)) return std::nullopt;
  return Admitted{leaf, step, std::move(e)};
}

}  // namespace

uint64_t expert_term_count(const VelloxModel& m) {
  return std::clamp<uint64_t>(m.expert_max_terms, 1, kMaxTerms);
}

double bounded_newton_step(std::span<const double> grad, std::span<const double> hess,
                           std::span<const double> direction, double cap) {
  const size_t n = direction.size();
  if (grad.size() < n || hess.size() < n) throw InternalError("Newton step: lists shorter than the direction");
  double gd = 0.0, hdd = 0.0;
  for (size_t i = 0; i < n; ++i) {
    gd += grad[i] * direction[i];
    hdd += hess[i] * direction[i] * direction[i];
  }
  const double den = hdd + 1e-6;
  if (!(den > 1e-12)) return 0.0;
  const double step = -gd / den;
  if (!(step > 0.0)) return 0.0;
  return std::min(step, cap);
}

double trimmed_mean(std::span<const double> values) {
  const size_t n = values.size();
  double sum = 0.0;
  if (n < 20) {
    for (const double v : values) sum += v;
    return sum;
  }
  std::vector<double> sorted(values.begin(), values.end());
  stable_sort_fixed(std::span<double>(sorted), [](double a, double b) { return a < b; });
  const size_t k = n / 10;
  for (size_t i = k; i < n - k; ++i) sum += sorted[i];
  return static_cast<double>(n) * (sum / static_cast<double>(n - 2 * k));
}

bool expert_admitted(std::span<const double> gains, double threshold) {
  if (gains.empty()) return false;
  const size_t wins =
      static_cast<size_t>(std::count_if(gains.begin(), gains.end(), [](double x) { return x > 0.0; }));
  const double share = static_cast<double>(wins) / static_cast<double>(gains.size());
  return share >= kMinWinShare && trimmed_mean(gains) > threshold;
}

bool calibration_split_applies(const VelloxModel& m, bool admissible, uint64_t round_trees) {
  const bool sequential = round_trees <= 1 || m.ncl_lambda > 0.0 || m.bagging_temperature > 0.0;
  const bool goss = round_trees <= 1 && m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 &&
                    !(m.bagging_temperature > 0.0) && !m.honest;
  return admissible && sequential && !(m.bagging_temperature > 0.0) && !goss;
}

void fit_leaf_experts(const VelloxModel& m, DecisionTree& tree, const BinnedData& bins,
                      std::span<const double> grad, std::span<const double> hess,
                      std::span<const double> margins, std::span<const double> labels,
                      std::span<const uint32_t> fit_rows, std::span<const uint32_t> cal_rows,
                      std::optional<uint64_t> excluded, std::span<const uint32_t> leaf_cache) {
  if (!experts_admissible(m, bins.is_categorical) || fit_rows.empty()) return;
  std::vector<uint32_t> numeric;
  for (uint64_t f = 0; f < bins.n_features; ++f) {
    if (is_numeric(bins, f) && f != excluded) numeric.push_back(static_cast<uint32_t>(f));
  }
  if (numeric.empty()) return;
  for (const std::span<const uint32_t> rows : {fit_rows, cal_rows}) {
    for (const uint32_t r : rows) {
      if (r >= grad.size() || r >= hess.size() || r >= margins.size() || r >= labels.size()) {
        throw InternalError("leaf experts: row beyond the gradient, margin or label list");
      }
    }
  }
  const uint64_t k = expert_term_count(m);
  const LeafInputs in{&m, &bins, grad, hess, margins, labels, &numeric,
                      parse_task(m.task) == TaskKind::Binary, k};
  const std::vector<std::vector<uint32_t>> fit = rows_by_leaf(tree, bins, fit_rows, leaf_cache);
  const std::vector<std::vector<uint32_t>> cal = rows_by_leaf(tree, bins, cal_rows, leaf_cache);
  const std::vector<uint32_t> ancestor_table = node_ancestor_features(tree, k);
  std::vector<size_t> leaves;
  for (size_t v = 0; v < tree.n_nodes(); ++v) {
    if (tree.is_leaf(v) && fit[v].size() >= m.expert_min_leaf && cal[v].size() >= m.expert_min_cal) {
      leaves.push_back(v);
    }
  }
  // Leaves are judged independently (each task reads shared inputs and
  // writes its own slot), and admitted in leaf order.
  std::vector<std::optional<Admitted>> judged(leaves.size());
  parallel_for_each(leaves.size(), [&](size_t i) {
    const size_t v = leaves[i];
    const std::vector<uint32_t> ancestors = ancestor_candidates(numeric, ancestor_table, v, k);
    judged[i] = judge_leaf(in, v, tree.values[v], ancestors, fit[v], cal[v]);
  });
  std::vector<Admitted> admitted;
  for (std::optional<Admitted>& a : judged) {
    if (a) admitted.push_back(std::move(*a));
  }
  if (admitted.empty()) return;
  const size_t n = tree.n_nodes();
  tree.ramp_k = k;
  tree.ramp_features.assign(n * k, NO_FEATURE);
  tree.ramp_slopes.assign(n * k, 0.0);
  for (const Admitted& a : admitted) {
    tree.values[a.leaf] = a.step * a.expert.c0;
    for (size_t j = 0; j < a.expert.features.size(); ++j) {
      tree.ramp_features[a.leaf * k + j] = a.expert.features[j];
      tree.ramp_slopes[a.leaf * k + j] = a.step * a.expert.slope[j];
    }
  }
}

}  // namespace vellox
