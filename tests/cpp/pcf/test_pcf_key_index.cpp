#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pcf/key_index.h"

namespace vellox {
namespace {

// Numbers follow first appearance through many table growths, for keys
// chosen to share their low bits (a weak hash would pile them up).
TEST(PcfKeyIndex, NumbersKeysInOrderOfFirstAppearance) {
  KeyIndex index;
  const size_t n = 5000;
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t a = static_cast<uint64_t>(i) << 40;
      EXPECT_EQ(index.find_or_insert(a, i % 3), i);
    }
    EXPECT_EQ(index.size(), n);
  }
  EXPECT_EQ(index.find(uint64_t{7} << 40, 7 % 3), 7u);
  EXPECT_EQ(index.find(uint64_t{7} << 40, 0), KeyIndex::kAbsent);  // same first word, other second
  EXPECT_EQ(index.find(uint64_t{1} << 63, 0), KeyIndex::kAbsent);
  EXPECT_EQ(index.find_or_insert(uint64_t{1} << 63), n);
  EXPECT_EQ(index.find(uint64_t{1} << 63), n);
}

}  // namespace
}  // namespace vellox
