// Dense numbering of distinct 128-bit keys (two 64-bit words) in order of
// first appearance, for the count tables of the posterior functions.
//
// Layout: open addressing with linear probing over a power-of-two table kept
// at most half full; each slot holds its key words and the key's number.
// The probe hash is keyed by a per-process random value so that crafted keys
// cannot force long probe runs. Numbers depend only on the order of first
// appearance, never on the hash, so results do not depend on the random key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vellox {

class KeyIndex {
 public:
  static constexpr size_t kAbsent = std::numeric_limits<size_t>::max();

  KeyIndex();

  // The key's number; a key not seen before gets the number size().
  size_t find_or_insert(uint64_t a, uint64_t b = 0);
  // The key's number, or kAbsent.
  size_t find(uint64_t a, uint64_t b = 0) const;
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t a = 0;
    uint64_t b = 0;
    size_t id = kAbsent;  // kAbsent marks a free slot
  };

  size_t home(uint64_t a, uint64_t b) const;
  void grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint64_t seed_ = 0;
};

}  // namespace vellox
