/*
 * Reads environment variables as text and interprets them as switches, unsigned integers or
 * decimal floats. env_text is the single gate: it rejects unset variables and malformed UTF-8, and
 * every reader below calls it first and then falls back to its default on any text it cannot
 * parse.
 */
#include "util/env_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vellox {

bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    // Lead bytes C0, C1 and F5 to FF fall through to the final else, so two-byte overlong forms
    // and anything past U+10FFFF fail at once.
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text fails.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms the lead-byte test lets through. For example, E0 80 80 decodes to 0
    // (below 0x800), and ED A0 80 decodes to the surrogate D800.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const size_t n = std::strlen(value);
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(value), n)) return std::nullopt;
  return std::string(value, n);
}

bool env_exactly_one(const char* name) {
  const auto v = env_text(name);
  return v && *v == "1";
}

bool env_switch(const char* name, bool when_unset) {
  const auto v = env_text(name);
  if (!v) return when_unset;
  std::string lower = *v;
  for (char& c : lower) {
    // Only ASCII letters are lowered, so "OFF" matches but a non-ASCII variant does not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(lower == "0" || lower == "false" || lower == "off");
}

std::optional<uint64_t> parse_env_unsigned(std::string_view text) {
  // A lone "+" leaves an empty text and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // 1844674407370955161 * 10 still fits in 64 bits, but adding the digit 6 overflows, so
    // "18446744073709551616" gives nothing.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

uint64_t env_unsigned(const char* name, uint64_t fallback) {
  const auto v = env_text(name);
  if (!v) return fallback;
  return parse_env_unsigned(*v).value_or(fallback);
}

namespace {

// Letters, digits and the characters a decimal float text may hold; this
// keeps out hexadecimal forms, "nan(...)" payloads and leading blanks that
// strtod would otherwise accept.
bool decimal_float_chars(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    // The letters cover only the words "inf", "infinity" and "nan" in any case.
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' ||
                    c == 'E' || c == 'i' || c == 'I' || c == 'n' || c == 'N' || c == 'f' ||
                    c == 'F' || c == 'a' || c == 'A' || c == 't' || c == 'T' || c == 'y' ||
                    c == 'Y';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

double env_f64(const char* name, double fallback) {
  const auto v = env_text(name);
  if (!v || !decimal_float_chars(*v)) return fallback;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(v->c_str(), &end);
  // "e5" leaves end at the start, and "1.5e" stops before the trailing "e"; both give the
  // fallback.
  if (end != v->c_str() + v->size() || end == v->c_str()) return fallback;
  return parsed;  // an overflow gives the infinity of its sign, as the text denotes
}

}  // namespace vellox
