#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "io/json_reader.h"

namespace vellox {
namespace {

uint64_t next(uint64_t& s) {
  s += 0x9E3779B97F4A7C15u;
  uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

template <class T>
std::string read_list(const std::string& text, std::vector<T>& out) {
  JsonReader r(text);
  try {
    r.read_vec(out, "w");
    r.finish();
  } catch (const JsonError& e) {
    return e.message;
  }
  return "";
}

// Random element texts around the edges of each width: long digit runs,
// leading zeros, values just past the maximum, 20-digit values near 2^64.
std::string random_element(uint64_t& s) {
  static const char* kSpecial[] = {"0",  "00", "01", "255", "256", "65535", "65536", "4294967295", "4294967296",
                                   "18446744073709551615", "18446744073709551616", "99999999999999999999",
                                   "12345678", "123456789", "1.5", "-1", "", "1e3"};
  switch (next(s) % 4) {
    case 0: return kSpecial[next(s) % std::size(kSpecial)];
    case 1: return std::to_string(next(s) % 300);
    case 2: return std::to_string(next(s) >> (next(s) % 64));
    default: return std::to_string(next(s) % 100000);
  }
}

template <class T>
void compare_compact_and_general(uint64_t seed) {
  uint64_t s = seed;
  for (int round = 0; round < 3000; ++round) {
    const size_t n = next(s) % 40;
    std::string body;
    for (size_t i = 0; i < n; ++i) {
      if (i) body += ',';
      // Mostly well-formed values so that long valid runs occur.
      body += next(s) % 8 == 0 ? random_element(s) : std::to_string(next(s) % 256);
    }
    const std::string tail = next(s) % 2 ? "]" : (next(s) % 2 ? ",]" : "");
    const std::string compact = "[" + body + tail;
    // A space after `[` sends the whole list down the general path.
    const std::string spaced = "[ " + body + tail;
    std::vector<T> a, b;
    const std::string ea = read_list(compact, a);
    const std::string eb = read_list(spaced, b);
    ASSERT_EQ(ea, eb) << compact;
    if (ea.empty()) {
      ASSERT_EQ(a, b) << compact;
    }
  }
}

TEST(IoJsonReader, Float32BeyondItsRangeIsAnInvalidValue) {
  // Text that would round to an infinity has no place in a saved file: the
  // writer never makes it, so the reader refuses it. The largest float32, and
  // anything rounding down to it, still reads.
  struct Case { const char* text; std::string error; float value; };
  const float top = std::numeric_limits<float>::max();
  for (const Case& c : {Case{"[3.4028235e38]", "", top}, Case{"[-3.4028235e38]", "", -top},
                        Case{"[3.40282356e38]", "", top},
                        Case{"[1e39]", "invalid value: floating point `1e+39`, expected f32", 0.0f},
                        Case{"[-3.5e38]", "invalid value: floating point `-3.5e+38`, expected f32", 0.0f},
                        Case{"[1e300]", "invalid value: floating point `1e+300`, expected f32", 0.0f}}) {
    std::vector<float> out;
    std::string error;
    JsonReader r(c.text);
    try {
      r.read_vec(out);
    } catch (const JsonError& e) {
      error = e.message;
    }
    EXPECT_EQ(error, c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(out, std::vector<float>{c.value}) << c.text;
    }
  }
}

TEST(IoJsonReader, CompactIntegerListsReadAsTheGeneralPathReadsThem) {
  compare_compact_and_general<uint8_t>(1);
  compare_compact_and_general<uint16_t>(2);
  compare_compact_and_general<uint32_t>(3);
  compare_compact_and_general<uint64_t>(4);
}

TEST(IoJsonReader, CompactListEdges) {
  std::vector<uint64_t> v;
  EXPECT_EQ(read_list("[18446744073709551615,0,7]", v), "");
  EXPECT_EQ(v, (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max(), 0, 7}));
  EXPECT_EQ(read_list("[]", v), "");
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(read_list("[12345678,123456789]", v), "");
  EXPECT_EQ(v, (std::vector<uint64_t>{12345678, 123456789}));
  std::vector<uint16_t> w;
  EXPECT_EQ(read_list("[1,65536]", w), "invalid value: integer `65536`, expected w");
  EXPECT_EQ(read_list("[1,,2]", w), "expected value");
  EXPECT_EQ(read_list("[1,2,]", w), "trailing comma");
  EXPECT_EQ(read_list("[1,02]", w), "invalid number");
  EXPECT_EQ(read_list("[1,2", w), "EOF while parsing a list");
}

}  // namespace
}  // namespace vellox
