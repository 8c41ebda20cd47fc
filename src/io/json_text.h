// Small text helpers shared by the JSON reader's parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellox::json_text {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string found where another type was expected, as an error message shows
// it: in double quotes, with a quote or backslash escaped by a backslash;
// newline, carriage return, tab and NUL written \n, \r, \t and \0, and the
// other control characters (below 0x20, and 0x7F) as \u{hex}, the hex digits
// lower-case without leading zeros. Other bytes are copied as they are.
std::string quoted_for_message(std::string_view s);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

void push_utf8(uint32_t code_point, std::string& out);

// Value of a hexadecimal digit, or -1.
int hex_value(char c);

// Number of `,` bytes in [p, stop).
size_t count_commas(const char* p, const char* stop);

}  // namespace vellox::json_text
