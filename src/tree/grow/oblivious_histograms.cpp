/*
 * Builds and keeps the per-node histograms of an oblivious tree level within a fixed entry budget,
 * handing buffers through a shared pool. build_level sums every node of two rows or more from its
 * rows; build_children then turns a kept level into the next one, building one child of each pair
 * from rows and subtracting it from the parent's buffer to get the other. When a level does not
 * fit, the kept level is dropped and the pool is emptied, so the next level must start again with
 * build_level.
 */
#include "tree/grow/oblivious_histograms.h"

#include <algorithm>

#include "tree/grow/grow_common.h"
#include "tree/split/split_scan_gain.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Caps the budget returned by level_histogram_budget.
constexpr uint64_t kMaxLevelHistogramEntries = uint64_t{1} << 23;  // 64 MB of f64 per level

uint64_t range_rows(const std::pair<uint64_t, uint64_t>& r) { return r.second - r.first; }

// One histogram to sum from rows, then, when `minus` is set, to subtract
// from it in place.
struct BuildJob {
  NodeHistogram* target = nullptr;
  NodeHistogram* minus = nullptr;
  std::pair<uint64_t, uint64_t> range;
};

}  // namespace

uint64_t level_histogram_budget(uint64_t moments, uint64_t rows, uint64_t candidates) {
  return std::min(scan::sat_mul(moments, scan::sat_mul(rows, candidates)), kMaxLevelHistogramEntries);
}

ObliviousHistograms::ObliviousHistograms(const BinnedData& data, std::span<const uint64_t> candidates,
                                         uint64_t rows)
    : data_(data), candidates_(candidates) {
  pool_.n_features = candidates.size();
  pool_.stride = max_bin_count(data);
  budget_ = level_histogram_budget(2, rows, candidates.size());
}

// Each candidate's bins plus one more slot, both moments, per node. For example, 10 candidates
// with stride 255 cost 5120 entries per node; with 1000 rows the budget is 20000, so 3 nodes fit
// and 4 do not.
bool ObliviousHistograms::fits(size_t nodes) const {
  const uint64_t per_node = 2 * pool_.n_features * (pool_.stride + 1);
  return pool_.n_features > 0 && scan::sat_mul(per_node, nodes) <= budget_;
}

NodeHistogram ObliviousHistograms::take() { return take_histogram_buffer(pool_); }

void ObliviousHistograms::drop(KeptLevel& level) {
  for (NodeHistogram& b : level.held) release_histogram_buffer(pool_, std::move(b));
  level.held.clear();
  level.by_node.clear();
}

bool ObliviousHistograms::build_level(KeptLevel& level, std::span<const double> g, std::span<const double> h,
                                      std::span<const uint32_t> order,
                                      std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  drop(level);
  size_t count = 0;
  for (const auto& r : ranges) count += range_rows(r) >= 2;
  // A level of only empty or one-row nodes keeps nothing, so kept() is false for it.
  if (count == 0 || !fits(count)) {
    pool_.buffers.clear();  // the level is scanned from the columns: free the memory
    return false;
  }
  // Reserving for the exact count keeps held from reallocating, so the job targets and by_node
  // pointers taken below stay valid.
  level.held.reserve(count);
  std::vector<BuildJob> jobs;
  jobs.reserve(count);
  for (const auto& r : ranges) {
    if (range_rows(r) < 2) continue;
    level.held.push_back(take());
    jobs.push_back({&level.held.back(), nullptr, r});
  }
  // by_node is filled in the same order held was, so node k points at its own buffer.
  level.by_node.assign(ranges.size(), nullptr);
  for (size_t k = 0, next = 0; k < ranges.size(); ++k)
    if (range_rows(ranges[k]) >= 2) level.by_node[k] = &level.held[next++];
  parallel_for_each(jobs.size(), [&](size_t j) {
    const auto [s, e] = jobs[j].range;
    build_node_histograms(data_, NodeRows{g, h, order.subspan(s, e - s)}, candidates_, *jobs[j].target);
  });
  return true;
}

bool ObliviousHistograms::build_children(KeptLevel& level, std::span<const double> g, std::span<const double> h,
                                         std::span<const uint32_t> order,
                                         std::span<const std::pair<uint64_t, uint64_t>> child_ranges) {
  size_t count = 0;
  for (const auto& r : child_ranges) count += range_rows(r) >= 2;
  if (count == 0 || !fits(count)) {
    drop(level);
    pool_.buffers.clear();
    return false;
  }
  const size_t K = level.by_node.size();
  // Parents whose children both hold none give their buffers back first, so
  // that the children built from rows reuse them.
  std::vector<int64_t> held_of(K, -1);  // parent k -> its index in level.held
  // held_of follows held's level order, which skips the nodes with no histogram.
  for (size_t k = 0, next = 0; k < K; ++k) {
    if (level.by_node[k] == nullptr) continue;
    held_of[k] = static_cast<int64_t>(next++);
    if (range_rows(child_ranges[2 * k]) < 2 && range_rows(child_ranges[2 * k + 1]) < 2)
      release_histogram_buffer(pool_, std::move(level.held[held_of[k]]));
  }
  KeptLevel next;
  next.held.reserve(count);
  next.by_node.assign(2 * K, nullptr);
  // Reserved to K so the pointers stored in jobs survive later push_backs. A one-row small child
  // is built only to subtract it and is never kept.
  std::vector<NodeHistogram> scratch;  // built children of one row: needed only for the difference
  scratch.reserve(K);
  std::vector<BuildJob> jobs;
  for (size_t k = 0; k < K; ++k) {
    const auto& lr = child_ranges[2 * k];
    const auto& rr = child_ranges[2 * k + 1];
    const uint64_t nl = range_rows(lr), nr = range_rows(rr);
    if (nl < 2 && nr < 2) continue;
    // A kept level holds every node of two rows or more.
    if (held_of[k] < 0) throw InternalError("oblivious histograms: a parent of two rows holds none");
    // Because the build depends only on the two row counts, the choice of which child is built is
    // the same for any thread count.
    const bool left_built = left_child_is_built(nl, nr);
    const size_t small = 2 * k + (left_built ? 0 : 1);
    const uint64_t n_small = left_built ? nl : nr;
    // The larger child (two rows or more) takes the parent's buffer.
    NodeHistogram* large_hist = nullptr;
    NodeHistogram* small_hist = nullptr;
    for (size_t c = 0; c < 2; ++c) {
      const size_t child = 2 * k + c;
      if (child == small) {
        // An empty small child gets no job; the larger child keeps the parent's sums unchanged
        // (parent - 0).
        if (n_small == 0) continue;
        if (n_small >= 2) {
          next.held.push_back(take());
          small_hist = &next.held.back();
          next.by_node[child] = small_hist;
        } else {
          scratch.push_back(take());
          small_hist = &scratch.back();
        }
      } else {
        next.held.push_back(std::move(level.held[held_of[k]]));
        large_hist = &next.held.back();
        next.by_node[child] = large_hist;
      }
    }
    // The job with minus set turns the parent's buffer into parent minus the small child, after
    // the small child is built.
    if (small_hist != nullptr) jobs.push_back({small_hist, large_hist, child_ranges[small]});
  }
  parallel_for_each(jobs.size(), [&](size_t j) {
    const BuildJob& job = jobs[j];
    const auto [s, e] = job.range;
    build_node_histograms(data_, NodeRows{g, h, order.subspan(s, e - s)}, candidates_, *job.target);
    if (job.minus != nullptr) subtract_histograms(*job.minus, *job.target, *job.minus);
  });
  // Scratch buffers go back to the pool only after every job that read them has finished.
  for (NodeHistogram& b : scratch) release_histogram_buffer(pool_, std::move(b));
  level.held.clear();  // every buffer moved on or went back to the pool
  level = std::move(next);
  return true;
}

}  // namespace vellox
