/*
 * Turns rows of raw columns into 64-bit tuple keys, accumulates a count and a target sum per key,
 * and rates a candidate tuple by how far its groups' target sums stray from the prior. GroupStats
 * takes group numbers from KeyIndex in order of first insertion and keeps its per-group vectors in
 * step with them. score_tuple_candidate keeps its own KeyIndex and flat sums across several target
 * dimensions.
 */
#include "model/encodings/tuple_keys.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "util/mix64.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {

namespace {

constexpr uint64_t kTupleHashStart = 0x517CC1B7ull;
constexpr double kGroupDamping = 0.539;

}  // namespace

std::vector<int64_t> hash_tuple_keys(std::span<const double> values, uint64_t n_rows,
                                     uint64_t stride, std::span<const uint64_t> tuple) {
  if (tuple.empty()) return std::vector<int64_t>(n_rows, EMPTY_TUPLE_KEY);
  if (n_rows > 0) {
    for (const uint64_t c : tuple) {
      // Checking only the last row is enough because rows sit at a fixed stride. When n_rows is 0
      // the check is skipped, since n_rows - 1 would wrap.
      if (c >= stride || (n_rows - 1) * stride + c >= values.size()) {
        throw InternalError("tuple keys: column " + std::to_string(c) + " outside the rows");
      }
    }
  }
  std::vector<int64_t> keys(n_rows);
  const double* row = values.data();
  for (uint64_t i = 0; i < n_rows; ++i, row += stride) {
    uint64_t h = kTupleHashStart;
    bool missing = false;
    for (const uint64_t c : tuple) {
      const double v = row[c];
      if (!std::isfinite(v)) {
        missing = true;
        break;
      }
      // Negative integers wrap to large unsigned values, which keeps distinct integers distinct
      // before mixing.
      const uint64_t r = static_cast<uint64_t>(saturating_cast<int64_t>(std::round(v)));
      h = splitmix64_finalize((r * kGoldenGamma) ^ h);
    }
    // Shifting right drops the top bit, so a finite row can never produce MISSING_TUPLE_KEY.
    keys[i] = missing ? MISSING_TUPLE_KEY : static_cast<int64_t>(h >> 1);
  }
  return keys;
}

size_t GroupStats::add(int64_t key, double target) {
  const size_t g = index.find_or_insert(static_cast<uint64_t>(key));
  // A group number equal to the current group count marks a key seen for the first time, so each
  // per-group vector grows by one slot.
  if (g == keys.size()) {
    keys.push_back(key);
    counts.push_back(0);
    sums.push_back(0.0);
  }
  counts[g] += 1;
  sums[g] += target;
  return g;
}

GroupStats group_count_sum(std::span<const int64_t> keys, std::span<const double> targets) {
  GroupStats stats;
  // Extra entries of the longer span are ignored rather than treated as an error.
  const size_t n = std::min(keys.size(), targets.size());
  for (size_t i = 0; i < n; ++i) stats.add(keys[i], targets[i]);
  return stats;
}

double score_tuple_candidate(std::span<const int64_t> keys, std::span<const double> targets,
                             uint64_t n_dims, std::span<const double> prior, double smooth) {
  if (prior.size() < n_dims || targets.size() < keys.size() * n_dims) {
    throw InternalError("tuple score: targets or prior shorter than the rows");
  }
  KeyIndex index;
  std::vector<double> counts;
  std::vector<double> sums;  // group g, dimension d at g * n_dims + d
  for (size_t i = 0; i < keys.size(); ++i) {
    // Missing rows are left out of every group and of the group count G.
    if (keys[i] == MISSING_TUPLE_KEY) continue;
    const size_t g = index.find_or_insert(static_cast<uint64_t>(keys[i]));
    if (g == counts.size()) {
      counts.push_back(0.0);
      // A new group also gets n_dims zeroed sums at offset g * n_dims.
      sums.resize(sums.size() + n_dims, 0.0);
    }
    counts[g] += 1.0;
    const double* t = targets.data() + i * n_dims;
    double* s = sums.data() + g * n_dims;
    for (uint64_t d = 0; d < n_dims; ++d) s[d] += t[d];
  }
  const size_t n_groups = counts.size();
  if (n_groups < 2) return 0.0;
  double between = 0.0;
  for (size_t g = 0; g < n_groups; ++g) {
    const double n = counts[g];
    for (uint64_t d = 0; d < n_dims; ++d) {
      const double expected = n * prior[d];
      const double diff = sums[g * n_dims + d] - expected;
      const double square = diff * diff;
      between += square / (n + smooth);
    }
  }
  // Example with one dimension, smooth 1 and prior 0.5: two groups of 2 rows with sums 2 and 0
  // give U = 1/3 + 1/3. Dividing by (ln 2 + 1)^0.539 ≈ 1.33 gives about 0.50.
  return between / std::pow(std::log(static_cast<double>(n_groups)) + 1.0, kGroupDamping);
}

}  // namespace vellox
