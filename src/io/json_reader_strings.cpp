// String values and keys: escapes, surrogate pairs and UTF-8 checks.
#include <cstring>

#include "io/json_reader.h"
#include "io/json_text.h"

namespace vellox {

using json_text::hex_value;
using json_text::push_utf8;
using json_text::valid_utf8;

// parse_str's view may point into the input or into scratch_, so it is copied into out before any
// later read can change it.
void JsonReader::read_string(std::string& out) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '"') fail_invalid_type("a string");
  ++p_;
  out.assign(parse_str());
}

std::string_view JsonReader::parse_str() {
  const char* start = p_;
  bool copied = false;
  for (;;) {
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ == end_) fail_here("EOF while parsing a string");
    const char c = *p_;
    if (c == '"') {
      std::string_view s;
      // Without escapes the result is a view of the input, with no copy. After the first escape,
      // scratch_ holds the text so far, and each escape and the run after it are appended: the
      // literal a\nb ends as "a", a line feed, then "b".
      if (copied) {
        scratch_.append(start, p_);
        s = scratch_;
      } else {
        s = std::string_view(start, static_cast<size_t>(p_ - start));
      }
      ++p_;
      if (!valid_utf8(s)) fail_here("invalid unicode code point");
      return s;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(start, p_);
      ++p_;
      parse_escape(scratch_);
      start = p_;
      continue;
    }
    // The control byte is stepped over so that the error refers just past it.
    ++p_;
    fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

uint16_t JsonReader::decode_hex4() {
  if (end_ - p_ < 4) {
    // With fewer than four bytes left, the cursor jumps to the end so the error refers there.
    // Otherwise all four bytes are consumed before a bad digit is reported.
    p_ = end_;
    fail_here("EOF while parsing a string");
  }
  uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(p_[k]);
    ok = ok && h >= 0;
    v = v * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
  }
  p_ += 4;
  if (!ok) fail_here("invalid escape");
  return static_cast<uint16_t>(v);
}

void JsonReader::parse_escape(std::string& out) {
  if (p_ == end_) fail_here("EOF while parsing a string");
  const char c = *p_++;
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail_consumed("invalid escape");
  }
  const uint32_t n = decode_hex4();
  if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(n, out);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (p_ == end_) fail_here("EOF while parsing a string");
  if (*p_++ != '\\') fail_consumed("unexpected end of hex escape");
  if (p_ == end_) fail_here("EOF while parsing a string");
  if (*p_++ != 'u') fail_consumed("unexpected end of hex escape");
  const uint32_t n2 = decode_hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
  push_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
}

void JsonReader::skip_str() {
  for (;;) {
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ == end_) fail_here("EOF while parsing a string");
    const char c = *p_++;
    if (c == '"') return;
    if (c != '\\') fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
    if (p_ == end_) fail_here("EOF while parsing a string");
    const char e = *p_++;
    if (e == 'u') {
      decode_hex4();
    } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
      fail_consumed("invalid escape");
    }
  }
}

}  // namespace vellox
