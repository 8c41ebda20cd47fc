/*
 * Turns a finite float into its shortest round-trip text. std::to_chars gives the scientific form,
 * which is split into sign, significant digits and decimal exponent. It is then written
 * positionally when the exponent lies in the type's window and in scientific form otherwise. The
 * string helpers wrap the buffer writers with a stack buffer of kMaxFloatText bytes.
 */
#include "io/float_text.h"

#include <charconv>

namespace vellox {
namespace {

// Reformats the shortest scientific text of std::to_chars ("[-]d[.ddd]e[+-]xx").
template <class F>
size_t format_float(F v, char* out, int lo_exp, int hi_exp) {
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* s = sci;
  char* o = out;
  if (*s == '-') {
    *o++ = '-';
    ++s;
  }
  char digits[20];
  int nd = 0;
  digits[nd++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[nd++] = *s++;
  }
  ++s;  // 'e'
  const bool exp_negative = *s == '-';
  ++s;
  int exp = 0;
  while (s < res.ptr) exp = exp * 10 + (*s++ - '0');
  if (exp_negative) exp = -exp;

  // Positional form: 1.5e2 gives digits "15" and int_digits 3, so "150" then ".0"; 1.5e-3 takes
  // the other branch, giving "0.", one zero, then "15", which is "0.0015".
  if (exp >= lo_exp && exp <= hi_exp) {
    if (exp >= 0) {
      const int int_digits = exp + 1;
      for (int i = 0; i < int_digits; ++i) *o++ = i < nd ? digits[i] : '0';
      *o++ = '.';
      if (nd > int_digits) {
        for (int i = int_digits; i < nd; ++i) *o++ = digits[i];
      } else {
        *o++ = '0';
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      for (int i = 0; i < nd; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      for (int i = 1; i < nd; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // The exponent is written without padding after an explicit sign, so 1e16 becomes "1e+16".
    o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

size_t format_f64(double v, char* out) { return format_float(v, out, -5, 15); }
size_t format_f32(float v, char* out) { return format_float(v, out, -6, 12); }

std::string f64_text(double v) {
  char buf[kMaxFloatText];
  return std::string(buf, format_f64(v, buf));
}

std::string f32_text(float v) {
  char buf[kMaxFloatText];
  return std::string(buf, format_f32(v, buf));
}

}  // namespace vellox
