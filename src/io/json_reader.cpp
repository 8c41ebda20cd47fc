/*
 * Parses the JSON grammar behind the reader. Containers are bracketed by begin_*, a has_next loop
 * and end_*, all driven by the caller. Numbers are sorted into unsigned, negative-integer and
 * floating kinds. Scalar readers check kind and range, unwanted values are skipped, and every
 * failure carries an offset. Each container opening spends one unit of depth_left_ and each
 * matching close gives it back. Errors choose fail_peek, fail_here or fail_consumed to follow the
 * header's offset rule.
 */
#include "io/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "io/float_text.h"
#include "io/json_text.h"

namespace vellox {

using json_text::is_digit;

std::pair<size_t, size_t> JsonReader::line_col(size_t offset) const {
  offset = std::min(offset, static_cast<size_t>(end_ - begin_));
  const size_t line_feeds = static_cast<size_t>(std::count(begin_, begin_ + offset, '\n'));
  size_t line_start = offset;
  while (line_start > 0 && begin_[line_start - 1] != '\n') --line_start;
  return {1 + line_feeds, offset - line_start};
}

void JsonReader::fail_peek(std::string message) const {
  const size_t len = static_cast<size_t>(end_ - begin_);
  // The examined byte is at the cursor, so the error refers just past it; at the end of the text
  // the offset stays at the text's length.
  throw JsonError{std::move(message), std::min(offset() + 1, len)};
}

void JsonReader::fail_here(std::string message) const {
  throw JsonError{std::move(message), offset()};
}

void JsonReader::finish() {
  if (peek_ws() >= 0) fail_peek("trailing characters");
}

void JsonReader::enter_container() {
  // depth_left_ starts at 128, so the 128th open container brings it to zero and fails.
  if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
  ++p_;
}

// ---- containers ----

void JsonReader::begin_seq(const char* expected) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '[') fail_invalid_type(expected);
  enter_container();
}

bool JsonReader::seq_has_next(SeqCursor& cur) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a list");
  if (c == ']') return false;
  // The first element needs no separator; each later one needs a comma, and a `]` right after that
  // comma is a trailing comma.
  if (cur.first) {
    cur.first = false;
    return true;
  }
  if (c != ',') fail_peek("expected `,` or `]`");
  ++p_;
  const int n = peek_ws();
  if (n == ']') fail_peek("trailing comma");
  if (n < 0) fail_peek("EOF while parsing a value");
  return true;
}

void JsonReader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++p_;
    ++depth_left_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  // Anything but `]` here is an error: a comma directly followed by `]` is named a trailing comma,
  // everything else trailing characters.
  if (c == ',') {
    ++p_;
    if (peek_ws() == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

void JsonReader::begin_map(const char* expected) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '{') fail_invalid_type(expected);
  enter_container();
}

bool JsonReader::map_has_next(MapCursor& cur) {
  // The closing brace is tested before the end of text. On true the cursor rests on the key's
  // opening quote, ready for read_key or read_i64_key. A comma before the first key ends in "key
  // must be a string".
  int c = peek_ws();
  if (c == '}') return false;
  if (c < 0) fail_peek("EOF while parsing an object");
  if (c == ',' && !cur.first) {
    ++p_;
    c = peek_ws();
  } else if (cur.first) {
    cur.first = false;
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (c == '"') return true;
  if (c == '}') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

std::string_view JsonReader::read_key() {
  ++p_;  // opening quote
  return parse_str();
}

int64_t JsonReader::read_i64_key() {
  // The number inside the quotes goes through parse_number, and the closing quote must follow at
  // once. "1.5" and "-0" come back as floats and fail as invalid type; a value above the int64
  // maximum fails as invalid value.
  static const char* kNotNumeric = "invalid value: expected key to be a number in quotes";
  ++p_;  // opening quote
  if (p_ == end_ || (!is_digit(*p_) && *p_ != '-')) fail_here(kNotNumeric);
  const Number n = parse_number();
  int64_t key = 0;
  if (n.kind == Number::I64) {
    key = n.i;
  } else if (n.kind == Number::U64 &&
             n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    key = static_cast<int64_t>(n.u);
  } else {
    fail_number_type(n, "i64");
  }
  if (p_ == end_ || *p_ != '"') fail_peek(kNotNumeric);
  ++p_;
  return key;
}

void JsonReader::map_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

void JsonReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++p_;
    ++depth_left_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  if (c == ',') fail_peek("trailing comma");
  fail_peek("trailing characters");
}

// ---- numbers ----

JsonReader::Number JsonReader::parse_number() {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) fail_here("EOF while parsing a value");
  const char first = *p_++;
  uint64_t sig = 0;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<uint64_t>(first - '0');
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<uint64_t>(*p_ - '0');
      // Overflow is tested before multiplying. For 18446744073709551616 the last step has sig
      // 1844674407370955161 and d 6, which is above (max - 6) / 10 = 1844674407370955160, so the
      // literal becomes a double. With a final 5 the bound equals sig, and the maximum is kept.
      if (sig > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        // Too long for 64 bits: the literal counts as a float.
        while (p_ < end_ && is_digit(*p_)) ++p_;
        Number n{Number::F64};
        n.f = finish_float(start, true);
        return n;
      }
      sig = sig * 10 + d;
      ++p_;
    }
  } else {
    fail_consumed("invalid number");
  }
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
    Number n{Number::F64};
    n.f = finish_float(start, true);
    return n;
  }
  Number n{Number::U64};
  if (!negative) {
    n.u = sig;
  } else if (sig == 0) {
    n.kind = Number::F64;  // "-0" is the float negative zero
    n.f = -0.0;
  } else if (sig <= (uint64_t{1} << 63)) {
    n.kind = Number::I64;
    n.i = static_cast<int64_t>(0 - sig);
  } else {
    n.kind = Number::F64;
    n.f = -static_cast<double>(sig);
  }
  return n;
}

void JsonReader::scan_float_tail() {
  // A point and an exponent each need at least one digit, so "1." and "1e+" fail.
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) fail_peek("EOF while parsing a value");
    if (!is_digit(*p_)) fail_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail_here("EOF while parsing a value");
    if (!is_digit(*p_++)) fail_consumed("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
}

double JsonReader::finish_float(const char* start, bool convert) {
  scan_float_tail();
  if (!convert) return 0.0;
  double v = 0.0;
  const auto res = std::from_chars(start, p_, v, std::chars_format::general);
  // The text already passed scan_float_tail, so a failure here means the value lies outside the
  // range of double.
  if (res.ec == std::errc()) return v;
  // Out of range: overflow is an error, underflow reads as a signed zero.
  // Decide by the decimal magnitude of the literal.
  const char* s = start;
  const bool negative = *s == '-';
  if (negative) ++s;
  long magnitude = 0;
  bool seen_nonzero = false;
  // Magnitude counts integer digits from the first nonzero one. For a fraction-only literal it is
  // 1 minus the position of the first nonzero fraction digit, so "0.001" gives -2.
  while (s < p_ && is_digit(*s)) {
    seen_nonzero = seen_nonzero || *s != '0';
    if (seen_nonzero) ++magnitude;
    ++s;
  }
  if (s < p_ && *s == '.') {
    ++s;
    long pos = 0;
    while (s < p_ && is_digit(*s)) {
      ++pos;
      if (!seen_nonzero && *s != '0') {
        seen_nonzero = true;
        magnitude = 1 - pos;
      }
      ++s;
    }
  }
  long exponent = 0;
  if (s < p_ && (*s == 'e' || *s == 'E')) {
    ++s;
    const bool exp_negative = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    while (s < p_ && is_digit(*s)) {
      // Accumulation stops near 1e8, which keeps the exponent from overflowing long while staying
      // far beyond any double's range.
      if (exponent < 100000000) exponent = exponent * 10 + (*s - '0');
      ++s;
    }
    if (exp_negative) exponent = -exponent;
  }
  // The literal is about 10^(magnitude + exponent - 1), so a positive sum means overflow. "1e400"
  // gives 401 and fails, "1e-400" gives -399 and reads as 0.0, and "-1e-400" reads as -0.0.
  if (seen_nonzero && magnitude + exponent > 0) fail_here("number out of range");
  return negative ? -0.0 : 0.0;
}

void JsonReader::skip_number() {
  if (*p_ == '-') ++p_;
  if (p_ == end_) fail_here("EOF while parsing a value");
  const char first = *p_++;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    fail_consumed("invalid number");
  }
  scan_float_tail();
}

std::string JsonReader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::F64: break;
  }
  return "floating point `" + f64_text(n.f) + "`";
}

void JsonReader::fail_number_type(const Number& n, const char* word) const {
  // A float where an integer is wanted is a wrong kind; an integer outside the bounds is a wrong
  // value. For example, read_uint(255, "u8") on 300 gives "invalid value: integer `300`, expected
  // u8".
  const char* what = n.kind == Number::F64 ? "invalid type: " : "invalid value: ";
  fail_here(what + describe_number(n) + ", expected " + word);
}

uint64_t JsonReader::read_uint(uint64_t max, const char* word) {
  const int c = peek_ws();
  if (c >= '0' && c <= '9') {
    // Common case: a short plain integer.
    const char* q = p_;
    uint64_t v = 0;
    int digits = 0;
    while (q < end_ && is_digit(*q) && digits < 19) {
      v = v * 10 + static_cast<uint64_t>(*q - '0');
      ++q;
      ++digits;
    }
    const bool plain = (digits == 1 || *p_ != '0') &&
                       (q == end_ || (!is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E'));
    if (plain && v <= max) {
      p_ = q;
      return v;
    }
  }
  if (c < 0) fail_peek("EOF while parsing a value");
  // A minus sign passes here; parse_number then gives a negative kind, which read_uint refuses as
  // invalid value.
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(word);
  const Number n = parse_number();
  if (n.kind != Number::U64 || n.u > max) fail_number_type(n, word);
  return n.u;
}

int64_t JsonReader::read_int(int64_t min, int64_t max, const char* word) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(word);
  const Number n = parse_number();
  // Non-negative literals come back unsigned and negative ones signed, so each bound is tested on
  // its own kind: read_int(-128, 127, ...) refuses 200 and -129 alike.
  if (n.kind == Number::U64 && n.u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n.u);
  if (n.kind == Number::I64 && n.i >= min) return n.i;
  fail_number_type(n, word);
}

double JsonReader::read_f64() {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type("f64");
  const Number n = parse_number();
  switch (n.kind) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: break;
  }
  return n.f;
}

float JsonReader::read_f32() {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type("f32");
  const Number n = parse_number();
  // n.f is 0.0 for the integer kinds, so it is replaced by the converted integer before the range
  // test.
  double v = n.f;
  if (n.kind == Number::U64) v = static_cast<double>(n.u);
  if (n.kind == Number::I64) v = static_cast<double>(n.i);
  // Round to nearest float. A magnitude at or past the largest float's
  // rounding boundary (2^128 - 2^103) would become an infinity, which no
  // saved file can hold (the writer refuses it), so it is refused here too.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  if (v >= kOverflow || v <= -kOverflow) fail_here("invalid value: " + describe_number(n) + ", expected f32");
  return static_cast<float>(v);
}

bool JsonReader::read_bool() {
  const int c = peek_ws();
  // Only the first letter chooses the value, and parse_ident then demands the rest: "tru" at the
  // end of text fails on EOF, and "trUe" fails with "expected ident".
  if (c == 't') {
    ++p_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++p_;
    parse_ident("alse");
    return false;
  }
  if (c < 0) fail_peek("EOF while parsing a value");
  fail_invalid_type("a boolean");
}

void JsonReader::read_null() {
  ++p_;
  parse_ident("ull");
}

void JsonReader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) fail_here("EOF while parsing a value");
    if (*p_++ != *rest) fail_consumed("expected ident");
  }
}

void JsonReader::skip_value() {
  const int c = peek_ws();
  switch (c) {
    // fail_peek never returns, so no case falls into the next. Nested containers pass through
    // enter_container, so the depth budget also bounds this recursion.
    case -1: fail_peek("EOF while parsing a value");
    case 'n': ++p_; parse_ident("ull"); return;
    case 't': ++p_; parse_ident("rue"); return;
    case 'f': ++p_; parse_ident("alse"); return;
    case '"': ++p_; skip_str(); return;
    case '[': {
      enter_container();
      SeqCursor cur;
      while (seq_has_next(cur)) skip_value();
      end_seq();
      return;
    }
    case '{': {
      enter_container();
      MapCursor cur;
      while (map_has_next(cur)) {
        ++p_;
        skip_str();
        map_colon();
        skip_value();
      }
      end_map();
      return;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        skip_number();
        return;
      }
      fail_peek("expected value");
  }
}

void JsonReader::fail_invalid_type(const char* expected) {
  // A scalar of the wrong kind is consumed, so the error refers to the position just after it; a
  // malformed one such as "nul" fails first with its own syntax error. A container is not
  // consumed, so the error refers to the offset of its opening bracket.
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n': ++p_; parse_ident("ull"); found = "null"; break;
    case 't': ++p_; parse_ident("rue"); found = "boolean `true`"; break;
    case 'f': ++p_; parse_ident("alse"); found = "boolean `false`"; break;
    case '"': {
      ++p_;
      found = "string " + json_text::quoted_for_message(parse_str());
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        found = describe_number(parse_number());
        break;
      }
      fail_peek("expected value");
  }
  fail_here("invalid type: " + found + ", expected " + expected);
}

}  // namespace vellox
