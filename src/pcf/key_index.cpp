/*
 * Numbers two-word keys with keyed linear probing. find_or_insert probes from home() until it
 * meets the key or a free slot, gives a new key the next dense number, and calls grow() to double
 * the table once it is more than half full. find walks the same probe path without inserting.
 * home() mixes both words with a seed drawn once per process, so only slot positions vary between
 * runs.
 */
#include "pcf/key_index.h"

#include <chrono>
#include <random>

#include "util/mix64.h"

namespace vellox {
namespace {

constexpr size_t kInitialSlots = 16;

// Drawn once per process; only probe lengths depend on it.
uint64_t process_hash_seed() {
  // The lambda runs once, on first use, and every later call returns the stored value.
  static const uint64_t seed = [] {
    uint64_t s = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device rd;
      s ^= (static_cast<uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
      // No entropy source: the clock alone still keys the hash.
    }
    return splitmix64_finalize(s + kGoldenGamma);
  }();
  return seed;
}

}  // namespace

KeyIndex::KeyIndex() : slots_(kInitialSlots), mask_(kInitialSlots - 1), seed_(process_hash_seed()) {}

size_t KeyIndex::home(uint64_t a, uint64_t b) const {
  const uint64_t h = splitmix64_finalize(splitmix64_finalize(a ^ seed_) ^ b);
  return static_cast<size_t>(h) & mask_;
}

size_t KeyIndex::find(uint64_t a, uint64_t b) const {
  // After each insert the table is at most half full, so a probe always reaches a free slot and
  // the loop ends.
  for (size_t i = home(a, b);; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.id == kAbsent) return kAbsent;
    if (s.a == a && s.b == b) return s.id;
  }
}

size_t KeyIndex::find_or_insert(uint64_t a, uint64_t b) {
  for (size_t i = home(a, b);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.id == kAbsent) {
      s = Slot{a, b, size_};
      ++size_;
      const size_t id = size_ - 1;
      // The id is taken before growth rehashes the slots; with 16 slots, the ninth key gives 2 * 9
      // > 16 and the table doubles to 32.
      if (2 * size_ > slots_.size()) grow();
      return id;
    }
    if (s.a == a && s.b == b) return s.id;
  }
}

void KeyIndex::grow() {
  std::vector<Slot> old(2 * slots_.size());
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == kAbsent) continue;
    size_t i = home(s.a, s.b);
    while (slots_[i].id != kAbsent) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace vellox
