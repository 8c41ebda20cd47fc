#include "tree/bins/bin_merge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

constexpr uint64_t kMaxMergeWork = 80'000'000;  // edges^2 * max_bins per feature

}  // namespace

std::optional<BinMerge> supervised_merge_bins(const BinnedData& data, uint64_t f,
                                              uint64_t max_bins, uint64_t n_rows,
                                              uint64_t n_targets, std::span<const double> targets,
                                              double lambda, double mu) {
  if (f >= data.bin_edges.size()) throw InternalError("index out of range: feature has no bin edges");
  if (f < data.is_categorical.size() && data.is_categorical[f]) return std::nullopt;
  const std::vector<double>& old_edges = data.bin_edges[f];
  const uint64_t nb = old_edges.size();
  const uint64_t K = max_bins;
  if (nb < 8 || K >= nb) return std::nullopt;
  // nb^2 * K > limit, written without overflow (K < nb here).
  if (nb > kMaxMergeWork || (K != 0 && nb * nb > kMaxMergeWork / K)) return std::nullopt;
  if (K == 0) return std::nullopt;  // no layer, so no finite total
  const uint64_t V = n_targets;
  if (data.bin_indices.size() < (f + 1) * n_rows || (V != 0 && targets.size() / V < n_rows)) {
    throw InternalError("supervised merge: bins or targets shorter than n_rows");
  }

  // Per-bin row counts and target sums, rows in order; missing rows take no part.
  std::vector<double> count(nb, 0.0);
  std::vector<double> sum(nb * V, 0.0);  // sum[b * V + j]
  const uint16_t* bins = data.bin_indices.data() + f * n_rows;
  for (uint64_t r = 0; r < n_rows; ++r) {
    const uint16_t b = bins[r];
    if (b == MISSING_BIN || b >= nb) continue;
    count[b] += 1.0;
    const double* t = targets.data() + r * V;
    double* s = sum.data() + b * V;
    for (uint64_t j = 0; j < V; ++j) s[j] += t[j];
  }
  // Prefix sums: C[l] = c[0] + ... + c[l-1], P[l * V + j] likewise per target.
  std::vector<double> C(nb + 1, 0.0);
  std::vector<double> P((nb + 1) * V, 0.0);
  for (uint64_t l = 1; l <= nb; ++l) {
    C[l] = C[l - 1] + count[l - 1];
    for (uint64_t j = 0; j < V; ++j) P[l * V + j] = P[(l - 1) * V + j] + sum[(l - 1) * V + j];
  }
  const auto score = [&](uint64_t a, uint64_t l) {
    const double n = C[l] - C[a];
    double T = 0.0;
    for (uint64_t j = 0; j < V; ++j) {
      const double d = P[l * V + j] - P[a * V + j];
      T += d * d;
    }
    return T / (n + lambda) - n * mu / (n + lambda);
  };

  // D[k][l]: best score of bins 0 ... l-1 in exactly k + 1 segments. A
  // segment's score does not depend on the layer, so it is computed once per
  // (a, l) and offered to every layer; each layer still takes its candidates
  // in increasing a and keeps the first of equal values, as a layer-by-layer
  // programme does.
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  const uint64_t W = nb + 1;
  std::vector<double> D(K * W, kNegInf);
  std::vector<uint32_t> back(K * W, 0);
  std::vector<double> seg(nb);
  for (uint64_t l = 1; l <= nb; ++l) {
    const uint64_t top = std::min<uint64_t>(K, l);  // layer k needs l >= k + 1
    // Layer 0 takes only a = 0 (the row before it is 0 at a = 0, -inf elsewhere);
    // later layers take a >= 1.
    const uint64_t a_end = top > 1 ? l : 1;
    for (uint64_t a = 0; a < a_end; ++a) seg[a] = score(a, l);
    const double first = 0.0 + seg[0];
    D[l] = first > kNegInf ? first : kNegInf;
    for (uint64_t k = 1; k < top; ++k) {
      const double* prev = D.data() + (k - 1) * W;
      double best = kNegInf;
      uint32_t arg = 0;
      // prev[a] is -inf for a < k: fewer bins than segments.
      for (uint64_t a = k; a < l; ++a) {
        if (!std::isfinite(prev[a])) continue;
        const double cand = prev[a] + seg[a];
        if (cand > best) {
          best = cand;
          arg = static_cast<uint32_t>(a);
        }
      }
      D[k * W + l] = best;
      back[k * W + l] = arg;
    }
  }
  double best_total = kNegInf;
  uint64_t best_k = 0;
  bool found = false;
  for (uint64_t k = 0; k < K; ++k) {
    const double total = D[k * W + nb];
    if (std::isfinite(total) && total > best_total) {
      best_total = total;
      best_k = k;
      found = true;
    }
  }
  if (!found) return std::nullopt;

  std::vector<uint64_t> ends;
  uint64_t l = nb;
  uint64_t k = best_k;
  for (;;) {
    ends.push_back(l);
    const uint64_t a = back[k * W + l];
    if (a == 0 || k == 0) break;
    l = a;
    --k;
  }
  BinMerge m;
  m.edges.reserve(ends.size());
  m.bin_map.resize(nb);
  uint64_t start = 0;
  uint16_t seg_index = 0;
  for (auto it = ends.rbegin(); it != ends.rend(); ++it, ++seg_index) {
    const uint64_t e = *it;
    m.edges.push_back(old_edges[e - 1]);
    for (uint64_t b = start; b < e; ++b) m.bin_map[b] = seg_index;
    start = e;
  }
  return m;
}

std::vector<std::optional<BinMerge>> supervised_merge_bins_par_loop(
    const BinnedData& data, uint64_t max_bins, uint64_t n_rows, uint64_t n_targets,
    std::span<const double> targets, double lambda, double mu) {
  std::vector<std::optional<BinMerge>> out(data.n_features);
  parallel_for_each(data.n_features, [&](size_t f) {
    out[f] = supervised_merge_bins(data, f, max_bins, n_rows, n_targets, targets, lambda, mu);
  });
  return out;
}

void apply_bin_merges(BinnedData& data, const std::vector<std::optional<BinMerge>>& merges) {
  const uint64_t n = data.n_rows;
  const size_t nf = std::min<size_t>(merges.size(), data.n_features);
  if (data.bin_indices.size() < nf * n || data.bin_edges.size() < nf) {
    throw InternalError("supervised merge: bins shorter than n_features * n_rows");
  }
  clear_row_major_cache(data);
  for (size_t f = 0; f < nf; ++f) {
    if (!merges[f]) continue;
    const std::vector<uint16_t>& map = merges[f]->bin_map;
    const auto remap = [&](uint16_t& b) {
      if (b != MISSING_BIN && b < map.size()) b = map[b];
    };
    for (uint64_t r = 0; r < n; ++r) remap(data.bin_indices[f * n + r]);
    if (f + 1 < data.non_missing_offsets.size()) {
      for (uint64_t i = data.non_missing_offsets[f]; i < data.non_missing_offsets[f + 1]; ++i) {
        remap(data.non_missing_bin_values[i]);
      }
    }
    data.bin_edges[f] = merges[f]->edges;
  }
}

}  // namespace vellox
