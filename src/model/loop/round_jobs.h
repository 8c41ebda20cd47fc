// The per-tree jobs of a parallel round: T >= 2 trees grown concurrently on
// the per-fit pool, each from its own row set and generator, returned in
// tree order for the loop to post-process one after another.
//
// Determinism: row sets and job seeds are drawn on the loop's thread before
// any job starts; a job draws only from its private generator (column mask,
// then row partition, then grower seed), reads the round inputs and writes
// only its own result slot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/rounds/feature_pressure.h"
#include "model/model_record.h"
#include "model/loop/tree_production.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/grow_depthwise.h"

namespace vellox {

// Grower working memory shared by the jobs of every parallel round: a job
// takes a free buffer (or a new one when none is free) and gives it back, so
// at most as many buffers exist as jobs ever ran at once.
class GrowBufferPool {
 public:
  GrowBuffers* acquire();
  void release(GrowBuffers* b);
  size_t size() const { return all_.size(); }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<GrowBuffers>> all_;
  std::vector<GrowBuffers*> free_;
};

// Grower settings of tree t of a parallel round of T trees.
struct TreeVariant {
  std::string_view policy;
  uint64_t depth = 0;
  double lambda = 1.0;
  bool extra_trees = false;
};

// The main-effect tree grows depthwise at max(min(depth, `main_effect_depth`),
// 1) without extra trees. With `hetero_trees` and T > 2, t mod 3 picks the
// configured tree (0), an oblivious tree of max(depth - 1, 2) levels with
// twice the lambda (1), or a depthwise extra-trees tree one level deeper
// with half the lambda (2). Otherwise the round's settings.
TreeVariant round_tree_variant(const VelloxModel& m, uint64_t tree, uint64_t trees,
                               uint64_t depth, double lambda, bool main_effect_tree);

// Read-only inputs of a round's jobs.
struct RoundJobInputs {
  const VelloxModel* model = nullptr;
  const BinnedData* bins = nullptr;
  RoundGradients lists;                      // split and plain lists of the round
  std::vector<std::span<const uint32_t>> row_sets;  // one per tree
  uint64_t round = 0;
  uint64_t trees = 2;                        // T
  uint64_t depth = 6;
  double lambda = 1.0;
  std::optional<uint64_t> main_effect_feature;
  std::span<const uint64_t> cyclic_order;    // adaptive cyclic order, may be empty
  std::span<const int8_t> monotone;
  GrowBufferPool* buffers = nullptr;
  const PartnerCells* partner_cells = nullptr;  // with `cyclic_partner_features`
  const CatTupleSettings* tuple_settings = nullptr;  // pair and tuple tables of the lookup refits
};

struct RoundTreeResult {
  DecisionTree tree;                  // grown, re-estimated, scaled by 1/T
  std::vector<double> grown_values;   // node values before the 1/T scaling
  std::vector<uint32_t> rows;         // honest estimation rows, else the grower rows
  std::optional<std::vector<uint64_t>> in_sample;  // bit q of word q / 64: row q sampled
  std::vector<uint32_t> leaf_of_row;  // the grower's leaf per training row (may be empty)
};

// The column mask of tree t: the main-effect feature alone, the cyclic
// feature (entry t of the cyclic order, else (t + T r) mod F) with a partner
// when `cyclic_partner_features` is on and the round's depth is above one
// (the partner searched with the round's lambda, whatever the tree's
// variant), or `sample_columns_by_view` with the job's generator.
std::vector<uint8_t> round_tree_mask(const RoundJobInputs& in, uint64_t tree, Rng& rng);

RoundTreeResult build_round_tree_job(const RoundJobInputs& in, uint64_t tree, uint64_t seed);

// Runs the T jobs on the current pool; exactly T results in tree order.
std::vector<RoundTreeResult> run_round_jobs(const RoundJobInputs& in,
                                            std::span<const uint64_t> seeds);

}  // namespace vellox
