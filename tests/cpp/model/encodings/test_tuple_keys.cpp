#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/encodings/tuple_keys.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

int64_t key_of(std::vector<double> row) {
  std::vector<uint64_t> tuple(row.size());
  for (size_t c = 0; c < row.size(); ++c) tuple[c] = c;
  return hash_tuple_keys(row, 1, row.size(), tuple)[0];
}

// Keys worked out by hand from the hash: rounding halves away from zero,
// saturation at the i64 range, column order mattering.
TEST(TupleKeys, KnownKeys) {
  struct Case {
    std::vector<double> row;
    int64_t key;
  };
  const Case cases[] = {
      {{0.0}, 8553630041458514877},
      {{3.0}, 897516580932769398},
      {{2.5}, 897516580932769398},
      {{3.4}, 897516580932769398},
      {{3.49}, 897516580932769398},
      {{2.6}, 897516580932769398},
      {{-2.5}, 1422650982580535437},
      {{-2.4}, 8857728119407562660},
      {{1e300}, 3361675249490176360},
      {{9.3e18}, 3361675249490176360},
      {{1.0, 2.0}, 6912000558662313897},
      {{2.0, 1.0}, 4041491205425009200},
  };
  for (const Case& c : cases) EXPECT_EQ(key_of(c.row), c.key) << c.row[0];
}

TEST(TupleKeys, MissingAndEmptyTuples) {
  // Row-major 3 x 2: a NaN or infinity anywhere in the tuple misses the key.
  const std::vector<double> x = {1.0, kNaN, -kInf, 2.0, 5.0, 6.0};
  const std::vector<int64_t> both = hash_tuple_keys(x, 3, 2, std::vector<uint64_t>{0, 1});
  EXPECT_EQ(both[0], MISSING_TUPLE_KEY);
  EXPECT_EQ(both[1], MISSING_TUPLE_KEY);
  EXPECT_GE(both[2], 0);
  const std::vector<int64_t> first = hash_tuple_keys(x, 3, 2, std::vector<uint64_t>{0});
  EXPECT_GE(first[0], 0);
  EXPECT_EQ(first[1], MISSING_TUPLE_KEY);
  // No columns: the fixed key for every row, NaN rows included, nothing read.
  EXPECT_EQ(hash_tuple_keys(x, 3, 2, {}), std::vector<int64_t>(3, EMPTY_TUPLE_KEY));
  EXPECT_EQ(EMPTY_TUPLE_KEY, 683565275);
  EXPECT_EQ(hash_tuple_keys({}, 0, 2, std::vector<uint64_t>{1}).size(), 0u);
}

TEST(TupleKeys, GroupCountSumWalksTheShorterLength) {
  const std::vector<int64_t> keys = {5, 5, 7, 9};
  const GroupStats s = group_count_sum(keys, std::vector<double>{1.0, 2.0, 4.0});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.keys, (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(s.counts, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(s.sums, (std::vector<double>{3.0, 4.0}));
  EXPECT_EQ(s.find(7), 1u);
  EXPECT_EQ(s.find(9), KeyIndex::kAbsent);
  // The missing key is an ordinary key here.
  EXPECT_EQ(group_count_sum(std::vector<int64_t>{MISSING_TUPLE_KEY}, std::vector<double>{1.0}).size(), 1u);
}

TEST(TupleKeys, CandidateScore) {
  const std::vector<double> prior = {0.5};
  EXPECT_EQ(score_tuple_candidate(std::vector<int64_t>{1, 1, 2, 2}, std::vector<double>{1, 1, 0, 0}, 1,
                                  prior, 1.0),
            0.5019290030351723);
  EXPECT_EQ(score_tuple_candidate(std::vector<int64_t>(3, MISSING_TUPLE_KEY), std::vector<double>{1, 0, 1},
                                  1, prior, 1.0),
            0.0);
  EXPECT_EQ(score_tuple_candidate(std::vector<int64_t>{4, MISSING_TUPLE_KEY, 4}, std::vector<double>{1, 0, 0},
                                  1, prior, 1.0),
            0.0);
  // Two dimensions: terms added group by group in order of first appearance,
  // dimensions ascending, each rounded on its own.
  const std::vector<int64_t> keys = {9, 3, 9, 3, 7};
  const std::vector<double> targets = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0};
  const std::vector<double> p = {0.3, 0.7};
  const double smooth = 0.25;
  // Groups 9: rows 0, 2 -> n 2, S (2, 0); 3: rows 1, 3 -> n 2, S (0, 2); 7: row 4 -> n 1, S (1, 0).
  const auto term = [&](double n, double s, double prior_d) {
    const double diff = s - n * prior_d;
    return diff * diff / (n + smooth);
  };
  double u = 0.0;
  u += term(2, 2, 0.3);
  u += term(2, 0, 0.7);
  u += term(2, 0, 0.3);
  u += term(2, 2, 0.7);
  u += term(1, 1, 0.3);
  u += term(1, 0, 0.7);
  EXPECT_EQ(score_tuple_candidate(keys, targets, 2, p, smooth), u / std::pow(std::log(3.0) + 1.0, 0.539));
}

}  // namespace
}  // namespace vellox
