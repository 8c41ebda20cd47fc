// Set-up of the synthesised-feature search and its base candidates: variance
// ranking, hinges, ratios, differences, gates and per-category statistics.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tree/walk/synth/ltso_columns.h"
#include "tree/walk/synth/ltso_stages.h"
#include "tree/walk/virtual_features.h"
#include "util/env_text.h"
#include "util/errors.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The level lookup of a per-category kind is one halving search over at
// most this many codes.
constexpr size_t kMaxCategoryLevels = 128;

// An out-of-range feature index throws InternalError instead of reading past the column list.
const std::vector<double>& column_at(std::span<const std::vector<double>> columns, uint64_t f) {
  if (f >= columns.size()) {
    throw InternalError("synthesised-feature search: feature " + std::to_string(f) +
                        " beyond the " + std::to_string(columns.size()) + " training columns");
  }
  return columns[f];
}

uint32_t index32(uint64_t f) { return static_cast<uint32_t>(f); }

// A two-operand training column over the shorter operand: `formula(a, b)`
// where both are finite, NaN elsewhere.
template <class Formula>
std::vector<double> pair_column(const std::vector<double>& a, const std::vector<double>& b,
                                Formula&& formula) {
  // The output is as long as the shorter operand, so rows beyond it are dropped rather than
  // padded.
  const size_t n = std::min(a.size(), b.size());
  std::vector<double> out(n);
  for (size_t r = 0; r < n; ++r) {
    out[r] = std::isfinite(a[r]) && std::isfinite(b[r]) ? formula(a[r], b[r]) : kNaN;
  }
  return out;
}

// The held-out column is rebuilt from def with the same clip flag, so training and held-out values
// get the same treatment before push_candidate assesses them.
void add(std::vector<SearchCandidate>& out, const SearchData& data, std::vector<double> train,
         VirtualFeatureDef def, bool clip) {
  SearchCandidate c;
  c.train = clip ? winsorize_column(train) : std::move(train);
  c.eval = holdout_column(data, def, clip);
  c.def = std::move(def);
  push_candidate(data, std::move(c), out);
}

// With t = 2, x = 5 gives pos 3 and neg 0, and x = 1 gives pos 0 and neg 1; non-finite x stays NaN
// until winsorize_column turns it into 0.
void add_hinges(const SearchData& data, uint64_t i, double t, std::vector<SearchCandidate>& out) {
  const std::vector<double>& x = column_at(data.columns, i);
  std::vector<double> pos(x.size()), neg(x.size());
  for (size_t r = 0; r < x.size(); ++r) {
    const bool finite = std::isfinite(x[r]);
    pos[r] = finite ? std::fmax(x[r] - t, 0.0) : kNaN;
    neg[r] = finite ? std::fmax(t - x[r], 0.0) : kNaN;
  }
  add(out, data, std::move(pos), vdef::HingePos{index32(i), t}, true);
  add(out, data, std::move(neg), vdef::HingeNeg{index32(i), t}, true);
}

void add_ratio_and_diff(const SearchData& data, uint64_t i, uint64_t j, double ratio_eps_scale,
                        std::vector<SearchCandidate>& out) {
  const std::vector<double>& xi = column_at(data.columns, i);
  const std::vector<double>& xj = column_at(data.columns, j);
  const FiniteSpread spread = finite_spread(xj);
  // The denominator offset scales with xj's standard deviation: scale 0.1 and variance 4 give d =
  // 0.2, so a = 1 and b = -0.3 yield 1 / (0.2 + 0.3) = 2. With fewer than two finite values d is
  // the scale itself.
  const double d =
      spread.count >= 2 ? ratio_eps_scale * std::sqrt(spread.variance) : ratio_eps_scale;
  // The 1e-6 floor keeps the denominator positive when xj has no spread or the scale is 0.
  const double eps_floor = std::fmax(d, 1e-6);
  add(out, data,
      pair_column(xi, xj, [&](double a, double b) { return a / (eps_floor + std::fabs(b)); }),
      vdef::Ratio{index32(i), index32(j), eps_floor}, true);
  // The difference is not winsorized, unlike the ratio.
  add(out, data, pair_column(xi, xj, [](double a, double b) { return a - b; }),
      vdef::Diff{index32(i), index32(j)}, false);
}

void add_gates(const SearchData& data, uint64_t g, double t, uint64_t v,
               std::vector<SearchCandidate>& out) {
  const std::vector<double>& xg = column_at(data.columns, g);
  const std::vector<double>& xv = column_at(data.columns, v);
  // GatedAbove passes v where g is above t and gives 0 elsewhere; GatedBelow is its complement,
  // passing v where g is at or below t.
  add(out, data, pair_column(xg, xv, [&](double a, double b) { return a <= t ? 0.0 : b; }),
      vdef::GatedAbove{index32(g), index32(v), t}, true);
  add(out, data, pair_column(xg, xv, [&](double a, double b) { return a > t ? 0.0 : b; }),
      vdef::GatedBelow{index32(g), index32(v), t}, true);
}

// Distinct finite codes of a column, compared as numbers (-0 equals +0).
size_t distinct_finite_count(const std::vector<double>& x) {
  // The codes are sorted so equal values sit side by side, and each change from the previous value
  // counts one more distinct code.
  std::vector<double> codes;
  codes.reserve(x.size());
  for (const double v : x) {
    if (std::isfinite(v)) codes.push_back(v);
  }
  stable_sort_fixed(std::span(codes), [](double a, double b) { return a < b; });
  size_t distinct = 0;
  for (size_t r = 0; r < codes.size(); ++r) distinct += (r == 0 || codes[r] != codes[r - 1]);
  return distinct;
}

// Per-category means and spreads of column n, smoothed toward the overall
// mean and spread with weight w; nothing below 4 pairs or 2 levels.
void add_category_stats(const SearchData& data, uint64_t c, uint64_t n, double w,
                        std::vector<SearchCandidate>& out) {
  const std::vector<double>& xc = column_at(data.columns, c);
  const std::vector<double>& xn = column_at(data.columns, n);
  const size_t len = std::min(xc.size(), xn.size());
  std::vector<std::pair<double, double>> pairs;
  for (size_t r = 0; r < len; ++r) {
    if (std::isfinite(xc[r]) && std::isfinite(xn[r])) pairs.emplace_back(xc[r], xn[r]);
  }
  // The overall mean and spread come only from rows where both the category and the value are
  // finite.
  if (pairs.size() < 4) return;
  // A stable sort by category code groups equal codes into consecutive runs while keeping row
  // order inside each run.
  stable_sort_fixed(std::span(pairs),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  const double count = static_cast<double>(pairs.size());
  double sum = 0.0;
  for (const auto& p : pairs) sum += p.second;
  const double mean = sum / count;
  double sq = 0.0;
  for (const auto& p : pairs) sq += (p.second - mean) * (p.second - mean);
  // The 1e-6 floor keeps the spread, and with it the prior, positive for a constant column.
  const double spread = std::fmax(std::sqrt(std::fmax(sq / count, 0.0)), 1e-6);

  std::vector<double> levels, means, sds;
  for (size_t start = 0; start < pairs.size();) {
    size_t end = start;
    double run_sum = 0.0;
    while (end < pairs.size() && pairs[end].first == pairs[start].first) run_sum += pairs[end++].second;
    const double k = static_cast<double>(end - start);
    const double mu = run_sum / k;
    double run_sq = 0.0;
    for (size_t r = start; r < end; ++r) run_sq += (pairs[r].second - mu) * (pairs[r].second - mu);
    levels.push_back(pairs[start].first);
    // Shrinkage toward the overall mean: with w = 2, overall mean 10 and a level of k = 2 rows
    // averaging 4, the level mean is (20 + 8) / 4 = 7.
    means.push_back((w * mean + mu * k) / (w + k));
    sds.push_back((w * spread + std::sqrt(std::fmax(run_sq / k, 0.0)) * k) / (w + k));
    start = end;
  }
  // A single level carries no contrast between categories, so no columns are added.
  if (levels.size() < 2) return;
  // The training column is computed from the finished def, so training and held-out values come
  // from the same definition code.
  const auto add_stat = [&](VirtualFeatureDef def, bool clip) {
    std::vector<double> train = compute_virtual_column(def, data.columns);
    add(out, data, std::move(train), std::move(def), clip);
  };
  add_stat(vdef::CatMeanBy{index32(n), index32(c), levels, means, mean}, false);
  add_stat(vdef::CatDevBy{index32(n), index32(c), levels, means, mean}, true);
  // levels is moved only in the last call, after the first two calls have copied it.
  add_stat(vdef::CatStdBy{index32(n), index32(c), std::move(levels), std::move(sds), spread},
           false);
}

}  // namespace

LtsoSwitches read_ltso_switches() {
  LtsoSwitches s;
  s.debug = env_exactly_one("VELLOX_LTSO_DEBUG");
  s.allow_no_eval = env_exactly_one("VELLOX_LTSO_ALLOW_NO_EVAL");
  s.walsh = env_switch("VELLOX_LTSO_WALSH", true);
  s.walsh_only = env_switch("VELLOX_LTSO_WALSH_ONLY", false);
  // pair_beam and walsh_max_accept are raised to at least 1 and null_mult to at least 1.0;
  // triple_beam may be 0.
  s.pair_beam = std::max<uint64_t>(env_unsigned("VELLOX_LTSO_WALSH_PAIR_BEAM", 32), 1);
  s.triple_beam = env_unsigned("VELLOX_LTSO_WALSH_TRIPLE_BEAM", 16);
  s.null_mult = std::fmax(env_f64("VELLOX_LTSO_WALSH_NULL_MULT", 2.5), 1.0);
  s.walsh_max_accept = std::max<uint64_t>(env_unsigned("VELLOX_LTSO_WALSH_MAX_ACCEPT", 1), 1);
  return s;
}

std::optional<std::vector<double>> holdout_column(const SearchData& data,
                                                  const VirtualFeatureDef& def, bool clip) {
  // Without held-out rows there is no held-out column, and the candidate is then not treated as
  // held out.
  if (data.holdout == nullptr) return std::nullopt;
  std::vector<double> col = compute_virtual_column(def, data.holdout->columns);
  return clip ? winsorize_column(col) : std::move(col);
}

std::vector<uint64_t> variance_top_list(std::span<const std::vector<double>> columns,
                                        std::span<const uint64_t> numeric_features,
                                        uint64_t max_candidates) {
  std::vector<std::pair<uint64_t, double>> ranked;
  ranked.reserve(numeric_features.size());
  for (const uint64_t f : numeric_features) {
    ranked.emplace_back(f, finite_spread(column_at(columns, f)).variance);
  }
  // Highest first; a NaN variance (overflowing sums) sorts last.
  stable_sort_fixed(std::span(ranked), [](const auto& a, const auto& b) {
    return !std::isnan(a.second) && (std::isnan(b.second) || a.second > b.second);
  });
  // Fewer numeric features than max_candidates simply gives a shorter list.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(max_candidates, ranked.size()));
  std::vector<uint64_t> top(keep);
  for (size_t k = 0; k < keep; ++k) top[k] = ranked[k].first;
  return top;
}

std::vector<SearchCandidate> ltso_candidates(const SearchData& data,
                                             std::span<const uint64_t> numeric_features,
                                             std::span<const uint64_t> categorical_features,
                                             const LtsoSettings& settings,
                                             const LtsoSwitches& switches) {
  std::vector<SearchCandidate> out;
  const std::vector<uint64_t> top =
      variance_top_list(data.columns, numeric_features, settings.max_candidates);
  if (top.empty()) return out;

  // Per top position, the split threshold of its column (shared with the
  // Walsh sign columns, which ask the same question).
  std::vector<std::optional<double>> thresholds(top.size());
  for (size_t a = 0; a < top.size(); ++a) {
    const uint64_t i = top[a];
    // Thresholds are computed even in walsh_only mode, because append_walsh_candidates reads them.
    thresholds[a] = score_candidate_column(column_at(data.columns, i), data.target);
    if (switches.walsh_only) continue;
    if (thresholds[a]) add_hinges(data, i, *thresholds[a], out);
    // Only later positions are paired, so each unordered pair gets one ratio and one difference,
    // with the higher-ranked column as the numerator and first operand.
    for (size_t b = a + 1; b < top.size(); ++b) {
      add_ratio_and_diff(data, i, top[b], settings.ratio_eps_scale, out);
    }
  }
  if (!switches.walsh_only) {
    for (size_t a = 0; a < top.size(); ++a) {
      if (!thresholds[a]) continue;
      // Gates use every ordered pair: any top column with a threshold gates each other top column.
      for (const uint64_t v : top) {
        if (v != top[a]) add_gates(data, top[a], *thresholds[a], v, out);
      }
    }
  }
  if (switches.walsh && top.size() >= 2) append_walsh_candidates(data, top, thresholds, switches, out);
  if (switches.walsh_only) return out;
  for (const uint64_t c : categorical_features) {
    // Categoricals with more than 128 distinct finite codes are skipped entirely.
    if (distinct_finite_count(column_at(data.columns, c)) > kMaxCategoryLevels) continue;
    for (const uint64_t n : top) add_category_stats(data, c, n, settings.cat_prior_weight, out);
  }
  return out;
}

std::vector<LtsoCandidate> ltso_search(std::span<const std::vector<double>> columns,
                                       std::span<const uint64_t> numeric_features,
                                       std::span<const uint64_t> categorical_features,
                                       std::span<const double> target,
                                       const LtsoSettings& settings,
                                       const LtsoHoldout* holdout) {
  if (!settings.enabled) return {};
  const LtsoSwitches switches = read_ltso_switches();
  // Without held-out rows the search runs only when allow_no_eval is set.
  if (holdout == nullptr && !switches.allow_no_eval) return {};
  SearchData data{columns, target, holdout};
  // data keeps a pointer to nulls, which stays in scope until accept_candidates returns.
  const NullTargets nulls = shuffled_targets(data);
  data.nulls = &nulls;
  data.settings = &settings;
  std::vector<SearchCandidate> candidates =
      ltso_candidates(data, numeric_features, categorical_features, settings, switches);
  return accept_candidates(data, candidates, settings, switches);
}

}  // namespace vellox
