// Diagnostic lines on standard error: numbers with six decimals and one
// write per line. Nothing of the module ever goes to standard output.
#pragma once

#include <string>

namespace vellox {

// Fixed six digits after the point (the exact decimal expansion); NaN as
// "NaN", the infinities as "inf" and "-inf".
std::string fixed6_text(double v);

// Writes the whole line to standard error in one call and flushes it.
void write_stderr_line(const std::string& line);

}  // namespace vellox
