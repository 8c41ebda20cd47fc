// The evidence of one categorical tuple per row and the assembly of the fold
// evidence columns, shared by the fit (out-of-fold counts and sums) and by
// the application to new rows (full tables).
//
// With a = max(cfe_smooth, 1e-6), a row whose key has n rows with target sums
// s[d] (prior p[d]) gets, per dimension d,
//   m1 = (s + a p) / (a + n),          A = n / (1.32 a + n) * T(m1, p)
//   m2 = (s + 16a p) / (16a + n),      B = n / (16a + n) * T(m2, p)
// and C = ln(1 + max(n, 0)); T is the clamped logit difference for "binary"
// and "multiclass" (cap by tuple length: 3.605, 2.699, then 2.02) and the
// plain difference m - p otherwise. Rows without a key keep 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.h"

namespace vellox {

enum class EvidenceKind : uint8_t { Logit, Difference };

struct EvidenceSettings {
  double smooth = 1e-6;       // a
  EvidenceKind kind = EvidenceKind::Difference;
  uint64_t n_dims = 1;        // D
  bool dual_prior = false;    // B columns (D = 1 only)
  bool counter = false;       // C columns (D = 1 only)
  bool aggmax = true;         // maximum columns
  std::vector<double> prior;  // at least D values
};

EvidenceSettings evidence_settings(const VelloxModel& m, uint64_t n_dims,
                                   std::vector<double> prior);

// ln(v' / (1 - v')), v' = v clamped to [1e-6, 0.999999] (NaN stays NaN).
double clamped_logit(double v);

// Evidence of one tuple over n rows. a is row-major n x D; b and c are kept
// only when a column needs them (D = 1 with dual_prior / counter).
struct TupleEvidence {
  std::vector<double> a, b, c;
  size_t length = 0;  // columns in the tuple
};

TupleEvidence empty_evidence(const EvidenceSettings& s, uint64_t n_rows, size_t length);
// Fills row i of e from a key's count n and its D sums.
void set_evidence_row(const EvidenceSettings& s, TupleEvidence& e, uint64_t i, double n,
                      const double* sums);

// Folds the tuples' evidence into the output columns, one tuple at a time in
// tuple order, keeping only what the output needs: per-tuple columns for
// D = 1, running per-row sums (from 0, in tuple order) and maxima.
// Layout, T tuples, order class o of a tuple 1, 2 or 3 (length 1, 2, >= 3):
//   D = 1: per tuple A [B] [C]; base + sum A / max(T,1)^0.723 (base lg(p) or
//          p); per class o with tuples: base + sum_o A / n_o^0.723 [, max_o A]
//   D > 1: per dimension d: lg(p_d) + sum A_d / max(T,1)^0.723 [, max A_d]
// A non-finite maximum gives 0.
class EvidenceColumns {
 public:
  EvidenceColumns(const EvidenceSettings& s, uint64_t n_rows, std::span<const size_t> lengths);
  void add(TupleEvidence&& e);
  std::vector<std::vector<double>> finish();

  // Column count of the layout above.
  static uint64_t count(const EvidenceSettings& s, std::span<const size_t> lengths);

 private:
  const EvidenceSettings& s_;
  uint64_t n_rows_;
  size_t n_tuples_;
  size_t class_tuples_[3] = {0, 0, 0};
  std::vector<std::vector<double>> per_tuple_;
  std::vector<double> total_;         // n x D
  std::vector<double> maximum_;       // n x D (D > 1 with aggmax)
  std::vector<double> class_sum_[3];  // D = 1
  std::vector<double> class_max_[3];  // D = 1 with aggmax
};

// Order class index 0, 1, 2 of a tuple of the given length.
size_t order_class(size_t length);

}  // namespace vellox
