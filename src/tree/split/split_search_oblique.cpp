#include "tree/split/split_search_oblique.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "tree/grow/grow_common.h"
#include "tree/split/split_audit_pass.h"
#include "tree/split/histogram_kernels.h"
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
constexpr uint64_t kParallelFeatureRows = 100000;  // screening and pair passes fan out from here
constexpr size_t kGatherChunk = size_t{1} << 15;
constexpr size_t kMinAuditRows = 64;  // the audit measures nothing below
// A confirmed split's gain: 0.55 of the held-out gain plus 0.45 of the training gain.
constexpr double kHeldOutWeight = 0.55;
constexpr double kTrainingWeight = 0.45;

struct Screened {
  double score = 0.0;
  uint64_t feature = 0;
};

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

// Screening scores of up to four eligible features from one pass over the
// node's rows (bin sums in row order, missing rows apart).
std::array<double, 4> screen_rows(const BinnedData& data, const NodeRows& nr, GradHessSum node, double lambda,
                                  std::span<const uint64_t> features, const double* grad_hess) {
  std::array<double, 4> scores{};
  std::array<hist::ColumnAccumulator, 4> cols{};
  std::array<uint64_t, 4> nbs{};
  size_t total = 0;
  for (size_t k = 0; k < features.size(); ++k) {
    nbs[k] = feature_bin_count(data, features[k]);
    total += 2 * (nbs[k] + 1);
  }
  std::vector<double> acc(total, 0.0);
  size_t off = 0;
  for (size_t k = 0; k < features.size(); ++k) {
    cols[k].bins = data.bin_indices.data() + features[k] * data.n_rows;
    cols[k].acc = acc.data() + off;
    cols[k].missing_slot = static_cast<uint32_t>(nbs[k]);
    cols[k].map_missing = true;
    off += 2 * (nbs[k] + 1);
  }
  hist::accumulate_columns(std::span<const hist::ColumnAccumulator>(cols.data(), features.size()), 1,
                           nr.rows.data(), grad_hess, 0, nr.rows.size());
  for (size_t k = 0; k < features.size(); ++k) {
    std::vector<double> gs(nbs[k]), hs(nbs[k]);
    hist::unpack_accumulator(cols[k].acc, nbs[k], gs.data(), hs.data());
    scores[k] = screening_score(gs.data(), hs.data(), nbs[k], node, lambda);
  }
  return scores;
}

// Numeric, unconstrained, at least two bins.
bool screenable(const BinnedData& data, uint64_t f, std::span<const int8_t> monotone) {
  return !is_categorical(data, f) && monotone_sign(monotone, f) == 0 && feature_bin_count(data, f) >= 2;
}

// Screening score of an eligible feature from the node's histogram; 0 when
// the histogram has no slice for it.
double screen_from_histogram(const BinnedData& data, GradHessSum node, double lambda, uint64_t f,
                             const NodeHistogram& histogram, std::span<const uint64_t> hist_features) {
  const auto it = std::lower_bound(hist_features.begin(), hist_features.end(), f);
  if (it == hist_features.end() || *it != f) return 0.0;
  const uint64_t k = static_cast<uint64_t>(it - hist_features.begin());
  const uint64_t stride = histogram.stride;
  if (scan::sat_mul(k + 1, stride) > histogram.grad_sums.size() ||
      scan::sat_mul(k + 1, stride) > histogram.hess_sums.size())
    throw InternalError("sparse_oblique_split_search: histogram has no slice for a position");
  return screening_score(histogram.grad_sums.data() + k * stride, histogram.hess_sums.data() + k * stride,
                         std::min(stride, feature_bin_count(data, f)), node, lambda);
}

// The node's (g, h) pairs in row-list order.
std::vector<double> gather_grad_hess(const NodeRows& nr) {
  std::vector<double> out(2 * nr.rows.size());
  hist::gather_grad_hess(nr.g, nr.h, nr.rows, out.data());
  return out;
}

void check_inputs(const BinnedData& data, const NodeRows& node_rows, std::span<const uint64_t> features) {
  for (const uint64_t f : features)
    if (!scan::column_in_range(data, f)) throw InternalError("sparse_oblique_split_search: feature index out of range");
  for (const uint32_t r : node_rows.rows)
    if (r >= data.n_rows || r >= node_rows.g.size() || r >= node_rows.h.size())
      throw InternalError("sparse_oblique_split_search: row index out of range");
}

// Screening and ranking; grad_hess holds the node's gathered (g, h) pairs
// (read only without a histogram).
std::vector<uint64_t> screened(const BinnedData& data, const NodeRows& node_rows, GradHessSum node, double lambda,
                               std::span<const uint64_t> features, std::span<const int8_t> monotone,
                               const NodeHistogram* histogram, std::span<const uint64_t> hist_features,
                               const double* grad_hess) {
  // Equal scores keep their list order.
  std::vector<double> scores(features.size(), 0.0);
  const uint64_t n = node_rows.rows.size();
  std::vector<uint64_t> eligible;
  std::vector<size_t> place;
  for (size_t k = 0; k < features.size(); ++k)
    if (screenable(data, features[k], monotone)) {
      eligible.push_back(features[k]);
      place.push_back(k);
    }
  if (histogram != nullptr) {
    for (size_t j = 0; j < eligible.size(); ++j)
      scores[place[j]] = screen_from_histogram(data, node, lambda, eligible[j], *histogram, hist_features);
  } else {
    // Without a histogram the eligible features share row passes, four at a
    // time.
    const auto run = [&](size_t b, size_t e) {
      const std::array<double, 4> r =
          screen_rows(data, node_rows, node, lambda, std::span<const uint64_t>(eligible).subspan(b, e - b), grad_hess);
      for (size_t j = b; j < e; ++j) scores[place[j]] = r[j - b];
    };
    if (eligible.size() > 4 && scan::sat_mul(eligible.size(), n) >= kParallelFeatureRows)
      parallel_chunks(eligible.size(), 4, run);
    else
      for (size_t b = 0; b < eligible.size(); b += 4) run(b, std::min(eligible.size(), b + 4));
  }
  std::vector<Screened> kept;
  for (size_t k = 0; k < features.size(); ++k)
    if (std::isfinite(scores[k]) && scores[k] > 0.0) kept.push_back({scores[k], features[k]});
  stable_sort_fixed(std::span<Screened>(kept), [](const Screened& x, const Screened& y) { return x.score > y.score; });
  const size_t top = n <= kObliqueWideScreenRows ? 4 : 3;
  if (kept.size() > top) kept.resize(top);
  std::vector<uint64_t> out;
  for (const Screened& k : kept) out.push_back(k.feature);
  return out;
}

// A kept feature: its bin tables and, once gathered, its bins of the node's
// rows in row-list order.
struct Kept {
  uint64_t feature = 0;
  uint64_t nb = 0;
  double denom = 1.0;              // max(nb - 1, 1)
  const uint16_t* column = nullptr;
  std::vector<double> scaled;      // per bin: 2 b / denom - 1
  std::vector<uint8_t> coarse;     // per bin: its cell coordinate on the grid
  uint64_t side = 0;               // coarse bins
  std::vector<uint16_t> node_bins; // gathered
};

// One pair of kept features and, once fitted, its direction.
struct Pair {
  size_t a = 0, b = 0;  // places in the kept list
  ObliqueMoments moments;
  bool has_direction = false;
  double u1 = 0.0, u2 = 0.0;
};

struct Cell {
  double mean = 0.0;  // mean projection
  double grad = 0.0;
  double hess = 0.0;
};

// An unsigned key in the order of the means: ascending numbers (-0 and +0
// equal), every NaN after them.
uint64_t mean_order_key(double mean) {
  if (std::isnan(mean)) return ~uint64_t{0};
  if (mean == 0.0) mean = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(mean);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// The same order on the mean rounded to f32: never against the exact order
// (rounding is monotone), only coarser.
uint32_t mean_order_key_f32(double mean) {
  if (std::isnan(mean)) return ~uint32_t{0};
  float f = static_cast<float>(mean);
  if (f == 0.0f) f = 0.0f;
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  return (bits >> 31) != 0 ? ~bits : bits | (uint32_t{1} << 31);
}

// Sorts the cells by mean projection, equal means in their input (cell)
// order, NaN means last. A stable least-significant-digit radix sort on the
// f32 key (one byte per pass, skipping bytes every key shares) leaves only
// means that round to the same f32 out of order; a stable insertion pass on
// the exact key puts those in place.
void sort_cells_by_mean(std::vector<Cell>& cells) {
  struct Keyed {
    uint32_t key;
    uint32_t index;
  };
  const size_t n = cells.size();
  std::vector<Keyed> a(n), b(n);
  for (size_t i = 0; i < n; ++i) a[i] = {mean_order_key_f32(cells[i].mean), static_cast<uint32_t>(i)};
  for (int shift = 0; shift < 32; shift += 8) {
    size_t count[257] = {};
    for (const Keyed& k : a) ++count[((k.key >> shift) & 0xFF) + 1];
    if (count[((a[0].key >> shift) & 0xFF) + 1] == n) continue;
    for (size_t d = 1; d < 257; ++d) count[d] += count[d - 1];
    for (const Keyed& k : a) b[count[(k.key >> shift) & 0xFF]++] = k;
    a.swap(b);
  }
  std::vector<uint64_t> exact(n);
  for (size_t i = 0; i < n; ++i) exact[i] = mean_order_key(cells[a[i].index].mean);
  for (size_t i = 1; i < n; ++i) {
    if (!(exact[i] < exact[i - 1])) continue;
    const uint64_t k = exact[i];
    const Keyed x = a[i];
    size_t j = i;
    do {
      exact[j] = exact[j - 1];
      a[j] = a[j - 1];
      --j;
    } while (j > 0 && k < exact[j - 1]);
    exact[j] = k;
    a[j] = x;
  }
  std::vector<Cell> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = cells[a[i].index];
  cells.swap(sorted);
}

// max(x, lo) for a positive lo, NaN x giving lo (std::fmax without the call).
double at_least(double x, double lo) { return x > lo ? x : lo; }

// What the threshold scans of every pair share.
struct ScanContext {
  GradHessSum node;
  scan::KindGain gain;
  double penalty = 0.0;  // P of the pessimism
  double min_child_weight = 0.0;
  const double* grad_hess = nullptr;  // gathered (g, h) pairs
  size_t n = 0;
};

// A pair's coarse grid: per cell the gradient, hessian and projection sums
// (three doubles), and the sums of the rows missing either feature.
struct Grid {
  std::vector<double> sums;
  GradHessSum miss;
};

// Fills a pair's grid in one pass over the gathered rows, each cell adding
// its rows in row order.
void fill_grid(const ScanContext& c, const Pair& p, const Kept& ka, const Kept& kb, Grid& grid) {
  grid.sums.assign(3 * ka.side * kb.side, 0.0);
  double miss_g = 0.0, miss_h = 0.0;
  const uint16_t* bins_a = ka.node_bins.data();
  const uint16_t* bins_b = kb.node_bins.data();
  const uint8_t* coarse_a = ka.coarse.data();
  const uint8_t* coarse_b = kb.coarse.data();
  // u1 x1 and u2 x2 per bin: the products the projection adds.
  std::vector<double> part_a(ka.nb), part_b(kb.nb);
  for (uint64_t b = 0; b < ka.nb; ++b) part_a[b] = p.u1 * ka.scaled[b];
  for (uint64_t b = 0; b < kb.nb; ++b) part_b[b] = p.u2 * kb.scaled[b];
  const double* proj_a = part_a.data();
  const double* proj_b = part_b.data();
  const double* gh = c.grad_hess;
  double* sums = grid.sums.data();
  const uint64_t side_b = kb.side;
  for (size_t i = 0; i < c.n; ++i) {
    const uint16_t b1 = bins_a[i], b2 = bins_b[i];
    const double g = gh[2 * i], h = gh[2 * i + 1];
    if (b1 == MISSING_BIN || b2 == MISSING_BIN) {
      miss_g += g;
      miss_h += h;
      continue;
    }
    double* e = sums + 3 * (side_b * coarse_a[b1] + coarse_b[b2]);
    e[0] += g;
    e[1] += h;
    e[2] += at_least(h, 1e-12) * (proj_a[b1] + proj_b[b2]);
  }
  grid.miss = {miss_g, miss_h};
}

// The threshold scan of a filled grid between cells of different mean
// projection: the pair's best (the first of equal scores), or no split.
SplitCandidate scan_grid(const ScanContext& c, const Pair& p, const Kept& ka, const Kept& kb, const Grid& grid) {
  SplitCandidate best = SplitCandidate::none(0);
  const size_t n_cells = ka.side * kb.side;
  const GradHessSum miss = grid.miss;
  const double mp = scan::missing_penalty(c.node.hess, miss.hess);
  const double Gn = c.node.grad - miss.grad, Hn = c.node.hess - miss.hess;
  std::vector<Cell> cells;
  for (size_t k = 0; k < n_cells; ++k) {
    const double* e = grid.sums.data() + 3 * k;
    if (e[1] > 0.0) cells.push_back({e[2] / at_least(e[1], 1e-12), e[0], e[1]});
  }
  if (cells.size() < 2) return best;
  sort_cells_by_mean(cells);
  // With these weights u1 x1 + u2 x2 = W1 b1 + W2 b2 - (u1 + u2), so the
  // stored rule works on raw bins.
  const float w1 = static_cast<float>(p.u1 * 2.0 / ka.denom);
  const float w2 = static_cast<float>(p.u2 * 2.0 / kb.denom);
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
      if (!scan::children_heavy_enough(hl, hr, c.min_child_weight)) continue;
      const double score = scan::kind_gain(c.gain, gl, hl, gr, hr, c.penalty) - mp;
      if (!(std::isfinite(score) && score > best.gain)) continue;
      best.gain = score;
      best.feature = ka.feature;
      best.is_oblique = true;
      best.oblique_features = {static_cast<uint32_t>(ka.feature), static_cast<uint32_t>(kb.feature)};
      best.oblique_weights = {w1, w2};
      best.oblique_threshold = threshold;
      best.missing_goes_left = missing_left;
    }
  }
  return best;
}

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

std::vector<uint64_t> oblique_screened_features(const BinnedData& data, const NodeRows& node_rows,
                                                GradHessSum node, double lambda,
                                                std::span<const uint64_t> features,
                                                std::span<const int8_t> monotone, const NodeHistogram* histogram,
                                                std::span<const uint64_t> hist_features) {
  check_inputs(data, node_rows, features);
  const std::vector<double> grad_hess = histogram == nullptr ? gather_grad_hess(node_rows) : std::vector<double>();
  return screened(data, node_rows, node, lambda, features, monotone, histogram, hist_features, grad_hess.data());
}

SplitCandidate sparse_oblique_split_search(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                           const SplitScanParams& params, std::span<const uint64_t> features,
                                           std::span<const int8_t> monotone, const NodeHistogram* histogram,
                                           std::span<const uint64_t> hist_features) {
  const std::span<const uint32_t> rows = node_rows.rows;
  const uint64_t n = rows.size();
  const double lambda = params.lambda;

  check_inputs(data, node_rows, features);
  // The node's (g, h) pairs, and below the kept features' bins, are gathered
  // once in row-list order, so that the screening without a histogram, the
  // direction sample and each pair's grid pass read them in sequence.
  const std::vector<double> grad_hess = gather_grad_hess(node_rows);
  const std::vector<uint64_t> kept =
      screened(data, node_rows, node, lambda, features, monotone, histogram, hist_features, grad_hess.data());
  if (kept.size() < 2) return SplitCandidate::none(0);

  const size_t m = kept.size();
  std::vector<Kept> ks(m);
  for (size_t k = 0; k < m; ++k) {
    Kept& x = ks[k];
    x.feature = kept[k];
    x.nb = feature_bin_count(data, x.feature);
    x.denom = static_cast<double>(std::max<uint64_t>(x.nb - 1, 1));
    x.column = data.bin_indices.data() + x.feature * data.n_rows;
  }

  // A bin outside the feature's bins is read as missing.
  for (Kept& k : ks) k.node_bins.resize(n);
  parallel_chunks(n, kGatherChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint32_t r = rows[i];
      for (Kept& k : ks) k.node_bins[i] = k.column[r] < k.nb ? k.column[r] : MISSING_BIN;
    }
  });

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
    for (size_t k = 0; k < m; ++k) {
      const uint16_t b = ks[k].node_bins[i];
      present[k] = b != MISSING_BIN;
      x[k] = present[k] ? scaled_bin(b, ks[k].denom) : 0.0;
    }
    const double g = grad_hess[2 * i], h = grad_hess[2 * i + 1];
    const double w = std::fmax(h, 1e-12);
    const double y = -g / std::fmax(lambda + h, 1e-12);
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
  std::vector<size_t> fitted;  // pairs with a direction, in pair order
  for (size_t q = 0; q < pairs.size(); ++q)
    if ((pairs[q].has_direction = oblique_direction(pairs[q].moments, pairs[q].u1, pairs[q].u2))) fitted.push_back(q);
  if (fitted.empty()) return SplitCandidate::none(0);

  // 5. Coarse grids: c = min(Q, nb, 64) bins per feature, coarse index
  // floor(c b / nb), both read from per-bin tables.
  const uint64_t q = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(n)))),
                                        kMinGridSide);
  for (Kept& k : ks) {
    k.side = std::min({q, k.nb, kGridSide});
    k.scaled.resize(k.nb);
    k.coarse.resize(k.nb);
    for (uint64_t b = 0; b < k.nb; ++b) {
      k.scaled[b] = scaled_bin(static_cast<uint16_t>(b), k.denom);
      k.coarse[b] = static_cast<uint8_t>(k.side * b / k.nb);
    }
  }

  // 6-7. Each pair's threshold scan on its own; the pairs' bests combine in
  // pair order, a later one only when strictly greater.
  ScanContext sc;
  sc.node = node;
  sc.gain = scan::make_kind_gain(node, lambda, 0.0, params.gamma, data.split_pessimism);
  sc.penalty = data.split_pessimism * scan::log_tests(data.n_features, std::max<uint64_t>(n - 1, 1));
  sc.min_child_weight = params.min_child_weight;
  sc.grad_hess = grad_hess.data();
  sc.n = n;
  // One pass per pair: a grid (up to 96 KiB) stays in cache, several would
  // not, and a loop over one grid keeps its pointers in registers.
  std::vector<SplitCandidate> per_pair(fitted.size());
  std::vector<Grid> grids(fitted.size());
  const auto run_pairs = [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      const Pair& p = pairs[fitted[j]];
      fill_grid(sc, p, ks[p.a], ks[p.b], grids[j]);
      per_pair[j] = scan_grid(sc, p, ks[p.a], ks[p.b], grids[j]);
      grids[j].sums = {};
    }
  };
  if (fitted.size() >= 2 && scan::sat_mul(fitted.size(), n) >= kParallelFeatureRows)
    parallel_for_each(fitted.size(), [&](size_t j) { run_pairs(j, j + 1); });
  else
    for (size_t j = 0; j < fitted.size(); ++j) run_pairs(j, j + 1);
  SplitCandidate best = SplitCandidate::none(0);
  const Pair* best_pair = nullptr;
  for (size_t j = 0; j < per_pair.size(); ++j) {
    if (!(per_pair[j].gain > best.gain)) continue;
    best = std::move(per_pair[j]);
    best_pair = &pairs[fitted[j]];
  }

  // 8. A positive split must also gain on held-out halves of the rows
  // (audit_candidate's pass, the rule reading the gathered bins by list
  // position).
  if (!(std::isfinite(best.gain) && best.gain > 0.0)) return best;
  if (n < kMinAuditRows) return SplitCandidate::none(0);
  const uint64_t f1 = best.oblique_features[0], f2 = best.oblique_features[1];
  const uint64_t salt = (f1 * 0x9E3779B97F4A7C15ULL) ^ (n * 0x94D049BB133111EBULL) ^ (f2 * 0xBF58476D1CE4E5B9ULL);
  const ObliqueRule rule{ks[best_pair->a].node_bins.data(), ks[best_pair->b].node_bins.data(),
                         static_cast<double>(best.oblique_weights[0]), static_cast<double>(best.oblique_weights[1]),
                         static_cast<double>(best.oblique_threshold), best.missing_goes_left};
  const double* gh = grad_hess.data();
  const auto audit = audit_detail::audit_pass(
      rows, [gh](size_t i) { return gh[2 * i]; }, [gh](size_t i) { return gh[2 * i + 1]; },
      [&rule](size_t i) { return rule(static_cast<uint32_t>(i)); }, node, lambda, 0.0, params.min_child_weight,
      salt);
  if (!audit) return SplitCandidate::none(0);
  const double held = audit->first + audit->second;
  if (!(std::isfinite(held) && held > 0.0)) return SplitCandidate::none(0);
  best.gain = kHeldOutWeight * held + kTrainingWeight * best.gain;
  return best;
}

}  // namespace vellox
