// Everything a per-row prediction kernel reads, gathered once per predict
// call. The context borrows the model's fields and the call's buffers; it is
// read-only while the row loop runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/fit/encoding_tables.h"
#include "model/predict/predict_route_groups.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/plain_tree.h"
#include "tree/walk/byte_walk.h"
#include "tree/walk/heap_walk.h"
#include "tree/walk/walk_binned_thresholds.h"

namespace vellox {

// How the rows are presented to the tree walks; exactly one per call.
// Thresholds: raw rows walked by threshold copies that route every row as its
// row-major bins would (see walk_binned_thresholds.h); no bins are built.
enum class RowForm : uint8_t { Raw, RowBins, ColumnBins, Thresholds };

// Node kinds of one tree that decide which walks may take it.
struct TreeKinds {
  bool oblique = false;   // some oblique feature set or oblique flag
  bool cat = false;       // some categorical split
  bool cat_pair = false;  // some categorical-pair split
  bool score = false;     // some running-score node
  bool lookup = false;    // some lookup table
  bool terms = false;     // ramp, pair or product terms

  // Walkable on a raw row by predict_raw_plain.
  bool raw_plain() const { return !(oblique || cat || cat_pair || score || lookup || terms); }
  // Walkable on bins by the plain bin walkers (categorical splits allowed).
  bool bins_plain() const { return !(oblique || cat_pair || score || lookup || terms); }
  // Walkable on row-major bins (categorical splits and leaf terms allowed).
  bool row_major_ok() const { return !(oblique || cat_pair || score || lookup); }
};

TreeKinds tree_kinds(const DecisionTree& t);

struct PredictContext {
  // Rows every tree walk sees (raw columns then engineered ones), row-major:
  // row r is rows[r * width, (r + 1) * width).
  std::span<const double> rows;
  uint64_t width = 0;
  // The input rows before engineered columns (start values, category offsets).
  std::span<const double> raw_rows;
  uint64_t raw_width = 0;
  uint64_t n_rows = 0;  // also the stride of column_bins and lookup_keys

  bool has_init_score = false;
  std::span<const double> init_score;  // per row (per row and class for class-wise kernels)
  bool use_vertical_prior = false;
  const VerticalPrior* vertical_prior = nullptr;
  double base_score = 0.0;
  std::span<const double> class_base_scores;

  std::span<const DecisionTree> trees;
  uint64_t n_trees_used = 0;  // leading trees walked
  bool use_tree_weights = false;
  std::span<const double> dart_tree_weights;  // a tree beyond its end weighs 1.0
  double tree_factor = 1.0;

  RowForm form = RowForm::Raw;
  std::span<const uint16_t> row_bins;     // n_rows x width, row-major
  std::span<const uint16_t> column_bins;  // width x n_rows, feature-major
  std::span<const uint16_t> lookup_keys;  // feature-major like column_bins; empty when not built

  // Per-tree flags; an index beyond a vector reads false.
  std::vector<uint8_t> bins_plain;
  std::vector<uint8_t> raw_plain;
  std::vector<uint8_t> score_split;  // always filled for the walked trees
  // Flat copies of the trees the plain walks take (empty entries: the checked
  // walkers serve). Outputs are identical either way.
  std::vector<PlainTree> plain_trees;
  // Form Thresholds: one copy per walked tree, none empty, and the columns
  // their block rows hold.
  std::vector<ThresholdTree> threshold_trees;
  ThresholdColumns threshold_cols;
  // Form Thresholds: byte copies of the symmetric threshold copies (an empty
  // entry: the tree keeps its threshold walk) and the cut lists of their
  // columns. Each block builds the value block only when some walked tree has
  // no byte copy, and the byte block only when some tree has one.
  std::vector<ByteTree> byte_trees;
  ByteColumns byte_cols;
  bool value_block_needed = true;
  bool byte_block_needed = false;
  // Form Thresholds: heap copies of general trees (heap_walk.h), taken only
  // when the processor runs the heap walk; heap.index[i] < 0: tree i keeps
  // its other walk. A threshold copy with category nodes always has a heap
  // copy. The heap block is built when some walked tree has one.
  HeapSet heap;
  bool heap_block_needed = false;
  // Form Thresholds, task "multiclass": per-class trees that route every row
  // alike, walked once through their leader. A follower has no byte or heap
  // copy of its own and is never walked by itself.
  RouteGroups route_groups;

  const BinnedData* binned = nullptr;

  bool soft = false;
  double soft_bandwidth = 0.0;
  std::vector<double> soft_scales;  // one per column of rows

  bool apply_cat_offsets = false;
  std::span<const OrderedCtrMap> cat_offset_maps;
  bool exp_output = false;  // "poisson": the capped mean of the margin

  double tau = 0.0;
  std::span<const uint8_t> tree_mask;
  std::vector<uint64_t> checkpoints;  // clamped, caller's order

  uint64_t n_classes = 0;
  uint64_t trees_per_class = 1;
  bool prob_avg = false;

  std::span<const double> row(uint64_t r) const { return rows.subspan(r * width, width); }
  std::span<const double> raw_row(uint64_t r) const {
    return raw_rows.subspan(r * raw_width, raw_width);
  }
};

// Fills score_split for the first n trees and, when asked, bins_plain and
// raw_plain; returns whether all n trees are row_major_ok.
bool set_tree_flags(PredictContext& c, uint64_t n, bool with_bins_flags, bool with_raw_flags);

// Flat copies of the walked trees that a plain walk can take in the context's
// row form (bins: the bins_plain trees; raw rows: trees of numeric splits
// without extras, unless routing is soft). Pure speed: the walks give the same
// outputs without them, and small calls skip them.
void prepare_plain_trees(PredictContext& c);

// Soft-routing scale of each of `width` columns: (last - first) / edge count
// for at least two edges with a positive span, else 1.0.
std::vector<double> soft_scales_for(const BinnedData& d, uint64_t width);

// Start value of a single-output row: init score, vertical prior or base score.
double start_value(const PredictContext& c, uint64_t r);

// Checks that the context's buffers cover its row count before a row loop.
void check_context_sizes(const PredictContext& c, uint64_t values_per_row);

}  // namespace vellox
