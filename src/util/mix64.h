// The SplitMix64 finaliser: a bijective 64-bit mix shared by the key hashes
// and the seeds derived from `seed` (calibration rows, shadow trials).
#pragma once

#include <cstdint>

namespace vellox {

inline constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

inline constexpr uint64_t splitmix64_finalize(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

}  // namespace vellox
