/*
 * Serializes a model, then damages 3000 copies by truncation, byte replacement, or insertion
 * followed by an optional cut, and loads each one. Every load must give a model that serializes
 * again, or a RuntimeError with one of three prefixes. Both outcomes must occur.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "io/model_file.h"
#include "io/test_support.h"
#include "util/errors.h"

namespace vellox {
namespace {

using namespace io_test;

// Adds a fixed increment to the state and mixes it, so one seed fixes the whole damage sequence.
uint64_t next(uint64_t& s) {
  s += 0x9E3779B97F4A7C15u;
  uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Every damaged file ends in a model or a RuntimeError; anything else (a
// crash, a hang, another exception) fails the test.
TEST(IoFuzz, TruncationsAndByteFlipsEndInAModelOrAnError) {
  const std::string text = serialize_model(make_model());
  static const char kBytes[] = "{}[],:\"\\0123456789-+.eEtrufalsn \n\x01\xff";
  uint64_t s = 12345;
  int loaded = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = text;
    switch (next(s) % 3) {
      case 0:
        damaged.resize(next(s) % text.size());
        break;
      case 1: {
        const int flips = 1 + static_cast<int>(next(s) % 3);
        for (int k = 0; k < flips; ++k)
          damaged[next(s) % damaged.size()] = kBytes[next(s) % (sizeof kBytes - 1)];
        break;
      }
      default: {
        const size_t at = next(s) % damaged.size();
        damaged.insert(at, 1, kBytes[next(s) % (sizeof kBytes - 1)]);
        // Half the time this also removes up to 49 bytes from the end.
        damaged.resize(damaged.size() - next(s) % 2 * (next(s) % 50));
      }
    }
    try {
      const VelloxModel m = deserialize_model(damaged, "f.json");
      (void)serialize_model(m);
      ++loaded;
    } catch (const RuntimeError& e) {
      ASSERT_EQ(std::string(e.what()).find("deserialize model 'f.json': ") == 0 ||
                    std::string(e.what()).find("unsupported model format version") == 0 ||
                    std::string(e.what()).find("serialize model: non-finite") == 0,
                true)
          << e.what();
      ++refused;
    }
  }
  // More than a third of the rounds must be refused, and at least one must load.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace vellox
