/*
 * Scores how much one split on a single binned feature could gain on a round's gradient and
 * hessian lists, then picks features from those scores. `feature_pressure` sums g and floored h
 * per bin of the feature's column and applies the split-gain formula; with pessimism, it also
 * scores two hash-chosen row halves and shrinks the result when they disagree.
 * `all_feature_pressures` and `PressureCache` run it per feature, and the cache recomputes only
 * features left stale since `bind` or `invalidate`. `pick_best_score` returns a feature only for a
 * clear leader. `PartnerCells` coarsens numeric features into cells so `pick_cyclic_partner` can
 * score each feature's joint table with f.
 */
#include "model/rounds/feature_pressure.h"

#include <algorithm>
#include <cmath>

#include "util/parallel.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

// Floors hessians and lambda, and marks a hessian total as empty when it is at or below this
// value.
constexpr double kTiny = 1e-12;
// Bins above this are left out of a pressure histogram.
constexpr uint16_t kLargestPressureBin = 4096;
// Half-split hash: bit 0 XOR bit 33 of (row * kRowMul) ^ (feature * kFeatureMul).
constexpr uint64_t kRowMul = 0xD6E8FD9D50D51735ULL;
constexpr uint64_t kFeatureMul = 0x9E3779B97F4A7C15ULL;
// Pessimism needs this many rows for its two halves to mean anything.
constexpr uint64_t kMinRowsForHalves = 64;

// Per-bin gradient and hessian sums plus their totals. The totals take every added row, so the
// parent term in `gain` covers the same rows as the bins.
struct Histogram {
  std::vector<double> g, h;
  double total_g = 0.0, total_h = 0.0;
  explicit Histogram(size_t bins) : g(bins, 0.0), h(bins, 0.0) {}
  void add(uint16_t b, double gr, double hr) {
    g[b] += gr;
    h[b] += hr;
    total_g += gr;
    total_h += hr;
  }
  // Sum of G[b]^2 / (lambda + H[b]) over bins below `n_bins` with H[b] >
  // 1e-12, minus the parent term; 0 unless finite and positive.
  double gain(size_t n_bins, double lambda) const {
    // Example: G = 2 and -2 in two bins, H = 1 each, lambda 1: 4/2 + 4/2 - 0/3 = 4.
    double s = 0.0;
    for (size_t b = 0; b < n_bins; ++b) {
      if (h[b] > kTiny) s += g[b] * g[b] / (lambda + h[b]);
    }
    s -= total_g * total_g / (lambda + total_h);
    return std::isfinite(s) && s > 0.0 ? s : 0.0;
  }
};

// Depends only on row index and feature, so every call puts a row in the same half for a given
// feature, while different features split the rows differently.
bool second_half(uint64_t row, uint64_t f) {
  const uint64_t x = (row * kRowMul) ^ (f * kFeatureMul);
  return ((x ^ (x >> 33)) & 1u) != 0;
}

double floored_hessian(double h) { return h > kTiny ? h : kTiny; }  // NaN -> 1e-12

}  // namespace

double feature_pressure(const BinnedData& bins, uint64_t f, std::span<const double> g,
                        std::span<const double> h, const PressureSettings& s) {
  const uint64_t n = bins.n_rows;
  if (f >= bins.n_features || n == 0) return 0.0;
  // Without halves, both half histograms have zero bins and are never touched.
  const bool halves = s.pessimism > 0.0 && n >= kMinRowsForHalves;
  const std::span<const uint16_t> column(bins.bin_indices.data() + f * n, n);
  // 4,097 slots let every kept bin from 0 to 4,096 index directly.
  const size_t slots = size_t{kLargestPressureBin} + 1;
  Histogram all(slots);
  Histogram half0(halves ? slots : 0), half1(halves ? slots : 0);
  size_t n_bins = 0;
  for (uint64_t r = 0; r < n; ++r) {
    const uint16_t b = column[r];
    if (b == MISSING_BIN || b > kLargestPressureBin) continue;
    const double hr = floored_hessian(h[r]);
    all.add(b, g[r], hr);
    if (halves) (second_half(r, f) ? half1 : half0).add(b, g[r], hr);
    // One past the highest bin seen, so `gain` loops only over the occupied range. A value below 2
    // means only bin 0 held rows, and no split exists.
    n_bins = std::max<size_t>(n_bins, size_t{b} + 1);
  }
  if (all.total_h <= kTiny || n_bins < 2) return 0.0;
  const double lambda = std::max(s.lambda, kTiny);
  const double score = all.gain(n_bins, lambda);
  // If either half carries no hessian weight, the unshrunk score is returned.
  if (!halves || half0.total_h <= kTiny) return score;
  const double s0 = half0.gain(n_bins, lambda);
  if (half1.total_h <= kTiny) return score;
  const double s1 = half1.gain(n_bins, lambda);
  // Each half holds about half the rows, so doubling the weaker half's gain puts it on the
  // whole-data scale.
  const double m = 2.0 * std::min(s0, s1);
  const double p = std::min(s.pessimism, 0.5);
  // At least one half found no gain, so the score is shrunk by p alone.
  if (m <= 0.0) return (1.0 - p) * score;
  const double agreement = std::min(m / (score + kTiny), 1.0);
  const double spread = std::max(std::log(static_cast<double>(n_bins)), 1.0);
  // Example: score 10, s0 = 4, s1 = 6, 20 bins, p = 0.2. Then m = 8, agreement 0.8 and ln 20 ≈
  // 3.0, so factor ≈ 1 - 0.2·3.0·0.2 = 0.88, giving 8·0.88 ≈ 7.04. The 0.35 floor bounds the
  // shrink.
  const double factor = std::clamp(1.0 - p * spread * (1.0 - agreement), 0.35, 1.0);
  return std::min(score, m) * factor;
}

std::vector<double> all_feature_pressures(const BinnedData& bins, std::span<const double> g,
                                          std::span<const double> h, const PressureSettings& s) {
  std::vector<double> out(bins.n_features, 0.0);
  // Each task writes only its own feature's slot, so the result does not depend on the thread
  // count.
  parallel_for_each(out.size(), [&](size_t f) { out[f] = feature_pressure(bins, f, g, h, s); });
  return out;
}

void PressureCache::bind(const BinnedData& bins, std::span<const double> g,
                         std::span<const double> h, const PressureSettings& s) {
  bins_ = &bins;
  g_ = g;
  h_ = h;
  settings_ = s;
  // Every value starts stale, so the first `get` or `all` computes it on the new lists.
  values_.assign(bins.n_features, 0.0);
  fresh_.assign(bins.n_features, 0);
}

double PressureCache::get(uint64_t f) {
  // An out-of-range feature yields 0 and is not stored.
  if (f >= values_.size()) return 0.0;
  if (!fresh_[f]) {
    values_[f] = feature_pressure(*bins_, f, g_, h_, settings_);
    fresh_[f] = 1;
  }
  return values_[f];
}

std::span<const double> PressureCache::all() {
  parallel_for_each(values_.size(), [&](size_t f) {
    if (fresh_[f]) return;
    values_[f] = feature_pressure(*bins_, f, g_, h_, settings_);
    fresh_[f] = 1;
  });
  return values_;
}

std::optional<uint64_t> pick_best_score(std::vector<std::pair<uint64_t, double>> scores,
                                        std::optional<uint64_t> exclude, double min_gain) {
  // Drops NaN, infinite, zero, negative and excluded scores.
  std::erase_if(scores, [&](const std::pair<uint64_t, double>& p) {
    return !(std::isfinite(p.second) && p.second > 0.0) || (exclude && p.first == *exclude);
  });
  if (scores.empty()) return std::nullopt;
  // Stable, so for scores given in feature order, equal scores keep the lower feature first.
  stable_sort_fixed(std::span<std::pair<uint64_t, double>>(scores),
                    [](const auto& a, const auto& b) { return a.second > b.second; });
  const size_t k = scores.size();
  double total = 0.0;
  for (const auto& p : scores) total += p.second;
  if (!(total > kTiny) || !std::isfinite(total)) return std::nullopt;
  const double top = scores[0].second;
  // The 1e-12 keeps the ratio finite when only one candidate is left.
  const double second = (k >= 2 ? scores[1].second : 0.0) + kTiny;
  const double floor = min_gain > 0.0 ? min_gain : 0.0;  // NaN counts as 0
  if (top <= floor + kTiny) return std::nullopt;
  const double share = top / total;
  const double ratio = top / second;
  // Example: scores 5, 4, 1 give k = 3, threshold clamp(0.67) = 0.22 and share 0.5. The 1.03 rule
  // applies, and 5/4 = 1.25 passes. With k = 100, the threshold floors at 0.045.
  const double threshold = std::clamp(2.0 / static_cast<double>(k), 0.045, 0.22);
  const bool clear = share >= threshold ? ratio >= 1.03 : ratio >= 1.75;
  if (!clear) return std::nullopt;
  return scores[0].first;
}

std::optional<uint64_t> pick_pressure_feature(const BinnedData& bins, std::span<const double> g,
                                              std::span<const double> h,
                                              std::optional<uint64_t> exclude,
                                              const PressureSettings& s) {
  const std::vector<double> pressures = all_feature_pressures(bins, g, h, s);
  std::vector<std::pair<uint64_t, double>> scores(pressures.size());
  for (size_t f = 0; f < pressures.size(); ++f) scores[f] = {f, pressures[f]};
  return pick_best_score(std::move(scores), exclude, s.min_gain);
}

namespace {

// Counts bin edges, at least 1.
uint64_t partner_bin_count(const BinnedData& bins, uint64_t f) {
  return std::max<uint64_t>(bins.bin_edges[f].size(), 1);
}

bool may_partner(const BinnedData& bins, uint64_t f) {
  return !bins.is_categorical[f] && partner_bin_count(bins, f) >= 2;
}

// Joint gain of the f x p cell table beyond the gains of f and p alone
// (0 unless finite and positive, or when fewer than two cells hold weight).
double interaction_score(std::span<const uint8_t> f_cells, std::span<const uint8_t> p_cells,
                         uint64_t cells, std::span<const double> g, std::span<const double> h,
                         double lambda) {
  // Row-major table: cell (i, j) joins f's cell i with p's cell j.
  std::vector<double> cg(cells * cells, 0.0), ch(cells * cells, 0.0);
  double total_g = 0.0, total_h = 0.0;
  for (size_t r = 0; r < f_cells.size(); ++r) {
    // A row missing a cell on either feature adds nothing, not even to the totals.
    if (f_cells[r] == PartnerCells::kNoCell || p_cells[r] == PartnerCells::kNoCell) continue;
    const size_t c = size_t{f_cells[r]} * cells + size_t{p_cells[r]};
    const double hr = floored_hessian(h[r]);
    cg[c] += g[r];
    ch[c] += hr;
    total_g += g[r];
    total_h += hr;
  }
  if (!(total_h > kTiny)) return 0.0;
  auto term = [&](double gs, double hs) { return hs > kTiny ? gs * gs / (lambda + hs) : 0.0; };
  double joint = 0.0;
  size_t weighted = 0;
  std::vector<double> row_g(cells, 0.0), row_h(cells, 0.0), col_g(cells, 0.0), col_h(cells, 0.0);
  for (size_t i = 0; i < cells; ++i) {
    for (size_t j = 0; j < cells; ++j) {
      const size_t c = i * cells + j;
      // Cells holding hessian weight; with fewer than two, the table cannot split.
      if (ch[c] > kTiny) ++weighted;
      joint += term(cg[c], ch[c]);
      row_g[i] += cg[c];
      row_h[i] += ch[c];
      col_g[j] += cg[c];
      col_h[j] += ch[c];
    }
  }
  if (weighted < 2) return 0.0;
  double gain_f = 0.0, gain_p = 0.0;
  for (size_t i = 0; i < cells; ++i) {
    gain_f += term(row_g[i], row_h[i]);
    gain_p += term(col_g[i], col_h[i]);
  }
  const double base = total_g * total_g / (lambda + total_h);
  // Joint gain over the parent, minus each feature's own gain over the parent (each clipped at 0),
  // leaves only what the pair adds beyond the main effects.
  const double score = (joint - base) - std::max(gain_f - base, 0.0) - std::max(gain_p - base, 0.0);
  return std::isfinite(score) && score > 0.0 ? score : 0.0;
}

}  // namespace

PartnerCells::PartnerCells(const VelloxModel& m, const BinnedData& bins)
    : cells(std::clamp<uint64_t>(m.cyclic_partner_bins, 2, 32)), of_feature(bins.n_features) {
  const uint64_t n = bins.n_rows;
  parallel_for_each(bins.n_features, [&](size_t f) {
    if (!may_partner(bins, f)) return;
    const uint64_t n_bins = partner_bin_count(bins, f);
    std::vector<uint8_t>& out = of_feature[f];
    // Only features that may partner get a per-row vector; the others stay empty.
    out.assign(n, kNoCell);
    const uint16_t* column = bins.bin_indices.data() + f * n;
    for (uint64_t r = 0; r < n; ++r) {
      const uint64_t b = column[r];
      if (b == MISSING_BIN || b >= n_bins) continue;
      // Example: 4 cells, 10 bins, bin 7 gives 28 / 10 = cell 2.
      out[r] = static_cast<uint8_t>(std::min(cells * b / n_bins, cells - 1));
    }
  });
}

std::optional<uint64_t> pick_cyclic_partner(const VelloxModel& m, const BinnedData& bins,
                                            uint64_t f, std::span<const double> g,
                                            std::span<const double> h, double lambda,
                                            const PartnerCells* table) {
  const uint64_t n_features = bins.n_features;
  if (f >= n_features || n_features < 2) return std::nullopt;
  // The threshold uses f's own pressure with min_gain 0.
  const double ratio = std::fmax(m.cyclic_partner_min_pressure_ratio, 0.0);  // NaN -> 0
  const double threshold =
      feature_pressure(bins, f, g, h, {m.split_pessimism, lambda, 0.0}) * ratio;
  if (!may_partner(bins, f)) return std::nullopt;  // every score is 0, never above the threshold
  std::optional<PartnerCells> own;
  // `own` keeps a table built here alive for the rest of the call.
  if (!table) table = &own.emplace(m, bins);
  const double lam = std::max(lambda, kTiny);
  std::vector<double> scores(n_features, 0.0);
  parallel_for_each(n_features, [&](size_t p) {
    if (p == f || !may_partner(bins, p)) return;
    scores[p] = interaction_score(table->of_feature[f], table->of_feature[p], table->cells, g, h, lam);
  });
  std::optional<uint64_t> best;
  for (uint64_t p = 0; p < n_features; ++p) {
    // Strict comparisons: a score must beat the threshold, so a zero score is never chosen, and
    // the sequential scan gives ties to the lower index.
    if (p == f || !(scores[p] > threshold)) continue;
    if (!best || scores[p] > scores[*best]) best = p;
  }
  return best;
}

}  // namespace vellox
