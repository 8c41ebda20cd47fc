#include "tree/split/split_search_cat_pair.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tree/split/category_order.h"
#include "tree/split/histogram_kernels.h"
#include "tree/split/split_audit.h"
#include "tree/split/split_audit_pass.h"
#include "tree/split/split_kind_gain.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/stable_sort.h"

namespace vellox {
namespace {

constexpr size_t kMaxCells = 64;  // the cell mask is one u64
constexpr uint64_t kParallelRows = 100000;  // passes fan out from this many candidate-rows
constexpr size_t kMinAuditRows = 64;  // the audit measures nothing below
constexpr uint8_t kUndecided = 255;  // a row's cell when it has none
// A confirmed pair's gain: 0.45 of its training score plus 0.55 of the held-out gain.
constexpr double kTrainingWeight = 0.45;
constexpr double kHeldOutWeight = 0.55;

// A categorical candidate with its best single-feature gain and its present
// categories in smoothed-mean order.
struct Ranked {
  uint64_t feature = 0;
  double gain = -std::numeric_limits<double>::infinity();
  std::vector<CategoryStat> order;
};

struct Context {
  const BinnedData* data;
  const NodeRows* rows;
  const double* grad_hess;  // the node's (g, h) pairs in row-list order
  GradHessSum node;
  scan::KindGain gain;
  double min_child_weight;
  double smooth;  // cat_smooth
  uint64_t n_features;
  double pessimism;
};

// Ranks one categorical candidate; no gain when it has no admissible prefix.
Ranked rank_feature(const Context& c, uint64_t f) {
  Ranked out;
  out.feature = f;
  const uint64_t nb = feature_bin_count(*c.data, f);
  if (nb < 2) return out;
  std::vector<double> gs(nb, 0.0), hs(nb, 0.0);
  GradHessSum miss;
  const uint16_t* column = c.data->bin_indices.data() + f * c.data->n_rows;
  const std::span<const uint32_t> rows = c.rows->rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint16_t b = column[rows[i]];
    const double g = c.grad_hess[2 * i], h = c.grad_hess[2 * i + 1];
    if (b >= nb) {  // missing
      miss.grad += g;
      miss.hess += h;
      continue;
    }
    gs[b] += g;
    hs[b] += h;
  }
  for (uint64_t b = 0; b < nb; ++b)
    if (hs[b] > 0.0) out.order.push_back({b, gs[b], hs[b]});
  if (out.order.size() < 2) return out;
  const double gn = c.node.grad - miss.grad, hn = c.node.hess - miss.hess;
  const double prior = hn > 1e-10 ? gn / hn : 0.0;
  std::vector<double> keys(out.order.size());
  for (size_t i = 0; i < keys.size(); ++i)
    keys[i] = (out.order[i].grad_sum + c.smooth * prior) / (out.order[i].hess_sum + c.smooth);
  stable_sort_by_key(out.order, keys);
  const double P = c.pessimism * scan::log_tests(c.n_features, out.order.size() - 1);
  double gl = 0.0, hl = 0.0;
  for (size_t k = 0; k + 1 < out.order.size(); ++k) {
    gl += out.order[k].grad_sum;
    hl += out.order[k].hess_sum;
    // Rows missing the feature are on neither side.
    const double gr = gn - gl, hr = hn - hl;
    if (!scan::children_heavy_enough(hl, hr, c.min_child_weight)) continue;
    const double score = scan::kind_gain(c.gain, gl, hl, gr, hr, P);
    if (std::isfinite(score) && score > out.gain) out.gain = score;
  }
  return out;
}

// The node's bins of a kept feature in row-list order.
std::vector<uint16_t> gathered_bins(const Context& c, uint64_t f) {
  const uint16_t* column = c.data->bin_indices.data() + f * c.data->n_rows;
  const std::span<const uint32_t> rows = c.rows->rows;
  std::vector<uint16_t> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out[i] = column[rows[i]];
  return out;
}

// The training-best cell split of one pair, or no split; writes each row's
// cell (kUndecided for a row missing either bin or outside a map), by list
// position, into `cells`.
SplitCandidate pair_split(const Context& c, const Ranked& a, const Ranked& b, const std::vector<uint8_t>& map_a,
                          const std::vector<uint8_t>& map_b, const uint16_t* bins_a, const uint16_t* bins_b,
                          uint64_t K, uint8_t* row_cells) {
  std::array<double, kMaxCells> cg{}, ch{};
  GradHessSum und;  // undecidable rows
  const size_t n = c.rows->rows.size();
  for (size_t i = 0; i < n; ++i) {
    const uint16_t ba = bins_a[i], bb = bins_b[i];
    const double g = c.grad_hess[2 * i], h = c.grad_hess[2 * i + 1];
    if (ba == MISSING_BIN || bb == MISSING_BIN || ba >= map_a.size() || bb >= map_b.size()) {
      row_cells[i] = kUndecided;
      und.grad += g;
      und.hess += h;
      continue;
    }
    const size_t cell = K * map_a[ba] + map_b[bb];
    row_cells[i] = static_cast<uint8_t>(cell);
    cg[cell] += g;
    ch[cell] += h;
  }
  const double G = c.node.grad, H = c.node.hess;
  const double prior = H - und.hess > 1e-10 ? (G - und.grad) / (H - und.hess) : 0.0;
  std::array<CategoryStat, kMaxCells> cells;
  std::array<double, kMaxCells> keys;
  size_t n_cells = 0;
  for (size_t i = 0; i < K * K; ++i) {
    if (!(ch[i] > 0.0)) continue;
    cells[n_cells] = {i, cg[i], ch[i]};
    keys[n_cells] = (cg[i] + c.smooth * prior) / (c.smooth + ch[i]);
    ++n_cells;
  }
  SplitCandidate out;
  if (n_cells < 2) return out;
  stable_sort_by_key(std::span<CategoryStat>(cells.data(), n_cells), std::span<const double>(keys.data(), n_cells));
  const double P = c.pessimism * scan::log_tests(c.n_features, n_cells - 1);
  size_t best_prefix = 0;
  bool best_left = true;
  double glc = 0.0, hlc = 0.0;
  for (size_t k = 0; k + 1 < n_cells; ++k) {
    glc += cells[k].grad_sum;
    hlc += cells[k].hess_sum;
    for (const bool undecidable_left : {true, false}) {
      const double gl = undecidable_left ? und.grad + glc : glc;
      const double hl = undecidable_left ? und.hess + hlc : hlc;
      const double gr = undecidable_left ? G - und.grad - glc : G - glc;
      const double hr = undecidable_left ? H - und.hess - hlc : H - hlc;
      if (!scan::children_heavy_enough(hl, hr, c.min_child_weight)) continue;
      const double score = scan::kind_gain(c.gain, gl, hl, gr, hr, P);
      if (!(std::isfinite(score) && score > out.gain)) continue;
      out.gain = score;
      best_prefix = k + 1;
      best_left = undecidable_left;
    }
  }
  if (best_prefix == 0) return out;
  for (size_t k = 0; k < best_prefix; ++k) out.cell_mask |= uint64_t{1} << cells[k].bin;
  out.feature = a.feature;
  out.feat2 = static_cast<uint32_t>(b.feature);
  out.bucket_map_a = map_a;
  out.bucket_map_b = map_b;
  out.k_buckets = static_cast<uint8_t>(K);
  out.is_cat_pair = true;
  out.missing_goes_left = best_left;
  return out;
}

}  // namespace

uint8_t cat_pair_bucket(uint64_t i, uint64_t c, uint64_t k_buckets) {
  return static_cast<uint8_t>(std::min(i * k_buckets / c, k_buckets - 1));
}

SplitCandidate cat_pair_split_search(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                     const SplitScanParams& params, double best_ordinary,
                                     std::span<const uint64_t> features, uint64_t depth,
                                     const JitCatPairConfig& config) {
  const size_t n = node_rows.rows.size();
  if (!config.enabled || depth > config.max_node_depth || n < config.min_node_rows) return SplitCandidate::none(0);
  // A loaded model may carry a bucket count the constructor would have
  // clamped: below 2 no cell is ever split off, above 8 the grid outgrows
  // the mask. Either way no split, before any row is read.
  const uint64_t K = config.k_buckets;
  if (K < 2 || K * K > kMaxCells) return SplitCandidate::none(0);
  std::vector<uint64_t> categorical;
  for (const uint64_t f : features) {
    if (!scan::column_in_range(data, f)) throw InternalError("cat_pair_split_search: feature index out of range");
    if (f < data.is_categorical.size() && data.is_categorical[f]) categorical.push_back(f);
  }
  if (categorical.size() < 2) return SplitCandidate::none(0);
  for (const uint32_t r : node_rows.rows)
    if (r >= data.n_rows || r >= node_rows.g.size() || r >= node_rows.h.size())
      throw InternalError("cat_pair_split_search: row index out of range");

  // The node's (g, h) pairs, and below the kept features' bins, are gathered
  // once in row-list order; every pass after that reads them in sequence.
  std::vector<double> grad_hess(2 * n);
  hist::gather_grad_hess(node_rows.g, node_rows.h, node_rows.rows, grad_hess.data());
  Context c;
  c.data = &data;
  c.rows = &node_rows;
  c.grad_hess = grad_hess.data();
  c.node = node;
  c.gain = scan::make_kind_gain(node, params.lambda, params.l1, params.gamma, data.split_pessimism);
  c.min_child_weight = params.min_child_weight;
  c.smooth = params.cat_smooth;
  c.n_features = data.n_features;
  c.pessimism = data.split_pessimism;

  std::vector<Ranked> ranked(categorical.size());
  const auto rank = [&](size_t k) { ranked[k] = rank_feature(c, categorical[k]); };
  if (categorical.size() >= 2 && scan::sat_mul(categorical.size(), n) >= kParallelRows)
    parallel_for_each(categorical.size(), rank);
  else
    for (size_t k = 0; k < categorical.size(); ++k) rank(k);
  std::erase_if(ranked, [](const Ranked& x) { return !std::isfinite(x.gain); });
  if (ranked.size() < 2) return SplitCandidate::none(0);
  stable_sort_fixed(std::span<Ranked>(ranked), [](const Ranked& x, const Ranked& y) { return x.gain > y.gain; });
  if (ranked.size() > config.top_k) ranked.resize(config.top_k);
  const size_t m = ranked.size();
  if (m < 2) return SplitCandidate::none(0);

  // Bins without a category at this node stay in bucket 0.
  std::vector<std::vector<uint8_t>> maps(m);
  for (size_t k = 0; k < m; ++k) {
    maps[k].assign(feature_bin_count(data, ranked[k].feature), 0);
    const uint64_t count = ranked[k].order.size();
    for (uint64_t i = 0; i < count; ++i) maps[k][ranked[k].order[i].bin] = cat_pair_bucket(i, count, K);
  }

  std::vector<std::vector<uint16_t>> bins(m);
  const auto gather = [&](size_t k) { bins[k] = gathered_bins(c, ranked[k].feature); };
  if (scan::sat_mul(m, n) >= kParallelRows)
    parallel_for_each(m, gather);
  else
    for (size_t k = 0; k < m; ++k) gather(k);

  // Every pair's training split and audit are its own; the acceptance below
  // runs in rank order.
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t a = 0; a < m; ++a)
    for (size_t b = a + 1; b < m; ++b) pairs.emplace_back(a, b);
  std::vector<CatPairTrial> trials(pairs.size());
  const auto search_pair = [&](size_t q) {
    const auto [a, b] = pairs[q];
    CatPairTrial& t = trials[q];
    std::vector<uint8_t> row_cells(n);
    t.split = pair_split(c, ranked[a], ranked[b], maps[a], maps[b], bins[a].data(), bins[b].data(), K,
                         row_cells.data());
    if (!std::isfinite(t.split.gain) || n < kMinAuditRows) return;
    const uint64_t salt = (ranked[a].feature * 0x9E3779B97F4A7C15ULL) ^ (depth * 0x94D049BB133111EBULL) ^
                          (ranked[b].feature * 0xBF58476D1CE4E5B9ULL);
    // audit_candidate's pass on the gathered values, each row's side read
    // from its cell: the routing rule of the pair (K * K <= 64 cells).
    const uint64_t mask = t.split.cell_mask;
    const bool undecided_left = t.split.missing_goes_left;
    const uint8_t* cells = row_cells.data();
    const double* gh = grad_hess.data();
    t.audit = audit_detail::audit_pass(
        node_rows.rows, [gh](size_t i) { return gh[2 * i]; }, [gh](size_t i) { return gh[2 * i + 1]; },
        [=](size_t i) { return cells[i] == kUndecided ? undecided_left : ((mask >> cells[i]) & 1u) != 0; }, node,
        params.lambda, params.l1, params.min_child_weight, salt);
  };
  if (scan::sat_mul(pairs.size(), n) >= kParallelRows)
    parallel_for_each(pairs.size(), search_pair);
  else
    for (size_t q = 0; q < pairs.size(); ++q) search_pair(q);

  const double threshold =
      std::isfinite(best_ordinary) && best_ordinary > 0.0 ? config.gain_margin * best_ordinary : 0.0;
  double blended = 0.0;
  const size_t accepted = accept_cat_pair(trials, threshold, blended);
  if (accepted == trials.size()) return SplitCandidate::none(0);
  SplitCandidate result = std::move(trials[accepted].split);
  result.gain = blended;
  return result;
}

size_t accept_cat_pair(std::span<const CatPairTrial> trials, double threshold, double& blended) {
  size_t accepted = trials.size();
  double best_pair = -std::numeric_limits<double>::infinity();
  for (size_t q = 0; q < trials.size(); ++q) {
    if (!trials[q].audit) continue;
    const double held = trials[q].audit->first + trials[q].audit->second;
    if (!(std::isfinite(held) && held > 0.0)) continue;
    const double gain = kTrainingWeight * trials[q].split.gain + kHeldOutWeight * held;
    if (!(gain > threshold && gain > best_pair)) continue;
    best_pair = gain;
    accepted = q;
  }
  if (accepted != trials.size()) blended = best_pair;
  return accepted;
}

}  // namespace vellox
