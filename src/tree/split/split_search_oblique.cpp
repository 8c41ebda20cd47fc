#include "tree/split/split_search_oblique.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "tree/split/split_audit.h"
#include "tree/split/split_kind_gain.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/stable_sort.h"

namespace vellox {
namespace {

constexpr uint64_t kGridSide = 64;                 // coarse bins per feature at most
constexpr uint64_t kMinGridSide = 4;
constexpr double kRidge = 0.001;                   // share of the trace added to the diagonal
constexpr double kMinSampleRows = 4.0;
constexpr uint64_t kParallelFeatureRows = 100000;  // screening passes fan out from here
// A confirmed split's gain: 0.55 of the held-out gain plus 0.45 of the training gain.
constexpr double kHeldOutWeight = 0.55;
constexpr double kTrainingWeight = 0.45;

struct Screened {
  double score = 0.0;
  uint64_t feature = 0;
};

bool column_in_range(const BinnedData& d, uint64_t f) {
  return f < d.n_features && scan::sat_mul(f + 1, d.n_rows) <= d.bin_indices.size();
}

bool is_categorical(const BinnedData& d, uint64_t f) { return f < d.is_categorical.size() && d.is_categorical[f]; }

// The hessian-weighted spread of the per-bin Newton values around the node's,
// scaled by the share of the node's hessian that has a value.
double screening_score(const double* gs, const double* hs, uint64_t nb, GradHessSum node, double lambda) {
  double hf = 0.0;
  for (uint64_t b = 0; b < nb; ++b) hf += hs[b];
  if (!(hf > 1e-12)) return 0.0;
  const double node_value = node.grad / std::fmax(node.hess + lambda, 1e-12);
  double spread = 0.0;
  for (uint64_t b = 0; b < nb; ++b) {
    if (!(hs[b] > 1e-12)) continue;
    const double d = node_value - gs[b] / std::fmax(lambda + hs[b], 1e-12);
    spread += hs[b] * (d * d);
  }
  return (hf / (node.hess + 1e-12)) * spread;
}

// Bins scaled to [-1, 1]: x = 2 b / max(nb - 1, 1) - 1.
double scaled_bin(uint16_t b, double denom) { return 2.0 * static_cast<double>(b) / denom - 1.0; }

// Screening of one candidate: its score, 0 when it does not take part.
double screen_feature(const BinnedData& data, const NodeRows& nr, GradHessSum node, double lambda, uint64_t f,
                      std::span<const int8_t> monotone, const NodeHistogram* histogram,
                      std::span<const uint64_t> hist_features) {
  if (is_categorical(data, f) || monotone_sign(monotone, f) != 0) return 0.0;
  const uint64_t nb = feature_bin_count(data, f);
  if (nb < 2) return 0.0;
  if (histogram != nullptr) {
    const auto it = std::lower_bound(hist_features.begin(), hist_features.end(), f);
    if (it == hist_features.end() || *it != f) return 0.0;
    const uint64_t k = static_cast<uint64_t>(it - hist_features.begin());
    const uint64_t stride = histogram->stride;
    if (scan::sat_mul(k + 1, stride) > histogram->grad_sums.size() ||
        scan::sat_mul(k + 1, stride) > histogram->hess_sums.size())
      throw InternalError("sparse_oblique_split_search: histogram has no slice for a position");
    return screening_score(histogram->grad_sums.data() + k * stride, histogram->hess_sums.data() + k * stride,
                           std::min(stride, nb), node, lambda);
  }
  std::vector<double> gs(nb, 0.0), hs(nb, 0.0);
  const uint16_t* column = data.bin_indices.data() + f * data.n_rows;
  for (const uint32_t r : nr.rows) {
    const uint16_t b = column[r];
    if (b >= nb) continue;  // missing
    gs[b] += nr.g[r];
    hs[b] += nr.h[r];
  }
  return screening_score(gs.data(), hs.data(), nb, node, lambda);
}

// One pair of kept features and, once fitted, its direction.
struct Pair {
  size_t a = 0, b = 0;  // places in the kept list
  ObliqueMoments moments;
  bool has_direction = false;
  double u1 = 0.0, u2 = 0.0;
};

struct Cell {
  double mean = 0.0;
  double grad = 0.0;
  double hess = 0.0;
};

}  // namespace

bool oblique_direction(const ObliqueMoments& m, double& u1, double& u2) {
  if (!(m.count >= kMinSampleRows)) return false;
  const double tr = std::fmax(m.sxx + m.syy, 1e-6);
  const double a11 = m.sxx + kRidge * tr;
  const double a22 = m.syy + kRidge * tr;
  const double det = a11 * a22 - m.sxy * m.sxy;
  if (!(std::isfinite(det) && std::fabs(det) > 1e-12)) return false;
  const double x = (a22 * m.sxt - m.syt * m.sxy) / det;
  const double y = (a11 * m.syt - m.sxt * m.sxy) / det;
  const double norm = std::sqrt(x * x + y * y);
  if (!(std::isfinite(norm) && norm > 1e-8)) return false;
  u1 = x / norm;
  u2 = y / norm;
  return true;
}

SplitCandidate sparse_oblique_split_search(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                           const SplitScanParams& params, std::span<const uint64_t> features,
                                           std::span<const int8_t> monotone, const NodeHistogram* histogram,
                                           std::span<const uint64_t> hist_features) {
  const std::span<const uint32_t> rows = node_rows.rows;
  const uint64_t n = rows.size();
  const double lambda = params.lambda;
  for (const uint64_t f : features)
    if (!column_in_range(data, f)) throw InternalError("sparse_oblique_split_search: feature index out of range");
  for (const uint32_t r : rows)
    if (r >= data.n_rows || r >= node_rows.g.size() || r >= node_rows.h.size())
      throw InternalError("sparse_oblique_split_search: row index out of range");

  // 1-2. Screening, then the strongest few in score order (equal scores in
  // list order).
  std::vector<double> scores(features.size(), 0.0);
  const auto screen = [&](size_t k) {
    scores[k] = screen_feature(data, node_rows, node, lambda, features[k], monotone, histogram, hist_features);
  };
  if (histogram == nullptr && features.size() >= 4 && scan::sat_mul(features.size(), n) >= kParallelFeatureRows)
    parallel_for_each(features.size(), screen);
  else
    for (size_t k = 0; k < features.size(); ++k) screen(k);
  std::vector<Screened> kept;
  for (size_t k = 0; k < features.size(); ++k)
    if (std::isfinite(scores[k]) && scores[k] > 0.0) kept.push_back({scores[k], features[k]});
  stable_sort_fixed(std::span<Screened>(kept), [](const Screened& x, const Screened& y) { return x.score > y.score; });
  const size_t top = n <= kObliqueWideScreenRows ? 4 : 3;
  if (kept.size() > top) kept.resize(top);
  if (kept.size() < 2) return SplitCandidate::none(0);

  const size_t m = kept.size();
  std::vector<uint64_t> nb(m);
  std::vector<double> denom(m);
  std::vector<const uint16_t*> column(m);
  for (size_t k = 0; k < m; ++k) {
    nb[k] = feature_bin_count(data, kept[k].feature);
    denom[k] = static_cast<double>(std::max<uint64_t>(nb[k] - 1, 1));
    column[k] = data.bin_indices.data() + kept[k].feature * data.n_rows;
  }

  // 3-4. Pairs in rank order, their directions fitted on every step-th row.
  std::vector<Pair> pairs;
  for (size_t a = 0; a < m; ++a)
    for (size_t b = a + 1; b < m; ++b) {
      Pair p;
      p.a = a;
      p.b = b;
      pairs.push_back(p);
    }
  const uint64_t step = std::max<uint64_t>(n / kObliqueSampleTarget, 1);
  double x[4];
  bool present[4];
  for (uint64_t i = 0; i < n; i += step) {
    const uint32_t r = rows[i];
    for (size_t k = 0; k < m; ++k) {
      const uint16_t b = column[k][r];
      present[k] = b != MISSING_BIN;
      x[k] = present[k] ? scaled_bin(b, denom[k]) : 0.0;
    }
    const double w = std::fmax(node_rows.h[r], 1e-12);
    const double y = -node_rows.g[r] / std::fmax(lambda + node_rows.h[r], 1e-12);
    for (Pair& p : pairs) {
      if (!present[p.a] || !present[p.b]) continue;
      const double x1 = x[p.a], x2 = x[p.b];
      ObliqueMoments& s = p.moments;
      s.sxx += w * (x1 * x1);
      s.sxy += w * x1 * x2;
      s.syy += w * (x2 * x2);
      s.sxt += w * x1 * y;
      s.syt += w * x2 * y;
      s.count += 1.0;
    }
  }
  bool any_direction = false;
  for (Pair& p : pairs) {
    p.has_direction = oblique_direction(p.moments, p.u1, p.u2);
    any_direction |= p.has_direction;
  }
  if (!any_direction) return SplitCandidate::none(0);

  // 5-7. Coarse grid of each pair, cells ordered by mean projection, and the
  // threshold scan between cells whose means differ.
  const uint64_t q = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(n)))),
                                        kMinGridSide);
  std::vector<uint64_t> side(m);
  for (size_t k = 0; k < m; ++k) side[k] = std::min({q, nb[k], kGridSide});
  const scan::KindGain kg = scan::make_kind_gain(node, lambda, 0.0, params.gamma, data.split_pessimism);
  const double P = data.split_pessimism * scan::log_tests(data.n_features, std::max<uint64_t>(n - 1, 1));
  const double mcw = params.min_child_weight;
  std::vector<double> cell_g(kGridSide * kGridSide), cell_h(kGridSide * kGridSide), cell_p(kGridSide * kGridSide);
  std::vector<Cell> cells;
  cells.reserve(kGridSide * kGridSide);
  SplitCandidate best = SplitCandidate::none(0);
  for (const Pair& p : pairs) {
    if (!p.has_direction) continue;
    const uint64_t c1 = side[p.a], c2 = side[p.b];
    const uint64_t nb1 = nb[p.a], nb2 = nb[p.b];
    const size_t n_cells = c1 * c2;
    std::fill_n(cell_g.begin(), n_cells, 0.0);
    std::fill_n(cell_h.begin(), n_cells, 0.0);
    std::fill_n(cell_p.begin(), n_cells, 0.0);
    GradHessSum miss;
    const uint16_t* col1 = column[p.a];
    const uint16_t* col2 = column[p.b];
    for (const uint32_t r : rows) {
      const uint16_t b1 = col1[r], b2 = col2[r];
      const double g = node_rows.g[r], h = node_rows.h[r];
      if (b1 == MISSING_BIN || b2 == MISSING_BIN) {
        miss.grad += g;
        miss.hess += h;
        continue;
      }
      const uint64_t cell = c2 * std::min<uint64_t>(c1 * b1 / nb1, c1 - 1) + std::min<uint64_t>(c2 * b2 / nb2, c2 - 1);
      const double w = std::fmax(h, 1e-12);
      cell_g[cell] += g;
      cell_h[cell] += h;
      cell_p[cell] += w * (p.u1 * scaled_bin(b1, denom[p.a]) + p.u2 * scaled_bin(b2, denom[p.b]));
    }
    const double mp = scan::missing_penalty(node.hess, miss.hess);
    const double Gn = node.grad - miss.grad, Hn = node.hess - miss.hess;
    cells.clear();
    for (size_t c = 0; c < n_cells; ++c)
      if (cell_h[c] > 0.0) cells.push_back({cell_p[c] / std::fmax(cell_h[c], 1e-12), cell_g[c], cell_h[c]});
    if (cells.size() < 2) continue;
    stable_sort_fixed(std::span<Cell>(cells), [](const Cell& x1, const Cell& x2) { return x1.mean < x2.mean; });
    // With these weights u1 x1 + u2 x2 = W1 b1 + W2 b2 - (u1 + u2), so the
    // stored rule works on raw bins.
    const float w1 = static_cast<float>(p.u1 * 2.0 / denom[p.a]);
    const float w2 = static_cast<float>(p.u2 * 2.0 / denom[p.b]);
    double glc = 0.0, hlc = 0.0;
    for (size_t k = 0; k + 1 < cells.size(); ++k) {
      glc += cells[k].grad;
      hlc += cells[k].hess;
      if (!(cells[k].mean + 1e-12 < cells[k + 1].mean)) continue;
      const float threshold = static_cast<float>(p.u1 + p.u2 + (cells[k].mean + cells[k + 1].mean) / 2.0);
      for (const bool missing_left : {true, false}) {
        const double gl = missing_left ? miss.grad + glc : glc;
        const double hl = missing_left ? miss.hess + hlc : hlc;
        const double gr = missing_left ? Gn - glc : miss.grad + Gn - glc;
        const double hr = missing_left ? Hn - hlc : miss.hess + Hn - hlc;
        if (!scan::children_heavy_enough(hl, hr, mcw)) continue;
        const double score = scan::kind_gain(kg, gl, hl, gr, hr, P) - mp;
        if (!(std::isfinite(score) && score > best.gain)) continue;
        best.gain = score;
        best.feature = kept[p.a].feature;
        best.is_oblique = true;
        best.oblique_features = {static_cast<uint32_t>(kept[p.a].feature), static_cast<uint32_t>(kept[p.b].feature)};
        best.oblique_weights = {w1, w2};
        best.oblique_threshold = threshold;
        best.missing_goes_left = missing_left;
      }
    }
  }

  // 8. A positive split must also gain on held-out halves of the rows.
  if (!(std::isfinite(best.gain) && best.gain > 0.0)) return best;
  const uint64_t f1 = best.oblique_features[0], f2 = best.oblique_features[1];
  const uint64_t salt = (f1 * 0x9E3779B97F4A7C15ULL) ^ (n * 0x94D049BB133111EBULL) ^ (f2 * 0xBF58476D1CE4E5B9ULL);
  const auto audit = audit_candidate(data, node_rows, node, lambda, 0.0, mcw, best, salt);
  if (!audit) return SplitCandidate::none(0);
  const double held = audit->first + audit->second;
  if (!(std::isfinite(held) && held > 0.0)) return SplitCandidate::none(0);
  best.gain = kHeldOutWeight * held + kTrainingWeight * best.gain;
  return best;
}

}  // namespace vellox
