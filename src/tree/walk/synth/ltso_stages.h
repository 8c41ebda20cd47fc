// Internal stages of the synthesised-feature search: the switches it reads
// from the environment, the candidate list, and its three phases (base
// candidates, Walsh products, acceptance).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tree/walk/synth/ltso_search.h"

namespace vellox {

// The VELLOX_LTSO_* switches of one search, read at its start.
struct LtsoSwitches {
  bool debug = false;            // VELLOX_LTSO_DEBUG == "1"
  bool allow_no_eval = false;    // VELLOX_LTSO_ALLOW_NO_EVAL == "1"
  bool walsh = true;             // VELLOX_LTSO_WALSH
  bool walsh_only = false;       // VELLOX_LTSO_WALSH_ONLY
  uint64_t pair_beam = 32;       // VELLOX_LTSO_WALSH_PAIR_BEAM, at least 1
  uint64_t triple_beam = 16;     // VELLOX_LTSO_WALSH_TRIPLE_BEAM; 0: no triples
  double null_mult = 2.5;        // VELLOX_LTSO_WALSH_NULL_MULT, at least 1
  uint64_t walsh_max_accept = 1; // VELLOX_LTSO_WALSH_MAX_ACCEPT, at least 1
};
LtsoSwitches read_ltso_switches();

// The permutation null's targets: the training target and then the held-out
// target shuffled by one fixed-seed generator, whatever the fit's seed.
struct NullTargets {
  std::vector<double> train;
  std::vector<double> eval;  // empty without held-out rows
};

// The held-out verdict of one candidate. Its inputs (the candidate's columns
// and the fixed targets) never change, so it is computed once, when the
// candidate is made, and read by every pass.
struct HonestCheck {
  bool passes = false;
  double train_gain = 0.0;
  double eval_gain = 0.0;
};

// One proposed feature. The list order is the trial order of acceptance, so
// it decides ties.
struct SearchCandidate {
  std::vector<double> train;                // over the training rows, clipped where the kind says
  VirtualFeatureDef def;
  std::optional<std::vector<double>> eval;  // the same over the held-out rows
  // Set by assess_candidate:
  bool assessed = false;
  bool held_out = false;                    // judged on held-out rows (eval existed)
  double null_score = 0.0;                  // |correlation| with the shuffled training target
  std::optional<double> null_gain;          // held-out gain against the shuffled held-out target
  HonestCheck check;
};

// Inputs every stage reads.
struct SearchData {
  std::span<const std::vector<double>> columns;
  std::span<const double> target;
  const LtsoHoldout* holdout = nullptr;  // with both columns and target
  // When set, candidates are assessed as they are made, and one that fails
  // its held-out checks gives its columns back at once (it can never be
  // accepted; only its null statistics and the rejection count remain).
  const NullTargets* nulls = nullptr;
  const LtsoSettings* settings = nullptr;
};

NullTargets shuffled_targets(const SearchData& data);

// Null statistics and held-out verdict of a candidate (once).
void assess_candidate(const SearchData& data, const NullTargets& nulls,
                      const LtsoSettings& settings, SearchCandidate& c);

// Appends a made candidate, assessing it first when the data asks for it.
void push_candidate(const SearchData& data, SearchCandidate&& c, std::vector<SearchCandidate>& out);

// Numeric features by variance of their finite values, highest first (equal
// variances keep list order), at most max_candidates of them.
std::vector<uint64_t> variance_top_list(std::span<const std::vector<double>> columns,
                                        std::span<const uint64_t> numeric_features,
                                        uint64_t max_candidates);

// The whole candidate list in trial order: hinges, ratios and differences
// per top feature, gates, Walsh products, per-category statistics.
std::vector<SearchCandidate> ltso_candidates(const SearchData& data,
                                             std::span<const uint64_t> numeric_features,
                                             std::span<const uint64_t> categorical_features,
                                             const LtsoSettings& settings,
                                             const LtsoSwitches& switches);

// Appends the Walsh2 candidates and then the Walsh3 candidates. `thresholds`
// holds, per top feature, the split threshold found for it, if any.
void append_walsh_candidates(const SearchData& data, std::span<const uint64_t> top,
                             std::span<const std::optional<double>> thresholds,
                             const LtsoSwitches& switches, std::vector<SearchCandidate>& out);

// Null thresholds and greedy acceptance over the candidate list.
std::vector<LtsoCandidate> accept_candidates(const SearchData& data,
                                             std::vector<SearchCandidate>& candidates,
                                             const LtsoSettings& settings,
                                             const LtsoSwitches& switches);

// The candidate's column over the held-out rows, when the search has them.
std::optional<std::vector<double>> holdout_column(const SearchData& data,
                                                  const VirtualFeatureDef& def, bool clip);

// The permutation generator of the null: 64-bit xorshift (13, 7, 17).
struct XorShift64 {
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Backward Fisher-Yates: i from the last index down to 1 swaps with s mod (i + 1).
  void shuffle(std::vector<double>& v) {
    for (size_t i = v.size(); i-- > 1;) {
      const size_t j = static_cast<size_t>(next() % (i + 1));
      std::swap(v[i], v[j]);
    }
  }
};

}  // namespace vellox
