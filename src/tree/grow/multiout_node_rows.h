// The row buffer of a multi-output grower with every row's K gradient pairs
// beside it, in the same order (the pairs layout of multiout_hist.h): node
// sums and histograms then read the pairs in row order instead of gathering
// K class-major values per row.
//
// There are two copies of the buffer, side 0 and side 1. A node's rows sit at
// positions [start, end) of one side; its partition writes the children to
// the same positions of the other side. A node's positions belong to it and
// its descendants alone, so the other side's copy of them is free to take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/grow/multiout_grow_params.h"
#include "tree/split/split_candidate.h"

namespace vellox {

class MultiOutNodeRows {
 public:
  // A copy of rows (each below n, checked by the caller) and their pairs from
  // the class-major g and h, kept in `buffers` (its rows, pairs, flags and
  // order) when given.
  MultiOutNodeRows(std::span<const double> g, std::span<const double> h, size_t K, size_t n,
                   std::span<const uint32_t> rows, MultiOutGrowBuffers* buffers = nullptr);
  MultiOutNodeRows(const MultiOutNodeRows&) = delete;
  MultiOutNodeRows& operator=(const MultiOutNodeRows&) = delete;

  // Rows start on side 0.
  size_t size() const { return size_; }
  std::span<const uint32_t> rows(int side, size_t start, size_t end) const {
    return std::span<const uint32_t>(b_.rows[side]).subspan(start, end - start);
  }
  // The pairs of the row at position `start` of `side` onwards.
  const double* pairs(int side, size_t start) const { return b_.pairs[side].data() + start * K2_; }

  // Writes the rows of [start, end) of `side`, with their pairs, to the same
  // positions of the other side: first those the candidate sends left, in
  // the order a walk leaves them that swaps each left row with the row at the
  // next left position (left rows keep their order, right rows follow).
  // Returns the first right position, and in left_G[k], left_H[k] the sums
  // of the left rows in that order (summed beside the move; with null
  // left_G and left_H, no sums). Without `move` nothing is written: the
  // count and sums for a node whose children are not split again.
  size_t partition(int side, size_t start, size_t end, const SplitCandidate& candidate, const BinnedData& binned,
                   bool move, double* left_G, double* left_H);

  // G[k], H[k] = the sums over the rows of [start, end) of `side` in buffer order.
  void class_sums(int side, size_t start, size_t end, double* G, double* H) const;

 private:
  size_t K2_, size_;
  MultiOutGrowBuffers own_;
  // The row buffer, and the partition's work space (flags, order) grown to
  // the largest node seen.
  MultiOutGrowBuffers& b_;
};

}  // namespace vellox
