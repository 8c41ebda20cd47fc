// The per-round schedules of the single-output loop: the depth of
// `phase_schedule`, the lambda of `lambda_schedule`, and the rank-mix and
// focal-term switches of task "binary".
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vellox {

// (value, depth) pairs in text order. Pieces are separated by commas and
// trimmed; each must split at colons into exactly two parts: an f64 read
// without further trimming, and a trimmed depth that is the word "full"
// (max_depth) or a decimal u64 with an optional leading '+'. Unreadable
// pieces are skipped.
using PhaseSchedule = std::vector<std::pair<double, uint64_t>>;
PhaseSchedule parse_schedule(std::string_view text, uint64_t max_depth);

// Depth of the first pair with (r + 1) / n_rounds <= value; max_depth when
// none matches.
uint64_t round_depth(const PhaseSchedule& schedule, uint64_t r, uint64_t n_rounds,
                     uint64_t max_depth);

// lambda_reg * (1 + lambda_schedule * r / (n_rounds - 1)) when n_rounds != 1
// and lambda_schedule > 0, else lambda_reg.
double round_lambda(double lambda_reg, double lambda_schedule, uint64_t r, uint64_t n_rounds);

// Progress p = r / n_rounds of round r.
inline double round_progress(uint64_t r, uint64_t n_rounds) {
  return static_cast<double>(r) / static_cast<double>(n_rounds);
}

// rank_mix_alpha of a round: the saved value once start_frac <= p + 1e-12, else 0.
inline double scheduled_rank_mix(double saved_alpha, double start_frac, double p) {
  return start_frac <= p + 1e-12 ? saved_alpha : 0.0;
}

// binary_focus_gamma of a round: 0 from end_frac on (end_frac > 0), else the
// saved value; an end_frac of 0 keeps the focal term for the whole run.
inline double scheduled_focus(double saved_gamma, double end_frac, double p) {
  return end_frac > 0.0 && end_frac <= p + 1e-12 ? 0.0 : saved_gamma;
}

}  // namespace vellox
