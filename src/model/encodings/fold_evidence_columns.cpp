/*
 * Computes one categorical tuple's per-row evidence from a key's count and target sums, and folds
 * many tuples into the fold evidence output columns. A caller builds settings with
 * evidence_settings and sizes an EvidenceColumns from the tuple lengths. It then fills one
 * TupleEvidence per tuple with empty_evidence and set_evidence_row, hands each to add in tuple
 * order, and calls finish. With one dimension the per-tuple vectors are moved in and become output
 * columns; with several, only running totals and maxima are kept. count reproduces finish's layout
 * without computing any values.
 */
#include "model/encodings/fold_evidence_columns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

namespace {

constexpr double kWeightSmooth = 1.32;   // evidence weight n / (1.32 a + n)
constexpr double kWidePrior = 16.0;      // the B columns' prior weight 16 a
constexpr double kTupleDamping = 0.723;  // sums over T tuples divide by T^0.723
constexpr double kLogitLow = 1e-6;
constexpr double kLogitHigh = 0.999999;
constexpr size_t kRowChunk = size_t{1} << 14;

// Logit caps tighten with tuple length: lengths 0 and 1 get 3.605, length 2 gets 2.699, and
// lengths 3 and up get 2.02.
double evidence_cap(size_t length) {
  if (length <= 1) return 3.605;
  if (length == 2) return 2.699;
  return 2.02;
}

// Difference tasks return m - p uncapped. Logit tasks take the logit difference and clamp it to
// [-cap, cap], with NaN passing through.
double transform(const EvidenceSettings& s, double m, double p, double cap) {
  if (s.kind == EvidenceKind::Difference) return m - p;
  return clamp_keep_nan(clamped_logit(m) - clamped_logit(p), -cap, cap);
}

// A count of 0 is treated as 1, so an empty set divides by 1 rather than 0. Example: 4 tuples
// divide by 4^0.723, about 2.72.
double damping(size_t n) { return std::pow(static_cast<double>(std::max<size_t>(n, 1)), kTupleDamping); }

// Base of the combined and per-class means for D = 1: the clamped logit of the prior for logit
// tasks, and the raw prior otherwise.
double base_of(const EvidenceSettings& s, uint64_t d) {
  return s.kind == EvidenceKind::Logit ? clamped_logit(s.prior[d]) : s.prior[d];
}

// Applied to maxima, which start at -infinity. Any entry still non-finite when finish runs becomes
// 0.
void finite_or_zero(std::vector<double>& v) {
  for (double& x : v) {
    if (!std::isfinite(x)) x = 0.0;
  }
}

}  // namespace

EvidenceSettings evidence_settings(const VelloxModel& m, uint64_t n_dims,
                                   std::vector<double> prior) {
  EvidenceSettings s;
  // Flooring a at 1e-6 keeps a + n, 1.32a + n and 16a + n positive even when n is 0.
  s.smooth = max_nan_to_bound(m.cfe_smooth, 1e-6);
  // Only the task strings "binary" and "multiclass" select logit evidence; every other task uses
  // plain differences.
  s.kind = m.task == "binary" || m.task == "multiclass" ? EvidenceKind::Logit
                                                        : EvidenceKind::Difference;
  s.n_dims = n_dims;
  s.dual_prior = m.cfe_dual_prior;
  s.counter = m.cfe_counter;
  s.aggmax = m.cfe_aggmax;
  // Every dimension reads prior[d], so a short prior is rejected before it is moved in.
  if (prior.size() < n_dims) throw InternalError("fold evidence: prior shorter than the dimensions");
  s.prior = std::move(prior);
  return s;
}

// The clamp keeps the logit finite: 0 maps to about -13.8 and 1 to about +13.8.
double clamped_logit(double v) {
  const double c = clamp_keep_nan(v, kLogitLow, kLogitHigh);
  return std::log(c / (1.0 - c));
}

// Lengths 0 and 1 go to class 0, length 2 to class 1, and lengths of 3 or more to class 2.
size_t order_class(size_t length) { return std::clamp<size_t>(length, 1, 3) - 1; }

// Rows start at 0, which is what a row without a key keeps. b and c are allocated only when D is 1
// and their option is set, matching what add moves into the per-tuple columns.
TupleEvidence empty_evidence(const EvidenceSettings& s, uint64_t n_rows, size_t length) {
  TupleEvidence e;
  e.length = length;
  e.a.assign(n_rows * s.n_dims, 0.0);
  if (s.n_dims == 1 && s.dual_prior) e.b.assign(n_rows, 0.0);
  if (s.n_dims == 1 && s.counter) e.c.assign(n_rows, 0.0);
  return e;
}

// Example in a difference task with a = 1, p = 0.5, n = 3 and sums[0] = 3: m1 = (3 + 0.5) / 4 =
// 0.875, weight = 3 / 4.32 ≈ 0.694, so A ≈ 0.694 × 0.375 ≈ 0.260.
void set_evidence_row(const EvidenceSettings& s, TupleEvidence& e, uint64_t i, double n,
                      const double* sums) {
  const double a = s.smooth;
  const double wide = kWidePrior * a;
  const double cap = evidence_cap(e.length);
  const double weight = n / (kWeightSmooth * a + n);
  for (uint64_t d = 0; d < s.n_dims; ++d) {
    const double p = s.prior[d];
    const double m1 = (sums[d] + a * p) / (a + n);
    e.a[i * s.n_dims + d] = weight * transform(s, m1, p, cap);
  }
  // B reads only dimension 0 and uses a prior 16 times heavier, so it moves away from 0 more
  // slowly as n grows.
  if (!e.b.empty()) {
    const double p = s.prior[0];
    const double m2 = (sums[0] + wide * p) / (wide + n);
    e.b[i] = n / (wide + n) * transform(s, m2, p, cap);
  }
  // Negative counts are clamped to 0, so C is never below 0.
  if (!e.c.empty()) e.c[i] = std::log(1.0 + std::max(n, 0.0));
}

EvidenceColumns::EvidenceColumns(const EvidenceSettings& s, uint64_t n_rows,
                                 std::span<const size_t> lengths)
    : s_(s), n_rows_(n_rows), n_tuples_(lengths.size()) {
  // class_tuples_ counts the tuples in each order class; finish divides each class sum by the
  // damping of that class's own count.
  for (const size_t l : lengths) class_tuples_[order_class(l)] += 1;
  total_.assign(n_rows * s.n_dims, 0.0);
  constexpr double kLowest = -std::numeric_limits<double>::infinity();
  // With several dimensions only the total and the optional maximum are kept; per-class and
  // per-tuple storage stays empty.
  if (s.n_dims > 1) {
    if (s.aggmax) maximum_.assign(n_rows * s.n_dims, kLowest);
    return;
  }
  // Only classes that have tuples get sum and max storage, which matches the used flags in count.
  for (size_t o = 0; o < 3; ++o) {
    if (class_tuples_[o] == 0) continue;
    class_sum_[o].assign(n_rows, 0.0);
    if (s.aggmax) class_max_[o].assign(n_rows, kLowest);
  }
}

// Example for D = 1: three tuples of lengths 1, 2 and 2, with dual_prior on, counter off and
// aggmax on, give 3 × 2 per-tuple columns, plus 1 combined column, plus 2 classes × 2 columns, for
// 11 in all.
uint64_t EvidenceColumns::count(const EvidenceSettings& s, std::span<const size_t> lengths) {
  const uint64_t per_summary = s.aggmax ? 2 : 1;
  if (s.n_dims > 1) return s.n_dims * per_summary;
  bool used[3] = {false, false, false};
  for (const size_t l : lengths) used[order_class(l)] = true;
  uint64_t n = lengths.size() * (1 + (s.dual_prior ? 1 : 0) + (s.counter ? 1 : 0)) + 1;
  for (const bool u : used) n += u ? per_summary : 0;
  return n;
}

// Rows are independent: each chunk of rows adds this tuple to its own rows'
// sums and maxima, so every row still sums its tuples in tuple order.
void EvidenceColumns::add(TupleEvidence&& e) {
  // For D > 1 the class vectors referenced here are empty and are never touched. For D = 1 the
  // tuple's columns are pushed as A, then B, then C, the order count assumes.
  const uint64_t dims = s_.n_dims;
  if (e.a.size() != n_rows_ * dims) throw InternalError("fold evidence: tuple record of the wrong size");
  const size_t o = order_class(e.length);
  std::vector<double>& sum = class_sum_[o];
  std::vector<double>& most = class_max_[o];
  parallel_chunks(n_rows_, kRowChunk, [&](size_t b, size_t end) {
    for (size_t i = b * dims; i < end * dims; ++i) total_[i] += e.a[i];
    if (dims > 1) {
      if (maximum_.empty()) return;
      for (size_t i = b * dims; i < end * dims; ++i) maximum_[i] = std::max(maximum_[i], e.a[i]);
      return;
    }
    for (size_t i = b; i < end; ++i) sum[i] += e.a[i];
    if (most.empty()) return;
    for (size_t i = b; i < end; ++i) most[i] = std::max(most[i], e.a[i]);
  });
  if (dims > 1) return;
  per_tuple_.push_back(std::move(e.a));
  if (s_.dual_prior) per_tuple_.push_back(std::move(e.b));
  if (s_.counter) per_tuple_.push_back(std::move(e.c));
}

std::vector<std::vector<double>> EvidenceColumns::finish() {
  std::vector<std::vector<double>> out;
  // The combined column divides by the damping of all tuples, whatever their lengths.
  const double all = damping(n_tuples_);
  if (s_.n_dims > 1) {
    const uint64_t k = s_.n_dims;
    // For each dimension, its mean column is followed directly by its maximum column when aggmax
    // is set.
    for (uint64_t d = 0; d < k; ++d) {
      const double base = clamped_logit(s_.prior[d]);
      std::vector<double> mean(n_rows_);
      for (size_t i = 0; i < n_rows_; ++i) mean[i] = base + total_[i * k + d] / all;
      out.push_back(std::move(mean));
      if (!s_.aggmax) continue;
      std::vector<double> most(n_rows_);
      for (size_t i = 0; i < n_rows_; ++i) most[i] = maximum_[i * k + d];
      finite_or_zero(most);
      out.push_back(std::move(most));
    }
    return out;
  }
  // The per-tuple columns and the class maxima are moved out rather than copied; the combined
  // column and the per-class columns follow the per-tuple ones.
  out = std::move(per_tuple_);
  const double base = base_of(s_, 0);
  std::vector<double> combined(n_rows_);
  for (size_t i = 0; i < n_rows_; ++i) combined[i] = base + total_[i] / all;
  out.push_back(std::move(combined));
  for (size_t o = 0; o < 3; ++o) {
    if (class_tuples_[o] == 0) continue;
    const double scale = damping(class_tuples_[o]);
    std::vector<double> mean(n_rows_);
    for (size_t i = 0; i < n_rows_; ++i) mean[i] = base + class_sum_[o][i] / scale;
    out.push_back(std::move(mean));
    if (!s_.aggmax) continue;
    finite_or_zero(class_max_[o]);
    out.push_back(std::move(class_max_[o]));
  }
  return out;
}

}  // namespace vellox
