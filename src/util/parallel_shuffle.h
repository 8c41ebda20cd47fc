// A shuffle of long row lists that gives exactly the swaps and draws of
// Rng::shuffle with the costly part spread over the worker pool.
#pragma once

#include <cstdint>
#include <span>

#include "util/rng.h"

namespace vellox {

// Rng::shuffle, swap for swap and draw for draw, with the generator's words
// computed ahead in parallel (they depend only on their stream position).
// The draws are then decoded without branches (a rejected draw leaves the
// position unchanged, so the next draw retries it), and the swaps run last
// from the decoded positions. The generator ends where Rng::shuffle leaves it.
void shuffle_in_parallel(std::span<uint32_t> rows, Rng& rng);

}  // namespace vellox
