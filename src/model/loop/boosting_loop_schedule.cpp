/*
 * Turns the `phase_schedule` text into ordered (value, depth) pairs and answers per-round depth
 * and lambda queries. parse_schedule runs once with the depth limit; round_depth then scans its
 * pairs for each round, while round_lambda is a linear ramp that needs no parsed state. Parsing
 * never throws: malformed pieces are dropped, so an all-bad text acts like an empty schedule and
 * every round gets max_depth.
 */
#include "model/loop/boosting_loop_schedule.h"

#include <charconv>
#include <optional>
#include <system_error>

namespace vellox {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole f64 literal: optional sign, decimal or exponent notation, "inf",
// "infinity" or "nan" in any case. Nothing else may surround it.
std::optional<double> read_f64(std::string_view s) {
  // std::from_chars takes a leading '-' but not '+', so one '+' is stripped by hand; the sign
  // check after it keeps "+-1" from being read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  // from_chars also takes "nan(chars)"; keep to the plain spellings.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0.0;
  // The general format takes both "0.5" and "5e-1"; requiring end to reach the last character
  // rejects trailing text such as "0.5 " or "0.5x", and ec rejects values out of the f64 range.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  // Only digits remain here, so the only failure left is a value above 2^64 - 1, reported through
  // ec.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

PhaseSchedule parse_schedule(std::string_view text, uint64_t max_depth) {
  PhaseSchedule out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    // Each comma ends a piece and the last piece runs to the end: "0.3:2, 0.7:full" gives pairs
    // (0.3, 2) and (0.7, max_depth). An empty piece, as in "0.3:2,,0.7:4", has no colon and is
    // skipped.
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const size_t colon = piece.find(':');
    // Exactly one colon: "0.5:2:3" is skipped whole.
    if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
      const std::optional<double> value = read_f64(piece.substr(0, colon));
      const std::string_view depth_text = trim(piece.substr(colon + 1));
      const std::optional<uint64_t> depth =
          depth_text == "full" ? std::optional<uint64_t>(max_depth) : read_u64(depth_text);
      if (value && depth) out.emplace_back(*value, *depth);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

uint64_t round_depth(const PhaseSchedule& schedule, uint64_t r, uint64_t n_rounds,
                     uint64_t max_depth) {
  // With n_rounds 10 and pairs (0.3, 2), (0.7, full): rounds 0 to 2 (at 0.1 to 0.3) get depth 2,
  // rounds 3 to 6 get max_depth from the second pair, and rounds 7 to 9 match nothing and get
  // max_depth. An earlier pair with a larger value shadows later ones.
  const double at = static_cast<double>(r + 1) / static_cast<double>(n_rounds);
  for (const auto& [value, depth] : schedule) {
    if (at <= value) return depth;
  }
  return max_depth;
}

double round_lambda(double lambda_reg, double lambda_schedule, uint64_t r, uint64_t n_rounds) {
  // A NaN schedule fails the negated comparison and keeps lambda constant. Example: lambda_reg 1,
  // lambda_schedule 2, n_rounds 5 gives 1 at round 0, 2 at round 2 and 3 at round 4.
  if (n_rounds == 1 || !(lambda_schedule > 0.0)) return lambda_reg;
  return lambda_reg *
         (1.0 + lambda_schedule * static_cast<double>(r) / static_cast<double>(n_rounds - 1));
}

}  // namespace vellox
