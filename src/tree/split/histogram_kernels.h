// Inner loops of histogram building, shared by the node builder and the
// split drivers. Internal to the split search.
//
// Accumulator layout: interleaved pairs, acc[2 * b] = gradient sum of bin b and
// acc[2 * b + 1] = hessian sum, so one row adds to one bin with a single
// 16-byte add of two independent sums. A feature's accumulator has one extra
// pair after its bins that collects the rows whose bin is MISSING_BIN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/split/histogram.h"

namespace vellox::hist {

// Throws InternalError unless every row index is below `limit`.
void check_rows_below(std::span<const uint32_t> rows, uint64_t limit);

// gh[2i] = g[rows[i]], gh[2i + 1] = h[rows[i]] (rows already checked).
void gather_grad_hess(std::span<const double> g, std::span<const double> h,
                      std::span<const uint32_t> rows, double* gh);

// One feature of a multi-feature row pass. The bins come either from the
// feature's column (indexed by row) or from the row-major cache (row r at
// cache + r * stride, the feature at `offset`).
struct ColumnAccumulator {
  const uint16_t* bins = nullptr;  // column start, or the cache start
  const uint8_t* bins_u8 = nullptr;  // instead of bins: the one-byte cache start
  uint64_t offset = 0;             // 0 for a column; the feature's place in a cache row
  double* acc = nullptr;           // 2 * (missing_slot + 1) entries
  uint32_t missing_slot = 0;       // the feature's bin count
  // MISSING_BIN may occur: route it (and any bin >= missing_slot) to the
  // missing slot. Without it each bin adds into its own slot and must be at
  // most missing_slot (an accumulator of 65,536 pairs, missing_slot
  // MISSING_BIN, takes every bin as it is).
  bool map_missing = true;
};

// For i in [begin, end), in order: adds gh pair i into each column's bin of
// rows[i]. Runs of four columns (eight consecutive places of a row-major
// cache) share one pass over the rows; each column's
// sums keep row-list order. `row_stride` is 1 for columns and the cache width
// for the row-major cache. All columns of one call read the same width.
void accumulate_columns(std::span<const ColumnAccumulator> cols, uint64_t row_stride, const uint32_t* rows,
                        const double* gh, size_t begin, size_t end);

// Copies bins [0, nb) of an interleaved accumulator into grad_out/hess_out and
// returns the missing pair (slot nb).
GradHessSum unpack_accumulator(const double* acc, uint64_t nb, double* grad_out, double* hess_out);

// out_g[b] += acc[2b], out_h[b] += acc[2b + 1] for b in [0, nb): one chunk's
// sums folded onto the output.
void fold_accumulator(const double* acc, uint64_t nb, double* out_g, double* out_h);

// o[i] = p[i] - c[i] for i in [0, n).
void subtract_span(const double* p, const double* c, double* o, size_t n);

// The paths behind the entry points above (accumulate_columns and
// gather_grad_hess have one: their scattered adds and loads gain nothing from
// wider registers). Each *_avx2 performs the baseline's
// operations element for element, so the bits are the same; it may only run
// when cpu_has_avx2(). The entry points pick the widest path the CPU runs.
void unpack_accumulator_baseline(const double* acc, uint64_t nb, double* grad_out, double* hess_out);
void unpack_accumulator_avx2(const double* acc, uint64_t nb, double* grad_out, double* hess_out);
void fold_accumulator_baseline(const double* acc, uint64_t nb, double* out_g, double* out_h);
void fold_accumulator_avx2(const double* acc, uint64_t nb, double* out_g, double* out_h);
void subtract_span_baseline(const double* p, const double* c, double* o, size_t n);
void subtract_span_avx2(const double* p, const double* c, double* o, size_t n);

}  // namespace vellox::hist
