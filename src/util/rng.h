// The one seedable random generator of the code base: ChaCha with 12 rounds
// (6 double rounds), keyed by the PCG32 expansion of a 64-bit seed. Every
// random draw goes through this class so that a seed fixes every result.
//
// Block state (16 little-endian u32 words): 0-3 the constants of
// "expand 32-byte k", 4-11 the key, 12-13 a 64-bit block counter starting at 0
// (low word first), 14-15 zero. Output words are consumed in block order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace vellox {

// The ChaCha block function: out = in + (double_rounds double rounds of in),
// word-wise. 6 double rounds give ChaCha12 (the generator), 10 give ChaCha20.
void chacha_block(const uint32_t in[16], uint32_t out[16], int double_rounds);

// Expands a 64-bit seed into the 8 key words by the PCG32 output function.
void expand_seed_pcg32(uint64_t seed, uint32_t key[8]);

class Rng {
 public:
  explicit Rng(uint64_t seed);

  uint32_t next_u32() {
    if (pos_ == kBufferWords) refill();
    return buf_[pos_++];
  }

  // Two consecutive words, the first as the low half.
  uint64_t next_u64() {
    if (pos_ + 2 <= kBufferWords) {
      const uint64_t lo = buf_[pos_];
      const uint64_t hi = buf_[pos_ + 1];
      pos_ += 2;
      return lo | (hi << 32);
    }
    const uint64_t lo = next_u32();
    return lo | (static_cast<uint64_t>(next_u32()) << 32);
  }

  // Uniform integer in [0, n), n >= 1: widening multiply with rejection.
  // The zone is the conservative (n << leading_zeros(n)) - 1, so n = 1 still
  // draws (and rejects draws >= 2^63); the draw sequence is part of the
  // reproducibility contract, so keep it exactly so.
  uint64_t uniform_below(uint64_t n) {
    if (n == 0) fail_empty_range();
    const uint64_t zone = below_zone(n);
    uint64_t out = 0;
    while (!accept_below(next_u64(), n, zone, out)) {
    }
    return out;
  }

  // One attempt of uniform_below(n) on the 64-bit draw x: true with the
  // result in out, false when the draw is rejected (zone = below_zone(n)).
  static uint64_t below_zone(uint64_t n) { return (n << std::countl_zero(n)) - 1; }
  static bool accept_below(uint64_t x, uint64_t n, uint64_t zone, uint64_t& out) {
    const unsigned __int128 p = static_cast<unsigned __int128>(x) * n;
    out = static_cast<uint64_t>(p >> 64);
    return static_cast<uint64_t>(p) <= zone;
  }

  // The generator's output as one stream of words: the index of the next
  // word to be read, and words [first, first + count) of the stream written
  // to out without moving the generator (safe to call from several threads
  // at once). seek(p) makes word p the next one read, so a caller can take
  // words ahead in bulk and leave the generator where reading them one by
  // one would have left it.
  uint64_t stream_position() const { return counter_ * 16 - (kBufferWords - pos_); }
  void stream_words(uint64_t first, size_t count, uint32_t* out) const;
  void seek(uint64_t position);

  // Uniform integer in [0, n), 1 <= n <= 2^32 - 1, from 32-bit words: the
  // widening multiply with rejection of uniform_below on one word at a time
  // (zone (n << leading_zeros32(n)) - 1). Also draws for n = 1.
  uint32_t uniform_below_u32(uint32_t n) {
    if (n == 0) fail_empty_range();
    const uint32_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
      const uint64_t p = static_cast<uint64_t>(next_u32()) * n;
      if (static_cast<uint32_t>(p) <= zone) return static_cast<uint32_t>(p >> 32);
    }
  }

  // Uniform double in [0, 1) from the upper 53 bits of one 64-bit draw.
  double uniform_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // In-place uniform shuffle: for i = 0, 1, ..., size - 1 in turn, swap
  // position i with a uniform position in [0, i] (i = 0 draws too).
  template <class T>
  void shuffle(std::span<T> s) {
    for (size_t i = 0; i < s.size(); ++i) {
      const size_t j = static_cast<size_t>(uniform_below(static_cast<uint64_t>(i) + 1));
      if (j != i) {
        using std::swap;
        swap(s[i], s[j]);
      }
    }
  }

  // The batched slice shuffle: the same swaps as shuffle (position i, in
  // forward order, with a uniform j in [0, i]), but consecutive positions
  // share one 32-bit draw. From position i on, the factors i + 1, i + 2, ...
  // are multiplied while the product stays within 32 bits; one value x below
  // the product is drawn and decoded first factor first (j = x mod (i + 1),
  // then x = x / (i + 1)). A batch whose product is 1 (a slice of one)
  // draws nothing. The draw sequence is part of the reproducibility contract.
  template <class T>
  void slice_shuffle(std::span<T> s) {
    constexpr uint64_t kWord = 0xFFFFFFFFull;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
      uint64_t product = 1;
      size_t end = i;
      while (end < n && product * (static_cast<uint64_t>(end) + 1) <= kWord) {
        product *= static_cast<uint64_t>(end) + 1;
        ++end;
      }
      if (end == i) {
        // A lone factor beyond 32 bits (a slice of 2^32 entries) draws alone.
        swap_entries(s, i, static_cast<size_t>(uniform_below(static_cast<uint64_t>(i) + 1)));
        ++i;
        continue;
      }
      if (product != 1) {
        uint32_t x = uniform_below_u32(static_cast<uint32_t>(product));
        for (size_t k = i; k < end; ++k) {
          const uint32_t f = static_cast<uint32_t>(k + 1);
          swap_entries(s, k, static_cast<size_t>(x % f));
          x /= f;
        }
      }
      i = end;
    }
  }

 private:
  template <class T>
  static void swap_entries(std::span<T> s, size_t i, size_t j) {
    if (i != j) {
      using std::swap;
      swap(s[i], s[j]);
    }
  }

  static constexpr uint32_t kBlocksPerRefill = 4;
  static constexpr uint32_t kBufferWords = 16 * kBlocksPerRefill;

  void refill();
  [[noreturn]] static void fail_empty_range();

  uint32_t key_[8];
  uint64_t counter_ = 0;       // block counter of buf_'s next refill
  uint32_t pos_ = kBufferWords;  // next unread word of buf_
  uint32_t buf_[kBufferWords] = {};  // kBlocksPerRefill consecutive blocks
};

}  // namespace vellox
