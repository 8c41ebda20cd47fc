// Huge-page hints for large arrays that are read at scattered positions (the
// row-major bins, the per-row gradients): with 4 KiB pages nearly every
// scattered read of a deep node also misses the TLB.
#pragma once

#include <cstddef>
#include <vector>

namespace vellox {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages when they are first touched. Only a hint: it changes no value
// and is ignored where the system does not support it.
void advise_huge_pages(const void* p, size_t bytes);

// Gives an empty vector room for n elements, advised for huge pages before
// anything touches it; the caller then fills it (assign, resize).
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, size_t n) {
  if (!v.empty() || v.capacity() >= n) return;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
}

}  // namespace vellox
