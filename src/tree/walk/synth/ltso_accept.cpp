// Acceptance phase of the synthesised-feature search: thresholds from a
// permutation null (a fixed-seed xorshift shuffle of the target, whatever the
// fit's seed), then greedy passes that each accept the best candidate that
// holds on the held-out rows and is not a near copy of one already accepted.
#include <algorithm>
#include <cmath>

#include "tree/walk/synth/ltso_columns.h"
#include "tree/walk/synth/ltso_stages.h"
#include "tree/walk/virtual_features.h"
#include "util/numeric.h"
#include "util/stable_sort.h"
#include "util/stderr_text.h"

namespace vellox {

namespace {

// Above this absolute correlation a candidate duplicates an accepted column.
constexpr double kRedundantCorrelation = 0.985;
// The held-out correlation must reach at least this, whatever training's is.
constexpr double kMinEvalCorrelation = 0.01;

// kVirtualKindLogNames is indexed by def.index(), so it needs one entry for every index that value
// can take.
const char* kind_name(const VirtualFeatureDef& def) { return kVirtualKindLogNames[def.index()]; }

// count is an out-parameter set to the number of finite entries; a result of 0 with count 0 means
// no finite data, which callers must tell apart from a real zero mean.
double finite_mean(std::span<const double> v, size_t& count) {
  double sum = 0.0;
  count = 0;
  for (const double x : v) {
    if (std::isfinite(x)) {
      sum += x;
      ++count;
    }
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

void subtract_finite_mean(std::vector<double>& t) {
  size_t count = 0;
  const double mean = finite_mean(t, count);
  // With no finite entry there is nothing to centre on, so t is left untouched.
  if (count == 0) return;
  for (double& v : t) {
    if (std::isfinite(v)) v -= mean;
  }
}

// Removes the least-squares fit on x from t (rows where both are finite),
// then recentres t. Only the path without held-out rows reads t.
void residualise(std::vector<double>& t, std::span<const double> x) {
  size_t count = 0;
  const double m = finite_mean(x, count);
  // The count is over finite x alone, not over pairs; with fewer than two finite x the residual is
  // left unchanged.
  if (count < 2) return;
  const size_t n = std::min(t.size(), x.size());
  // sxy multiplies by t as it stands rather than by a centred t, so it relies on the caller having
  // centred t first, as accept_candidates does before its first pass.
  double sxx = 0.0, sxy = 0.0;
  for (size_t r = 0; r < n; ++r) {
    if (!std::isfinite(x[r]) || !std::isfinite(t[r])) continue;
    sxx += (x[r] - m) * (x[r] - m);
    sxy += (x[r] - m) * t[r];
  }
  // The negated comparison also stops a NaN sxx; a constant x gives sxx 0 and leaves t unchanged.
  // Example: x = [0, 2], t = [-1, 1] gives m = 1, sxx = 2, sxy = 2, beta = 1, and t becomes [0,
  // 0].
  if (!(sxx > 1e-12)) return;
  const double beta = sxy / sxx;
  for (size_t r = 0; r < n; ++r) {
    if (std::isfinite(x[r]) && std::isfinite(t[r])) t[r] -= beta * (x[r] - m);
  }
  // Only rows where both values are finite were adjusted, which can shift the mean, so t is
  // centred again.
  subtract_finite_mean(t);
}

// quantile is used as the bar when there are no held-out rows and eval when there are; the floor
// min_eval_gain is applied later, in accept_candidates.
struct NullThresholds {
  double quantile = 0.0;  // without held-out rows
  double eval = 0.0;      // with them, after the Walsh multiplier, before the floor
};

NullThresholds null_thresholds(const SearchData& data, const std::vector<SearchCandidate>& cands,
                               const LtsoSettings& settings, const LtsoSwitches& switches) {
  std::vector<double> scores(cands.size());
  for (size_t c = 0; c < cands.size(); ++c) scores[c] = cands[c].null_score;
  // Sorts ascending with every NaN placed after all numbers, so the quantile position lands among
  // real scores whenever enough of them exist.
  stable_sort_fixed(std::span(scores), [](double a, double b) {
    return !std::isnan(a) && (std::isnan(b) || a < b);
  });
  NullThresholds out;
  const double n = static_cast<double>(cands.size());
  // Bonferroni-style position: with alpha = 0.5 and 10 candidates, q = 0.95 and at = floor(0.95 *
  // 9) = 8, the second-largest null score.
  const double q = clamp_keep_nan(1.0 - settings.alpha / n, 0.0, 1.0);
  const size_t at = saturating_cast<size_t>(std::floor(q * (n - 1.0)));
  // The min keeps the index inside the vector even when q * (n - 1) rounds up to n - 1 or beyond.
  out.quantile = scores[std::min(at, scores.size() - 1)];

  // The held-out bar is the largest null gain over all candidates, skipping candidates with no
  // stump or a NaN gain; with none left it is 0.
  if (data.holdout != nullptr) {
    std::optional<double> largest;
    for (const SearchCandidate& c : cands) {
      if (!c.null_gain || std::isnan(*c.null_gain)) continue;
      if (!largest || *c.null_gain > *largest) largest = *c.null_gain;
    }
    out.eval = largest.value_or(0.0);
    if (switches.walsh_only) out.eval *= switches.null_mult;
  }
  return out;
}

// value is the ranking score compared against the threshold: the held-out gain when the candidate
// has held-out rows, otherwise its absolute correlation with the current residual.
struct Trial {
  bool keep = true;        // false: the candidate leaves the list for good
  bool rejected = false;   // failed the held-out checks
  double value = 0.0;
  double train_gain = 0.0;
  double eval_gain = 0.0;
};

// Called once per candidate in every greedy pass, because both the residual and the accepted list
// change after each acceptance.
Trial try_candidate(const SearchCandidate& c, const std::vector<double>& residual,
                    const std::vector<LtsoCandidate>& accepted) {
  Trial t;
  // A held-out failure is permanent, so the candidate is dropped for good and counted in the
  // summary's rejected total.
  if (c.held_out) {
    if (!c.check.passes) {
      t.keep = false;
      t.rejected = true;
      return t;
    }
    t.value = c.check.eval_gain;
    t.train_gain = c.check.train_gain;
    t.eval_gain = c.check.eval_gain;
  } else {
    // Recomputed in every pass because residualise changes residual after each acceptance.
    t.value = c.train.size() < 2 ? 0.0 : std::fabs(finite_correlation(c.train, residual));
    t.train_gain = t.value;
  }
  // accepted only grows, so a candidate redundant with one accepted column stays redundant and is
  // dropped rather than retried.
  for (const LtsoCandidate& a : accepted) {
    if (std::fabs(finite_correlation(c.train, a.column)) > kRedundantCorrelation) {
      t.keep = false;
      return t;
    }
  }
  return t;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// The generator is default-constructed, so every call on the same data gives the same
// permutations; the held-out shuffle continues from the state the training shuffle left.
NullTargets shuffled_targets(const SearchData& data) {
  XorShift64 rng;
  NullTargets out;
  out.train.assign(data.target.begin(), data.target.end());
  rng.shuffle(out.train);
  if (data.holdout != nullptr) {
    out.eval.assign(data.holdout->target.begin(), data.holdout->target.end());
    rng.shuffle(out.eval);
  }
  return out;
}

void assess_candidate(const SearchData& data, const NullTargets& nulls,
                      const LtsoSettings& settings, SearchCandidate& c) {
  // The assessed flag makes this idempotent, so assessing in push_candidate and again in
  // accept_candidates does the work once.
  if (c.assessed) return;
  c.assessed = true;
  // The null score is the candidate's absolute correlation with the shuffled training target, the
  // same measure the no-held-out path ranks real candidates by.
  c.null_score = c.train.size() < 2 ? 0.0 : std::fabs(finite_correlation(c.train, nulls.train));
  c.held_out = data.holdout != nullptr && c.eval.has_value();
  if (!c.held_out) return;
  // One stump serves the null and the real held-out target: its training
  // half does not depend on the held-out rows.
  const std::optional<Stump> stump = fit_stump(c.train, data.target);
  // null_gain stays empty when no stump can be fitted, and null_thresholds then skips this
  // candidate.
  if (stump) c.null_gain = stump_eval_gain(*stump, *c.eval, nulls.eval);
  // The correlation must keep its sign and enough of its size on the
  // held-out rows, and the stump's held-out gain must reach min_eval_gain.
  const std::span<const double> eval_target = data.holdout->target;
  const double r_t = finite_correlation(c.train, data.target);
  const double r_e = finite_correlation(*c.eval, eval_target);
  std::optional<double> gain;
  if (stump) gain = stump_eval_gain(*stump, *c.eval, eval_target);
  // r_t * r_e > 0 needs both correlations nonzero and of one sign. Example: with
  // min_eval_corr_ratio 0.5 and r_t = 0.2, |r_e| must reach max(0.1, 0.01) = 0.1.
  c.check.passes = r_t * r_e > 0.0 &&
                   !(std::fabs(r_e) < std::max(settings.min_eval_corr_ratio * std::fabs(r_t),
                                               kMinEvalCorrelation)) &&
                   gain && !(*gain < settings.min_eval_gain);
  if (!c.check.passes) return;
  // stump is present here, because passing needs gain and gain is set only from a stump.
  c.check.train_gain = stump->train_score;
  c.check.eval_gain = *gain;
}

void push_candidate(const SearchData& data, SearchCandidate&& c,
                    std::vector<SearchCandidate>& out) {
  // Candidates are assessed on arrival only when ltso_search has attached the shared nulls and
  // settings; otherwise accept_candidates assesses them later.
  if (data.nulls != nullptr && data.settings != nullptr) {
    assess_candidate(data, *data.nulls, *data.settings, c);
    if (c.held_out && !c.check.passes) {
      // Swapping with an empty vector releases the storage, unlike clear(); try_candidate returns
      // before reading a failed candidate's columns.
      std::vector<double>().swap(c.train);
      c.eval.reset();
    }
  }
  out.push_back(std::move(c));
}

std::vector<LtsoCandidate> accept_candidates(const SearchData& data,
                                             std::vector<SearchCandidate>& candidates,
                                             const LtsoSettings& settings,
                                             const LtsoSwitches& switches) {
  std::vector<LtsoCandidate> accepted;
  if (candidates.empty()) return accepted;
  const bool honest = data.holdout != nullptr;
  if (data.nulls != nullptr) {
    for (SearchCandidate& c : candidates) assess_candidate(data, *data.nulls, settings, c);
  } else {
    // A fresh shuffle here matches the one ltso_search attaches, since shuffled_targets uses the
    // same fixed seed.
    const NullTargets nulls = shuffled_targets(data);
    for (SearchCandidate& c : candidates) assess_candidate(data, nulls, settings, c);
  }
  const NullThresholds null = null_thresholds(data, candidates, settings, switches);
  // In walsh_only mode the limit is max_accept raised to at least 1, then capped by
  // walsh_max_accept; otherwise max_accept is used as is, so 0 accepts nothing.
  const uint64_t limit =
      switches.walsh_only
          ? std::min(std::max<uint64_t>(settings.max_accept, 1), switches.walsh_max_accept)
          : settings.max_accept;
  // A candidate must strictly exceed this, because best starts at the threshold and the comparison
  // is >.
  const double threshold = honest ? std::max(settings.min_eval_gain, null.eval) : null.quantile;

  // The residual starts as the centred target; only the path without held-out rows reads it.
  std::vector<double> residual(data.target.begin(), data.target.end());
  subtract_finite_mean(residual);
  std::vector<char> available(candidates.size(), 1);
  uint64_t rejected = 0;
  // Each pass rescans every available candidate and takes the highest value; with the strict > the
  // earliest index wins ties.
  while (accepted.size() < limit) {
    double best = threshold;
    std::optional<size_t> chosen;
    Trial chosen_trial;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (!available[c]) continue;
      const Trial t = try_candidate(candidates[c], residual, accepted);
      if (!t.keep) {
        available[c] = 0;
        rejected += t.rejected ? 1 : 0;
        continue;
      }
      if (t.value > best) {
        best = t.value;
        chosen = c;
        chosen_trial = t;
      }
    }
    if (!chosen) break;
    available[*chosen] = 0;
    const SearchCandidate& c = candidates[*chosen];
    accepted.push_back({c.train, virtual_feature_def_clone(c.def)});
    if (switches.debug) {
      write_stderr_line(std::string("[LTSO:accept] op=") + kind_name(c.def) +
                        " score=" + fixed6_text(best) +
                        " train_gain=" + fixed6_text(chosen_trial.train_gain) +
                        " eval_gain=" + fixed6_text(chosen_trial.eval_gain) + "\n");
    }
    // Removing the new column's linear fit means later passes without held-out rows score what the
    // accepted columns have not yet explained.
    residualise(residual, accepted.back().column);
  }
  if (switches.debug) {
    write_stderr_line("[LTSO:summary] candidates=" + std::to_string(candidates.size()) +
                      " accepted=" + std::to_string(accepted.size()) +
                      " honest_eval=" + bool_text(honest) +
                      " honest_rejected=" + std::to_string(rejected) +
                      " threshold=" + fixed6_text(honest ? null.eval : null.quantile) + "\n");
  }
  return accepted;
}

}  // namespace vellox
