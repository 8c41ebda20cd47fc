/*
 * Rebuilds the ordered statistic columns of new rows from the model's stored tables. A
 * single-feature entry maps its column's category key to a statistic and a log count. A pair or
 * triple entry first mixes its members' keys with ctr_mix, looks up the combined key, and adds a
 * contrast against the members' own single-feature statistics. A key missing from a table falls
 * back to a prior for the statistic and to 0 for the count. ordered_ctr_column_count applies the
 * same skip rules as apply_ordered_ctr, so both agree on the number of columns.
 */
#include <array>
#include <cmath>
#include <optional>

#include "model/encodings/ordered_ctr.h"
#include "util/errors.h"

namespace vellox {

namespace {

constexpr uint64_t kMixKey = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kMixHash = 0x9E3779B185EBCA87ull;
constexpr uint64_t kFinish = 0xFF51AFD7ED558CCDull;

// Two xor-shift-by-33 steps around one multiply spread the high bits of u into the low bits.
uint64_t finish(uint64_t u) {
  const uint64_t v = (u ^ (u >> 33)) * kFinish;
  return v ^ (v >> 33);
}

// Returning nullopt lets each caller choose its own fallback for an unseen key.
std::optional<double> lookup(const OrderedCtrMap& map, int64_t key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// First single-feature entry of feature f, if any.
std::optional<size_t> member_position(const VelloxModel& m, uint64_t f) {
  // A linear scan that returns the first match, which matters when one feature has several
  // entries, as with one entry per class in multiclass fits.
  for (size_t k = 0; k < m.ordered_ctr_features.size(); ++k) {
    if (m.ordered_ctr_features[k] == f) return k;
  }
  return std::nullopt;
}

// A member's statistic for a key: its entry's map value, else the global prior.
double member_statistic(const VelloxModel& m, std::optional<size_t> pos, int64_t key) {
  // A member with no entry, or whose entry index lies beyond the maps, falls back to the global
  // prior rather than to a per-entry prior.
  if (pos && *pos < m.ordered_ctr_maps.size()) {
    if (const auto v = lookup(m.ordered_ctr_maps[*pos], key)) return *v;
  }
  return m.ordered_ctr_prior;
}

template <size_t N>
bool members_inside(const std::array<uint64_t, N>& f, uint64_t n_cols) {
  for (const uint64_t c : f) {
    if (c >= n_cols) return false;
  }
  return true;
}

// Statistic, count and contrast columns of a pair or triple entry. The
// contrast is c + (c_a + c_b) * (-0.5) for pairs and c + (c_a + c_b + c_c)
// / (-3.0) for triples, members summed in stored order.
template <size_t N>
void combination_columns(const VelloxModel& m, std::span<const double> x, uint64_t n_rows,
                         uint64_t n_cols, const std::array<uint64_t, N>& members,
                         const OrderedCtrMap& stats, const OrderedCtrMap* counts,
                         ColumnList& out) {
  // Member positions are resolved once per entry, not once per row.
  std::array<std::optional<size_t>, N> pos;
  for (size_t j = 0; j < N; ++j) pos[j] = member_position(m, members[j]);
  std::vector<double> stat(n_rows), count(n_rows), contrast(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double* row = x.data() + r * n_cols;
    // Keys are mixed left to right in stored member order, so the same columns in another order
    // give a different combined key.
    int64_t key = category_key(row[members[0]]);
    double member_sum = member_statistic(m, pos[0], key);
    for (size_t j = 1; j < N; ++j) {
      const int64_t k = category_key(row[members[j]]);
      key = ctr_mix(key, k);
      member_sum += member_statistic(m, pos[j], k);
    }
    const std::optional<double> c = lookup(stats, key);
    stat[r] = c ? *c : m.ordered_ctr_prior;
    // Without a count table, every count is 0.
    const std::optional<double> n = counts != nullptr ? lookup(*counts, key) : std::nullopt;
    count[r] = n ? *n : 0.0;
    // Example pair: stat 0.6 with member statistics 0.4 and 0.5 gives 0.6 + 0.9 × (-0.5) = 0.15.
    // Both expressions are written the same way as the fit's training contrast.
    contrast[r] = N == 2 ? stat[r] + member_sum * (-0.5) : stat[r] + member_sum / (-3.0);
  }
  out.push_back(std::move(stat));
  out.push_back(std::move(count));
  out.push_back(std::move(contrast));
}

}  // namespace

int64_t ctr_mix(int64_t h, int64_t k) {
  // Converting to unsigned makes both multiplications wrap modulo 2^64 instead of overflowing a
  // signed value.
  const uint64_t u = (static_cast<uint64_t>(k) * kMixKey) ^ (static_cast<uint64_t>(h) * kMixHash);
  return static_cast<int64_t>(finish(u));
}

ColumnList apply_ordered_ctr(const VelloxModel& m, std::span<const double> x, uint64_t n_rows,
                             uint64_t n_cols) {
  // With no rows nothing is read, so x may then be empty.
  if (n_rows > 0 && x.size() < n_rows * n_cols) throw InternalError("ordered statistics: x too short");
  ColumnList out;
  for (size_t k = 0; k < m.ordered_ctr_features.size(); ++k) {
    const uint64_t f = m.ordered_ctr_features[k];
    // An entry whose feature lies at or beyond n_cols, or that has no statistics map, yields no
    // columns at all, the same rule ordered_ctr_column_count applies.
    if (f >= n_cols || k >= m.ordered_ctr_maps.size()) continue;
    // Unseen keys take the entry's own stored prior (the class prior in multiclass fits), or the
    // global prior when none is stored.
    const double fallback = k < m.ordered_ctr_priors.size() ? m.ordered_ctr_priors[k] : m.ordered_ctr_prior;
    const OrderedCtrMap& stats = m.ordered_ctr_maps[k];
    const OrderedCtrMap* counts = k < m.ordered_ctr_count_maps.size() ? &m.ordered_ctr_count_maps[k] : nullptr;
    std::vector<double> stat(n_rows), count(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
      const int64_t key = category_key(x[r * n_cols + f]);
      const std::optional<double> c = lookup(stats, key);
      stat[r] = c ? *c : fallback;
      const std::optional<double> n = counts != nullptr ? lookup(*counts, key) : std::nullopt;
      count[r] = n ? *n : 0.0;
    }
    out.push_back(std::move(stat));
    out.push_back(std::move(count));
  }
  for (size_t p = 0; p < m.ordered_ctr_pair_features.size(); ++p) {
    const auto& [a, b] = m.ordered_ctr_pair_features[p];
    const std::array<uint64_t, 2> members{a, b};
    if (!members_inside(members, n_cols) || p >= m.ordered_ctr_pair_maps.size()) continue;
    const OrderedCtrMap* counts =
        p < m.ordered_ctr_pair_count_maps.size() ? &m.ordered_ctr_pair_count_maps[p] : nullptr;
    combination_columns(m, x, n_rows, n_cols, members, m.ordered_ctr_pair_maps[p], counts, out);
  }
  for (size_t t = 0; t < m.ordered_ctr_triple_features.size(); ++t) {
    const std::array<uint64_t, 3>& members = m.ordered_ctr_triple_features[t];
    if (!members_inside(members, n_cols) || t >= m.ordered_ctr_triple_maps.size()) continue;
    const OrderedCtrMap* counts =
        t < m.ordered_ctr_triple_count_maps.size() ? &m.ordered_ctr_triple_count_maps[t] : nullptr;
    combination_columns(m, x, n_rows, n_cols, members, m.ordered_ctr_triple_maps[t], counts, out);
  }
  return out;
}

// Uses the same skip conditions as apply_ordered_ctr. Count maps do not affect the total, because
// a missing count map only zeroes the count column.
uint64_t ordered_ctr_column_count(const VelloxModel& m, uint64_t n_cols) {
  uint64_t n = 0;
  for (size_t k = 0; k < m.ordered_ctr_features.size(); ++k) {
    if (m.ordered_ctr_features[k] < n_cols && k < m.ordered_ctr_maps.size()) n += 2;
  }
  for (size_t p = 0; p < m.ordered_ctr_pair_features.size(); ++p) {
    const auto& [a, b] = m.ordered_ctr_pair_features[p];
    if (a < n_cols && b < n_cols && p < m.ordered_ctr_pair_maps.size()) n += 3;
  }
  for (size_t t = 0; t < m.ordered_ctr_triple_features.size(); ++t) {
    if (members_inside(m.ordered_ctr_triple_features[t], n_cols) && t < m.ordered_ctr_triple_maps.size()) n += 3;
  }
  return n;
}

}  // namespace vellox
