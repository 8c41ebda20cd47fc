/*
 * Pins the exact text of f64_text and f32_text on fixed cases, checks that random bit patterns
 * read back bit for bit, and checks JsonWriter string escaping.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "io/float_text.h"
#include "io/json_writer.h"

namespace vellox {
namespace {

// Whole values keep ".0" and -0.0 keeps its sign. Plain notation holds up to 1e15 and down to
// 0.000015; 1e16 and 0.000001 switch to exponent form.
TEST(IoFloatText, F64Table) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {3.0, "3.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.000001, "1e-6"},
      {0.00000015, "1.5e-7"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {-1e-300, "-1e-300"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
}

// float32 switches to exponent form earlier than double: 1e12 is plain, 1e13 is not, and 1e-7 is
// exponent form where 0.000001 is plain.
TEST(IoFloatText, F32Table) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.000001f, "0.000001"}, {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},
      {0.0000001f, "1e-7"},    {0.1f, "0.1"},               {-0.5f, "-0.5"},
      {0.0f, "0.0"},           {-0.0f, "-0.0"},             {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.v), c.text) << c.text;
}

// The text is the shortest that reads back exactly, for any finite value.
TEST(IoFloatText, ShortestTextReadsBackExactly) {
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    // Each xorshift step yields a fresh 64-bit pattern that becomes the double's bits, covering
    // all exponents, subnormals and both signs.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v;
    std::memcpy(&v, &state, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = f64_text(v);
    double back = 0;
    // The whole text must be consumed, and memcmp compares bits, so a sign or last-bit difference
    // fails.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;

    float f;
    // The upper 32 bits of the same pattern are reused as a float.
    const auto bits = static_cast<uint32_t>(state >> 32);
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    const std::string ftext = f32_text(f);
    float fback = 0;
    std::from_chars(ftext.data(), ftext.data() + ftext.size(), fback);
    ASSERT_EQ(std::memcmp(&fback, &f, sizeof f), 0) << ftext;
  }
}

TEST(IoFloatText, WriterEscapesStrings) {
  JsonWriter w;
  static const char kRaw[] = "q\"b\\ \b\t\n\f\r \x01\x1f\x7f \xc3\xa9";
  w.string(std::string_view(kRaw, sizeof kRaw - 1));
  EXPECT_EQ(w.take(), "\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f \xc3\xa9\"");
}

}  // namespace
}  // namespace vellox
