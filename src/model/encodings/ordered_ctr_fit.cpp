/*
 * Fits ordered target statistics on training data. Each categorical column is scored against the
 * target; the best are kept, their full-data tables stored, and their out-of-block training
 * columns returned. For single-target tasks the kept features are then paired, and for "binary"
 * also tripled; each combination is scored against the average of its members' statistics and
 * fitted the same way. "multiclass" instead fits one entry per kept feature and class on one-hot
 * targets, and fits no combinations. One generator seeded from the model seed serves every
 * permutation run in a fixed order, so the columns depend on the seed and on the fitting sequence.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "model/encodings/ordered_ctr.h"
#include "model/encodings/tuple_keys.h"
#include "util/errors.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

constexpr uint64_t kShuffleSeedMix = 0xC7A5CE57ull;  // the generator's seed: seed XOR this
constexpr double kProbLow = 1e-6;
constexpr double kProbHigh = 0.999999;
constexpr double kClassTolerance = 1e-6;
constexpr uint64_t kMaxClasses = 65536;

struct CtrSettings {
  double smooth;         // at least 1e-12
  uint64_t permutations; // at least 1
  uint64_t min_count;    // m: least rows of a counted category
  uint64_t min_average;  // m5: least average rows per category of a combination
  uint64_t top;
  bool binary;
};

// Example: ordered_ctr_min_count 3 gives min_count 3 and min_average 5, while 8 gives 8 for both;
// min_average reads the same field with a floor of 5.
CtrSettings settings_of(const VelloxModel& m) {
  CtrSettings s;
  s.smooth = std::fmax(m.ordered_ctr_smooth, 1e-12);
  s.permutations = std::max<uint64_t>(m.ordered_ctr_permutations, 1);
  s.min_count = std::max<uint64_t>(m.ordered_ctr_min_count, 1);
  s.min_average = std::max<uint64_t>(m.ordered_ctr_min_count, 5);
  s.top = m.ordered_ctr_top_features;
  s.binary = m.task == "binary";
  return s;
}

// Keeps log(q) and log(1 - q) finite in the binary gain and in the multiclass score.
double clamp_prob(double p) { return clamp_keep_nan(p, kProbLow, kProbHigh); }

std::vector<int64_t> feature_keys(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                  uint64_t f) {
  std::vector<int64_t> keys(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) keys[r] = category_key(x[r * n_cols + f]);
  return keys;
}

// Binary log-likelihood gain of a category's smoothed mean q over a baseline
// q_base: (S log q + (n - S) log(1 - q)) - (S log q_base + (n - S) log(1 - q_base)).
double likelihood_gain(double n, double s, double q, double q_base) {
  return (s * std::log(q) + (n - s) * std::log(1.0 - q)) -
         (s * std::log(q_base) + (n - s) * std::log(1.0 - q_base));
}

// A score survives when finite, counted over at least 2m rows and above 0.
double surviving(double score, uint64_t counted, const CtrSettings& s) {
  // Example: with min_count 2, a feature whose counted categories cover fewer than 4 rows scores
  // 0, however large its gain.
  return std::isfinite(score) && counted >= 2 * s.min_count && score > 0.0 ? score : 0.0;
}

// Positions of the candidates with a positive score, by descending score
// (stable), at most `top` of them.
std::vector<size_t> select(const std::vector<double>& scores, uint64_t top) {
  // Zero and negative scores never rank, and ties keep candidate order through the stable sort.
  std::vector<size_t> order;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > 0.0) order.push_back(i);
  }
  stable_sort_fixed(std::span<size_t>(order), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  if (order.size() > top) order.resize(static_cast<size_t>(top));
  return order;
}

std::vector<uint64_t> candidate_features(const VelloxModel& m, uint64_t n_cols) {
  std::vector<uint64_t> out;
  // A column is a candidate only when cat_features holds a true flag at its index, so columns
  // beyond cat_features are never candidates.
  for (uint64_t f = 0; f < n_cols; ++f) {
    if (f < m.cat_features.size() && m.cat_features[f]) out.push_back(f);
  }
  return out;
}

// The categorical features kept, best first: each scored on its keys in
// ascending feature order, those above 0 ranked (stable) and cut to `top`.
template <class Score>
std::vector<uint64_t> ranked_features(const VelloxModel& m, std::span<const double> x, uint64_t n_rows,
                                      uint64_t n_cols, const CtrSettings& s, Score score) {
  // Every candidate's keys are rebuilt and scored one feature at a time, in ascending column
  // order.
  const std::vector<uint64_t> candidates = candidate_features(m, n_cols);
  std::vector<double> scores(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) scores[i] = score(feature_keys(x, n_rows, n_cols, candidates[i]));
  std::vector<uint64_t> chosen;
  for (const size_t i : select(scores, s.top)) chosen.push_back(candidates[i]);
  return chosen;
}

// Sum over the categories with at least m rows, in order of first
// appearance, of how much the category's smoothed mean p = (smooth p0 + S) /
// (smooth + n) explains its rows beyond a baseline b: the binary
// log-likelihood gain with both clamped, or n (p - b)^2 for other tasks.
template <class Baseline>
double category_score(const GroupStats& groups, double p0, const CtrSettings& s, Baseline baseline) {
  // Categories below min_count add nothing and are not counted, so a feature whose rows fall
  // mostly in rare categories can fail the 2m rule in surviving.
  double score = 0.0;
  uint64_t counted = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (groups.counts[g] < s.min_count) continue;
    const double n = static_cast<double>(groups.counts[g]);
    const double sum = groups.sums[g];
    // Example with smooth 1 and p0 0.5, for a category of n = 3 and S = 3: p = (0.5 + 3) / 4 =
    // 0.875. Against b = 0.5 in a non-binary task it adds 3 × 0.375² ≈ 0.422.
    const double p = (s.smooth * p0 + sum) / (s.smooth + n);
    const double b = baseline(g, n);
    if (s.binary) {
      score += likelihood_gain(n, sum, clamp_prob(p), clamp_prob(b));
    } else {
      const double d = p - b;
      score += n * (d * d);
    }
    counted += groups.counts[g];
  }
  return surviving(score, counted, s);
}

// Score of one feature against the global mean p0 (every task but
// "multiclass"); groups are walked in order of first appearance.
double single_score(std::span<const int64_t> keys, std::span<const double> y, double p0,
                    const CtrSettings& s) {
  // A feature with fewer than two categories cannot separate rows, so it scores 0.
  const GroupStats groups = group_count_sum(keys, y);
  if (groups.size() < 2) return 0.0;
  return category_score(groups, p0, s, [&](size_t, double) { return p0; });
}

// A kept single feature: its keys, full-data map and out-of-block statistic.
struct KeptFeature {
  uint64_t feature;
  std::vector<int64_t> keys;
  // Set to point into m.ordered_ctr_maps only after every kept feature is stored; null until then.
  const OrderedCtrMap* map;
  // Out-of-block statistic, copied here because the column itself is moved into the output; the
  // combination contrasts read it.
  std::vector<double> training;
};

// Starts from the first member's keys and folds each later member in with ctr_mix, the same order
// apply_ordered_ctr uses, so training and application produce the same combined key.
std::vector<int64_t> combined_keys(const std::vector<const KeptFeature*>& members, uint64_t n_rows) {
  std::vector<int64_t> keys = members[0]->keys;
  for (size_t j = 1; j < members.size(); ++j) {
    for (uint64_t r = 0; r < n_rows; ++r) keys[r] = ctr_mix(keys[r], members[j]->keys[r]);
  }
  return keys;
}

// Score of a pair or triple against the mean of its members' statistics per
// row (absent keys: p0): pairs (c_a + c_b) * 0.5, triples (c_a + c_b + c_c) / 3.
double combination_score(const std::vector<const KeptFeature*>& members,
                         std::span<const int64_t> keys, std::span<const double> y,
                         uint64_t n_rows, double p0, const CtrSettings& s) {
  GroupStats groups;
  std::vector<size_t> group(n_rows);
  // group[r] records each row's group, so the baseline can be summed per group below.
  for (uint64_t r = 0; r < n_rows; ++r) group[r] = groups.add(keys[r], y[r]);
  const double n_groups = static_cast<double>(groups.size());
  // Example: 100 rows in 30 combined groups average about 3.3 rows each, below a min_average of 5,
  // so the combination scores 0.
  if (groups.size() < 2 || static_cast<double>(n_rows) / n_groups < static_cast<double>(s.min_average)) {
    return 0.0;
  }
  std::vector<double> base(groups.size(), 0.0);
  for (uint64_t r = 0; r < n_rows; ++r) {
    double sum = 0.0;
    for (size_t j = 0; j < members.size(); ++j) {
      // The baseline uses the members' full-data map values, while the training contrast uses
      // their out-of-block statistics.
      const auto it = members[j]->map->find(members[j]->keys[r]);
      const double c = it == members[j]->map->end() ? p0 : it->second;
      // The first member starts the sum, so the summation order matches member_sum in
      // apply_ordered_ctr.
      sum = j == 0 ? c : sum + c;
    }
    // base[g] ends as the sum of its rows' member means; the baseline lambda divides it by n to
    // give the group's average member mean.
    base[group[r]] += members.size() == 2 ? sum * 0.5 : sum / 3.0;
  }
  return category_score(groups, p0, s, [&](size_t g, double n) { return base[g] / n; });
}

// Pairs (size 2) or triples (size 3) of kept positions in lexicographic order.
std::vector<std::vector<size_t>> position_combinations(size_t n, size_t size) {
  // Example: n = 4 gives the pairs (0,1), (0,2), (0,3), (1,2), (1,3), (2,3), or the four triples
  // (0,1,2), (0,1,3), (0,2,3), (1,2,3).
  std::vector<std::vector<size_t>> out;
  if (size == 2) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) out.push_back({i, j});
  } else {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        for (size_t k = j + 1; k < n; ++k) out.push_back({i, j, k});
  }
  return out;
}

// Scores, selects and fits the combinations of `size` kept features, appending
// their statistic, count and contrast columns and tables.
void fit_combinations(VelloxModel& m, const std::vector<KeptFeature>& kept, size_t size,
                      std::span<const double> y, uint64_t n_rows, double p0,
                      const CtrSettings& s, Rng& rng, ColumnList& out) {
  // Every combination of the kept features is scored; k kept features give k(k-1)/2 pairs. select
  // then keeps at most top of them.
  const std::vector<std::vector<size_t>> candidates = position_combinations(kept.size(), size);
  const auto members_of = [&](const std::vector<size_t>& c) {
    std::vector<const KeptFeature*> members;
    for (const size_t i : c) members.push_back(&kept[i]);
    return members;
  };
  std::vector<double> scores(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto members = members_of(candidates[i]);
    // Combined keys are built here only for scoring; the selected candidates rebuild theirs below
    // rather than keeping them for every candidate.
    scores[i] = combination_score(members, combined_keys(members, n_rows), y, n_rows, p0, s);
  }
  // Selected combinations are fitted best first, each drawing its shuffles from rng in turn, so
  // the selection order changes the training columns.
  for (const size_t i : select(scores, s.top)) {
    const auto members = members_of(candidates[i]);
    const std::vector<int64_t> keys = combined_keys(members, n_rows);
    OrderedCtrStats st = ordered_ctr_permutation_stats(p0, s.smooth, keys, y, n_rows, s.permutations, rng);
    std::vector<double> contrast(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
      // The training contrast sums the members' out-of-block statistics, whereas apply_ordered_ctr
      // sums their full-data map values.
      double sum = members[0]->training[r];
      for (size_t j = 1; j < members.size(); ++j) sum += members[j]->training[r];
      contrast[r] = size == 2 ? st.statistic[r] + sum * (-0.5) : st.statistic[r] + sum / (-3.0);
    }
    out.push_back(std::move(st.statistic));
    out.push_back(std::move(st.count));
    out.push_back(std::move(contrast));
    if (size == 2) {
      m.ordered_ctr_pair_features.push_back({members[0]->feature, members[1]->feature});
      m.ordered_ctr_pair_maps.push_back(std::move(st.statistic_map));
      m.ordered_ctr_pair_count_maps.push_back(std::move(st.count_map));
    } else {
      m.ordered_ctr_triple_features.push_back(
          {members[0]->feature, members[1]->feature, members[2]->feature});
      m.ordered_ctr_triple_maps.push_back(std::move(st.statistic_map));
      m.ordered_ctr_triple_count_maps.push_back(std::move(st.count_map));
    }
  }
}

ColumnList fit_single_target(VelloxModel& m, std::span<const double> x, std::span<const double> y,
                             uint64_t n_rows, uint64_t n_cols, const CtrSettings& s) {
  // fit_ordered_ctr has already returned when n_rows is 0, so this mean is defined. It serves as
  // the stored global prior and as the prior of every single entry and combination.
  double total = 0.0;
  for (uint64_t r = 0; r < n_rows; ++r) total += y[r];
  const double p0 = total / static_cast<double>(n_rows);
  m.ordered_ctr_prior = p0;

  const std::vector<uint64_t> chosen = ranked_features(m, x, n_rows, n_cols, s, [&](const auto& keys) {
    return single_score(keys, y, p0, s);
  });
  if (chosen.empty()) return {};

  // The generator is created only after ranking, so scoring draws nothing from it.
  Rng rng(m.seed ^ kShuffleSeedMix);
  ColumnList out;
  std::vector<KeptFeature> kept;
  kept.reserve(chosen.size());
  m.ordered_ctr_maps.reserve(chosen.size());
  for (const uint64_t f : chosen) {
    // Pointers into ordered_ctr_maps are taken only after this loop, once no further push_back can
    // move its elements.
    KeptFeature k{f, feature_keys(x, n_rows, n_cols, f), nullptr, {}};
    OrderedCtrStats st = ordered_ctr_permutation_stats(p0, s.smooth, k.keys, y, n_rows, s.permutations, rng);
    k.training = st.statistic;
    out.push_back(std::move(st.statistic));
    out.push_back(std::move(st.count));
    m.ordered_ctr_priors.push_back(p0);
    m.ordered_ctr_maps.push_back(std::move(st.statistic_map));
    m.ordered_ctr_count_maps.push_back(std::move(st.count_map));
    kept.push_back(std::move(k));
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    kept[i].map = &m.ordered_ctr_maps[i];
    m.ordered_ctr_features.push_back(kept[i].feature);
  }
  fit_combinations(m, kept, 2, y, n_rows, p0, s, rng, out);
  // Triples are fitted only for "binary", and only with at least three kept features.
  if (s.binary && kept.size() > 2) fit_combinations(m, kept, 3, y, n_rows, p0, s, rng, out);
  return out;
}

// ---- "multiclass" ----

bool usable_label(double y) { return std::isfinite(y) && y >= 0.0; }
// Rounds to the nearest class and saturates; callers check usable_label first, so negative and NaN
// labels never reach it.
uint64_t label_class(double y) { return saturating_cast<uint64_t>(std::round(y)); }

// Log-likelihood gain of the smoothed class frequencies of each category over
// the class priors, over the counted rows; categories walked in order of
// first appearance, classes ascending.
double multiclass_score(std::span<const int64_t> keys, const std::vector<int64_t>& row_class,
                        const std::vector<double>& priors, const CtrSettings& s) {
  // Rows without a counted class are skipped. Groups are numbered by first appearance and cells by
  // (group, class), with an index equal to the current size meaning a new entry. Keys are
  // reinterpreted as unsigned for the group index.
  KeyIndex groups;
  KeyIndex cells;
  std::vector<uint64_t> group_n;
  std::vector<std::pair<size_t, uint64_t>> cell_of;  // (group, class) per cell
  std::vector<double> cell_n;
  for (size_t r = 0; r < keys.size(); ++r) {
    if (row_class[r] < 0) continue;
    const size_t g = groups.find_or_insert(static_cast<uint64_t>(keys[r]));
    if (g == group_n.size()) group_n.push_back(0);
    group_n[g] += 1;
    const uint64_t c = static_cast<uint64_t>(row_class[r]);
    const size_t cell = cells.find_or_insert(g, c);
    if (cell == cell_n.size()) {
      cell_of.push_back({g, c});
      cell_n.push_back(0.0);
    }
    cell_n[cell] += 1.0;
  }
  if (group_n.size() < 2) return 0.0;
  std::vector<size_t> order(cell_n.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting cells by (group, class) makes each group's cells contiguous with classes ascending, so
  // one cursor walks them in the loop below.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cell_of[a] < cell_of[b]; });
  double score = 0.0;
  uint64_t counted = 0;
  size_t at = 0;
  for (size_t g = 0; g < group_n.size(); ++g) {
    const size_t begin = at;
    while (at < order.size() && cell_of[order[at]].first == g) ++at;
    if (group_n[g] < s.min_count) continue;
    const double n = static_cast<double>(group_n[g]);
    double fitted = 0.0;
    double baseline = 0.0;
    for (size_t i = begin; i < at; ++i) {
      const uint64_t c = cell_of[order[i]].second;
      const double n_c = cell_n[order[i]];
      // The priors are already clamped, so the baseline logs are finite.
      const double p = clamp_prob((n_c + s.smooth * priors[c]) / (s.smooth + n));
      fitted += n_c * std::log(p);
      baseline += n_c * std::log(priors[c]);
    }
    score += fitted - baseline;
    counted += group_n[g];
  }
  return surviving(score, counted, s);
}

// Makes two passes over y: the largest rounded usable label sets the class count k, then rows
// lying within 1e-6 of an integer are counted for the class priors.
ColumnList fit_multiclass(VelloxModel& m, std::span<const double> x, std::span<const double> y,
                          uint64_t n_rows, uint64_t n_cols, const CtrSettings& s) {
  bool any = false;
  uint64_t largest = 0;
  for (uint64_t r = 0; r < n_rows; ++r) {
    if (!usable_label(y[r])) continue;
    any = true;
    largest = std::max(largest, label_class(y[r]));
  }
  // With no usable label, or only class 0, there is nothing to encode.
  if (!any || largest == 0) return {};
  // The class count is bounded before any per-class vector is allocated.
  if (largest >= kMaxClasses) throw InternalError("ordered statistics: class label beyond the class limit");
  const uint64_t k = largest + 1;
  // Class of a counted row (usable, within 1e-6 of its class), -1 otherwise.
  std::vector<int64_t> row_class(n_rows, -1);
  std::vector<double> class_rows(k, 0.0);
  double counted = 0.0;
  for (uint64_t r = 0; r < n_rows; ++r) {
    if (!usable_label(y[r])) continue;
    const uint64_t c = label_class(y[r]);
    // A label such as 1.5 rounds to a class but lies more than 1e-6 from it, so it is not counted
    // here. The one-hot targets below still mark it under its rounded class.
    if (std::fabs(y[r] - static_cast<double>(c)) > kClassTolerance) continue;
    row_class[r] = static_cast<int64_t>(c);
    class_rows[c] += 1.0;
    counted += 1.0;
  }
  if (counted == 0.0) return {};
  std::vector<double> priors(k);
  for (uint64_t c = 0; c < k; ++c) priors[c] = clamp_prob(class_rows[c] / counted);
  // The stored global prior is the uniform 1/k, used only when an entry's own prior is missing;
  // each entry stores its class prior.
  m.ordered_ctr_prior = 1.0 / static_cast<double>(k);

  const std::vector<uint64_t> chosen = ranked_features(m, x, n_rows, n_cols, s, [&](const auto& keys) {
    return multiclass_score(keys, row_class, priors, s);
  });
  if (chosen.empty()) return {};

  Rng rng(m.seed ^ kShuffleSeedMix);
  ColumnList out;
  std::vector<double> targets(n_rows);
  // Entries are produced feature by feature, then class by class: each kept feature yields k
  // consecutive entries of two columns each.
  for (const uint64_t f : chosen) {
    const std::vector<int64_t> keys = feature_keys(x, n_rows, n_cols, f);
    for (uint64_t c = 0; c < k; ++c) {
      for (uint64_t r = 0; r < n_rows; ++r) {
        // One target buffer is reused across classes; each pass sets it to 1 for rows of class c
        // and to 0 otherwise.
        targets[r] = usable_label(y[r]) && label_class(y[r]) == c ? 1.0 : 0.0;
      }
      OrderedCtrStats st =
          ordered_ctr_permutation_stats(priors[c], s.smooth, keys, targets, n_rows, s.permutations, rng);
      out.push_back(std::move(st.statistic));
      out.push_back(std::move(st.count));
      m.ordered_ctr_features.push_back(f);
      m.ordered_ctr_priors.push_back(priors[c]);
      m.ordered_ctr_maps.push_back(std::move(st.statistic_map));
      m.ordered_ctr_count_maps.push_back(std::move(st.count_map));
    }
  }
  return out;
}

}  // namespace

void clear_ordered_ctr(VelloxModel& m) {
  m.ordered_ctr_prior = 0.0;
  m.ordered_ctr_priors.clear();
  m.ordered_ctr_features.clear();
  m.ordered_ctr_maps.clear();
  m.ordered_ctr_count_maps.clear();
  m.ordered_ctr_pair_features.clear();
  m.ordered_ctr_pair_maps.clear();
  m.ordered_ctr_pair_count_maps.clear();
  m.ordered_ctr_triple_features.clear();
  m.ordered_ctr_triple_maps.clear();
  m.ordered_ctr_triple_count_maps.clear();
}

ColumnList fit_ordered_ctr(VelloxModel& m, std::span<const double> x, std::span<const double> y,
                           uint64_t n_rows, uint64_t n_cols) {
  clear_ordered_ctr(m);
  // Tables are cleared before this check, so a disabled or empty fit leaves the model with no
  // ordered statistics.
  if (n_cols == 0 || n_rows == 0 || !m.ordered_ctr || m.ordered_ctr_top_features == 0) return {};
  if (x.size() < n_rows * n_cols || y.size() < n_rows) {
    throw InternalError("ordered statistics: x or y shorter than the rows");
  }
  const CtrSettings s = settings_of(m);
  // Only the first n_rows targets are used, even when y is longer.
  const std::span<const double> targets = y.subspan(0, n_rows);
  if (m.task == "multiclass") return fit_multiclass(m, x, targets, n_rows, n_cols, s);
  return fit_single_target(m, x, targets, n_rows, n_cols, s);
}

}  // namespace vellox
