#include "tree/grow_common.h"

#include <algorithm>
#include <vector>
#include <string>

#include "tree/histogram.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"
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
  uint64_t m = 1;
  for (uint64_t f = 0; f < data.n_features; ++f) m = std::max(m, feature_bin_count(data, f));
  return m;
}

std::optional<uint64_t> sampled_feature_count(double fraction, uint64_t k) {
  if (!(fraction < 1.0)) return std::nullopt;
  const uint64_t m = saturating_cast<uint64_t>(std::trunc(fraction * static_cast<double>(k)));
  return std::max<uint64_t>(m, 1);
}

std::vector<uint64_t> sample_features(std::span<const uint64_t> candidates, uint64_t m, uint64_t seed) {
  std::vector<uint64_t> copy(candidates.begin(), candidates.end());
  Rng rng(seed);
  rng.shuffle(std::span<uint64_t>(copy));
  copy.resize(std::min<uint64_t>(m, copy.size()));
  return copy;
}

double powi(double x, int64_t n) {
  const bool recip = n < 0;
  uint64_t b = recip ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  double r = 1.0;
  for (;;) {
    if (b & 1u) r *= x;
    b /= 2;
    if (b == 0) break;
    x *= x;
  }
  return recip ? 1.0 / r : r;
}

size_t builder_reservation(uint64_t max_depth, uint64_t n_rows) {
  constexpr uint64_t kCap = 65536;
  const uint64_t by_depth = max_depth >= 16 ? kCap : std::min<uint64_t>(uint64_t{1} << (max_depth + 1), kCap);
  const uint64_t by_rows = n_rows >= kCap ? kCap : 2 * n_rows + 1;
  return static_cast<size_t>(std::min(by_depth, by_rows));
}

void check_grow_rows(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                     std::span<const uint32_t> rows, const char* who) {
  const uint64_t limit = std::min<uint64_t>({data.n_rows, g.size(), h.size()});
  if (data.n_features > 0 && data.bin_indices.size() / data.n_features < data.n_rows)
    throw InternalError(std::string(who) + ": bin matrix shorter than n_features x n_rows");
  for (const uint32_t r : rows) {
    if (r >= limit) {
      throw InternalError(std::string(who) + ": row " + std::to_string(r) + " outside the " +
                          std::to_string(limit) + " rows of the bins, gradients and hessians");
    }
  }
}

SplitRouter::SplitRouter(const SplitCandidate& c, const BinnedData& data) : c_(&c), data_(&data) {
  plain_ = !c.is_oblique && !c.is_cat_pair;
  if (plain_) {
    if (c.feature >= data.n_features || (c.feature + 1) * data.n_rows > data.bin_indices.size())
      throw InternalError("grower: split feature " + std::to_string(c.feature) + " outside the bins");
    column_ = data.bin_indices.data() + c.feature * data.n_rows;
    threshold_ = c.threshold_bin;
    is_cat_ = c.is_cat;
    missing_left_ = c.missing_goes_left;
  }
}

namespace {

constexpr size_t kFlagChunk = 8192;   // rows per task of the goes-left pass

struct NumericLeft {
  const uint16_t* column;
  uint64_t threshold;
  bool missing_left;
  bool operator()(uint32_t r) const {
    const uint16_t b = column[r];
    const bool missing = b == MISSING_BIN;
    return (missing & missing_left) | (!missing & (b <= threshold));
  }
};

struct RouterLeft {
  const SplitRouter* router;
  bool operator()(uint32_t r) const { return router->goes_left(r); }
};

// flags[i] = 1 when rows[i] goes left. Independent per row, so large nodes
// split it over the worker pool; it holds the scattered bin reads.
template <class GoesLeft>
void goes_left_flags(const uint32_t* p, size_t n, uint8_t* flags, GoesLeft goes_left) {
  const auto run = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) flags[i] = goes_left(p[i]) ? 1 : 0;
  };
  if (n >= 2 * kFlagChunk)
    parallel_chunks(n, kFlagChunk, run);
  else
    run(0, n);
}

}  // namespace

// The swap walk (each row going left trades places with the row at the next
// left position) leaves the left rows in order at the front and turns the
// right part into a queue: a right row is appended to it, and a left row
// arriving once the queue is non-empty moves the queue's front to its back.
// This replays that queue on a tape instead of swapping in place, so no
// iteration waits for the previous one's store: tape[t] is either a pushed
// right row or tape[rotations so far], and the final right part is
// tape[rotations, rotations + right count).
size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router, PartitionScratch& scratch) {
  const size_t n = rows.size();
  if (scratch.tape.size() < n + 1) scratch.tape.resize(n + 1);
  if (scratch.flags.size() < n) scratch.flags.resize(n);
  uint32_t* p = rows.data();
  uint32_t* t = scratch.tape.data();
  const uint8_t* flags = scratch.flags.data();
  if (const auto num = router.numeric())
    goes_left_flags(p, n, scratch.flags.data(), NumericLeft{num->column, num->threshold, num->missing_left});
  else
    goes_left_flags(p, n, scratch.flags.data(), RouterLeft{&router});
  size_t left = 0, written = 0, rotations = 0;
  size_t started = 0;  // 1 once a row went right
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = p[i];
    const size_t go = flags[i];
    p[left] = r;  // positions below i are done, so this never loses a row
    left += go;
    // Selects by mask rather than by branch: go is a coin flip per row.
    const uint32_t m = 0u - static_cast<uint32_t>(go);
    t[written] = (t[rotations] & m) | (r & ~m);
    const size_t rotates = go & started;
    written += rotates | (go ^ 1);
    rotations += rotates;
    started |= go ^ 1;
  }
  std::copy(t + rotations, t + written, p + left);
  return left;
}

size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router) {
  PartitionScratch scratch;
  return partition_rows(rows, router, scratch);
}

std::pair<double, double> left_sums(std::span<const double> g, std::span<const double> h,
                                    std::span<const uint32_t> rows, const SplitRouter& router) {
  double gl = 0.0, hl = 0.0;
  for (const uint32_t r : rows) {
    if (router.goes_left(r)) {
      gl += g[r];
      hl += h[r];
    }
  }
  return {gl, hl};
}

}  // namespace vellox
