#include "model/fit/vertical_prior.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/task_kind.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Slot byte of a row whose value is NaN or infinite (at most 63 edges, so
// real slots stay below 65).
constexpr uint8_t kNoSlot = 255;
constexpr double kEffectFloor = 1e-12;   // |effect| above it makes a prior
constexpr double kBinaryHessFloor = 1e-6;
constexpr double kBinaryEffectCap = 2.0;
constexpr double kBinaryDfPenalty = 0.02;
constexpr double kMaxRatio = 0.95;

uint64_t round_half_away(double v) { return saturating_cast<uint64_t>(std::round(v)); }

struct Column {
  std::vector<double> edges;
  std::vector<double> effects{0.0};
  std::vector<uint8_t> slots;  // per row; empty for a column that is never fitted
};

// One backfitting pass's view of the rows.
struct Fit {
  bool binary = false;
  double strength = 1.0;
  std::span<const double> y;
  std::vector<double> w;       // row weights
  std::vector<double> target;  // "binary": 1 for labels above 0.5, else 0
  std::vector<double> margin;
};

double logistic_loss(double margin, double t) {
  const double c = clamp_keep_nan(margin, -30.0, 30.0);
  return std::log(1.0 + std::exp(c)) - t * c;
}

double sigmoid_clamped(double margin) {
  const double c = clamp_keep_nan(margin, -30.0, 30.0);
  return 1.0 / (1.0 + std::exp(-c));
}

Column set_up_column(std::span<const double> x, uint64_t n_rows, uint64_t n_cols, uint64_t f,
                     bool categorical, uint64_t budget, uint64_t min_values) {
  Column col;
  if (categorical) return col;
  std::vector<double> finite;
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double v = x[r * n_cols + f];
    if (std::isfinite(v)) finite.push_back(v);
  }
  col.edges = vertical_prior_edges(std::move(finite), budget, min_values);
  if (col.edges.empty()) return col;
  col.effects.assign(col.edges.size() + 2, 0.0);
  col.slots.resize(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double v = x[r * n_cols + f];
    col.slots[r] = std::isfinite(v)
                       ? static_cast<uint8_t>(std::lower_bound(col.edges.begin(), col.edges.end(), v) -
                                              col.edges.begin())
                       : kNoSlot;
  }
  return col;
}

double effect_of(const Column& col, const std::vector<double>& e, uint64_t r) {
  return col.slots[r] == kNoSlot ? 0.0 : e[col.slots[r]];
}

// Candidate effects of one column with the centring weight W and the
// effective size df. "binary" counts only the slots with real curvature
// (H_b > 1e-12); "regression" centres over every slot and counts the slots
// with H_b > 0 in df.
struct Candidate {
  std::vector<double> effects;
  double weight_sum = 0.0;
  double df = 0.0;
};

Candidate candidate_effects(const Fit& fit, const Column& col) {
  const size_t n_slots = col.effects.size();
  std::vector<double> g(n_slots, 0.0), h(n_slots, 0.0);
  for (uint64_t r = 0; r < fit.margin.size(); ++r) {
    const uint8_t b = col.slots[r];
    if (b == kNoSlot) continue;
    if (fit.binary) {
      const double p = sigmoid_clamped(fit.margin[r]);
      g[b] += fit.w[r] * (p - fit.target[r]);
      h[b] += fit.w[r] * std::max(p * (1.0 - p), kBinaryHessFloor);
    } else {
      g[b] += fit.w[r] * (fit.y[r] - fit.margin[r]);
      h[b] += fit.w[r];
    }
  }
  Candidate c;
  c.effects.assign(n_slots, 0.0);
  double weighted = 0.0;
  for (size_t b = 0; b < n_slots; ++b) {
    if (fit.binary) {
      if (!(h[b] > kEffectFloor)) continue;
      c.effects[b] =
          clamp_keep_nan(-g[b] / (fit.strength + h[b]), -kBinaryEffectCap, kBinaryEffectCap);
    } else {
      c.effects[b] = g[b] / (h[b] + fit.strength);
    }
    c.weight_sum += h[b];
    weighted += c.effects[b] * h[b];
  }
  if (c.weight_sum > 0.0) {
    const double centre = weighted / c.weight_sum;
    for (double& v : c.effects) v -= centre;
  }
  const double h_min = fit.binary ? kEffectFloor : 0.0;
  for (size_t b = 0; b < n_slots; ++b) {
    if (h[b] > h_min) c.df += h[b] / (fit.strength + h[b]);
  }
  return c;
}

// Whether the candidate lowers the loss enough to pay for its size; ties and
// NaN reject. The margins do not hold the column's effect.
bool accepts(const Fit& fit, const Column& col, const Candidate& c) {
  const uint64_t n = fit.margin.size();
  if (fit.binary) {
    double old_loss = 0.0, new_loss = 0.0;
    for (uint64_t r = 0; r < n; ++r) old_loss += fit.w[r] * logistic_loss(fit.margin[r], fit.target[r]);
    for (uint64_t r = 0; r < n; ++r) {
      new_loss += fit.w[r] * logistic_loss(fit.margin[r] + effect_of(col, c.effects, r), fit.target[r]);
    }
    return new_loss + kBinaryDfPenalty * std::max(c.df, 1.0) < old_loss;
  }
  double old_sq = 0.0, new_sq = 0.0;
  for (uint64_t r = 0; r < n; ++r) {
    const double res = fit.y[r] - fit.margin[r];
    old_sq += fit.w[r] * (res * res);
    const double res_new = res - effect_of(col, c.effects, r);
    new_sq += fit.w[r] * (res_new * res_new);
  }
  const double ratio = clamp_keep_nan(c.df / std::max(c.weight_sum, 1.0), 0.0, kMaxRatio);
  const double keep = 1.0 - ratio;
  return new_sq / (keep * keep) < old_sq;
}

// One column of one cycle: remove its effect, fit candidate effects on the
// partial residuals, keep them only when they are accepted (a rejected
// column contributes nothing until a later cycle accepts it).
void backfit_column(Fit& fit, Column& col) {
  const uint64_t n = fit.margin.size();
  for (uint64_t r = 0; r < n; ++r) fit.margin[r] -= effect_of(col, col.effects, r);
  Candidate c = candidate_effects(fit, col);
  if (accepts(fit, col, c)) {
    col.effects = std::move(c.effects);
    for (uint64_t r = 0; r < n; ++r) fit.margin[r] += effect_of(col, col.effects, r);
  } else {
    std::fill(col.effects.begin(), col.effects.end(), 0.0);
  }
}

double regression_mean(std::span<const double> y, const std::vector<double>& w) {
  double wy = 0.0, ws = 0.0;
  for (size_t r = 0; r < y.size(); ++r) {
    wy += w[r] * y[r];
    ws += w[r];
  }
  if (ws > 0.0) return wy / ws;
  double sum = 0.0;
  for (double v : y) sum += v;
  return sum / static_cast<double>(y.size());
}

}  // namespace

double vertical_prior_value(const VerticalPrior& p, std::span<const double> row) {
  double t = p.mean;
  const size_t n = std::min({p.edges.size(), p.effects.size(), row.size()});
  for (size_t j = 0; j < n; ++j) {
    const std::vector<double>& effects = p.effects[j];
    if (effects.size() < 2 || !std::isfinite(row[j])) continue;
    const std::vector<double>& edges = p.edges[j];
    const size_t slot =
        static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), row[j]) - edges.begin());
    if (slot < effects.size()) t += effects[slot];
  }
  return t;
}

uint64_t vertical_prior_bin_budget(uint64_t n_rows) {
  return std::clamp<uint64_t>(round_half_away(std::sqrt(static_cast<double>(n_rows))), 4, 64);
}

std::vector<double> vertical_prior_edges(std::vector<double> values, uint64_t budget,
                                         uint64_t min_values) {
  std::vector<double> edges;
  if (values.size() < min_values || values.empty()) return edges;
  std::sort(values.begin(), values.end());
  if (!(values.back() > values.front())) return edges;
  const uint64_t m = values.size();
  const uint64_t k =
      std::min(std::max<uint64_t>(round_half_away(std::sqrt(static_cast<double>(m))), 4), budget);
  for (uint64_t j = 1; j < k; ++j) {
    const double pos = static_cast<double>(m - 1) * static_cast<double>(j) / static_cast<double>(k);
    const uint64_t idx = std::min(round_half_away(pos), m - 1);
    if (edges.empty() || values[idx] > edges.back()) edges.push_back(values[idx]);
  }
  return edges;
}

std::optional<std::vector<double>> fit_vertical_prior(
    VelloxModel& model, std::span<const double> x, std::span<const double> y, uint64_t n_rows,
    uint64_t n_cols, std::optional<std::span<const double>> sample_weight) {
  model.vertical_prior = VerticalPrior{};
  const TaskKind task = parse_task(model.task);
  const bool binary = task == TaskKind::Binary;
  uint64_t cells = 0;
  if (!model.vertical_init || n_rows == 0 || n_cols == 0 ||
      (task != TaskKind::Regression && !binary) ||
      __builtin_mul_overflow(n_rows, n_cols, &cells) || y.size() != n_rows || x.size() < cells) {
    return std::nullopt;
  }

  Fit fit;
  fit.binary = binary;
  fit.y = y;
  fit.w.resize(n_rows);
  const std::optional<std::span<const double>> cw =
      model.class_weights.size() >= 2 ? std::optional(std::span<const double>(model.class_weights))
                                      : std::nullopt;
  if (binary) fit.target.resize(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) {
    double w = 1.0;
    if (sample_weight && r < sample_weight->size()) {
      const double s = (*sample_weight)[r];
      if (std::isfinite(s) && s > 0.0) w = s;
    }
    if (binary) {
      const bool positive = y[r] > 0.5;
      fit.target[r] = positive ? 1.0 : 0.0;
      if (cw) w *= std::fmax((*cw)[positive ? 1 : 0], 0.0);
    }
    fit.w[r] = w;
  }
  const double mean = binary ? model.base_score : regression_mean(y, fit.w);
  const uint64_t budget = vertical_prior_bin_budget(n_rows);
  const double root_n = std::sqrt(static_cast<double>(n_rows));
  const double cols = static_cast<double>(n_cols);
  fit.strength = binary ? std::max(0.35 * std::max(root_n, cols), 1.0)
                        : std::max(std::max(root_n, cols), 1.0);
  const bool use_cat = model.cat_features.size() == n_cols;
  const uint64_t min_values = binary ? 8 : 4;

  // Columns are set up independently, each into its own slot.
  std::vector<Column> columns(n_cols);
  parallel_for_each(n_cols, [&](size_t f) {
    const bool categorical = use_cat && model.cat_features[f];
    columns[f] = set_up_column(x, n_rows, n_cols, f, categorical, budget, min_values);
  });

  fit.margin.assign(n_rows, mean);
  const uint64_t cycles = std::clamp<uint64_t>(model.vertical_init_cycles, 1, 8);
  for (uint64_t c = 0; c < cycles; ++c) {
    for (Column& col : columns) {
      if (col.effects.size() >= 2) backfit_column(fit, col);
    }
  }

  bool any = false;
  for (const Column& col : columns) {
    for (double v : col.effects) any = any || std::fabs(v) > kEffectFloor;
  }
  if (!any) return std::nullopt;

  // The margins handed on are the prior's row values as prediction computes
  // them (mean, then the fitted columns in order; a slot is the number of
  // edges below the value), not the running margins of the backfitting.
  std::vector<double> out(n_rows, mean);
  for (const Column& col : columns) {
    if (col.effects.size() < 2) continue;
    for (uint64_t r = 0; r < n_rows; ++r) {
      if (col.slots[r] != kNoSlot) out[r] += col.effects[col.slots[r]];
    }
  }
  VerticalPrior& p = model.vertical_prior;
  p.mean = mean;
  for (Column& col : columns) {
    p.edges.push_back(std::move(col.edges));
    p.effects.push_back(std::move(col.effects));
  }
  return out;
}

}  // namespace vellox
