// The pass of the held-out split audit over a node's row list, shared by
// audit_candidate (which reads each row's values and side through its index)
// and by searches that hold the node's values gathered in list order (which
// read them by list position). Internal to the split search.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "tree/split/histogram.h"
#include "util/parallel.h"

namespace vellox::audit_detail {

// The held-out loss decrease from the sums of both halves and of their rows
// that go left; negative infinity when it cannot be measured.
double holdout_from_sums(GradHessSum fit, GradHessSum fit_left, GradHessSum held, GradHessSum held_left,
                         double lambda, double l1, double min_child_weight);

inline constexpr size_t kParallelAuditRows = size_t{1} << 16;  // halves and sides found in parallel from here
inline constexpr size_t kAuditChunk = size_t{1} << 14;

// Half B takes row r when bit 0 of the seeded hash of r is set.
inline bool in_half_b(uint32_t r, uint64_t audit_seed) {
  uint64_t x = (uint64_t{r} * 0xD6E8FD9D50D51735ULL) ^ audit_seed;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  return (x ^ (x >> 33)) & 1;
}

// v when keep, else +0, without a branch (the halves and sides of rows are
// unpredictable).
inline double keep_if(double v, bool keep) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(v) & (uint64_t{0} - static_cast<uint64_t>(keep)));
}

// The audit of the rows of `rows` (at least 64): grad(i), hess(i) and left(i)
// give the values and the side of rows[i]. Each half's left rows are summed in
// list order, and half A's (g, h) are summed as sum_grad_hess sums half A's
// rows, so the result does not depend on how the values are read.
template <class Grad, class Hess, class Left>
std::optional<std::pair<double, double>> audit_pass(std::span<const uint32_t> rows, Grad grad, Hess hess, Left left,
                                                    GradHessSum node, double lambda, double l1,
                                                    double min_child_weight, uint64_t audit_seed) {
  const size_t n = rows.size();
  // Written before they are read: no zeroing.
  const std::unique_ptr<double[]> a_g(new double[n]), a_h(new double[n]);
  double ga = 0.0, ha = 0.0, gb = 0.0, hb = 0.0;
  size_t na = 0;
  // Branch-free: every row is written to half A's next place (kept when it
  // belongs there) and adds its values or +0 to each half's left sums, which
  // leaves every sum as the branching loop would (a sum from +0 is never -0).
  const auto add = [&](size_t i, bool in_b, bool l) {
    const double g = grad(i), h = hess(i);
    a_g[na] = g;
    a_h[na] = h;
    na += !in_b;
    ga += keep_if(g, l && !in_b);
    ha += keep_if(h, l && !in_b);
    gb += keep_if(g, l && in_b);
    hb += keep_if(h, l && in_b);
  };
  if (n < kParallelAuditRows) {
    for (size_t i = 0; i < n; ++i) add(i, in_half_b(rows[i], audit_seed), left(i));
  } else {
    // A large node finds each row's half and side in parallel first; only
    // the sums, in list order, stay sequential.
    const std::unique_ptr<uint8_t[]> sides(new uint8_t[n]);
    parallel_chunks(n, kAuditChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i)
        sides[i] = static_cast<uint8_t>(in_half_b(rows[i], audit_seed) | (static_cast<unsigned>(left(i)) << 1));
    });
    for (size_t i = 0; i < n; ++i) add(i, sides[i] & 1u, (sides[i] >> 1) != 0);
  }
  if (na < 24 || n - na < 24) return std::nullopt;
  const std::unique_ptr<uint32_t[]> positions(new uint32_t[na]);
  for (size_t i = 0; i < na; ++i) positions[i] = static_cast<uint32_t>(i);
  const GradHessSum a = sum_grad_hess(std::span<const double>(a_g.get(), na), std::span<const double>(a_h.get(), na),
                                      std::span<const uint32_t>(positions.get(), na));
  const GradHessSum b{node.grad - a.grad, node.hess - a.hess};
  if (a.hess < min_child_weight || b.hess < min_child_weight) return std::nullopt;
  const GradHessSum left_a{ga, ha}, left_b{gb, hb};
  const double ab = holdout_from_sums(a, left_a, b, left_b, lambda, l1, min_child_weight);
  const double ba = holdout_from_sums(b, left_b, a, left_a, lambda, l1, min_child_weight);
  if (!std::isfinite(ab) || !std::isfinite(ba)) return std::nullopt;
  return std::make_pair(ab, ba);
}

}  // namespace vellox::audit_detail
