// The multi-output candidate score and the per-feature state that the numeric
// threshold scan and the categorical search share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/split/multiout/multiout_scan.h"

namespace vellox::multiout_detail {

// One feature's scan after binning: the feature's block (the node's or the
// scratch's), the parent value, the missing penalty and the bin count. The
// missing sums are also in scratch.Gm and scratch.Hm.
struct FeatureScan {
  const MultiOutData& data;
  const MultiOutSettings& settings;
  const MultiOutNode& node;
  MultiOutScanScratch& scratch;
  uint64_t feature = 0;
  size_t nb = 0;       // bins of the feature
  bool full = false;
  double parent = 0.0;
  double missing_penalty = 0.0;
  MultiOutBlock block = {};  // nb + 1 slots of 2K sums

  double gb(size_t k, size_t b) const { return block.sums[b * 2 * data.K + 2 * k]; }
  double hb(size_t k, size_t b) const { return block.sums[b * 2 * data.K + 2 * k + 1]; }
  uint32_t missing_rows() const { return block.counts[nb]; }
};

// Sets the left and right side sums (scratch lg..rq) from the prefix or
// subset sums sg..sq of the non-missing rows:
//   missing left:  left = missing + S, right = (node - missing) - S,
//                  right P/Q = node - left P/Q;
//   missing right: left = S, right = missing + ((node - missing) - S),
//                  right P/Q = node - S.
void fill_sides(FeatureScan& fs, bool missing_left);

// The multi-output candidate score of the sides in lg..rq, or -inf when a side
// has less hessian than min_child_weight (a NaN total never passes):
//   S(side) = multiout_side_gain (full) or sum_k G^2 / (H + lambda) (diagonal);
//   score = 0.5 * (S(left) + S(right) - parent) - gamma;
//   score -= 0.5 * gain_penalty * sum_k (1/(HL + lambda) + 1/(HR + lambda) - 1/(H_node + lambda))
//            (per-class hessians even with full statistics);
//   shrink by split_pessimism * ln(max(C, 2)), then (categorical searches,
//   audit_count != 0 meaning "categorical") by cat_audit_strength * ln(max(T, 2));
//   score -= missing penalty; then the seeded noise with index `noise_index`.
// A candidate replaces the best only with a finite, strictly greater score.
double score_sides(FeatureScan& fs, uint64_t pessimism_count, bool categorical, uint64_t audit_count,
                   uint64_t noise_index);

// The steps of the score after the side values: from S(left), S(right), the
// side hessian totals and penalty_sum = sum_k (1/(HL + lambda) + 1/(HR + lambda)
// - 1/(H_node + lambda)) (read only when gain_penalty > 0).
double finish_score(const FeatureScan& fs, double left, double right, double hl_total, double hr_total,
                    double penalty_sum, uint64_t pessimism_count, bool categorical, uint64_t audit_count,
                    uint64_t noise_index);

// The noise factor's uniform draw in [-1, 1) for (seed, feature, index).
double multiout_noise_unit(uint64_t seed, uint64_t feature, uint64_t noise_index);

// Shrink rule: m = max(min(HLt, HRt), 0) (NaN ignored); v = max(0.5 * (1/max(HLt + lambda, 1e-12)
// + 1/max(HRt + lambda, 1e-12) - 1/max(HLt + HRt + lambda, 1e-12)), 0) (NaN to 0);
// score * m / max(m + c, 1e-12) - c * v.
double shrink_score(double score, double hl_total, double hr_total, double lambda, double c);

// The categorical branch of multiout_scan_feature.
SplitCandidate scan_categorical(FeatureScan& fs);

}  // namespace vellox::multiout_detail
