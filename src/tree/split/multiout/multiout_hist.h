// Histograms of multi-output nodes: per bin, the gradient and hessian sums of
// all K classes side by side, so one pass over a node's rows fills every
// class at once and a scan reads a bin's K pairs from one place.
//
// Gradient pairs, row-ordered (aligned with a row list):
//   pairs[i * 2K + 2k] = g[k * n + rows[i]],  pairs[i * 2K + 2k + 1] = h[k * n + rows[i]]
// Block of one feature with nb bins (slots 0 .. nb - 1 its bins, slot nb the
// rows whose bin is MISSING_BIN):
//   sums[slot * 2K + 2k] = sum of g_k,  sums[slot * 2K + 2k + 1] = sum of h_k,
//   counts[slot] = rows in the slot.
// A built block sums each entry over the rows in row-list order, so the
// result does not depend on how features are spread over threads. A block
// taken by subtraction (parent minus child) is exactly zero in every slot
// left without rows: rounding never gives an empty slot a gradient or a
// hessian.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox {

// Features sharing one pass over the rows: each row's pairs are read once for
// all of them, and their blocks (a few tens of KB each) stay in cache together.
inline constexpr size_t kMultiOutGroupFeatures = 4;
// Below this many row-features (rows times features) block building stays on
// the calling thread: a node's histogram, a level's search.
inline constexpr uint64_t kMultiOutParallelRowFeatures = 65536;

// pairs (at least rows.size() * 2K entries) from the class-major g and h;
// rows must be below n. Parallel over fixed row chunks.
void multiout_gather_pairs(std::span<const double> g, std::span<const double> h, size_t K, size_t n,
                           std::span<const uint32_t> rows, double* pairs);

// The features a node histogram holds and where each feature's block starts.
class MultiOutHistLayout {
 public:
  MultiOutHistLayout() = default;
  // Bins of a feature: its edges, plus one for a categorical feature.
  MultiOutHistLayout(const BinnedData& binned, std::span<const uint64_t> features, size_t K);

  size_t K() const { return K_; }
  size_t n_features() const { return features_.size(); }
  uint64_t feature(size_t i) const { return features_[i]; }
  size_t bins(size_t i) const { return bins_[i]; }
  size_t first_slot(size_t i) const { return first_slot_[i]; }
  size_t total_slots() const { return total_slots_; }
  // Place of `feature` in the layout, or -1 when it has no block.
  int64_t position(uint64_t feature) const {
    return feature < position_.size() ? position_[feature] : -1;
  }

 private:
  size_t K_ = 0;
  std::vector<uint64_t> features_;
  std::vector<size_t> bins_, first_slot_;
  std::vector<int64_t> position_;
  size_t total_slots_ = 0;
};

// One node's blocks, in layout order: total_slots * 2K sums and total_slots counts.
struct MultiOutHist {
  std::vector<double> sums;
  std::vector<uint32_t> counts;
};

// One feature's block, read-only.
struct MultiOutBlock {
  const double* sums = nullptr;
  const uint32_t* counts = nullptr;
};

inline MultiOutBlock multiout_block(const MultiOutHistLayout& layout, const MultiOutHist& hist, size_t i) {
  const size_t slot = layout.first_slot(i);
  return {hist.sums.data() + slot * 2 * layout.K(), hist.counts.data() + slot};
}

// Where a feature's bins are read: its column (bins[r]) or the row-major
// copy of the bins (bins[r * stride + offset]), two or one byte wide
// (bins_u8 set instead of bins).
struct MultiOutBinSource {
  const uint16_t* bins = nullptr;
  const uint8_t* bins_u8 = nullptr;
  uint64_t stride = 1;
  uint64_t offset = 0;
};

// The source of feature f for a pass over node_rows rows: the row-major copy
// when it is valid and the rows are few (a scattered row then brings every
// feature's bin in one line), the column otherwise. The choice depends only
// on the row count, so every feature of a pass reads the same way.
MultiOutBinSource multiout_bin_source(const BinnedData& binned, uint64_t f, size_t node_rows);

// Where one feature's block is built: its bins, its bin count and the
// block's nb + 1 slots.
struct MultiOutBlockTarget {
  MultiOutBinSource source;
  size_t nb = 0;
  double* sums = nullptr;
  uint32_t* counts = nullptr;
};

// Clears each target's block (unless the caller knows them to hold zeros:
// `cleared`) and adds pairs row i into the slot of column[rows[i]] for every
// i, in order; features share passes over the rows in fixed groups. A bin at
// or above nb that is not MISSING_BIN is an internal fault. Runs on the
// calling thread.
void multiout_blocks_build(std::span<const MultiOutBlockTarget> targets, size_t K, std::span<const uint32_t> rows,
                           const double* pairs, bool cleared = false);

// The same for one block.
void multiout_block_build(const uint16_t* column, size_t nb, size_t K, std::span<const uint32_t> rows,
                          const double* pairs, double* sums, uint32_t* counts);

// Every block of the layout over `rows` (pairs aligned with them); sizes
// `out`. Features are built in fixed groups, in parallel for large nodes.
void multiout_hist_build(const BinnedData& binned, const MultiOutHistLayout& layout, std::span<const uint32_t> rows,
                         const double* pairs, MultiOutHist& out);

// The sibling of `child` in place of its parent: parent - child slot by slot,
// counts included; a slot whose count becomes 0 is set to exact zeros.
void multiout_hist_subtract(const MultiOutHistLayout& layout, MultiOutHist& parent, const MultiOutHist& child);

// The paths behind the block's row adds: add 2K doubles of src onto dst. The
// baseline is also the pair add of node sums and of the threshold scan's
// prefixes. The AVX2 path adds element for element as the baseline does (same
// bits) and may only run when cpu_has_avx2().
inline void multiout_add_pairs_baseline(double* dst, const double* src, size_t K2) {
  for (size_t e = 0; e < K2; e += 2) _mm_storeu_pd(dst + e, _mm_add_pd(_mm_loadu_pd(dst + e), _mm_loadu_pd(src + e)));
}
void multiout_add_pairs_avx2(double* dst, const double* src, size_t K2);

}  // namespace vellox
