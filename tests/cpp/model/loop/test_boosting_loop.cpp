/*
 * Tests the per-round helpers of the boosting loop: depth schedules and per-round depth, lambda,
 * focal and rank-mix values; the early-stopping record and its log lines; the split of a tree's
 * rows into plain, honest, audit or calibration sets; grower choice; the audit fraction; and
 * expert admission. Each test starts from default_model and changes only the fields it checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/loop/boosting_loop_schedule.h"
#include "model/loop/boosting_loop_validation.h"
#include "model/loop/new_tree.h"
#include "model/params.h"
#include "model/loop/tree_production.h"
#include "model/loop/validation_loss.h"
#include "tree/bins/binning.h"

namespace vellox {
namespace {

// Runs normalise_parameters on a fresh model so each test begins from normalised defaults.
VelloxModel default_model() {
  VelloxModel m;
  normalise_parameters(m);
  return m;
}

// ---- schedules --------------------------------------------------------------

TEST(BoostingSchedule, ParsesPiecesAndSkipsUnreadableOnes) {
  struct Case {
    const char* text;
    PhaseSchedule want;
  };
  // Each piece is fraction:depth. A piece that fails to parse is dropped and the rest are kept.
  // "full" becomes the second argument of parse_schedule (6 here) and is case-sensitive. A leading
  // plus is accepted on either side, and fractions may be negative, infinite or in exponent form.
  // A negative, empty or over-64-bit depth makes the piece unreadable.
  const Case cases[] = {
      {"0.3:2, 0.7:full", {{0.3, 2}, {0.7, 6}}},
      {"0.5 :3", {}},                    // blank before the colon: value unreadable
      {"1:+4", {{1.0, 4}}},
      {"0.5:1:2", {}},                   // two colons
      {"  0.25: 3 ,,0.9:Full", {{0.25, 3}}},
      {"", {}},
      {"0.5:", {}},
      {"0.5:+", {}},
      {"0.5:-1", {}},
      {"+0.5:2,-1:3", {{0.5, 2}, {-1.0, 3}}},
      {"inf:2", {{std::numeric_limits<double>::infinity(), 2}}},
      {"0.5:18446744073709551616", {}},  // does not fit in 64 bits
      {"1e-1:5", {{0.1, 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_schedule(c.text, 6), c.want) << c.text;
  }
}

// With full depth 9 and default 4 over ten rounds, rounds 0–2 take 2 from the 0.3 pair and rounds
// 3–6 take 9 from the 0.7 pair. Rounds 7–9 match no pair and take the default, as an empty
// schedule always does.
TEST(BoostingSchedule, RoundDepthFollowsTheFirstMatchingPair) {
  const PhaseSchedule s = parse_schedule("0.3:2, 0.7:full", 9);
  std::vector<uint64_t> depths;
  for (uint64_t r = 0; r < 10; ++r) depths.push_back(round_depth(s, r, 10, 4));
  EXPECT_EQ(depths, (std::vector<uint64_t>{2, 2, 2, 9, 9, 9, 9, 4, 4, 4}));
  EXPECT_EQ(round_depth({}, 0, 10, 4), 4u);
}

TEST(BoostingSchedule, LambdaAndBinarySchedules) {
  // Growth 1 doubles the base lambda from 2 to 4 by round 4, the last of five rounds. Round 0 and
  // growth 0 both leave it at the base.
  EXPECT_EQ(round_lambda(2.0, 1.0, 0, 1), 2.0);
  EXPECT_EQ(round_lambda(2.0, 1.0, 4, 5), 4.0);
  EXPECT_EQ(round_lambda(2.0, 0.0, 4, 5), 2.0);
  // Focal term on in rounds 0..4 of 10 with end_frac 0.5; end_frac 0 keeps it.
  for (uint64_t r = 0; r < 10; ++r) {
    EXPECT_EQ(scheduled_focus(2.0, 0.5, round_progress(r, 10)), r < 5 ? 2.0 : 0.0) << r;
    EXPECT_EQ(scheduled_focus(2.0, 0.0, round_progress(r, 10)), 2.0);
  }
  // The rank mix works the other way round: it is 0 before the start fraction 0.3 and the full 0.4
  // from round 3 of 10.
  EXPECT_EQ(scheduled_rank_mix(0.4, 0.3, round_progress(2, 10)), 0.0);
  EXPECT_EQ(scheduled_rank_mix(0.4, 0.3, round_progress(3, 10)), 0.4);
}

// ---- validation record ------------------------------------------------------

TEST(EarlyStoppingRecord, EqualAndNaNLossesAreNoImprovement) {
  // record(loss, tree_count, patience) returns true once training should stop. A loss of 0.5 at
  // one tree is the first best. The equal loss at two trees is one non-improvement, and at three
  // trees a second one, which meets patience 2; the best stays at one tree.
  EarlyStopping s;
  EXPECT_FALSE(s.record(0.5, 1, 2));
  EXPECT_EQ(s.best_tree_count, 1u);
  EXPECT_FALSE(s.record(0.5, 2, 2));
  EXPECT_TRUE(s.record(0.5, 3, 2));
  EXPECT_EQ(s.best_loss, 0.5);
  EXPECT_EQ(s.best_tree_count, 1u);

  // A NaN loss never improves, so best_tree_count stays 0 and the third NaN reaches patience 3.
  EarlyStopping nan_run;
  const double nan = std::nan("");
  EXPECT_FALSE(nan_run.record(nan, 1, 3));
  EXPECT_FALSE(nan_run.record(nan, 2, 3));
  EXPECT_TRUE(nan_run.record(nan, 3, 3));
  EXPECT_EQ(nan_run.best_tree_count, 0u);

  // Patience 0 turns stopping off.
  EarlyStopping never;
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(never.record(1.0, i, 0));
}

TEST(EarlyStoppingRecord, LineFormats) {
  // Losses print in fixed notation with six decimals, so 0.12345651 becomes 0.123457. Fields are
  // tab-separated after the bracketed round. NaN prints as NaN, and infinities as inf or -inf.
  EXPECT_EQ(validation_line(3, 0.12345651, 0.1, 7), "[3]\tvalid-loss=0.123457\tbest=0.100000\tbest_trees=7\n");
  EXPECT_EQ(validation_line(1, std::nan(""), std::numeric_limits<double>::infinity(), 0),
            "[1]\tvalid-loss=NaN\tbest=inf\tbest_trees=0\n");
  EXPECT_EQ(format_loss(-std::numeric_limits<double>::infinity()), "-inf");
  // Fixed notation never switches to an exponent: the largest double prints as its 309 integer
  // digits followed by .000000.
  const std::string big = format_loss(1.7976931348623157e308);
  EXPECT_EQ(big.size(), 309u + 7u);
  EXPECT_EQ(big.substr(0, 17), "17976931348623157");
  EXPECT_EQ(big.substr(big.size() - 7), ".000000");
  EXPECT_EQ(early_stopping_line(12, 4), "early stopping at round 12, best_trees=4\n");
}

// prints_validation_line(round, every, is_last) selects round 1, every round whose 1-based number
// is a multiple of 5, and the last round. printed holds 1-based numbers, so round 11 appears as
// 12. An interval of 0 prints nothing, even on the last round.
TEST(EarlyStoppingRecord, VerboseRounds) {
  std::vector<uint64_t> printed;
  for (uint64_t r = 0; r < 12; ++r) {
    if (prints_validation_line(r, 5, r == 11)) printed.push_back(r + 1);
  }
  EXPECT_EQ(printed, (std::vector<uint64_t>{1, 5, 10, 12}));
  EXPECT_FALSE(prints_validation_line(0, 0, true));
}

// ---- row partition and grower choice ----------------------------------------

std::vector<uint32_t> iota_rows(size_t n) {
  std::vector<uint32_t> r(n);
  std::iota(r.begin(), r.end(), 0u);
  return r;
}

TEST(TreeRowPartition, HonestAndAuditSizes) {
  VelloxModel m = default_model();
  Rng rng(1);
  m.honest = true;
  m.honest_fraction = 0.5;
  // Seven rows at fraction 0.5 give four estimation rows and three grower rows, so the odd row
  // goes to estimation.
  TreeRows h = partition_tree_rows(m, iota_rows(7), 7, "depthwise", false, 0.0, false, 0, 0, rng);
  EXPECT_EQ(h.mode, RowMode::Honest);
  EXPECT_EQ(h.estimation.size(), 4u);
  EXPECT_EQ(h.grower.size(), 3u);
  // With honest_fraction <= 0 and no subsampling the fraction is clamped to 0.1.
  m.honest_fraction = 0.0;
  h = partition_tree_rows(m, iota_rows(100), 100, "depthwise", false, 0.0, false, 0, 0, rng);
  EXPECT_EQ(h.estimation.size(), 10u);
  EXPECT_TRUE(h.in_bag.empty());
  // Together the two lists are the sampled rows.
  std::vector<uint32_t> all = h.grower;
  all.insert(all.end(), h.estimation.begin(), h.estimation.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, iota_rows(100));

  m.honest = false;
  // An audit fraction of 0.3 on 32 rows holds out 10 rows (9.6 becomes 10) and sets combine_mode
  // 2.
  TreeRows a = partition_tree_rows(m, iota_rows(32), 32, "depthwise", false, 0.3, false, 0, 0, rng);
  EXPECT_EQ(a.mode, RowMode::Audit);
  EXPECT_EQ(a.estimation.size(), 10u);
  EXPECT_EQ(a.combine_mode, 2u);
  // Here 0.1 of 40 rows would be 4, yet 8 rows are held out.
  a = partition_tree_rows(m, iota_rows(40), 40, "depthwise", false, 0.1, false, 0, 0, rng);
  EXPECT_EQ(a.estimation.size(), 8u);
  // No audit below 32 rows, for other policies or with extra trees.
  EXPECT_EQ(partition_tree_rows(m, iota_rows(31), 31, "depthwise", false, 0.3, false, 0, 0, rng).mode,
            RowMode::Plain);
  // Policy names match case-sensitively, so "Depthwise" counts as another policy.
  EXPECT_EQ(partition_tree_rows(m, iota_rows(64), 64, "Depthwise", false, 0.3, false, 0, 0, rng).mode,
            RowMode::Plain);
  EXPECT_EQ(partition_tree_rows(m, iota_rows(64), 64, "depthwise", true, 0.3, false, 0, 0, rng).mode,
            RowMode::Plain);
}

// Large row sets shuffle with the generator's words computed in bulk: the
// permutation and the generator's later draws must be those of Rng::shuffle.
TEST(TreeRowPartition, BulkShuffleMatchesGeneratorShuffle) {
  // The sizes lie on both sides of 4096 and well above it. Row ids 3i+1, with a total of 3n+1,
  // keep ids distinct from positions.
  VelloxModel m = default_model();
  m.honest = true;
  m.honest_fraction = 0.25;
  for (const size_t n : {size_t{4095}, size_t{4096}, size_t{5003}, size_t{80000}, size_t{131073}}) {
    for (const uint64_t seed : {uint64_t{0}, uint64_t{7}}) {
      Rng rng(seed);
      Rng want_rng(seed);
      for (int k = 0; k < static_cast<int>(seed % 5); ++k) {  // start mid-buffer
        rng.next_u32();
        want_rng.next_u32();
      }
      std::vector<uint32_t> rows(n);
      for (size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(3 * i + 1);
      const TreeRows h = partition_tree_rows(m, rows, 3 * n + 1, "depthwise", false, 0.0, false, 0, 0, rng);
      want_rng.shuffle(std::span<uint32_t>(rows));
      std::vector<uint32_t> got = h.grower;
      got.insert(got.end(), h.estimation.begin(), h.estimation.end());
      // Grower rows followed by estimation rows must reproduce the shuffled order exactly, so the
      // grower set is the head of the permutation.
      ASSERT_EQ(got, rows) << n << " rows, seed " << seed;
      // (n + 2) / 4 is n/4 rounded to nearest; for example, 5003 rows give 1251 estimation rows
      // (1250.75).
      EXPECT_EQ(h.estimation.size(), (n + 2) / 4);
      // Seventy further draws confirm that the partition used up exactly as many generator words
      // as Rng::shuffle.
      for (int k = 0; k < 70; ++k) ASSERT_EQ(rng.next_u32(), want_rng.next_u32());
    }
  }
}

TEST(TreeRowPartition, HonestOutOfBagRows) {
  VelloxModel m = default_model();
  m.honest = true;
  m.honest_fraction = 0.0;
  m.subsample_rate = 0.5;
  Rng rng(3);
  const std::vector<uint32_t> sampled = {5, 1, 70, 3};
  // With subsampling and fraction 0, the sampled rows grow the tree in their given order, and the
  // 68 of 72 rows outside the sample become estimation rows.
  const TreeRows h = partition_tree_rows(m, sampled, 72, "depthwise", false, 0.0, false, 0, 0, rng);
  EXPECT_EQ(h.grower, sampled);
  EXPECT_EQ(h.estimation.size(), 68u);
  ASSERT_EQ(h.in_bag.size(), 2u);
  // in_bag is a bitmask over all 72 rows in 64-bit words: rows 1, 3 and 5 set bits in word 0, and
  // row 70 sets bit 6 of word 1.
  EXPECT_EQ(h.in_bag[0], (1ull << 1) | (1ull << 3) | (1ull << 5));
  EXPECT_EQ(h.in_bag[1], 1ull << 6);
}

TEST(TreeRowPartition, CalibrationRowsFollowTheRowHash) {
  VelloxModel m = default_model();
  m.expert_min_leaf = 1;
  m.expert_min_cal = 1;
  Rng rng(0);
  // Calibration membership is decided per row by is_calibration_row on the model seed. Only a
  // range of 50 to 150 of the 400 rows is checked, and no calibration row may reach the grower.
  const TreeRows c = partition_tree_rows(m, iota_rows(400), 400, "depthwise", false, 0.0, true, 2, 1, rng);
  ASSERT_EQ(c.mode, RowMode::Calibration);
  EXPECT_GT(c.calibration.size(), 50u);
  EXPECT_LT(c.calibration.size(), 150u);
  for (uint32_t q : c.calibration) EXPECT_TRUE(is_calibration_row(m.seed, q, 2, 1));
  for (uint32_t q : c.grower) EXPECT_FALSE(is_calibration_row(m.seed, q, 2, 1));
  // Too few calibration rows: plain rows, no experts.
  m.expert_min_cal = 1000;
  EXPECT_EQ(partition_tree_rows(m, iota_rows(400), 400, "depthwise", false, 0.0, true, 2, 1, rng).mode,
            RowMode::Plain);
}

TEST(TreeRowPartition, GrowerChoice) {
  TreeRows honest;
  honest.mode = RowMode::Honest;
  honest.combine_mode = 1;
  honest.estimation = {1, 2};
  // Honest mode with combine_mode 1, estimation rows, lowercase "depthwise" and no extra trees
  // selects the honest grower. The capitalised name, extra trees, combine_mode 0, or combine_mode
  // 2 without estimation rows each give Depthwise instead.
  EXPECT_EQ(choose_grower("depthwise", honest, false), GrowerKind::Honest);
  EXPECT_EQ(choose_grower("Depthwise", honest, false), GrowerKind::Depthwise);
  EXPECT_EQ(choose_grower("depthwise", honest, true), GrowerKind::Depthwise);
  honest.combine_mode = 0;
  EXPECT_EQ(choose_grower("depthwise", honest, false), GrowerKind::Depthwise);
  honest.combine_mode = 2;
  honest.estimation.clear();
  EXPECT_EQ(choose_grower("depthwise", honest, false), GrowerKind::Depthwise);
  const TreeRows plain;
  EXPECT_EQ(choose_grower("leafwise", plain, false), GrowerKind::Leafwise);
  // trunk1_balanced maps to the leafwise grower, while adaptive and unknown names fall back to
  // depthwise.
  EXPECT_EQ(choose_grower("trunk1_balanced", plain, false), GrowerKind::Leafwise);
  EXPECT_EQ(choose_grower("oblivious", plain, false), GrowerKind::Oblivious);
  EXPECT_EQ(choose_grower("adaptive", plain, false), GrowerKind::Depthwise);
  EXPECT_EQ(choose_grower("no such policy", plain, false), GrowerKind::Depthwise);
}

// Builds bins with n_numeric uniform columns in [0, 1), followed by one categorical column per
// entry of categories holding integer codes below that count. The fixed seed 5 makes equal
// arguments give equal bins.
BinnedData categorical_bins(size_t n_rows, size_t n_numeric, std::vector<uint64_t> categories) {
  std::mt19937_64 rng(5);
  const size_t n_cols = n_numeric + categories.size();
  std::vector<double> x(n_rows * n_cols);
  std::vector<bool> cat(n_cols, false);
  for (size_t c = n_numeric; c < n_cols; ++c) cat[c] = true;
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t c = 0; c < n_cols; ++c) {
      x[r * n_cols + c] = c < n_numeric ? std::uniform_real_distribution<double>(0, 1)(rng)
                                        : static_cast<double>(rng() % categories[c - n_numeric]);
    }
  }
  return binned_data_from_columns(x, n_rows, n_cols, 64, cat, 0);
}

TEST(TreeRowPartition, AuditFractionScoresTheCategoricalColumns) {
  VelloxModel m = default_model();
  // Four numeric columns and two categorical ones with 100 categories each:
  // 0.18 + 0.12 + 0.28 * min(sqrt(101 / 2000), 1) + 0.52 * min(ln(201) / ln(2001), 1.2).
  const BinnedData d = categorical_bins(2000, 4, {100, 100});
  // The score in the comment comes to about 0.73, and the fraction returned for it is 0.3. With
  // 255 rows, a leafwise policy or extra trees there is no audit.
  EXPECT_EQ(audit_fraction(m, d, 2000, "depthwise", false), 0.3);
  EXPECT_EQ(audit_fraction(m, d, 255, "depthwise", false), 0.0);
  EXPECT_EQ(audit_fraction(m, d, 2000, "leafwise", false), 0.0);
  EXPECT_EQ(audit_fraction(m, d, 2000, "depthwise", true), 0.0);
  // All numeric: no audit; few categories: no audit.
  EXPECT_EQ(audit_fraction(m, categorical_bins(2000, 4, {}), 2000, "depthwise", false), 0.0);
  EXPECT_EQ(audit_fraction(m, categorical_bins(2000, 4, {5, 5}), 2000, "depthwise", false), 0.0);
  // A single categorical column among fewer than 8 features: no audit.
  EXPECT_EQ(audit_fraction(m, categorical_bins(2000, 4, {500}), 2000, "depthwise", false), 0.0);
  // The explicit fraction applies with a combine mode.
  m.split_audit_fraction = 0.4;
  m.complement_debias_mode = 1;
  // An explicit split_audit_fraction with complement_debias_mode set is returned as is, even for
  // 50 all-numeric rows with leafwise growth and extra trees.
  EXPECT_EQ(audit_fraction(m, categorical_bins(50, 2, {}), 50, "leafwise", true), 0.4);
}

TEST(NewTree, ExpertAdmission) {
  VelloxModel m = default_model();
  m.task = "binary";
  // A binary task also needs expert_leaf_admission. With it, {false, true} is admitted but {true,
  // true} is not. Two trees per round or a poisson task refuse admission.
  EXPECT_FALSE(experts_admissible(m, {false, true}));
  m.expert_leaf_admission = true;
  EXPECT_TRUE(experts_admissible(m, {false, true}));
  EXPECT_FALSE(experts_admissible(m, {true, true}));
  m.n_trees_per_round = 2;
  EXPECT_FALSE(experts_admissible(m, {false}));
  m.n_trees_per_round = 1;
  m.task = "poisson";
  EXPECT_FALSE(experts_admissible(m, {false}));
}

}  // namespace
}  // namespace vellox
