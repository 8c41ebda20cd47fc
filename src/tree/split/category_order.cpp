#include "tree/split/category_order.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vellox {
namespace {

constexpr size_t kInsertionSortBelow = 21;

// Stable sort of the index permutation `idx` by less(a, b) on record indices.
// Only "take the right element when it is strictly less" decisions are made,
// so equal and incomparable (NaN) keys keep their input order locally.
template <class Less>
void stable_sort_indices(std::vector<uint32_t>& idx, Less less) {
  const size_t n = idx.size();
  if (n < kInsertionSortBelow) {
    for (size_t i = 1; i < n; ++i) {
      const uint32_t x = idx[i];
      size_t j = i;
      while (j > 0 && less(x, idx[j - 1])) {
        idx[j] = idx[j - 1];
        --j;
      }
      idx[j] = x;
    }
    return;
  }
  std::vector<uint32_t> buf(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) buf[o++] = less(idx[b], idx[a]) ? idx[b++] : idx[a++];
      while (a < mid) buf[o++] = idx[a++];
      while (b < hi) buf[o++] = idx[b++];
    }
    idx.swap(buf);
  }
}

std::vector<uint32_t> identity_permutation(size_t n) {
  std::vector<uint32_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  return idx;
}

CategoryOrder permuted(std::span<const CategoryStat> stats, const std::vector<uint32_t>& idx) {
  CategoryOrder out;
  out.reserve(idx.size());
  for (uint32_t i : idx) out.push_back(stats[i]);
  return out;
}

// The stable ascending order of keys without NaN (a total preorder, so every
// stable sort gives this one order): runs of kRun sorted by insertion, then
// merged bottom-up with the side taken by a select instead of a branch (the
// comparisons of shuffled keys are unpredictable).
std::vector<uint32_t> stable_order_of_ordered_keys(std::span<const double> keys) {
  constexpr size_t kRun = 8;
  struct Entry {
    double key;
    uint32_t index;
  };
  const size_t n = keys.size();
  std::vector<Entry> v(n), buf(n);
  for (size_t i = 0; i < n; ++i) v[i] = {keys[i], static_cast<uint32_t>(i)};
  for (size_t lo = 0; lo < n; lo += kRun) {
    const size_t hi = std::min(lo + kRun, n);
    for (size_t i = lo + 1; i < hi; ++i) {
      const Entry x = v[i];
      size_t j = i;
      while (j > lo && x.key < v[j - 1].key) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  }
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) {
        const bool take_b = v[b].key < v[a].key;
        buf[o++] = v[take_b ? b : a];
        b += take_b;
        a += !take_b;
      }
      while (a < mid) buf[o++] = v[a++];
      while (b < hi) buf[o++] = v[b++];
    }
    v.swap(buf);
  }
  std::vector<uint32_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = v[i].index;
  return idx;
}

// The stable sort by key; keys with a NaN (where the result depends on the
// comparisons made) take the reference sort.
std::vector<uint32_t> stable_order_by_key(std::span<const double> keys) {
  bool nan = false;
  for (const double k : keys) nan = nan || std::isnan(k);
  if (!nan) return stable_order_of_ordered_keys(keys);
  std::vector<uint32_t> idx = identity_permutation(keys.size());
  stable_sort_indices(idx, [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  return idx;
}

CategoryOrder sorted_by_key(std::span<const CategoryStat> stats, const std::vector<double>& keys) {
  return permuted(stats, stable_order_by_key(keys));
}

bool same_bins(const CategoryOrder& a, const CategoryOrder& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].bin != b[i].bin) return false;
  return true;
}

void append_unless_seen(std::vector<CategoryOrder>& orders, CategoryOrder order) {
  for (const CategoryOrder& o : orders)
    if (same_bins(o, order)) return;
  orders.push_back(std::move(order));
}

// Moment estimate of the variance of the true category effects around m:
// each ratio G/H scatters around m with variance about 1/H, so the weighted
// scatter S2 exceeds K by about tau^2 * sum(H). Returns 0 when unusable.
double between_category_variance(std::span<const CategoryStat> stats, double m) {
  double hs = 0.0;
  for (const CategoryStat& s : stats) hs += s.hess_sum;
  const double hs_star = std::fmax(hs, 1e-12);
  double s2 = 0.0, k = 0.0;
  for (const CategoryStat& s : stats) {
    const double h_plus = std::fmax(s.hess_sum, 0.0);
    const double h_star = std::fmax(s.hess_sum, 1e-12);
    const double r = s.grad_sum / h_star;
    s2 += h_plus * ((r - m) * (r - m));
    k += h_plus / h_star;
  }
  return std::fmax(s2 / hs_star - k / hs_star, 0.0);
}

}  // namespace

void stable_sort_by_key(std::span<CategoryStat> stats, std::span<const double> keys) {
  const CategoryOrder sorted = permuted(stats, stable_order_by_key(keys.first(stats.size())));
  for (size_t i = 0; i < sorted.size(); ++i) stats[i] = sorted[i];
}

std::vector<CategoryOrder> category_candidate_orders(std::span<const CategoryStat> stats,
                                                     uint64_t prototype_cap, double prior_mean,
                                                     double prior_weight) {
  const size_t n = stats.size();
  const double m = prior_mean;
  const double w = prior_weight;
  std::vector<CategoryOrder> orders;
  std::vector<double> keys(n);

  if (n <= 32) {
    std::vector<uint32_t> idx = identity_permutation(n);
    stable_sort_indices(idx, [&](uint32_t a, uint32_t b) { return stats[a].bin < stats[b].bin; });
    append_unless_seen(orders, permuted(stats, idx));
  }

  for (size_t i = 0; i < n; ++i) keys[i] = (stats[i].grad_sum + w * m) / (stats[i].hess_sum + w);
  append_unless_seen(orders, sorted_by_key(stats, keys));

  if (n >= 3) {
    const double tau2 = between_category_variance(stats, m);
    if (!(tau2 == INFINITY) && tau2 > 1e-12) {
      for (size_t i = 0; i < n; ++i) {
        const double h_star = std::fmax(stats[i].hess_sum, 1e-12);
        const double shrink = (h_star * tau2) / (h_star * tau2 + 1.0);
        keys[i] = m + (stats[i].grad_sum / h_star - m) * shrink;
      }
      append_unless_seen(orders, sorted_by_key(stats, keys));
    }
  }

  const uint64_t proto_floor = prototype_cap > 32 ? prototype_cap : 32;
  if (prototype_cap != 0 && n > proto_floor) {
    for (size_t i = 0; i < n; ++i) keys[i] = stats[i].grad_sum / (stats[i].hess_sum + 1e-12);
    append_unless_seen(orders, sorted_by_key(stats, keys));
    const double c = std::fmax(w, 1.0);
    for (size_t i = 0; i < n; ++i)
      keys[i] = (stats[i].grad_sum - stats[i].hess_sum * m) / std::sqrt(stats[i].hess_sum + c);
    append_unless_seen(orders, sorted_by_key(stats, keys));
  }
  return orders;
}

std::vector<uint64_t> category_prefix_mask(std::span<const CategoryStat> order, size_t count) {
  uint64_t top = 0;
  for (size_t i = 0; i < count; ++i) top = std::max(top, order[i].bin);
  std::vector<uint64_t> mask(top / 64 + 1, 0);
  for (size_t i = 0; i < count; ++i) mask[order[i].bin / 64] |= uint64_t{1} << (order[i].bin % 64);
  return mask;
}

}  // namespace vellox
