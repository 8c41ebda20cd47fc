/*
 * Formats doubles with six fixed decimals for diagnostics and writes each line to standard error,
 * flushed.
 */
#include "util/stderr_text.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace vellox {

std::string fixed6_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The largest f64 needs 309 integer digits.
  std::vector<char> buf(400);
  // A negative snprintf result yields an empty string.
  const int n = std::snprintf(buf.data(), buf.size(), "%.6f", v);
  return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

void write_stderr_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vellox
