/*
 * Fits and applies out-of-fold target statistics over categorical columns and tuples of them.
 * Fitting first derives targets: the labels themselves, or one-hot class rows for "multiclass". It
 * scores single categorical columns and keeps the best positive ones, then scores pairs, triples
 * and quadruples built from the top of that ranking. Each selected tuple's rows are hashed to
 * keys. A seeded fold assignment gives each row the statistics of its key's rows in other folds,
 * while the full per-key table is stored on the model. Applying hashes new rows and looks them up
 * in those tables, and residual tables give shrunk per-tuple columns plus one combined column.
 */
#include "model/encodings/cat_fold_evidence.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "model/encodings/fold_evidence_columns.h"
#include "model/encodings/tuple_keys.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"
#include "util/rng.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

using Tuple = std::vector<uint64_t>;

// Fewer rows than this fit nothing.
constexpr uint64_t kMinRows = 40;
constexpr uint64_t kFoldSeedOffset = 3326;  // the fold deal's generator: seed + 3326
constexpr uint64_t kMaxFolds = 16;
// Together with kMaxFolds this bounds the folds in cfe_fold_count, which keeps every fold number
// within the uint8_t fold labels.
constexpr uint64_t kRowsPerFold = 8;        // at most n_rows / 8 folds
constexpr size_t kMaxSingles = 64;
constexpr size_t kPairPool = 12;            // pairs come from the 12 best columns
constexpr size_t kDeepPool = 6;             // triples and quadruples from the 6 best
// Classes are 0..K-1 with K = largest label + 1, so a largest label of 65535 or more is refused.
constexpr uint64_t kMaxClasses = 65536;
constexpr double kWeightSmooth = 1.32;
constexpr double kTupleDamping = 0.723;
constexpr size_t kApplyRowChunk = 4096;  // rows whose raw values stay in cache across tuples

// Targets of the fit: y itself (D = 1) or one-hot class rows (D = K).
struct Targets {
  // 1 for a single target, K for "multiclass".
  uint64_t n_dims = 1;
  std::vector<double> one_hot;  // row-major n_rows x K, "multiclass" only
  // For "multiclass" this points into one_hot, so a copied Targets would still view the original's
  // buffer; a move keeps the vector's buffer and the span stays valid.
  std::span<const double> values;
  std::vector<double> prior;
};

uint64_t rounded_class(double y) {
  if (std::isnan(y) || y < 0.0) return 0;
  return saturating_cast<uint64_t>(std::round(y));
}

// Returns no targets for "multiclass" when no finite non-negative label exists or all of them
// round to 0. In the one-hot rows, labels that rounded_class maps above K-1 are clamped to K-1,
// and NaN or negative labels count as class 0. The prior is the mean label, or each class's share
// of the rows.
std::optional<Targets> fit_targets(const VelloxModel& m, std::span<const double> y,
                                   uint64_t n_rows) {
  Targets t;
  const double rows = static_cast<double>(n_rows);
  if (m.task != "multiclass") {
    t.values = y.subspan(0, n_rows);
    double sum = 0.0;
    for (const double v : t.values) sum += v;
    // rows is never zero here, because the caller returns early below kMinRows.
    t.prior = {sum / rows};
    return t;
  }
  bool any = false;
  uint64_t largest = 0;
  for (uint64_t i = 0; i < n_rows; ++i) {
    if (!std::isfinite(y[i]) || y[i] < 0.0) continue;
    any = true;
    largest = std::max(largest, rounded_class(y[i]));
  }
  if (!any || largest == 0) return std::nullopt;
  if (largest >= kMaxClasses) throw InternalError("fold evidence: class label beyond the class limit");
  const uint64_t k = largest + 1;
  t.n_dims = k;
  t.one_hot.assign(n_rows * k, 0.0);
  std::vector<double> counts(k, 0.0);
  for (uint64_t i = 0; i < n_rows; ++i) {
    const uint64_t c = std::min(rounded_class(y[i]), k - 1);
    t.one_hot[i * k + c] = 1.0;
    counts[c] += 1.0;
  }
  t.values = t.one_hot;
  t.prior.resize(k);
  for (uint64_t c = 0; c < k; ++c) t.prior[c] = counts[c] / rows;
  return t;
}

std::vector<double> score_tuples(const std::vector<Tuple>& tuples, std::span<const double> x,
                                 uint64_t n_rows, uint64_t n_cols, const Targets& t,
                                 double smooth) {
  std::vector<double> scores(tuples.size(), 0.0);
  // Tasks write disjoint slots of scores, so no locking is needed and the result does not depend
  // on scheduling.
  parallel_for_each(tuples.size(), [&](size_t i) {
    const std::vector<int64_t> keys = hash_tuple_keys(x, n_rows, n_cols, tuples[i]);
    scores[i] = score_tuple_candidate(keys, t.values, t.n_dims, t.prior, smooth);
  });
  return scores;
}

// Candidate positions by descending score, stable; a NaN score ranks last.
std::vector<size_t> ranked(const std::vector<double>& scores) {
  std::vector<size_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // a comes first when it is not NaN and either b is NaN or a is greater; with scores {0.2, NaN,
  // 0.5, 0.2} the order is 2, 0, 3, 1, with equal scores kept in their original order.
  stable_sort_fixed(std::span<size_t>(order), [&](size_t a, size_t b) {
    return !std::isnan(scores[a]) && (std::isnan(scores[b]) || scores[a] > scores[b]);
  });
  return order;
}

// Walks the first `limit` ranked candidates and keeps those scoring above 0.
void select_stage(const std::vector<Tuple>& candidates, const std::vector<double>& scores,
                  uint64_t limit, std::vector<Tuple>& selected) {
  const std::vector<size_t> order = ranked(scores);
  // The limit counts walked candidates rather than kept ones, so candidates scoring 0 or less
  // still use up the limit.
  const size_t walked = static_cast<size_t>(std::min<uint64_t>(limit, order.size()));
  for (size_t r = 0; r < walked; ++r) {
    if (scores[order[r]] > 0.0) selected.push_back(candidates[order[r]]);
  }
}

// Tuples of `size` columns from pool, positions strictly increasing, in
// lexicographic order of the positions.
std::vector<Tuple> combinations(const std::vector<uint64_t>& pool, size_t size) {
  std::vector<Tuple> out;
  std::vector<size_t> pos(size);
  for (size_t i = 0; i < size; ++i) pos[i] = i;
  if (pool.size() < size) return out;
  for (;;) {
    Tuple t(size);
    for (size_t i = 0; i < size; ++i) t[i] = pool[pos[i]];
    out.push_back(std::move(t));
    size_t i = size;
    while (i > 0 && pos[i - 1] == pool.size() - size + (i - 1)) --i;
    if (i == 0) return out;
    ++pos[i - 1];
    for (size_t j = i; j < size; ++j) pos[j] = pos[j - 1] + 1;
  }
}

// The result lists the singles first, then the pairs, triples and quadruples, and this order fixes
// the order of the output columns. The pools give at most 66 pairs from 12 columns, 20 triples and
// 15 quadruples from 6.
std::vector<Tuple> select_tuples(const VelloxModel& m, std::span<const double> x,
                                 uint64_t n_rows, uint64_t n_cols, const Targets& t,
                                 double smooth) {
  std::vector<Tuple> singles;
  for (uint64_t c = 0; c < n_cols; ++c) {
    // Columns beyond the flag list are treated as not categorical.
    if (c < m.cat_features.size() && m.cat_features[c]) singles.push_back({c});
  }
  const std::vector<double> single_scores = score_tuples(singles, x, n_rows, n_cols, t, smooth);
  std::vector<uint64_t> kept;
  for (const size_t i : ranked(single_scores)) {
    // Up to 64 columns are kept, only those scoring above 0, in rank order.
    if (single_scores[i] > 0.0 && kept.size() < kMaxSingles) kept.push_back(singles[i][0]);
  }
  std::vector<Tuple> selected;
  for (const uint64_t c : kept) selected.push_back({c});
  if (kept.empty()) return selected;
  const std::vector<uint64_t> top(kept.begin(), kept.begin() + std::min(kPairPool, kept.size()));
  const std::vector<uint64_t> top6(kept.begin(), kept.begin() + std::min(kDeepPool, kept.size()));
  const struct {
    const std::vector<uint64_t>& pool;
    size_t size;
    uint64_t limit;
  } stages[] = {{top, 2, m.cfe_max_pairs}, {top6, 3, m.cfe_max_triples}, {top6, 4, m.cfe_max_quads}};
  for (const auto& stage : stages) {
    // A stage is skipped when its limit is 0 or fewer columns were kept than its tuple size, since
    // no combination could be formed.
    if (stage.limit == 0 || kept.size() < stage.size) continue;
    const std::vector<Tuple> candidates = combinations(stage.pool, stage.size);
    select_stage(candidates, score_tuples(candidates, x, n_rows, n_cols, t, smooth), stage.limit,
                 selected);
  }
  return selected;
}

// Out-of-fold evidence of one tuple, and its full table. Groups and their
// (group, fold) cells are numbered in order of first appearance and their
// sums added in row order, so nothing depends on the hash.
TupleEvidence out_of_fold_evidence(const EvidenceSettings& s, std::span<const int64_t> keys,
                                   const Targets& t, std::span<const uint8_t> fold,
                                   size_t length, CfeTable& table) {
  // A row's evidence is its group's count and sums minus those of its own (group, fold) cell, that
  // is, the rows sharing its key in other folds. A key on 5 rows, 2 of them in the row's fold,
  // gives n = 3 and the sum of those 3 targets. Rows with a missing key keep empty evidence.
  const uint64_t n_rows = keys.size();
  const uint64_t dims = s.n_dims;
  KeyIndex groups;
  KeyIndex cells;
  std::vector<size_t> row_group(n_rows, KeyIndex::kAbsent);
  std::vector<size_t> row_cell(n_rows, KeyIndex::kAbsent);
  std::vector<int64_t> group_keys;
  std::vector<double> group_n, group_s, cell_n, cell_s;
  for (uint64_t i = 0; i < n_rows; ++i) {
    if (keys[i] == MISSING_TUPLE_KEY) continue;
    const size_t g = groups.find_or_insert(static_cast<uint64_t>(keys[i]));
    // find_or_insert hands out dense indices in insertion order, so a fresh group's index equals
    // the current size and its slots are appended here.
    if (g == group_n.size()) {
      group_keys.push_back(keys[i]);
      group_n.push_back(0.0);
      group_s.resize(group_s.size() + dims, 0.0);
    }
    // Cells are keyed by the pair (group, fold), so the same fold under different keys gives
    // distinct cells.
    const size_t c = cells.find_or_insert(g, fold[i]);
    if (c == cell_n.size()) {
      cell_n.push_back(0.0);
      cell_s.resize(cell_s.size() + dims, 0.0);
    }
    row_group[i] = g;
    row_cell[i] = c;
    group_n[g] += 1.0;
    cell_n[c] += 1.0;
    const double* target = t.values.data() + i * dims;
    for (uint64_t d = 0; d < dims; ++d) {
      group_s[g * dims + d] += target[d];
      cell_s[c * dims + d] += target[d];
    }
  }
  TupleEvidence e = empty_evidence(s, n_rows, length);
  std::vector<double> other(dims);
  for (uint64_t i = 0; i < n_rows; ++i) {
    const size_t g = row_group[i];
    if (g == KeyIndex::kAbsent) continue;
    const size_t c = row_cell[i];
    for (uint64_t d = 0; d < dims; ++d) other[d] = group_s[g * dims + d] - cell_s[c * dims + d];
    set_evidence_row(s, e, i, group_n[g] - cell_n[c], other.data());
  }
  // The stored table holds full, not out-of-fold, counts and sums per key; these are what new rows
  // receive at apply time.
  table.reserve(group_keys.size());
  for (size_t g = 0; g < group_keys.size(); ++g) {
    table.emplace(group_keys[g],
                  std::make_pair(group_n[g], std::vector<double>(group_s.begin() + g * dims,
                                                                 group_s.begin() + (g + 1) * dims)));
  }
  return e;
}

// How many tuples' records are computed and held at once.
size_t tuple_batch() {
  // At least 8, or more when the task arena allows more concurrent threads.
  return std::max<size_t>(8, static_cast<size_t>(oneapi::tbb::this_task_arena::max_concurrency()));
}

// A table numbered densely for lookups (one probe of the keyed
// open-addressing index per row instead of a node-based map walk), with each
// entry's evidence computed once: a row's evidence depends on its entry only.
struct TableIndex {
  KeyIndex index;
  TupleEvidence entries;  // row g of the record is the evidence of entry g
};

// Relies on find_or_insert numbering keys 0, 1, 2... in insertion order, so entry g of the record
// lines up with the index's answer for its key; an entry with fewer sums than dimensions throws.
TableIndex index_table(const EvidenceSettings& s, const CfeTable& table, size_t length) {
  TableIndex t;
  t.entries = empty_evidence(s, table.size(), length);
  for (const auto& [key, entry] : table) {
    if (entry.second.size() < s.n_dims) throw InternalError("fold evidence: table entry with too few sums");
    const size_t g = t.index.find_or_insert(static_cast<uint64_t>(key));
    set_evidence_row(s, t.entries, g, entry.first, entry.second.data());
  }
  return t;
}

// Copies the row's dims values of a, and the b and c values only when the target record carries
// those parts.
void copy_evidence_row(const TupleEvidence& from, size_t g, TupleEvidence& to, size_t i, uint64_t dims) {
  std::copy_n(from.a.data() + g * dims, dims, to.a.data() + i * dims);
  if (!to.b.empty()) to.b[i] = from.b[g];
  if (!to.c.empty()) to.c[i] = from.c[g];
}

// Computes the tuples' records in parallel a batch at a time and folds them
// into the columns in tuple order, so at most one batch of records is held.
template <class Record>
ColumnList assemble(const EvidenceSettings& s, uint64_t n_rows, const std::vector<size_t>& lengths,
                    Record record) {
  // Records are computed in parallel but added one at a time in tuple order, so the output column
  // order does not depend on scheduling.
  EvidenceColumns columns(s, n_rows, lengths);
  const size_t batch = tuple_batch();
  for (size_t b = 0; b < lengths.size(); b += batch) {
    const size_t e = std::min(lengths.size(), b + batch);
    std::vector<TupleEvidence> records(e - b);
    parallel_for_each(e - b, [&](size_t i) { records[i] = record(b + i); });
    for (TupleEvidence& r : records) columns.add(std::move(r));
  }
  return columns.finish();
}

std::vector<size_t> tuple_lengths(const std::vector<Tuple>& tuples, size_t n) {
  std::vector<size_t> lengths(n);
  for (size_t i = 0; i < n; ++i) lengths[i] = tuples[i].size();
  return lengths;
}

}  // namespace

ColumnList fit_cat_fold_evidence(VelloxModel& m, std::span<const double> x,
                                 std::span<const double> y, uint64_t n_rows, uint64_t n_cols) {
  // Fitted state is cleared first, so every early return leaves a model with no evidence.
  m.cfe_tuples.clear();
  m.cfe_tables.clear();
  m.cfe_prior.clear();
  m.cfe_n_out = 0;
  if (n_rows < kMinRows || !m.cat_fold_evidence || n_cols == 0) return {};
  if (x.size() < n_rows * n_cols || y.size() < n_rows) {
    throw InternalError("fold evidence: x or y shorter than the rows");
  }
  std::optional<Targets> targets = fit_targets(m, y, n_rows);
  if (!targets) return {};
  const EvidenceSettings s = evidence_settings(m, targets->n_dims, targets->prior);
  std::vector<Tuple> tuples = select_tuples(m, x, n_rows, n_cols, *targets, s.smooth);
  if (tuples.empty()) return {};

  // Each tuple's task fills only tables[t], so tasks share no written state; the fold labels
  // depend only on the seed and row count, and every tuple uses the same labels.
  const std::vector<uint8_t> fold =
      cfe_fold_assignment(m.seed, n_rows, cfe_fold_count(m.cfe_folds, n_rows));
  std::vector<CfeTable> tables(tuples.size());
  ColumnList columns =
      assemble(s, n_rows, tuple_lengths(tuples, tuples.size()), [&](size_t t) {
        const std::vector<int64_t> keys = hash_tuple_keys(x, n_rows, n_cols, tuples[t]);
        return out_of_fold_evidence(s, keys, *targets, fold, tuples[t].size(), tables[t]);
      });
  // Model state is written only after all columns are built.
  m.cfe_tuples = std::move(tuples);
  m.cfe_tables = std::move(tables);
  m.cfe_prior = std::move(targets->prior);
  m.cfe_n_out = targets->n_dims;
  return columns;
}

ColumnList apply_cat_fold_evidence(const VelloxModel& m, std::span<const double> x,
                                   uint64_t n_rows, uint64_t n_cols) {
  if (m.cfe_tuples.empty() || n_rows == 0 || m.cfe_n_out == 0) return {};
  const EvidenceSettings s = evidence_settings(m, m.cfe_n_out, m.cfe_prior);
  // The tuple and table lists are paired by position; only positions present in both are used.
  const size_t n_tuples = std::min(m.cfe_tuples.size(), m.cfe_tables.size());
  const std::vector<size_t> lengths = tuple_lengths(m.cfe_tuples, n_tuples);
  EvidenceColumns columns(s, n_rows, lengths);
  // With one dimension every record is an output column anyway, so all
  // tuples go in one batch; wider records are held a batch at a time.
  const size_t batch = s.n_dims == 1 ? std::max<size_t>(n_tuples, 1) : tuple_batch();
  for (size_t b = 0; b < n_tuples; b += batch) {
    const size_t e = std::min(n_tuples, b + batch);
    std::vector<TableIndex> tables(e - b);
    std::vector<TupleEvidence> records(e - b);
    parallel_for_each(e - b, [&](size_t i) {
      tables[i] = index_table(s, m.cfe_tables[b + i], lengths[b + i]);
      records[i] = empty_evidence(s, n_rows, lengths[b + i]);
    });
    // One task per chunk of rows, all tuples of the batch while the chunk's
    // raw rows are in cache; each task writes only its own rows.
    parallel_chunks(n_rows, kApplyRowChunk, [&](size_t lo, size_t hi) {
      for (size_t t = 0; t < e - b; ++t) {
        const std::vector<int64_t> keys =
            hash_tuple_keys(x.subspan(lo * n_cols), hi - lo, n_cols, m.cfe_tuples[b + t]);
        const TableIndex& table = tables[t];
        for (size_t i = lo; i < hi; ++i) {
          const int64_t key = keys[i - lo];
          if (key == MISSING_TUPLE_KEY) continue;
          const size_t g = table.index.find(static_cast<uint64_t>(key));
          // A key absent from the fitted table leaves the row's evidence empty, as for a missing
          // key.
          if (g == KeyIndex::kAbsent) continue;
          copy_evidence_row(table.entries, g, records[t], i, s.n_dims);
        }
      }
    });
    for (TupleEvidence& r : records) columns.add(std::move(r));
  }
  return columns.finish();
}

ColumnList apply_cfe_residuals(const VelloxModel& m, std::span<const double> x, uint64_t n_rows,
                               uint64_t n_cols) {
  // Residual tables are one-dimensional, so only sums[0] is read.
  if (m.cfe_resid_tables.empty() || n_rows == 0 || m.cfe_tuples.empty()) return {};
  const size_t used = std::min(m.cfe_tuples.size(), m.cfe_resid_tables.size());
  const double a = max_nan_to_bound(m.cfe_smooth, 1e-6);
  const double r = m.cfe_resid_prior;
  ColumnList columns;
  std::vector<double> total(n_rows, 0.0);
  for (size_t t = 0; t < used; ++t) {
    const std::vector<int64_t> keys = hash_tuple_keys(x, n_rows, n_cols, m.cfe_tuples[t]);
    const CfeTable& table = m.cfe_resid_tables[t];
    std::vector<double> column(n_rows, 0.0);
    for (uint64_t i = 0; i < n_rows; ++i) {
      if (keys[i] == MISSING_TUPLE_KEY) continue;
      const auto it = table.find(keys[i]);
      if (it == table.end()) continue;
      const auto& [n, sums] = it->second;
      if (sums.empty()) throw InternalError("fold evidence: residual entry without a sum");
      // The group mean is shrunk toward the prior r by a, and the result is weighted by n / (1.32a
      // + n). With a = 1, r = 0, n = 3 and a sum of 6: the mean term is 6/4 = 1.5, the weight is
      // 3/4.32 ≈ 0.694, and the value is ≈ 1.04.
      column[i] = n / (kWeightSmooth * a + n) * ((a * r + sums[0]) / (a + n) - r);
    }
    for (uint64_t i = 0; i < n_rows; ++i) total[i] += column[i];
    columns.push_back(std::move(column));
  }
  // The damping uses the model's full tuple count; for 4 tuples the scale is 4^0.723 ≈ 2.72, and
  // each row's combined value is r + total / 2.72.
  const double scale = std::pow(static_cast<double>(m.cfe_tuples.size()), kTupleDamping);
  std::vector<double> combined(n_rows);
  for (uint64_t i = 0; i < n_rows; ++i) combined[i] = r + total[i] / scale;
  columns.push_back(std::move(combined));
  return columns;
}

// The count is the request, at least 2, limited to n_rows / 8, then clamped to 2..16. cfe_folds 5
// with 24 rows gives min(5, 3) = 3, 40 rows give 5, and cfe_folds 0 asks for 2.
uint64_t cfe_fold_count(uint64_t cfe_folds, uint64_t n_rows) {
  const uint64_t asked = std::max<uint64_t>(cfe_folds, 2);
  return std::min<uint64_t>(kMaxFolds, std::max<uint64_t>(2, std::min(asked, n_rows / kRowsPerFold)));
}

// The rows' positions are shuffled with the seed plus the offset, and position j gets fold j %
// folds. Fold sizes therefore differ by at most one, and the same seed and row count always deal
// the same folds.
std::vector<uint8_t> cfe_fold_assignment(uint64_t seed, uint64_t n_rows, uint64_t folds) {
  if (folds == 0 || folds > kMaxFolds) throw InternalError("fold evidence: fold count out of range");
  std::vector<uint64_t> perm(n_rows);
  for (uint64_t i = 0; i < n_rows; ++i) perm[i] = i;
  Rng rng(seed + kFoldSeedOffset);
  rng.slice_shuffle(std::span<uint64_t>(perm));
  std::vector<uint8_t> fold(n_rows);
  for (uint64_t j = 0; j < n_rows; ++j) fold[perm[j]] = static_cast<uint8_t>(j % folds);
  return fold;
}

// Counts the columns from the stored settings without building any tables, using the same tuple
// and table pairing as apply_cat_fold_evidence.
uint64_t cat_fold_evidence_column_count(const VelloxModel& m) {
  if (m.cfe_tuples.empty() || m.cfe_n_out == 0) return 0;
  EvidenceSettings s;
  s.n_dims = m.cfe_n_out;
  s.dual_prior = m.cfe_dual_prior;
  s.counter = m.cfe_counter;
  s.aggmax = m.cfe_aggmax;
  const size_t n_tuples = std::min(m.cfe_tuples.size(), m.cfe_tables.size());
  return EvidenceColumns::count(s, tuple_lengths(m.cfe_tuples, n_tuples));
}

uint64_t cfe_residual_column_count(const VelloxModel& m) {
  if (m.cfe_resid_tables.empty() || m.cfe_tuples.empty()) return 0;
  // One column per used tuple plus the combined column.
  return std::min(m.cfe_tuples.size(), m.cfe_resid_tables.size()) + 1;
}

}  // namespace vellox
