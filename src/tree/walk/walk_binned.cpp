/*
 * Entry points that wrap one row of a bin layout in a row view and hand it to the shared descent
 * and leaf-output routines of walk_detail. The Descent argument (Full, Scored or Plain) selects
 * the descent variant each function uses. The functions differ in layout (feature-major with
 * stride as the row count, row-major with width as the column count) and in where lookup keys come
 * from. They also differ in whether the leaf output is the value alone or the full leaf output.
 */
#include "tree/walk/walk_binned.h"

#include "tree/walk/walk_binned_impl.h"

namespace vellox {

using walk_detail::Descent;
using walk_detail::descend;
using walk_detail::leaf_output;

namespace {

// An empty key array falls back to the bins themselves, read with the same stride and row.
FeatureMajorRow key_source(std::span<const uint16_t> bins, std::span<const uint16_t> keys,
                           uint64_t stride, uint64_t row) {
  return FeatureMajorRow{keys.empty() ? bins : keys, stride, row};
}

}  // namespace

uint32_t leaf_index_binned(const DecisionTree& t, const BinnedData& d, uint64_t row) {
  // A BinnedData is feature-major with n_rows as its stride.
  return leaf_index_bins(t, d.bin_indices, d.n_rows, row);
}

uint32_t leaf_index_bins(const DecisionTree& t, std::span<const uint16_t> bins, uint64_t stride,
                         uint64_t row) {
  return static_cast<uint32_t>(descend<Descent::Full>(t, feature_major_row(bins, stride, row)));
}

double predict_value_binned(const DecisionTree& t, const BinnedData& d, uint64_t row) {
  const FeatureMajorRow src = feature_major_row(d.bin_indices, d.n_rows, row);
  const size_t leaf = descend<Descent::Full>(t, src);
  // Lookup keys come from cll_hash_bins rather than bin_indices. leaf_output_binned makes the
  // identical call, which is why it matches this function for a known leaf.
  return leaf_output(t, leaf, src, FeatureMajorRow{d.cll_hash_bins, d.n_rows, row});
}

double leaf_output_binned(const DecisionTree& t, const BinnedData& d, size_t leaf, uint64_t row) {
  const FeatureMajorRow src = feature_major_row(d.bin_indices, d.n_rows, row);
  return leaf_output(t, leaf, src, FeatureMajorRow{d.cll_hash_bins, d.n_rows, row});
}

double predict_value_bins(const DecisionTree& t, std::span<const uint16_t> bins, uint64_t stride,
                          uint64_t row, std::span<const uint16_t> keys) {
  const FeatureMajorRow src = feature_major_row(bins, stride, row);
  const size_t leaf = descend<Descent::Full>(t, src);
  return leaf_output(t, leaf, src, key_source(bins, keys, stride, row));
}

double predict_value_bins_scored(const DecisionTree& t, std::span<const uint16_t> bins,
                                 uint64_t stride, uint64_t row, std::span<const uint16_t> keys,
                                 double score) {
  const FeatureMajorRow src = feature_major_row(bins, stride, row);
  const size_t leaf = descend<Descent::Scored>(t, src, score);
  return leaf_output(t, leaf, src, key_source(bins, keys, stride, row));
}

double predict_value_bins_plain(const DecisionTree& t, std::span<const uint16_t> bins,
                                uint64_t stride, uint64_t row) {
  const size_t leaf = descend<Descent::Plain>(t, feature_major_row(bins, stride, row));
  // The plain walk returns the leaf value alone, with no additive terms or lookup table.
  return node_field(t.values, leaf, "values");
}

double predict_value_rowbins_plain(const DecisionTree& t, std::span<const uint16_t> bins,
                                   uint64_t width, uint64_t row) {
  const size_t leaf = descend<Descent::Plain>(t, row_major_row(bins, width, row));
  return node_field(t.values, leaf, "values");
}

double predict_value_rowbins(const DecisionTree& t, std::span<const uint16_t> bins,
                             uint64_t width, uint64_t row) {
  const RowMajorRow src = row_major_row(bins, width, row);
  const size_t leaf = descend<Descent::Plain>(t, src);
  // Unlike predict_value_rowbins_plain, the leaf's terms are added here, read from the same
  // row-major view used for the descent.
  return walk_detail::value_plus_terms(t, leaf, src);
}

double leaf_additive_terms(const DecisionTree& t, size_t leaf, std::span<const uint16_t> bins,
                           uint64_t stride, uint64_t row) {
  // The range check comes before a row view is built, so an out-of-range row costs nothing and
  // adds nothing.
  if (row >= stride) return 0.0;
  return walk_detail::leaf_terms(t, leaf, FeatureMajorRow{bins, stride, row});
}

double lookup_answer_bins(const CatLookup& table, std::span<const uint16_t> bins,
                          std::span<const uint16_t> keys, uint64_t stride, uint64_t row) {
  return walk_detail::lookup_answer(table, feature_major_row(bins, stride, row),
                                    FeatureMajorRow{keys, stride, row});
}

}  // namespace vellox
