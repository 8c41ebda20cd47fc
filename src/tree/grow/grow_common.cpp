/*
 * Per-tree and per-node helpers shared by the growers. They check the feature mask, the bin matrix
 * and the row indices before a tree grows, and size the builder's node reservation and the widest
 * feature's bin count. They also draw per-node feature samples, raise the thermal depth factor to
 * an integer power, and resolve a candidate's bin columns once in SplitRouter so its goes-left
 * test reads them directly. left_sums applies such a router over a node's rows.
 */
#include "tree/grow/grow_common.h"

#include <algorithm>
#include <vector>
#include <string>

#include "tree/split/histogram.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/numeric.h"
#include "util/rng.h"

namespace vellox {

std::vector<uint64_t> candidate_feature_list(const BinnedData& data, std::span<const uint8_t> mask) {
  if (mask.size() < data.n_features) {
    throw InternalError("grower: feature mask has " + std::to_string(mask.size()) + " entries for " +
                        std::to_string(data.n_features) + " features");
  }
  std::vector<uint64_t> out;
  for (uint64_t f = 0; f < data.n_features; ++f)
    if (mask[f] == 1) out.push_back(f);
  return out;
}

uint64_t max_bin_count(const BinnedData& data) {
  if (data.bin_edges.size() < data.n_features)
    throw InternalError("grower: bin_edges has fewer entries than n_features");
  // Starting at 1 keeps the result at least 1 even with no features or zero-bin features.
  uint64_t m = 1;
  for (uint64_t f = 0; f < data.n_features; ++f) m = std::max(m, feature_bin_count(data, f));
  return m;
}

std::optional<uint64_t> sampled_feature_count(double fraction, uint64_t k) {
  if (!(fraction < 1.0)) return std::nullopt;
  // E.g. fraction 0.3, k 10 gives 3; fraction 0.05, k 10 truncates to 0 and is raised to 1 below,
  // as is k 0.
  const uint64_t m = saturating_cast<uint64_t>(std::trunc(fraction * static_cast<double>(k)));
  return std::max<uint64_t>(m, 1);
}

std::vector<uint64_t> sample_features(std::span<const uint64_t> candidates, uint64_t m, uint64_t seed) {
  std::vector<uint64_t> copy(candidates.begin(), candidates.end());
  Rng rng(seed);
  rng.shuffle(std::span<uint64_t>(copy));
  // When m exceeds the candidate count the whole shuffled list is returned.
  copy.resize(std::min<uint64_t>(m, copy.size()));
  return copy;
}

double powi(double x, int64_t n) {
  const bool recip = n < 0;
  // The magnitude is negated in unsigned arithmetic, so INT64_MIN gives 2^63 without signed
  // overflow.
  uint64_t b = recip ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  double r = 1.0;
  for (;;) {
    // E.g. n 5 (binary 101): r = x, then x becomes x^2 and x^4, and r = x * x^4 = x^5.
    if (b & 1u) r *= x;
    b /= 2;
    if (b == 0) break;
    x *= x;
  }
  return recip ? 1.0 / r : r;
}

size_t builder_reservation(uint64_t max_depth, uint64_t n_rows) {
  constexpr uint64_t kCap = 65536;
  // From depth 16 the shift would pass the cap anyway (2^17 > 65,536), so it is skipped. E.g.
  // depth 3 gives 16.
  const uint64_t by_depth = max_depth >= 16 ? kCap : std::min<uint64_t>(uint64_t{1} << (max_depth + 1), kCap);
  // 2n + 1 is the node count of a binary tree with n leaves. E.g. 5 rows give 11, so depth 3
  // reserves min(16, 11) = 11.
  const uint64_t by_rows = n_rows >= kCap ? kCap : 2 * n_rows + 1;
  return static_cast<size_t>(std::min(by_depth, by_rows));
}

void check_grow_rows(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                     std::span<const uint32_t> rows, const char* who) {
  const uint64_t limit = std::min<uint64_t>({data.n_rows, g.size(), h.size()});
  // Dividing instead of multiplying n_features by n_rows avoids overflow; SplitRouter reads column
  // f at f * n_rows.
  if (data.n_features > 0 && data.bin_indices.size() / data.n_features < data.n_rows)
    throw InternalError(std::string(who) + ": bin matrix shorter than n_features x n_rows");
  const uint32_t r = parallel_max(rows);
  // The empty check comes first, so nothing rests on parallel_max of no rows.
  if (!rows.empty() && r >= limit) {
    throw InternalError(std::string(who) + ": row " + std::to_string(r) + " outside the " +
                        std::to_string(limit) + " rows of the bins, gradients and hessians");
  }
}

SplitRouter::SplitRouter(const SplitCandidate& c, const BinnedData& data) : c_(&c), data_(&data) {
  plain_ = !c.is_oblique && !c.is_cat_pair;
  const auto column = [&](uint64_t f) -> const uint16_t* {
    // An unresolvable column gives nullptr, not a fault; the oblique and pair branches then keep
    // other_ Generic and fall back to split_goes_left.
    if (f >= data.n_features || (f + 1) * data.n_rows > data.bin_indices.size()) return nullptr;
    return data.bin_indices.data() + f * data.n_rows;
  };
  missing_left_ = c.missing_goes_left;
  if (c.is_oblique) {
    const uint32_t f1 = c.oblique_features[0], f2 = c.oblique_features[1];
    const uint16_t* c1 = f1 == NO_FEATURE ? nullptr : column(f1);
    const uint16_t* c2 = f2 == NO_FEATURE ? nullptr : column(f2);
    // A second feature of NO_FEATURE is allowed; ObliqueRule then reads column1 alone.
    if (c1 != nullptr && (f2 == NO_FEATURE || c2 != nullptr)) {
      other_ = Other::Oblique;
      oblique_ = ObliqueRule{c1, c2, static_cast<double>(c.oblique_weights[0]),
                             static_cast<double>(c.oblique_weights[1]), static_cast<double>(c.oblique_threshold),
                             c.missing_goes_left};
    }
    return;
  }
  if (c.is_cat_pair) {
    const uint16_t* ca = column(c.feature);
    const uint16_t* cb = column(c.feat2);
    if (ca != nullptr && cb != nullptr) {
      other_ = Other::CatPair;
      pair_ = CatPairRule{ca, cb, c.bucket_map_a.data(), c.bucket_map_b.data(), c.bucket_map_a.size(),
                          c.bucket_map_b.size(), c.k_buckets, c.cell_mask, c.missing_goes_left};
    }
    return;
  }
  if (plain_) {
    if (c.feature >= data.n_features || (c.feature + 1) * data.n_rows > data.bin_indices.size())
      throw InternalError("grower: split feature " + std::to_string(c.feature) + " outside the bins");
    column_ = data.bin_indices.data() + c.feature * data.n_rows;
    threshold_ = c.threshold_bin;
    is_cat_ = c.is_cat;
    missing_left_ = c.missing_goes_left;
  }
}

bool SplitRouter::other_goes_left(uint32_t row) const {
  if (other_ == Other::Oblique) return oblique_(row);
  if (other_ == Other::CatPair) return pair_(row);
  return split_goes_left(*c_, *data_, row);
}

std::pair<double, double> left_sums(std::span<const double> g, std::span<const double> h,
                                    std::span<const uint32_t> rows, const SplitRouter& router) {
  double gl = 0.0, hl = 0.0;
  // The sums accumulate in the rows' order, so a reordering of the same rows can round
  // differently.
  for (const uint32_t r : rows) {
    if (router.goes_left(r)) {
      gl += g[r];
      hl += h[r];
    }
  }
  return {gl, hl};
}

}  // namespace vellox
