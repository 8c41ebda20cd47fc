// A stable sort with a fixed algorithm: straight insertion for up to 20
// elements, a top-down merge sort (insertion-sorted runs of at most 20) above
// that. Only a less-than is used, so a comparison that is neither less nor
// greater (a NaN key) behaves as a tie, and the result for such inputs is
// fixed by this algorithm rather than by a library's.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace vellox {

namespace stable_sort_detail {

inline constexpr size_t kInsertionMax = 20;

template <class T, class Less>
void insertion_sort(T* a, size_t n, Less& less) {
  for (size_t i = 1; i < n; ++i) {
    if (!less(a[i], a[i - 1])) continue;
    T x = std::move(a[i]);
    size_t j = i;
    do {
      a[j] = std::move(a[j - 1]);
      --j;
    } while (j > 0 && less(x, a[j - 1]));
    a[j] = std::move(x);
  }
}

template <class T, class Less>
void merge_sort(T* a, size_t n, T* buf, Less& less) {
  if (n <= kInsertionMax) {
    insertion_sort(a, n, less);
    return;
  }
  const size_t mid = n / 2;
  merge_sort(a, mid, buf, less);
  merge_sort(a + mid, n - mid, buf, less);
  if (!less(a[mid], a[mid - 1])) return;  // already in order
  for (size_t i = 0; i < mid; ++i) buf[i] = std::move(a[i]);
  size_t i = 0, j = mid, k = 0;
  // Take from the right run only when strictly less: equal elements keep
  // their input order.
  while (i < mid && j < n) {
    if (less(a[j], buf[i]))
      a[k++] = std::move(a[j++]);
    else
      a[k++] = std::move(buf[i++]);
  }
  while (i < mid) a[k++] = std::move(buf[i++]);
}

}  // namespace stable_sort_detail

template <class T, class Less>
void stable_sort_fixed(std::span<T> s, Less less) {
  const size_t n = s.size();
  if (n <= stable_sort_detail::kInsertionMax) {
    stable_sort_detail::insertion_sort(s.data(), n, less);
    return;
  }
  std::vector<T> buf(n / 2 + 1);
  stable_sort_detail::merge_sort(s.data(), n, buf.data(), less);
}

}  // namespace vellox
