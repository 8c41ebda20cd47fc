#include "util/parallel_shuffle.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "util/parallel.h"

namespace vellox {
namespace {

// Below this many rows the generator's own shuffle is as quick.
constexpr size_t kBulkShuffleMin = 4096;
// Generator words computed per parallel task.
constexpr size_t kWordsPerTask = 16384;

}  // namespace

void shuffle_in_parallel(std::span<uint32_t> rows, Rng& rng) {
  const size_t n = rows.size();
  if (n < kBulkShuffleMin) {
    rng.shuffle(rows);
    return;
  }
  std::vector<uint32_t> target(n);  // target[i]: the position swapped with i
  std::vector<uint32_t> words;
  uint64_t base = rng.stream_position();  // stream position of words[0]
  size_t i = 0;
  while (i < n) {
    // Two words a draw plus room for rejections (below one in two draws);
    // a short batch is followed by another.
    const size_t draws = n - i;
    const size_t count = 2 * (draws + draws / 2 + 32);
    words.resize(count);
    parallel_chunks(count, kWordsPerTask, [&](size_t b, size_t e) {
      rng.stream_words(base + b, e - b, words.data() + b);
    });
    size_t w = 0;
    for (; w + 2 <= count && i < n; w += 2) {
      const uint64_t bound = static_cast<uint64_t>(i) + 1;
      const uint64_t x = words[w] | (static_cast<uint64_t>(words[w + 1]) << 32);
      uint64_t j = 0;
      const bool accepted = Rng::accept_below(x, bound, Rng::below_zone(bound), j);
      target[i] = static_cast<uint32_t>(j);  // overwritten by the retry when rejected
      i += accepted ? 1 : 0;
    }
    base += w;
  }
  uint32_t* s = rows.data();
  for (size_t k = 0; k < n; ++k) std::swap(s[k], s[target[k]]);
  rng.seek(base);
}

}  // namespace vellox
