// Per-key class counts of labelled rows, shared by the posterior functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pcf/key_index.h"

namespace vellox {

// Layout: the record numbered s (numbers from `index`, in order of first
// appearance) holds the rows per label at values[s * (K + 1) + c] for c < K,
// then their total at values[s * (K + 1) + K]. Counts are whole numbers, held
// exactly in f64, so tables built in any order hold the same values.
struct ClassCountTable {
  size_t n_classes = 0;
  KeyIndex index;
  std::vector<double> values;

  size_t stride() const { return n_classes + 1; }
  const double* record(size_t id) const { return values.data() + id * stride(); }

  // Counts one row of `label` (< n_classes, checked by the caller) under the
  // key (a, b); returns the key's record number.
  size_t add(uint64_t a, uint64_t b, size_t label);
};

// Counts (keys[i], labels[i]) in row order, keyed by (key, 0). The first label
// outside [0, n_classes) throws ValueError "label {} outside [0, {})" and the
// partial table is dropped. When row_ids is given it receives each row's
// record number. keys and labels have equal lengths (checked by the caller).
ClassCountTable build_class_count_table(std::span<const int64_t> keys, std::span<const int64_t> labels,
                                        size_t n_classes, std::vector<size_t>* row_ids);

}  // namespace vellox
