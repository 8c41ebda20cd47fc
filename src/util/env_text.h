// Reading the process environment for diagnostic and tuning switches. A
// variable that is unset or whose value is not well-formed UTF-8 counts as
// unset everywhere; callers read a variable each time they need it, never
// once at import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellox {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, size_t n);

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// On only when the value is exactly "1".
bool env_exactly_one(const char* name);

// A switch: `when_unset` when unset (or not valid UTF-8); off for "0" and,
// after ASCII lower-casing, "false" or "off"; on for anything else, the
// empty string included.
bool env_switch(const char* name, bool when_unset);

// An optional leading "+" then one or more decimal digits and nothing else,
// within 64 bits. Anything else (a sign "-", blanks, an empty text, an
// overflow) gives nothing.
std::optional<uint64_t> parse_env_unsigned(std::string_view text);

// The variable read with parse_env_unsigned; `fallback` when unset or not
// a valid number.
uint64_t env_unsigned(const char* name, uint64_t fallback);

// A decimal floating-point text ("2.5", "1e3", "inf", "nan", with an
// optional sign) and nothing else; `fallback` when unset or when the text
// does not parse.
double env_f64(const char* name, double fallback);

}  // namespace vellox
