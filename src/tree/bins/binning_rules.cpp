#include "tree/bins/binning_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace vellox {

std::vector<double> quantile_edges(OrderKeys& keys, uint64_t num_bins) {
  const size_t m = keys.keys.size();
  if (m == 0) return {0.0};
  const double lo = edge_value(from_order_key(keys.lo));
  const double hi = edge_value(from_order_key(keys.hi));
  if (lo == hi) return {lo};
  const uint64_t nb = std::min(num_bins, kMaxNumericEdges);
  if (nb < 2) return {hi};

  // Positions are non-decreasing in k (each step is a correctly rounded,
  // monotone operation), so repeats are adjacent.
  std::vector<size_t> pos;
  pos.reserve(static_cast<size_t>(std::min<uint64_t>(nb - 1, m)));
  const double nb_f = static_cast<double>(nb);
  const double m_f = static_cast<double>(m);
  for (uint64_t k = 1; k < nb; ++k) {
    const double q = static_cast<double>(k) / nb_f;
    uint64_t p = saturating_cast<uint64_t>(q * m_f);
    if (p > m - 1) p = m - 1;
    if (pos.empty() || pos.back() != p) pos.push_back(static_cast<size_t>(p));
  }
  std::vector<uint64_t> at(pos.size());
  select_order_stats(keys, pos, at);

  std::vector<double> edges;
  edges.reserve(pos.size() + 1);
  for (const uint64_t k : at) {
    const double v = edge_value(from_order_key(k));
    if (edges.empty() || v > edges.back()) edges.push_back(v);
  }
  if (hi > edges.back()) edges.push_back(hi);
  return edges;
}

namespace {

// Sixteen searches advance in lockstep (they share the step sizes), so their
// load-compare chains overlap instead of running one after another. Lane j
// searches p[base[j]] ... p[base[j] + width - 1] (sorted) for v[j] and writes
// its numeric bin (the count below v, capped at cap; MISSING_BIN for NaN,
// which compares false everywhere) to out[j * out_stride].
constexpr size_t kLanes = 16;

void lockstep_bins(const double* p, size_t width, const double (&v)[kLanes], size_t (&base)[kLanes],
                   size_t cap, uint16_t* out, size_t out_stride) {
  for (size_t len = width; len > 1;) {
    const size_t half = len / 2;
    for (size_t j = 0; j < kLanes; ++j) {
      base[j] += half & (size_t{0} - static_cast<size_t>(p[base[j] + half - 1] < v[j]));
    }
    len -= half;
  }
  for (size_t j = 0; j < kLanes; ++j) {
    size_t i = base[j] + static_cast<size_t>(p[base[j]] < v[j]);
    i = i < cap ? i : cap;
    out[j * out_stride] = std::isnan(v[j]) ? MISSING_BIN : static_cast<uint16_t>(i);
  }
}

}  // namespace

void bin_numeric_strided(const double* in, size_t in_stride, size_t n,
                         const std::vector<double>& edges, uint16_t* out, size_t out_stride) {
  const double* e = edges.data();
  const size_t ne = edges.size();
  const size_t cap = std::min<size_t>(ne - 1, kLastBin);
  size_t r = 0;
  for (; r + kLanes <= n; r += kLanes) {
    double v[kLanes];
    size_t base[kLanes] = {};
    for (size_t j = 0; j < kLanes; ++j) v[j] = in[(r + j) * in_stride];
    lockstep_bins(e, ne, v, base, cap, out + r * out_stride, out_stride);
  }
  for (; r < n; ++r) out[r * out_stride] = numeric_bin(in[r * in_stride], e, ne);
}

void bin_numeric_values(std::span<const double> column, const std::vector<double>& edges,
                        std::span<uint16_t> out) {
  bin_numeric_strided(column.data(), 1, column.size(), edges, out.data(), 1);
}

namespace {

constexpr int kSlotShift = 48;
// An index pays only when slots hold far fewer edges than the column.
constexpr size_t kMinEdgesForIndex = 16;

}  // namespace

NumericEdgeIndex numeric_edge_index(const std::vector<double>& edges, uint64_t lo_key, uint64_t hi_key) {
  NumericEdgeIndex index;
  const size_t ne = edges.size();
  if (ne < kMinEdgesForIndex || lo_key > hi_key) return index;
  const uint64_t first = lo_key >> kSlotShift;
  const size_t slots = static_cast<size_t>((hi_key >> kSlotShift) - first) + 1;
  // Edges below slot t's first key are below its every value, but for the one
  // pair where key order and == differ (-0.0 against +0.0): so each search
  // starts one edge early. Edges from the next slot's first key on are never
  // below a value of slot t.
  const auto slot_of = [&](size_t i) { return order_key(edges[i]) >> kSlotShift; };
  index.start.resize(slots);
  size_t below = 0;  // edges with keys below the current slot's first key
  size_t width = 1;
  for (size_t t = 0; t < slots;) {
    const uint64_t slot = first + t;
    while (below < ne && slot_of(below) < slot) ++below;
    size_t next = below;
    while (next < ne && slot_of(next) <= slot) ++next;
    const uint32_t begin = static_cast<uint32_t>(below > 0 ? below - 1 : 0);
    width = std::max(width, next - begin);
    // The slots before the next edge's slot hold no edge: same start.
    size_t until = t + 1;
    if (next == below) {
      until = below < ne ? static_cast<size_t>(std::min<uint64_t>(slot_of(below) - first, slots)) : slots;
      until = std::max(until, t + 1);
    }
    std::fill(index.start.begin() + static_cast<std::ptrdiff_t>(t),
              index.start.begin() + static_cast<std::ptrdiff_t>(until), begin);
    t = until;
  }
  if (2 * width > ne) {
    index.start.clear();
    return index;
  }
  index.first_slot = first;
  index.width = width;
  index.padded.assign(edges.begin(), edges.end());
  index.padded.resize(ne + width, std::numeric_limits<double>::infinity());
  return index;
}

void bin_numeric_indexed(std::span<const double> column, const std::vector<double>& edges,
                         const NumericEdgeIndex& index, std::span<uint16_t> out) {
  const size_t n = column.size();
  if (index.width == 0) {
    bin_numeric_values(column, edges, out);
    return;
  }
  const double* e = edges.data();
  const size_t ne = edges.size();
  const double* p = index.padded.data();
  const size_t slots = index.start.size();
  const size_t cap = std::min<size_t>(ne - 1, kLastBin);
  // Each lane searches from its slot's first edge over the same `width` edges.
  size_t r = 0;
  for (; r + kLanes <= n; r += kLanes) {
    double v[kLanes];
    size_t base[kLanes];
    bool outside = false;
    for (size_t j = 0; j < kLanes; ++j) {
      v[j] = column[r + j];
      const uint64_t t = (order_key(v[j]) >> kSlotShift) - index.first_slot;
      const bool nan = std::isnan(v[j]);  // searched anywhere, then marked missing
      outside |= !nan && t >= slots;
      base[j] = !nan && t < slots ? index.start[t] : 0;
    }
    if (outside) {  // a value beyond the column's range: plain searches
      for (size_t j = 0; j < kLanes; ++j) out[r + j] = numeric_bin(v[j], e, ne);
      continue;
    }
    lockstep_bins(p, index.width, v, base, cap, out.data() + r, 1);
  }
  for (; r < n; ++r) out[r] = numeric_bin(column[r], e, ne);
}

namespace {

// Largest code + 1 served by a direct table (one 16-bit bin per integer).
constexpr size_t kMaxCodeTable = size_t{1} << 16;
// Below this many rows building the table costs more than searching.
constexpr size_t kMinRowsForCodeTable = 1024;

}  // namespace

uint64_t drop_infinite_keys(OrderKeys& keys) {
  const uint64_t pos_inf = order_key(std::numeric_limits<double>::infinity());
  const uint64_t neg_inf = order_key(-std::numeric_limits<double>::infinity());
  const size_t before = keys.keys.size();
  std::erase_if(keys.keys, [&](uint64_t k) { return k == pos_inf || k == neg_inf; });
  return before - keys.keys.size();
}

std::vector<double> categorical_codes(OrderKeys& keys, uint64_t max_cat_bins) {
  const std::vector<std::pair<uint64_t, uint64_t>> runs = sorted_runs(keys);
  // Distinct values compare with ==, so -0.0 and +0.0 are one code (the
  // first in key order).
  std::vector<double> distinct;
  for (const auto& [k, count] : runs) {
    const double v = from_order_key(k);
    if (distinct.empty() || !(distinct.back() == v)) distinct.push_back(v);
  }
  const uint64_t limit =
      std::min(max_cat_bins == 0 ? uint64_t{65535} : max_cat_bins, kMaxCategoryCodes);
  if (distinct.size() <= limit) return distinct;

  // Keep the most frequent integer codes (truncated toward zero). Truncation
  // is monotone, so the sorted runs give the codes in ascending order.
  std::vector<std::pair<int64_t, uint64_t>> counts;  // (code, rows)
  for (const auto& [k, count] : runs) {
    const int64_t code = saturating_cast<int64_t>(from_order_key(k));
    if (counts.empty() || counts.back().first != code) {
      counts.emplace_back(code, count);
    } else {
      counts.back().second += count;
    }
  }
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(limit, counts.size()));
  const auto more_frequent = [](const std::pair<int64_t, uint64_t>& a,
                                const std::pair<int64_t, uint64_t>& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  std::partial_sort(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(kept),
                    counts.end(), more_frequent);
  std::vector<int64_t> codes(kept);
  for (size_t i = 0; i < kept; ++i) codes[i] = counts[i].first;
  std::sort(codes.begin(), codes.end());
  std::vector<double> edges(kept);
  for (size_t i = 0; i < kept; ++i) edges[i] = static_cast<double>(codes[i]);
  return edges;
}

void bin_categorical_values(std::span<const double> column, const std::vector<double>& codes,
                            std::span<uint16_t> out) {
  const uint16_t other = static_cast<uint16_t>(codes.size());
  const double* c = codes.data();
  const size_t nc = codes.size();
  const auto searched = [&](double v) {
    return std::isfinite(v) ? exact_code_bin(v, c, nc, other) : MISSING_BIN;
  };
  // Codes are mostly small non-negative integers: a value equal to one
  // (-0.0 included, as == compares) takes its bin from a table indexed by
  // the value, every other value is searched. Both give the search's bin.
  size_t table_size = 0;
  for (size_t i = 0; i < nc; ++i) {
    const double v = c[i];
    if (v >= 0.0 && v < static_cast<double>(kMaxCodeTable) && v == std::trunc(v)) {
      table_size = std::max(table_size, static_cast<size_t>(v) + 1);
    }
  }
  if (table_size == 0 || column.size() < kMinRowsForCodeTable) {
    for (size_t r = 0; r < column.size(); ++r) out[r] = searched(column[r]);
    return;
  }
  std::vector<uint16_t> table(table_size, other);
  for (size_t i = 0; i < nc; ++i) {
    const double v = c[i];
    if (v >= 0.0 && v < static_cast<double>(table_size) && v == std::trunc(v)) {
      table[static_cast<size_t>(v)] = i > kLastBin ? other : static_cast<uint16_t>(i);
    }
  }
  const double limit = static_cast<double>(table_size);
  for (size_t r = 0; r < column.size(); ++r) {
    const double v = column[r];
    out[r] = v >= 0.0 && v < limit && v == std::trunc(v) ? table[static_cast<size_t>(v)] : searched(v);
  }
}

}  // namespace vellox
