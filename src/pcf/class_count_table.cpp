/*
 * Builds per-key class count tables. build_class_count_table checks each label and passes each row
 * to add, which numbers the key through the table's KeyIndex and counts the label and the total in
 * that key's record of n_classes + 1 doubles.
 */
#include "pcf/class_count_table.h"

#include <string>

#include "util/errors.h"

namespace vellox {

size_t ClassCountTable::add(uint64_t a, uint64_t b, size_t label) {
  const size_t id = index.find_or_insert(a, b);
  // A new key gets the current record count as its number, so id * stride() equals values.size()
  // only then, and one zeroed record is appended.
  if (id * stride() == values.size()) values.resize(values.size() + stride(), 0.0);
  double* rec = values.data() + id * stride();
  rec[label] += 1.0;
  rec[n_classes] += 1.0;
  return id;
}

ClassCountTable build_class_count_table(std::span<const int64_t> keys, std::span<const int64_t> labels,
                                        size_t n_classes, std::vector<size_t>* row_ids) {
  if (keys.size() != labels.size()) throw InternalError("count table: keys and labels differ in length");
  ClassCountTable table;
  table.n_classes = n_classes;
  if (row_ids) row_ids->assign(keys.size(), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    const int64_t label = labels[i];
    // Negative labels are rejected before the unsigned cast; with n_classes 3, both -1 and 3
    // throw.
    if (label < 0 || static_cast<uint64_t>(label) >= n_classes) {
      throw ValueError("label " + std::to_string(label) + " outside [0, " + std::to_string(n_classes) + ")");
    }
    const size_t id = table.add(static_cast<uint64_t>(keys[i]), 0, static_cast<size_t>(label));
    if (row_ids) (*row_ids)[i] = id;
  }
  return table;
}

}  // namespace vellox
