/*
 * Pins the ChaCha-based `Rng` to exact outputs: the raw block function, the PCG32 seed-to-key
 * expansion, the word stream, its 64-bit pairing, bounded integers, doubles, shuffles, bulk reads
 * and seeking. Many tests follow a call with `next_u32()` and compare against a known stream word;
 * that shows how many words the call consumed, so draw counts are fixed as well as values. A local
 * reference of the batched slice shuffle is run against `Rng::slice_shuffle` on the same seeds,
 * and both must match in output and in words drawn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "util/errors.h"
#include "util/rng.h"

namespace vellox {
namespace {

// The four fixed words that fill positions 0 to 3 of every ChaCha input state built in these
// tests.
constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

TEST(RngBlock, TwentyRoundsReproduceRfc8439BlockVector) {
  // Key 00:01:...:1f, block counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
  const uint32_t in[16] = {kSigma[0],   kSigma[1],   kSigma[2],   kSigma[3],
                           0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu,
                           0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu,
                           0x00000001u, 0x09000000u, 0x4a000000u, 0x00000000u};
  const uint32_t expected[16] = {0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u,
                                 0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u, 0x4e6cd4c3u,
                                 0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                                 0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
  uint32_t out[16];
  // The last argument counts double rounds: 10 gives the twenty rounds named by the test, and 6
  // gives the ChaCha12 rounds used by `Rng`.
  chacha_block(in, out, 10);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expected[i]) << "word " << i;
}

TEST(RngSeed, Pcg32ExpansionIsPinned) {
  struct Case {
    uint64_t seed;
    std::array<uint32_t, 8> key;
  };
  const Case cases[] = {
      {0, {0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u, 0xe3a3d0d0u, 0x67e71733u,
           0x72ea9bf2u, 0xfe7d8ad7u}},
      {42, {0x7ba18fa4u, 0x0a3d3258u, 0xcca1b8eau, 0xb8140169u, 0x75c88c2bu, 0x54f7b418u,
            0xa16e448du, 0xf220dfe4u}},
      {0xDEADBEEFCAFEF00Dull, {0xf87290bdu, 0x664f33ceu, 0x8dc8b1deu, 0x3fddad4bu, 0xeef512bau,
                               0x0b5d2afbu, 0xa07f99c2u, 0xa1b30585u}},
  };
  for (const Case& c : cases) {
    uint32_t key[8];
    // Fills eight 32-bit key words from one 64-bit seed. These words are the key part of the state
    // that `Rng` encrypts.
    expand_seed_pcg32(c.seed, key);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(key[i], c.key[i]) << "seed " << c.seed << " word " << i;
  }
}

// Seed 42's first words are reused below as known answers. For example, 0x8af00a13 is word 3 and
// 0x67e92d78 is word 7.
TEST(RngStream, Chacha12OutputWordsArePinned) {
  Rng r(42);
  std::vector<uint32_t> w(72);
  for (auto& x : w) x = r.next_u32();
  const uint32_t first[8] = {0x222724a2u, 0x86cc7763u, 0x3fad517du, 0x8af00a13u,
                             0xde5134d1u, 0xa2ef6071u, 0xfd7630b2u, 0x67e92d78u};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], first[i]) << "word " << i;
  // Across the first block boundary and across a buffer refill.
  const uint32_t at14[4] = {0x2f8eb737u, 0xd9688d9bu, 0xa11c835eu, 0x219b7e47u};
  // Words 62 to 65 straddle word 64. There the generator must produce fresh output, so a wrong
  // counter or buffer index shows up here.
  const uint32_t at62[4] = {0x32102eecu, 0xe373bd00u, 0xee66b7a9u, 0xec0619b0u};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w[14 + i], at14[i]);
    EXPECT_EQ(w[62 + i], at62[i]);
  }

  Rng zero(0);
  const uint32_t zero_first[4] = {0xcd2c6f7fu, 0xbb2a3fb2u, 0x8e27697bu, 0xc6017c94u};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zero.next_u32(), zero_first[i]);
}

TEST(RngStream, MatchesBlockFunctionOverManyBlocks) {
  // Each block of output is ChaCha12 of (constants, key, counter, 0, 0), blocks in counter order.
  const uint64_t seed = 0x0123456789ABCDEFull;
  uint32_t in[16];
  for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
  expand_seed_pcg32(seed, in + 4);
  // State layout: words 12 and 13 hold the 64-bit block counter, low half first, and words 14 and
  // 15 stay zero.
  in[14] = in[15] = 0;
  Rng r(seed);
  // Eleven blocks give 176 words, so the stream is checked across several block and buffer
  // boundaries.
  for (uint64_t block = 0; block < 11; ++block) {
    in[12] = static_cast<uint32_t>(block);
    in[13] = static_cast<uint32_t>(block >> 32);
    uint32_t out[16];
    chacha_block(in, out, 6);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(r.next_u32(), out[i]) << "block " << block << " word " << i;
  }
}

TEST(RngStream, NextU64TakesTwoWordsLowFirst) {
  Rng a(42);
  // Low word first: word 0 is 0x222724a2 and word 1 is 0x86cc7763, so the result is
  // 0x86cc7763_222724a2.
  EXPECT_EQ(a.next_u64(), 0x86cc7763222724a2ull);
  EXPECT_EQ(a.next_u64(), 0x8af00a133fad517dull);

  // Same order when the pair straddles a buffer refill (odd word offset).
  Rng b(9), c(9);
  // Skipping 63 words puts the first pair at words 63 and 64, which splits it across the refill.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(b.next_u32(), c.next_u32());
  for (int i = 0; i < 40; ++i) {
    const uint64_t lo = c.next_u32();
    const uint64_t hi = c.next_u32();
    ASSERT_EQ(b.next_u64(), lo | (hi << 32)) << "pair " << i;
  }
}

TEST(RngUniform, UniformBelowIsPinned) {
  struct Case {
    uint64_t n;
    std::array<uint64_t, 4> values;
  };
  const Case cases[] = {
      {1, {0, 0, 0, 0}},
      {2, {1, 1, 1, 0}},
      {3, {1, 1, 1, 0}},
      {10, {5, 5, 6, 4}},
      {1000, {526, 542, 636, 405}},
      {(1ull << 32) + 15, {2261546859ull, 2330987035ull, 2733596795ull, 1743334783ull}},
      {(1ull << 63) + 1,
       {5005756524716796095ull, 5870354397877803625ull, 3743782926575933529ull,
        316756586792538101ull}},
      {UINT64_MAX,
       {9713269763989775521ull, 10011513049433592188ull, 11740708795755607248ull,
        7487565853151867057ull}},
  };
  for (const Case& c : cases) {
    Rng r(42);
    // A fresh generator for each bound lets the same seed show how the mapping depends on n. For
    // example, n = 1000 gives 526, while n = 1 always gives 0.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.uniform_below(c.n), c.values[i]) << "n " << c.n << " draw " << i;
  }
}

TEST(RngUniform, RejectedDrawsAreConsumed) {
  // Seed 42: the first draw for n = 2^63 + 1 falls outside the zone, so the
  // first value uses 4 words and six values use 14; the next word is word 14.
  Rng r(42);
  EXPECT_EQ(r.uniform_below((1ull << 63) + 1), 5005756524716796095ull);
  for (int i = 0; i < 5; ++i) r.uniform_below((1ull << 63) + 1);
  EXPECT_EQ(r.next_u32(), 0x2f8eb737u);

  // n = 1 rejects every draw >= 2^63 (the zone is 2^63 - 1); for seed 42 six
  // values take 4 + 1 + 1 + 3 + 1 + 3 draws.
  Rng one(42);
  // Each value 0 still consumes at least one draw, so n = 1 is not a shortcut that skips the
  // stream.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(one.uniform_below(1), 0u);
  EXPECT_EQ(one.next_u32(), 0xb5c73fdau);
}

TEST(RngUniform, UniformBelowZeroIsAnInternalError) {
  Rng r(1);
  // A bound of zero has no valid result, so the call raises `InternalError` instead of looping or
  // returning.
  EXPECT_THROW(r.uniform_below(0), InternalError);
}

TEST(RngUniform, UniformBelowStaysInRange) {
  Rng r(5);
  for (uint64_t n : {1ull, 2ull, 7ull, 1000003ull, (1ull << 40) + 3, (1ull << 63) + 1}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(r.uniform_below(n), n);
  }
}

TEST(RngUniform, UniformF64IsTop53BitsScaled) {
  Rng r(42);
  EXPECT_EQ(r.uniform_f64(), 0.5265574090027738);
  EXPECT_EQ(r.uniform_f64(), 0.5427252099031439);
  EXPECT_EQ(r.uniform_f64(), 0.6364650991438949);
  EXPECT_EQ(r.uniform_f64(), 0.4059017582307767);

  Rng a(3), b(3);
  for (int i = 0; i < 100; ++i) {
    const double u = a.uniform_f64();
    // 9007199254740992 is 2^53. Shifting out 11 of 64 bits leaves 53, so every result is k / 2^53
    // with k < 2^53, which stays in [0, 1).
    ASSERT_EQ(u, static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(RngShuffle, SmallArrayIsPinned) {
  Rng r(42);
  std::array<int, 10> a;
  std::iota(a.begin(), a.end(), 0);
  r.shuffle(std::span<int>(a));
  EXPECT_EQ(a, (std::array<int, 10>{4, 8, 0, 7, 1, 9, 3, 6, 2, 5}));
  // The following word shows exactly how many words the ten-element shuffle consumed.
  EXPECT_EQ(r.next_u32(), 0xd1802190u);
}

TEST(RngShuffle, EmptyDrawsNothingAndOneElementDrawsOnce) {
  Rng r(7);
  std::vector<int> none;
  r.shuffle(std::span<int>(none));
  // With nothing to shuffle, the next word is still the generator's first word.
  EXPECT_EQ(r.next_u32(), 0x6aa8fbbeu);

  // Position 0 takes a uniform draw in [0, 1) like every other position.
  Rng s(7);
  std::vector<int> one{5};
  s.shuffle(std::span<int>(one));
  EXPECT_EQ(one[0], 5);
  // A different word here proves that one word was spent, even though the only result possible is
  // position 0.
  EXPECT_EQ(s.next_u32(), 0x247e5f86u);
}

TEST(RngShuffle, IsAPermutation) {
  Rng r(11);
  std::vector<uint32_t> v(1000);
  std::iota(v.begin(), v.end(), 0u);
  r.shuffle(std::span<uint32_t>(v));
  std::vector<uint32_t> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);
}

}  // namespace
}  // namespace vellox

namespace vellox {
namespace {

// The batched slice shuffle written from its definition: batches of
// consecutive factors i + 1 whose product fits 32 bits, one rejection-
// sampled word per batch with a product above 1, decoded first factor first.
std::vector<uint32_t> slice_shuffle_reference(size_t n, uint64_t seed, uint32_t* next_word) {
  Rng words(seed);
  auto below = [&](uint64_t bound) {
    // Shifts `bound` left until its top bit sits at bit 31, then subtracts one. For example, bound
    // 3 gives 0xC0000000 - 1 = 0xBFFFFFFF. A try is accepted when the low 32 bits of word × bound
    // are at most this zone, and the high 32 bits become the result.
    const uint32_t zone = static_cast<uint32_t>((bound << std::countl_zero(static_cast<uint32_t>(bound))) - 1);
    for (;;) {
      const uint64_t p = uint64_t{words.next_u32()} * bound;
      if (static_cast<uint32_t>(p) <= zone) return p >> 32;
    }
  };
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  size_t i = 0;
  while (i < n) {
    // Grows the batch while the product of the factors still fits in 32 bits. From i = 0, 12! =
    // 479001600 fits but 13! does not, so positions 0 to 11 share one draw.
    uint64_t product = 1;
    size_t end = i;
    while (end < n && product * (end + 1) <= 0xFFFFFFFFull) product *= ++end;
    // A batch whose product is 1 (only position 0, factor 1) draws no word. That is why a
    // one-element slice consumes nothing.
    uint64_t x = product > 1 ? below(product) : 0;
    for (size_t k = i; k < end; ++k) {
      // Decodes `x` in mixed radix. The digit `x % (k + 1)` lies in [0, k], which makes each step
      // a forward Fisher-Yates swap.
      std::swap(v[k], v[x % (k + 1)]);
      x /= k + 1;
    }
    i = end;
  }
  *next_word = words.next_u32();
  return v;
}

TEST(RngSliceShuffle, KnownAnswersForOneTwoThirteenAndFortyEntries) {
  struct Case {
    std::vector<uint32_t> expected;
    // For seed 42 this is stream word 0, 1, 3 or 7. So 13 entries used three words for two batches
    // (one try was rejected), and 40 entries used seven.
    uint32_t next_word;  // the generator's next output afterwards: how many words were drawn
  };
  const Case cases[] = {
      {{0}, 0x222724a2u},  // a slice of one draws nothing
      {{1, 0}, 0x86cc7763u},
      // 13! exceeds 32 bits: positions 0..11 share a draw, position 12 draws alone.
      {{8, 11, 3, 12, 1, 5, 10, 7, 4, 0, 9, 6, 2}, 0x8af00a13u},
      {{36, 16, 13, 2, 1, 20, 25, 22, 19, 34, 18, 30, 8, 3, 28, 27, 23, 31, 9, 4,
        5, 14, 26, 38, 32, 15, 21, 10, 33, 24, 29, 12, 6, 37, 0, 17, 35, 7, 11, 39},
       0x67e92d78u},
  };
  for (const Case& c : cases) {
    const size_t n = c.expected.size();
    Rng r(42);
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    r.slice_shuffle(std::span<uint32_t>(v));
    EXPECT_EQ(v, c.expected) << n << " entries";
    EXPECT_EQ(r.next_u32(), c.next_word) << n << " entries";
    uint32_t ref_next = 0;
    EXPECT_EQ(slice_shuffle_reference(n, 42, &ref_next), c.expected) << n << " entries";
    EXPECT_EQ(ref_next, c.next_word);
  }
}

TEST(RngSliceShuffle, MatchesTheReferenceOnManySizesAndSeeds) {
  for (uint64_t seed : {0ull, 5ull, 0xFFFFFFFFFFFFull}) {
    // The sizes include empty, exactly one full batch (12), and sizes just past a batch boundary.
    for (size_t n : {0u, 3u, 12u, 14u, 21u, 100u, 1000u}) {
      Rng r(seed);
      std::vector<uint32_t> v(n);
      std::iota(v.begin(), v.end(), 0u);
      r.slice_shuffle(std::span<uint32_t>(v));
      uint32_t ref_next = 0;
      EXPECT_EQ(v, slice_shuffle_reference(n, seed, &ref_next)) << n;
      EXPECT_EQ(r.next_u32(), ref_next) << n;
    }
  }
}

TEST(RngUniform, UniformBelowU32UsesOneWordPerTry) {
  Rng a(7), b(7);
  // Unlike a one-element slice, a bound of 1 here still costs one word. Generator `b` skips one
  // word to line up with `a`.
  EXPECT_EQ(a.uniform_below_u32(1), 0u);  // n = 1 still draws a word
  b.next_u32();
  EXPECT_EQ(a.next_u32(), b.next_u32());
  Rng c(7);
  c.uniform_below_u32(1);
  EXPECT_EQ(c.uniform_below_u32(10), 0u);
  EXPECT_EQ(c.uniform_below_u32(4294967295u), 612261765u);
  EXPECT_THROW(c.uniform_below_u32(0), InternalError);
}

// Words read in bulk from any stream position, then seek: the generator
// continues exactly as if the words had been read one by one.
TEST(Rng, StreamWordsAndSeekFollowTheSequentialStream) {
  Rng ref(42);
  std::vector<uint32_t> seq(1000);
  for (uint32_t& w : seq) w = ref.next_u32();
  // Start points include positions on both sides of word 64, so bulk reads are tested from within
  // a buffer and at its edge.
  for (const uint64_t first : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{100}, uint64_t{513}}) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{64}, size_t{300}}) {
      Rng rng(42);
      for (uint64_t i = 0; i < first; ++i) rng.next_u32();
      // The stream position equals the number of words consumed so far.
      EXPECT_EQ(rng.stream_position(), first);
      std::vector<uint32_t> got(count);
      // Reads `count` words starting at absolute word `first`. The results must equal those words
      // of the sequential stream.
      rng.stream_words(first, count, got.data());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), seq.begin() + static_cast<std::ptrdiff_t>(first)));
      // Moves the read position to `first + count`. Whatever the bulk read did to the internal
      // state, this makes the next read continue the sequence there.
      rng.seek(first + count);
      EXPECT_EQ(rng.stream_position(), first + count);
      // At most 513 + 300 + 130 = 943 words are checked, which stays inside the 1000 words of
      // `seq`.
      for (size_t i = first + count; i < first + count + 130; ++i) ASSERT_EQ(rng.next_u32(), seq[i]);
    }
  }
}

}  // namespace
}  // namespace vellox
