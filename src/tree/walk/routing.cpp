/*
 * Gives bounds-checked views of bin matrices in two layouts, row-major and feature-major, and
 * routes rows through splits. Each check throws InternalError, and the message names the offending
 * feature or row and the extents it broke. split_goes_left decides one split candidate for a row
 * of the feature-major matrix. Categorical-pair nodes are routed from binned rows or from raw
 * rows. The raw path first maps each value to a kept category bin, and a NaN in either feature
 * returns ROUTE_UNDECIDED.
 */
#include "tree/walk/routing.h"

namespace vellox {

void throw_tree_fault(const std::string& what) { throw InternalError(what); }

void FeatureMajorRow::fault(uint64_t f) const {
  throw InternalError("bin matrix: feature " + std::to_string(f) + ", row " +
                      std::to_string(row) + " outside " + std::to_string(bins.size()) +
                      " entries with stride " + std::to_string(stride));
}

void RowMajorRow::fault(uint64_t f) const {
  throw InternalError("row-major bins: feature " + std::to_string(f) + " outside width " +
                      std::to_string(width));
}

RowMajorRow row_major_row(std::span<const uint16_t> bins, uint64_t width, uint64_t row) {
  // Only whole rows count: 10 entries of width 3 hold rows 0..2, so row 3 throws. Width 0 skips
  // the check, which also avoids dividing by zero, and gives a null row pointer.
  if (width != 0 && (row >= bins.size() / width)) {
    throw InternalError("row-major bins: row " + std::to_string(row) + " outside " +
                        std::to_string(bins.size()) + " entries of width " +
                        std::to_string(width));
  }
  return RowMajorRow{width == 0 ? nullptr : bins.data() + row * width, width};
}

FeatureMajorRow feature_major_row(std::span<const uint16_t> bins, uint64_t stride, uint64_t row) {
  // Only the row is checked here, against the stride; split_goes_left passes data.n_rows as that
  // stride.
  if (row >= stride) {
    throw InternalError("bin matrix: row " + std::to_string(row) + " outside stride " +
                        std::to_string(stride));
  }
  return FeatureMajorRow{bins, stride, row};
}

const std::vector<double>& edges_of(const BinnedData& d, uint64_t f) {
  if (f >= d.bin_edges.size()) {
    throw InternalError("feature " + std::to_string(f) + " beyond the " +
                        std::to_string(d.bin_edges.size()) + " stored edge vectors");
  }
  return d.bin_edges[f];
}

bool split_goes_left(const SplitCandidate& c, const BinnedData& data, uint64_t row) {
  const FeatureMajorRow src = feature_major_row(data.bin_indices, data.n_rows, row);
  // Oblique splits compare a weighted sum of bin indexes, not raw values. A missing bin in either
  // used feature, or no first feature, follows missing_goes_left. For example, bins 3 and 5 with
  // weights 0.5 and 1 give 6.5, which goes left when the threshold is at least 6.5.
  if (c.is_oblique) {
    const uint32_t f1 = c.oblique_features[0];
    const uint32_t f2 = c.oblique_features[1];
    if (f1 == NO_FEATURE) return c.missing_goes_left;
    const uint16_t b1 = src.bin(f1);
    if (b1 == MISSING_BIN) return c.missing_goes_left;
    double s = static_cast<double>(b1) * static_cast<double>(c.oblique_weights[0]);
    if (f2 != NO_FEATURE) {
      const uint16_t b2 = src.bin(f2);
      if (b2 == MISSING_BIN) return c.missing_goes_left;
      s += static_cast<double>(b2) * static_cast<double>(c.oblique_weights[1]);
    }
    return s <= static_cast<double>(c.oblique_threshold);
  }
  // The two bucket maps place the pair in cell k_buckets * a + b. With k_buckets 4, a = 2 and b =
  // 3, the cell is 11, and the row goes left when bit 11 of cell_mask is set. Bins outside the
  // maps, k_buckets 0, and cells of 64 or more cannot index the 64-bit mask, so they follow
  // missing_goes_left.
  if (c.is_cat_pair) {
    const uint16_t b1 = src.bin(c.feature);
    const uint16_t b2 = src.bin(c.feat2);
    if (b1 == MISSING_BIN || b2 == MISSING_BIN) return c.missing_goes_left;
    if (b1 >= c.bucket_map_a.size() || b2 >= c.bucket_map_b.size()) return c.missing_goes_left;
    if (c.k_buckets == 0) return c.missing_goes_left;
    const uint64_t cell = uint64_t{c.k_buckets} * c.bucket_map_a[b1] + c.bucket_map_b[b2];
    if (cell >= 64) return c.missing_goes_left;
    return (c.cell_mask >> cell) & 1u;
  }
  const uint16_t b = src.bin(c.feature);
  if (b == MISSING_BIN) return c.missing_goes_left;
  // Categorical splits test membership in cat_mask. Numeric splits go left when the bin is at or
  // below threshold_bin.
  if (c.is_cat) return mask_has_bin(c.cat_mask, b);
  return b <= c.threshold_bin;
}

uint8_t cat_pair_route_binned(const DecisionTree& t, size_t node, const BinnedData& data,
                              uint64_t row) {
  return cat_pair_route_bins(t, node, data.bin_indices, data.n_rows, row);
}

uint8_t cat_pair_route_bins(const DecisionTree& t, size_t node, std::span<const uint16_t> bins,
                            uint64_t stride, uint64_t row) {
  // The two values read here are discarded; routing re-reads the node through cat_pair_route_src.
  node_field(t.split_features, node, "split_features");
  node_field(t.cat_pair_feat2, node, "cat_pair_feat2");
  return cat_pair_route_src(t, node, feature_major_row(bins, stride, row));
}

namespace {

std::optional<uint64_t> raw_category_bin(const std::vector<std::vector<double>>& bin_edges,
                                         std::span<const double> x, uint64_t f) {
  if (f >= x.size()) {
    throw InternalError("categorical-pair feature " + std::to_string(f) + " beyond a row of " +
                        std::to_string(x.size()) + " values");
  }
  if (f >= bin_edges.size()) {
    throw InternalError("categorical-pair feature " + std::to_string(f) + " beyond the " +
                        std::to_string(bin_edges.size()) + " stored edge vectors");
  }
  // NaN gets no bin, so the caller returns ROUTE_UNDECIDED. Other values go to category_match
  // against the feature's stored edges.
  if (std::isnan(x[f])) return std::nullopt;
  return category_match(bin_edges[f], x[f]);
}

}  // namespace

uint8_t cat_pair_route_raw(const DecisionTree& t, size_t node,
                           const std::vector<std::vector<double>>& bin_edges,
                           std::span<const double> x) {
  const uint32_t f = node_field(t.split_features, node, "split_features");
  const uint32_t g = node_field(t.cat_pair_feat2, node, "cat_pair_feat2");
  const auto b1 = raw_category_bin(bin_edges, x, f);
  if (!b1) return ROUTE_UNDECIDED;
  // The second feature is read only once the first has a bin.
  const auto b2 = raw_category_bin(bin_edges, x, g);
  if (!b2) return ROUTE_UNDECIDED;
  return cat_pair_route_from_bins(t, node, *b1, *b2);
}

}  // namespace vellox
