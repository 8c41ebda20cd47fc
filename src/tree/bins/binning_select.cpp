#include "tree/bins/binning_select.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace vellox {

void gather_order_keys(std::span<const double> column, OrderKeys& out) {
  const size_t n = column.size();
  out.keys.resize(n);
  uint64_t* dst = out.keys.data();
  uint64_t lo = ~uint64_t{0};
  uint64_t hi = 0;
  size_t m = 0;
  // Branch-free: every key is written, and the cursor only advances past
  // non-NaN values.
  for (size_t r = 0; r < n; ++r) {
    const double v = column[r];
    const uint64_t k = order_key(v);
    const bool keep = !std::isnan(v);
    dst[m] = k;
    m += keep ? 1 : 0;
    lo = keep && k < lo ? k : lo;
    hi = keep && k > hi ? k : hi;
  }
  out.keys.resize(m);
  out.lo = lo;
  out.hi = hi;
}

namespace {

constexpr int kRadixBits = 11;
constexpr size_t kBuckets = size_t{1} << kRadixBits;  // counters stay in L1
constexpr size_t kSmall = 1024;                       // below this, sort directly

// Bucket of a key for one refinement level; non-decreasing in the key, so
// every bucket is a contiguous range of the sorted keys.
struct Bucketing {
  bool linear = false;
  double lo = 0.0, scale = 0.0;  // linear: trunc((v - lo) * scale), capped
  int shift = 0;                 // key bits: (k >> shift) & mask
  uint64_t mask = 0;
  size_t operator()(uint64_t k) const {
    if (linear) {
      const double t = (from_order_key(k) - lo) * scale;
      return t < static_cast<double>(kBuckets - 1) ? static_cast<size_t>(t) : kBuckets - 1;
    }
    return static_cast<size_t>((k >> shift) & mask);
  }
};

// Bucketing of one level for keys in [lo_key, hi_key] (lo_key < hi_key),
// with the bucket sizes of a. Linear interpolation between the extremes
// splits a finite range evenly where key bits would cluster by exponent; when
// it leaves more than half of the keys in one bucket (a long tail), or the
// range is not finite, the key bits below the highest differing bit split
// instead, which always separates lo from hi. So every level either halves
// the largest part or fixes at least one more key bit, and the depth stays
// below log2(size) + 64.
struct Level {
  Bucketing bucket_of;
  std::vector<size_t> count;
};

Level count_level(std::span<const uint64_t> a, uint64_t lo_key, uint64_t hi_key) {
  Level lv;
  lv.count.assign(kBuckets, 0);
  const double lo = from_order_key(lo_key);
  const double hi = from_order_key(hi_key);
  const double width = hi - lo;
  const double scale = static_cast<double>(kBuckets) / width;
  if (std::isfinite(width) && width > 0.0 && std::isfinite(scale) &&
      width * scale >= static_cast<double>(kBuckets - 1)) {
    lv.bucket_of.linear = true;
    lv.bucket_of.lo = lo;
    lv.bucket_of.scale = scale;
    for (const uint64_t k : a) ++lv.count[lv.bucket_of(k)];
    if (*std::max_element(lv.count.begin(), lv.count.end()) <= a.size() / 2) return lv;
    lv.count.assign(kBuckets, 0);
  }
  const int top = 64 - std::countl_zero(lo_key ^ hi_key);
  lv.bucket_of.linear = false;
  lv.bucket_of.shift = top > kRadixBits ? top - kRadixBits : 0;
  lv.bucket_of.mask = (uint64_t{1} << (top - lv.bucket_of.shift)) - 1;
  for (const uint64_t k : a) ++lv.count[lv.bucket_of(k)];
  return lv;
}

// Copies the keys of a whose bucket is wanted into buf, grouped by bucket in
// bucket order; offset[b] is where wanted bucket b starts.
template <class Wanted>
void copy_buckets(std::span<const uint64_t> a, const Level& lv, Wanted&& wanted,
                  std::vector<size_t>& offset, std::unique_ptr<uint64_t[]>& buf) {
  offset.assign(kBuckets, 0);
  std::vector<size_t> step(kBuckets, 0);
  size_t copied = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    if (lv.count[b] == 0 || !wanted(b)) continue;
    offset[b] = copied;
    step[b] = 1;
    copied += lv.count[b];
  }
  // Keys of other buckets all land on one dump slot past the end.
  buf.reset(new uint64_t[copied + 1]);  // every slot read later is written here
  std::vector<uint64_t*> write(kBuckets);
  for (size_t b = 0; b < kBuckets; ++b) write[b] = buf.get() + (step[b] != 0 ? offset[b] : copied);
  for (const uint64_t k : a) {
    const size_t b = lv.bucket_of(k);
    *write[b] = k;
    write[b] += step[b];
  }
}

std::pair<uint64_t, uint64_t> key_range(std::span<const uint64_t> a) {
  uint64_t lo = ~uint64_t{0};
  uint64_t hi = 0;
  for (const uint64_t k : a) {
    lo = k < lo ? k : lo;
    hi = k > hi ? k : hi;
  }
  return {lo, hi};
}

// at[i] = key at sorted position pos[i] - base of a (lo/hi: a's extremes).
// Only buckets holding a requested position are copied and refined.
void select_rec(std::span<uint64_t> a, uint64_t lo, uint64_t hi, const size_t* pos, size_t n_pos,
                size_t base, uint64_t* at) {
  if (n_pos == 0) return;
  if (lo == hi) {
    std::fill(at, at + n_pos, lo);
    return;
  }
  if (a.size() <= kSmall) {
    if (n_pos == 1) {
      std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(pos[0] - base), a.end());
    } else {
      std::sort(a.begin(), a.end());
    }
    for (size_t i = 0; i < n_pos; ++i) at[i] = a[pos[i] - base];
    return;
  }
  const Level lv = count_level(a, lo, hi);
  std::vector<size_t> first(kBuckets + 1, 0);  // first sorted position of each bucket
  for (size_t b = 0; b < kBuckets; ++b) first[b + 1] = first[b] + lv.count[b];
  // Positions ascend, so their buckets do too.
  std::vector<char> wanted(kBuckets, 0);
  for (size_t i = 0, b = 0; i < n_pos; ++i) {
    while (pos[i] - base >= first[b + 1]) ++b;
    wanted[b] = 1;
  }
  std::vector<size_t> offset;
  std::unique_ptr<uint64_t[]> buf;
  copy_buckets(a, lv, [&](size_t b) { return wanted[b] != 0; }, offset, buf);
  for (size_t i = 0, b = 0; i < n_pos;) {
    while (pos[i] - base >= first[b + 1]) ++b;
    size_t j = i + 1;
    while (j < n_pos && pos[j] - base < first[b + 1]) ++j;
    const std::span<uint64_t> sub(buf.get() + offset[b], lv.count[b]);
    const auto [sub_lo, sub_hi] = key_range(sub);
    select_rec(sub, sub_lo, sub_hi, pos + i, j - i, base + first[b], at + i);
    i = j;
  }
}

void runs_rec(std::span<uint64_t> a, uint64_t lo, uint64_t hi,
              std::vector<std::pair<uint64_t, uint64_t>>& out) {
  if (a.empty()) return;
  if (lo == hi) {
    out.emplace_back(lo, a.size());
    return;
  }
  if (a.size() <= kSmall) {
    std::sort(a.begin(), a.end());
    for (const uint64_t k : a) {
      if (!out.empty() && out.back().first == k) {
        ++out.back().second;
      } else {
        out.emplace_back(k, 1);
      }
    }
    return;
  }
  const Level lv = count_level(a, lo, hi);
  std::vector<size_t> offset;
  std::unique_ptr<uint64_t[]> buf;
  copy_buckets(a, lv, [](size_t) { return true; }, offset, buf);
  for (size_t b = 0; b < kBuckets; ++b) {
    if (lv.count[b] == 0) continue;
    const std::span<uint64_t> sub(buf.get() + offset[b], lv.count[b]);
    const auto [sub_lo, sub_hi] = key_range(sub);
    runs_rec(sub, sub_lo, sub_hi, out);
  }
}

}  // namespace

void select_order_stats(OrderKeys& k, std::span<const size_t> pos, std::span<uint64_t> at) {
  select_rec(k.keys, k.lo, k.hi, pos.data(), pos.size(), 0, at.data());
}

std::vector<std::pair<uint64_t, uint64_t>> sorted_runs(OrderKeys& k) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  runs_rec(k.keys, k.lo, k.hi, out);
  return out;
}

}  // namespace vellox
