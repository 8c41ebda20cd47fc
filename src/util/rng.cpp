/*
 * Generates the ChaCha keystream behind Rng, four blocks at a time in 128-bit vector lanes, and
 * derives its key from a 64-bit seed. refill and stream_words both call chacha_blocks4 on aligned
 * groups of four blocks, so words read one by one and words fetched ahead by stream position are
 * the same numbers. The shared state is only key_, counter_, pos_ and buf_. counter_ always names
 * the first block of the next refill, which is what lets seek and stream_position convert between
 * word indices and generator state.
 */
#include "util/rng.h"

#include <algorithm>

#include "util/errors.h"

namespace vellox {
namespace {

constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
// Shared by refill and stream_words so both produce identical words; changing it changes every
// seeded result.
constexpr int kGeneratorDoubleRounds = 6;

// r must lie in 1..31 (a shift by 32 is undefined); the calls here pass only 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d = rotl(d ^ a, 16);
  c += d; b = rotl(b ^ c, 12);
  a += b; d = rotl(d ^ a, 8);
  c += d; b = rotl(b ^ c, 7);
}

// Four blocks side by side, one per vector lane (lane l holds block
// counter + l), so the rounds run as 128-bit vector operations.
typedef uint32_t u32x4 __attribute__((vector_size(16)));

typedef uint8_t u8x16 __attribute__((vector_size(16)));

// The shifts act on each 32-bit lane separately, so the four blocks never mix.
inline u32x4 rotl4(u32x4 x, int r) { return (x << r) | (x >> (32 - r)); }
// Rotations by whole bytes are byte shuffles (one pshufb with SSSE3).
inline u32x4 rotl4_16(u32x4 x) {
  const u8x16 m = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
  return reinterpret_cast<u32x4>(__builtin_shuffle(reinterpret_cast<u8x16>(x), m));
}
inline u32x4 rotl4_8(u32x4 x) {
  const u8x16 m = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
  return reinterpret_cast<u32x4>(__builtin_shuffle(reinterpret_cast<u8x16>(x), m));
}

inline void quarter_round4(u32x4& a, u32x4& b, u32x4& c, u32x4& d) {
  a += b; d = rotl4_16(d ^ a);
  c += d; b = rotl4(b ^ c, 12);
  a += b; d = rotl4_8(d ^ a);
  c += d; b = rotl4(b ^ c, 7);
}

// out holds the 4 blocks one after another (block-major, 16 words each).
void chacha_blocks4(const uint32_t key[8], uint64_t counter, int double_rounds, uint32_t out[64]) {
  u32x4 in[16];
  // The constants and key are the same for all four blocks, so they are broadcast; only words 12
  // and 13 differ per lane.
  for (int w = 0; w < 4; ++w) in[w] = u32x4{kSigma[w], kSigma[w], kSigma[w], kSigma[w]};
  for (int w = 0; w < 8; ++w) in[4 + w] = u32x4{key[w], key[w], key[w], key[w]};
  for (int l = 0; l < 4; ++l) {
    // The counter is added as 64 bits before splitting, so a carry out of the low word reaches
    // word 13.
    const uint64_t c = counter + static_cast<uint64_t>(l);
    in[12][l] = static_cast<uint32_t>(c);
    in[13][l] = static_cast<uint32_t>(c >> 32);
  }
  in[14] = u32x4{0, 0, 0, 0};
  in[15] = u32x4{0, 0, 0, 0};

  u32x4 x[16];
  for (int w = 0; w < 16; ++w) x[w] = in[w];
  for (int r = 0; r < double_rounds; ++r) {
    // Four column rounds, then four diagonal rounds: together one double round.
    quarter_round4(x[0], x[4], x[8], x[12]);
    quarter_round4(x[1], x[5], x[9], x[13]);
    quarter_round4(x[2], x[6], x[10], x[14]);
    quarter_round4(x[3], x[7], x[11], x[15]);
    quarter_round4(x[0], x[5], x[10], x[15]);
    quarter_round4(x[1], x[6], x[11], x[12]);
    quarter_round4(x[2], x[7], x[8], x[13]);
    quarter_round4(x[3], x[4], x[9], x[14]);
  }
  // Feed-forward of the input, then a transpose from lanes to block-major order: lane l's word w
  // lands at out[16 * l + w].
  for (int w = 0; w < 16; ++w) {
    const u32x4 s = x[w] + in[w];
    for (int l = 0; l < 4; ++l) out[16 * l + w] = s[l];
  }
}

}  // namespace

void chacha_block(const uint32_t in[16], uint32_t out[16], int double_rounds) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < double_rounds; ++r) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// Each step advances a 64-bit linear congruential state and outputs a xorshift of its high bits
// rotated by its top five bits (rot is 0 to 31). The increment is added before the first output,
// so seed 0 still gives a nonzero key.
void expand_seed_pcg32(uint64_t seed, uint32_t key[8]) {
  constexpr uint64_t kMul = 6364136223846793005ull;
  constexpr uint64_t kInc = 11634580027462260723ull;
  uint64_t state = seed;
  for (int i = 0; i < 8; ++i) {
    state = state * kMul + kInc;
    const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const int rot = static_cast<int>(state >> 59);
    key[i] = std::rotr(xorshifted, rot);
  }
}

Rng::Rng(uint64_t seed) { expand_seed_pcg32(seed, key_); }

// The first read after construction (counter_ 0, pos_ 64) refills blocks 0 to 3 and leaves
// counter_ at 4.
void Rng::refill() {
  chacha_blocks4(key_, counter_, kGeneratorDoubleRounds, buf_);
  counter_ += kBlocksPerRefill;
  pos_ = 0;
}

// It reads only key_ and writes a local block, so concurrent calls share no mutable state.
// Example: first = 70 gives group 1 (blocks 4 to 7), skip 6, and up to 58 words taken before the
// next group.
void Rng::stream_words(uint64_t first, size_t count, uint32_t* out) const {
  uint32_t block[kBufferWords];
  while (count > 0) {
    const uint64_t group = first / kBufferWords;  // refills cover aligned groups of blocks
    const size_t skip = static_cast<size_t>(first % kBufferWords);
    const size_t take = std::min<size_t>(count, kBufferWords - skip);
    chacha_blocks4(key_, group * kBlocksPerRefill, kGeneratorDoubleRounds, block);
    std::copy(block + skip, block + skip + take, out);
    out += take;
    first += take;
    count -= take;
  }
}

// Example: position 70 gives counter_ 4, and refill makes blocks 4 to 7 and sets counter_ to 8.
// With pos_ 6, stream_position gives 8 * 16 - (64 - 6) = 70.
void Rng::seek(uint64_t position) {
  counter_ = position / kBufferWords * kBlocksPerRefill;
  refill();
  pos_ = static_cast<uint32_t>(position % kBufferWords);
}

void Rng::fail_empty_range() { throw InternalError("uniform_below: empty range (n = 0)"); }

}  // namespace vellox
