// Text of floating-point numbers in saved model files: the shortest digits
// that read back to the same value, positional within an exponent window and
// scientific ("1e+16", "1.5e-7") outside it.
#pragma once

#include <cstddef>
#include <string>

namespace vellox {

// Longest text either function writes (sign, 17 digits, point, zeros of the
// positional window, exponent).
inline constexpr size_t kMaxFloatText = 48;

// Writes the text of a finite double at out (kMaxFloatText bytes of room);
// returns the number of bytes written. Positional for decimal exponents -5..15.
size_t format_f64(double v, char* out);
// The same for a finite float, positional for decimal exponents -6..12.
size_t format_f32(float v, char* out);

std::string f64_text(double v);
std::string f32_text(float v);

}  // namespace vellox
