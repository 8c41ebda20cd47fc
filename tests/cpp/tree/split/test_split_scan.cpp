/*
 * Tests the per-feature split scan against literal scalar references and hand-worked numbers.
 * ref_chain and ref_numeric restate the gain chain and the look-ahead judging of thresholds in
 * plain loops. The random test requires split_scan_histogram to match them bit for bit. Further
 * tests pin worked gains for rows with and without missing rows, each penalty, noise seeding,
 * monotone rejection, interval and categorical sets, and the thinning of boundary candidates,
 * which literal_thinning restates with a full stable sort. histogram_data and rows_data build just
 * enough BinnedData for these scans.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "test_histogram_fixture.h"
#include "tree/split/split_scan.h"
#include "util/numeric.h"

namespace vellox {
namespace {

// Gain of a candidate that is not a split; a one-bin feature is expected to return exactly this.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Bin layout only: enough for scans over histograms the test supplies.
BinnedData histogram_data(std::vector<uint64_t> bins, std::vector<bool> categorical = {}) {
  // One entry per feature in each per-feature vector: numeric features get as many zero edges as
  // bins and categorical ones one fewer, and no feature starts out flagged as having missing rows.
  BinnedData d;
  d.n_features = bins.size();
  d.n_raw_features = bins.size();
  for (size_t f = 0; f < bins.size(); ++f) {
    // categorical may be shorter than bins; features past its end are numeric.
    const bool cat = f < categorical.size() && categorical[f];
    d.bin_edges.push_back(std::vector<double>(cat ? bins[f] - 1 : bins[f], 0.0));
    d.is_categorical.push_back(cat);
    d.feature_has_missing.push_back(false);
  }
  return d;
}

// Bins given per row, plus rows whose bin is MISSING_BIN.
BinnedData rows_data(const std::vector<uint16_t>& bins, uint64_t nb, bool categorical = false) {
  // A single feature with nb bins whose whole bin_indices column is the given rows; it is flagged
  // as having missing rows as soon as any row holds MISSING_BIN.
  BinnedData d = histogram_data({nb}, {categorical});
  d.n_rows = bins.size();
  d.bin_indices = bins;
  for (uint16_t b : bins) d.feature_has_missing[0] = d.feature_has_missing[0] || b == MISSING_BIN;
  return d;
}

// Zero lambda and a near-zero minimum child weight, so worked gains reduce to G*G/H sums and any
// child with positive hessian qualifies.
SplitScanParams plain_params() {
  SplitScanParams p;
  p.lambda = 0.0;
  p.min_child_weight = 1e-10;
  return p;
}

// ---------------------------------------------------------------------------
// A literal, scalar rendering of the threshold scan and its gain chain, to pin
// the blocked and vectorised scan bit for bit.
double soft(double x, double l1) { return l1 <= 0 ? x : (x > l1 ? x - l1 : (x < -l1 ? x + l1 : 0.0)); }
// soft shrinks g toward zero by l1 and gives 0 inside [-l1, l1]; term is the leaf score
// soft(g)^2/(h + lambda). With l1 = 0.5, soft(2) = 1.5.
double term(double g, double h, double lambda, double l1) { return soft(g, l1) * soft(g, l1) / (h + lambda); }

double ref_chain(const BinnedData& d, uint64_t f, uint64_t nb, GradHessSum node, GradHessSum miss,
                 const SplitScanParams& p, double lg, double lh, double rg, double rh, uint64_t w) {
  const double G = node.grad, H = node.hess, lam = p.lambda;
  // Base gain is half of the left plus right score minus the node score, less gamma. Left (-2,1),
  // right (2,1), node (0,2) and lambda 0 give 0.5 * (4 + 4 - 0) = 4.
  double v = 0.5 * ((term(lg, lh, lam, p.l1) + term(rg, rh, lam, p.l1)) - term(G, H, lam, p.l1)) - p.gamma;
  // The gain penalty subtracts half the penalty times the growth in inverse hessians from the node
  // to its children.
  if (p.gain_penalty > 0) v -= 0.5 * p.gain_penalty * (1.0 / (lam + lh) + 1.0 / (lam + rh) - 1.0 / (H + lam));
  const double sp = d.split_pessimism;
  // Pessimism touches finite positive gains only. P grows with the log of features times
  // thresholds (at least log 2). The gain is shrunk by m/(m+P), with m the smaller child hessian,
  // and then P times the nonnegative inverse-hessian growth D is subtracted.
  if (sp > 0 && std::isfinite(v) && v > 0) {
    const double P = sp * std::log(std::max<double>(double(std::max<uint64_t>(d.n_features, 1) * std::max<uint64_t>(nb - 1, 1)), 2.0));
    const double m = std::fmax(std::fmin(lh, rh), 0.0);
    const double D = std::fmax(0.0, 0.5 * (1.0 / std::fmax(lam + lh, 1e-12) + 1.0 / std::fmax(lam + rh, 1e-12) -
                                           1.0 / std::fmax(H + lam, 1e-12)));
    v = v * m / std::fmax(m + P, 1e-12) - P * D;
  }
  // The contrast penalty is the library's own function, so the reference pins only where in the
  // chain it is applied.
  v = apply_split_contrast_penalty(d, f, nb - 1, v, lg, lh, rg, rh, lam, p.l1);
  const double hn = H - miss.hess;
  // When the node has both missing and non-missing hessian, every variant pays 0.5 * log(1 + H);
  // with H = 4 that is 0.5 * log 5.
  if (miss.hess > 1e-12 && std::fmax(hn, 0.0) > 1e-12) v -= 0.5 * std::log(1.0 + std::fmax(H, 0.0));
  // Noise multiplies positive gains only. w is mixed by shift-xor-multiply, and the signed 64-bit
  // result over the constant gives a factor in [-1, 1), so the gain moves by at most noise_scale
  // of itself.
  if (p.noise_scale > 0 && v > 0) {
    uint64_t x = w;
    x ^= x >> 32;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    v *= 1.0 + p.noise_scale * (double(int64_t(x)) / 9223372036854775808.0);
  }
  return v;
}

// Scans thresholds t = 0..nb-2 with running left sums. Variant 0 sends missing rows left; variant
// 1 sends them right and runs only when both is set. A threshold's score waits for the next scored
// threshold of the same variant. The last pending threshold of each variant is judged on its own.
SplitCandidate ref_numeric(const BinnedData& d, uint64_t f, const std::vector<double>& gs,
                           const std::vector<double>& hs, GradHessSum miss, GradHessSum node,
                           const SplitScanParams& p, int8_t mono, bool both) {
  const uint64_t nb = gs.size();
  // Per-feature noise base. Each threshold and variant hashes B + 2t + var, so the two variants of
  // one threshold draw different noise.
  const uint64_t B = (p.seed * 0x9E3779B97F4A7C15ULL + f) * 0x517CC1B727220A95ULL;
  // Non-missing node totals; the right side is these minus the running left sums.
  const double Gn = node.grad - miss.grad, Hn = node.hess - miss.hess;
  // One pending threshold per variant, holding its raw gain until the next scored threshold of
  // that variant arrives.
  struct Pend { bool ok = false; uint64_t t = 0; double lg = 0, lh = 0, v = 0; } pend[2];
  double best = kNegInf;
  SplitCandidate out = SplitCandidate::none(f);
  // take keeps only a strictly greater finite score, so on ties the candidate judged first stays.
  auto take = [&](double s, const Pend& q, bool ml) {
    if (std::isfinite(s) && s > best) {
      best = s;
      out.gain = s;
      out.threshold_bin = q.t;
      out.missing_goes_left = ml;
      out.left_grad_sum = q.lg;
      out.left_hess_sum = q.lh;
    }
  };
  double GL = 0, HL = 0;
  // t + 1 < nb keeps the last bin on the right, so a one-bin feature yields no threshold and the
  // result stays none.
  for (uint64_t t = 0; t + 1 < nb; ++t) {
    GL += gs[t];
    HL += hs[t];
    // A threshold after a zero-hessian bin is not scored, but that bin's gradient still enters the
    // running sums.
    if (hs[t] == 0.0) continue;
    const double GR = Gn - GL, HR = Hn - HL;
    for (int var = 0; var < (both ? 2 : 1); ++var) {
      const double lg = var == 0 ? GL + miss.grad : GL, lh = var == 0 ? HL + miss.hess : HL;
      const double rg = var == 0 ? GR : GR + miss.grad, rh = var == 0 ? HR : HR + miss.hess;
      // Both children must reach min_child_weight; the negated test also drops NaN hessians.
      if (!(lh >= p.min_child_weight && rh >= p.min_child_weight)) continue;
      // Sign +1 requires the left leaf value -G/(lambda+H) to be no higher than the right one, and
      // -1 the reverse. Left (-3,1) and right (3,3) with lambda 1 give 1.5 against -0.75, which +1
      // rejects.
      if (mono != 0) {
        const double a = -lg / (p.lambda + lh), b = -rg / (p.lambda + rh);
        if (!(mono > 0 ? a <= b : a >= b)) continue;
      }
      const double v = ref_chain(d, f, nb, node, miss, p, lg, lh, rg, rh, B + 2 * t + var);
      if (!std::isfinite(v)) continue;
      // Judges the previous threshold now that its successor's gain v is known. A non-positive
      // gain stands; a positive gp becomes 0.75*gp + 0.25*clamp(v, 0, gp). Gains 10 then 2 give 8.
      if (pend[var].ok) {
        const double gp = pend[var].v;
        take(gp <= 0 ? gp : 0.75 * gp + 0.25 * std::fmax(0.0, std::fmin(gp, v)), pend[var], var == 0);
      }
      pend[var] = {true, t, lg, lh, v};
    }
  }
  // Each variant's last pending threshold has no successor and keeps 0.92 of a positive gain; a
  // lone threshold of gain 4 ends at 3.68.
  for (int var = 0; var < 2; ++var)
    if (pend[var].ok) take(pend[var].v > 0 ? 0.92 * pend[var].v : pend[var].v, pend[var], var == 0);
  return out;
}

// Exact equality throughout, since the reference must agree bit for bit. Child sums are compared
// only when a is a split.
void expect_same(const SplitCandidate& a, const SplitCandidate& b, const std::string& what) {
  EXPECT_EQ(a.gain, b.gain) << what;
  EXPECT_EQ(a.feature, b.feature) << what;
  EXPECT_EQ(a.threshold_bin, b.threshold_bin) << what;
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left) << what;
  EXPECT_EQ(a.is_cat, b.is_cat) << what;
  EXPECT_EQ(a.cat_mask, b.cat_mask) << what;
  if (a.is_split()) {
    EXPECT_EQ(a.left_grad_sum, b.left_grad_sum) << what;
    EXPECT_EQ(a.left_hess_sum, b.left_hess_sum) << what;
  }
}

// 400 random histograms with 2 to 301 bins, scanned as feature 1 of a three-feature layout under
// rotating settings.
TEST(SplitScanNumeric, MatchesLiteralScanForRandomHistogramsAndSettings) {
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> gd(0.0, 3.0);
  std::uniform_real_distribution<double> hd(0.0, 4.0);
  for (int trial = 0; trial < 400; ++trial) {
    const uint64_t nb = 2 + rng() % 300;
    BinnedData d = histogram_data({3, nb, 5});
    d.n_raw_features = (trial % 7 == 0) ? 1 : 3;  // sometimes an appended feature
    d.split_pessimism = trial % 3 == 0 ? 0.1 : 0.0;
    d.split_contrast_penalty = trial % 5 == 0 ? 0.05 : 0.0;
    std::vector<double> gs(nb), hs(nb);
    for (uint64_t b = 0; b < nb; ++b) {
      // The first third of bins leans positive so that real splits exist. About one bin in six
      // gets zero hessian to exercise the skipped thresholds.
      gs[b] = gd(rng) + (b < nb / 3 ? 2.0 : 0.0);
      hs[b] = (rng() % 6 == 0) ? 0.0 : hd(rng);
    }
    GradHessSum miss;
    // Odd trials carry missing rows, which the node totals include.
    if (trial % 2) miss = {gd(rng), hd(rng)};
    GradHessSum node = miss;
    for (uint64_t b = 0; b < nb; ++b) {
      node.grad += gs[b];
      node.hess += hs[b];
    }
    SplitScanParams p;
    p.lambda = (trial % 4) ? 1.0 : 0.0;
    p.l1 = trial % 6 == 1 ? 0.7 : 0.0;
    p.gamma = trial % 8 == 3 ? 0.2 : 0.0;
    p.min_child_weight = trial % 3 == 2 ? 3.0 : 1e-10;
    p.noise_scale = trial % 4 == 1 ? 0.3 : 0.0;
    p.gain_penalty = trial % 9 == 4 ? 0.5 : 0.0;
    p.seed = rng();
    // trial % 3 cycles the monotone sign through -1, 0 and +1.
    const int8_t mono = static_cast<int8_t>(int(trial % 3) - 1);
    const std::string what = "trial " + std::to_string(trial);
    // The reference tries the missing-right variant only when missing rows exist.
    const bool has_missing = miss.grad != 0.0 || miss.hess != 0.0;
    expect_same(split_scan_histogram(1, d, gs, hs, miss, node, p, mono),
                ref_numeric(d, 1, gs, hs, miss, node, p, mono, has_missing), what + " (histogram)");
  }
}

// Builds the 40-bin histogram of a generated feature and its missing sums by hand. Scanning
// straight from rows must match the reference with both variants, with and without noise.
TEST(SplitScanNumeric, ScanFromRowsTriesBothVariantsLikeTheLiteralScan) {
  const uint64_t n = 700;
  BinnedData d = testing_fixture::make_binned(n, {{40, false, 0.3}}, 5);
  std::vector<double> g, h;
  testing_fixture::make_grad_hess(d, 6, g, h);
  const std::vector<uint32_t> rows = testing_fixture::all_rows(n);
  const GradHessSum node = sum_grad_hess(g, h, rows);
  std::vector<double> gs(40, 0.0), hs(40, 0.0);
  GradHessSum miss;
  feature_histogram_with_missing(std::span<const uint16_t>(d.bin_indices), g, h, rows, gs, hs, miss);
  // Scratch is larger than the bin count and filled with 9.0, so a scan that read stale scratch
  // values would diverge from the reference.
  std::vector<double> scratch_g(64, 9.0), scratch_h(64, 9.0);
  for (double noise : {0.0, 0.5}) {
    SplitScanParams p = plain_params();
    p.lambda = 1.0;
    p.noise_scale = noise;
    p.seed = 77;
    expect_same(split_scan_feature(0, d, {g, h, rows}, node, p, 0, scratch_g, scratch_h),
                ref_numeric(d, 0, gs, hs, miss, node, p, 0, true), "rows");
  }
}

TEST(SplitScanNumeric, WorkedCases) {
  const BinnedData d = histogram_data({2, 3});
  const SplitScanParams p = plain_params();
  // One admissible threshold: 0.5 * (4 + 4 - 0) = 4, shrunk by 0.92.
  const SplitCandidate one = split_scan_histogram(0, d, std::vector<double>{-2, 2}, std::vector<double>{1, 1}, {},
                                                  {0, 2}, p, 0);
  EXPECT_EQ(one.gain, 0.92 * 4.0);
  EXPECT_EQ(one.threshold_bin, 0u);
  // Without missing rows only variant 0 runs, and it reports missing rows as going left.
  EXPECT_TRUE(one.missing_goes_left);
  EXPECT_EQ(one.left_grad_sum, -2.0);
  EXPECT_EQ(one.left_hess_sum, 1.0);

  // Raw gains 10 then 2 (gamma 2): the first is judged 0.75 * 10 + 0.25 * 2 = 8.
  SplitScanParams pg = p;
  pg.gamma = 2.0;
  const SplitCandidate two = split_scan_histogram(1, d, std::vector<double>{-6, 2, 4},
                                                  std::vector<double>{2, 2, 4}, {}, {0, 8}, pg, 0);
  // Threshold 1 ends at 0.92 * 2 = 1.84, so threshold 0 with 8 wins.
  EXPECT_EQ(two.gain, 8.0);
  EXPECT_EQ(two.threshold_bin, 0u);

  // A feature with a single bin is no split.
  const BinnedData single = histogram_data({1});
  const SplitCandidate none = split_scan_histogram(0, single, std::vector<double>{1}, std::vector<double>{1}, {},
                                                   {1, 1}, p, 0);
  // A none candidate still names its feature, with gain negative infinity.
  EXPECT_EQ(none.gain, kNegInf);
  EXPECT_EQ(none.feature, 0u);
}

// Rows: bin 0 (g -2), bin 1 (g -1), bin 2 (g 3), hessian 1 each; optionally a
// missing row (g -4, h 1).
TEST(SplitScanNumeric, WorkedCaseFromRowsWithAndWithoutMissingRows) {
  const std::vector<double> g{-2, -1, 3, -4}, h{1, 1, 1, 1};
  SplitScanParams p = plain_params();
  p.min_child_weight = 0.5;
  std::vector<double> sg(3), sh(3);
  {
    const BinnedData d = rows_data({0, 1, 2, MISSING_BIN}, 3);
    const std::vector<uint32_t> rows{0, 1, 2, 3};
    // The node (-4, 4) includes the missing row.
    const SplitCandidate c = split_scan_feature(0, d, {g, h, rows}, {-4, 4}, p, 0, sg, sh);
    // Both missing and non-missing hessian are present, so the missing penalty with H = 4 applies.
    const double mp = 0.5 * std::log(1.0 + 4.0);
    double v = 0.5 * ((49.0 / 3.0 + 9.0 / 1.0) - 16.0 / 4.0) - 0.0;  // missing left at t = 1
    v -= mp;
    // Threshold 1 is the last one, so its gain is judged at 0.92.
    EXPECT_EQ(c.gain, 0.92 * v);
    EXPECT_EQ(c.threshold_bin, 1u);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(c.left_grad_sum, -7.0);
    EXPECT_EQ(c.left_hess_sum, 3.0);
  }
  {
    const BinnedData d = rows_data({0, 1, 2}, 3);
    const std::vector<uint32_t> rows{0, 1, 2};
    const SplitCandidate c = split_scan_feature(0, d, {g, h, rows}, {0, 3}, p, 0, sg, sh);
    // Threshold 1 splits (-3, 2) from (3, 1), and the node gradient is 0.
    EXPECT_EQ(c.gain, 0.92 * (0.5 * ((9.0 / 2.0 + 9.0 / 1.0) - 0.0 / 3.0)));
    EXPECT_EQ(c.threshold_bin, 1u);
    EXPECT_TRUE(c.missing_goes_left);  // both variants tie; missing-left is judged first
  }
}

// Each penalty on a single threshold (left (-2, 1), right (2, 1), node (0, 2)),
// against its formula.
TEST(SplitScanNumeric, PenaltiesFollowTheirFormulas) {
  const std::vector<double> gs{-2, 2}, hs{1, 1};
  const double lam = 1.0;
  // With lambda 1, each child scores 4/2 and the node 0/3, giving 2.
  const double base = 0.5 * ((4.0 / 2.0 + 4.0 / 2.0) - 0.0 / 3.0);
  struct Case {
    const char* name;
    double gain_penalty, pessimism, contrast, noise, l1;
    double expect_v;
  };
  const double m = 1.0;
  const double P = 0.2 * std::log(2.0);  // F = 1, one threshold
  const double D = std::fmax(0.0, 0.5 * (1.0 / 2.0 + 1.0 / 2.0 - 1.0 / 3.0));
  // The child leaf values g/(lambda+h) differ by 2, so W = 2^2 / (1/2 + 1/2) = 4.
  const double d_vals = 2.0 / 2.0 - (-2.0) / 2.0;
  const double W = d_vals * d_vals / (1.0 / 2.0 + 1.0 / 2.0);
  const double L = std::fmax(std::log(2.0), 1.0);
  const uint64_t seed = 99;
  uint64_t x = (seed * 0x9E3779B97F4A7C15ULL + 0) * 0x517CC1B727220A95ULL;  // w = B + 2t, t = 0
  x ^= x >> 32;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 32;
  const double u = double(int64_t(x)) / 9223372036854775808.0;
  // l1 = 0.5 shrinks each child gradient from 2 to 1.5, while the node gradient 0 stays 0.
  const double s1 = 2.0 - 0.5;
  const Case cases[] = {
      {"none", 0, 0, 0, 0, 0, base},
      {"gain penalty", 0.6, 0, 0, 0, 0, base - 0.5 * 0.6 * (1.0 / 2.0 + 1.0 / 2.0 - 1.0 / 3.0)},
      {"pessimism", 0, 0.2, 0, 0, 0, base * m / std::fmax(m + P, 1e-12) - P * D},
      {"contrast", 0, 0, 0.1, 0, 0, base * clamp_keep_nan(1.0 - 0.1 * L / W, 0.0, 1.0)},
      {"noise", 0, 0, 0, 0.25, 0, base * (1.0 + 0.25 * u)},
      {"l1", 0, 0, 0, 0, 0.5, 0.5 * ((s1 * s1 / 2.0 + s1 * s1 / 2.0) - 0.0 / 3.0)},
  };
  for (const Case& c : cases) {
    BinnedData d = histogram_data({2});
    d.split_pessimism = c.pessimism;
    d.split_contrast_penalty = c.contrast;
    SplitScanParams p = plain_params();
    p.lambda = lam;
    p.gain_penalty = c.gain_penalty;
    p.noise_scale = c.noise;
    p.l1 = c.l1;
    p.seed = seed;
    const SplitCandidate r = split_scan_histogram(0, d, gs, hs, {}, {0, 2}, p, 0);
    // Each case has a single threshold, so the expected value is also judged at 0.92.
    EXPECT_EQ(r.gain, 0.92 * c.expect_v) << c.name;
  }
}

TEST(SplitScanNumeric, ContrastPenaltyCases) {
  BinnedData d = histogram_data({4, 4, 4});
  EXPECT_EQ(apply_split_contrast_penalty(d, 0, 3, 5.0, -1, 2, 1, 2, 1, 0), 5.0);  // c = 0: unchanged
  d.split_contrast_penalty = 0.1;
  // Left (1,2) and right (1,2) have equal values, and the penalty takes all of the positive gain.
  EXPECT_EQ(apply_split_contrast_penalty(d, 0, 3, 5.0, 1, 2, 1, 2, 1, 0), 0.0);   // equal child values
  EXPECT_EQ(apply_split_contrast_penalty(d, 0, 3, -1.0, -1, 2, 1, 2, 1, 0), -1.0);  // not positive: unchanged
  // An appended feature (index >= n_raw_features) is shrunk further.
  d.n_raw_features = 2;
  // Raw and appended features get identical child sums, so the ratio isolates the extra shrink 2 /
  // (2 + 0.01 * max(log 2, 1)).
  const double raw = apply_split_contrast_penalty(d, 1, 3, 5.0, -30, 2, 30, 2, 1, 0);
  const double appended = apply_split_contrast_penalty(d, 2, 3, 5.0, -30, 2, 30, 2, 1, 0);
  const double lq = std::fmax(std::log(2.0), 1.0);
  EXPECT_EQ(appended, raw * (2.0 / std::fmax(2.0 + 0.01 * lq, 1e-12)));
}

// Without noise the seed has no effect. With noise, the same seed repeats the gain and another
// seed changes it.
TEST(SplitScanNumeric, NoiseAndSeed) {
  const BinnedData d = histogram_data({16});
  std::vector<double> gs(16), hs(16, 1.0);
  for (int b = 0; b < 16; ++b) gs[b] = b < 5 ? -1.0 : 0.7;
  SplitScanParams p = plain_params();
  p.lambda = 1.0;
  // Node totals are the bin sums: five bins at -1 and eleven at 0.7.
  const GradHessSum node{-5.0 + 11 * 0.7, 16.0};
  p.seed = 1;
  const SplitCandidate quiet1 = split_scan_histogram(0, d, gs, hs, {}, node, p, 0);
  p.seed = 2;
  const SplitCandidate quiet2 = split_scan_histogram(0, d, gs, hs, {}, node, p, 0);
  EXPECT_EQ(quiet1.gain, quiet2.gain);
  p.noise_scale = 0.5;
  const SplitCandidate a = split_scan_histogram(0, d, gs, hs, {}, node, p, 0);
  const SplitCandidate b = split_scan_histogram(0, d, gs, hs, {}, node, p, 0);
  EXPECT_EQ(a.gain, b.gain);
  p.seed = 3;
  EXPECT_NE(split_scan_histogram(0, d, gs, hs, {}, node, p, 0).gain, a.gain);
}

TEST(SplitScanNumeric, MonotoneRejectsDecreasingSplits) {
  const BinnedData d = histogram_data({4});
  // Leaf values -G/(lambda + H) fall with the bin: every left side lies above its right side.
  const std::vector<double> gs{-3, -1, 1, 3}, hs{1, 1, 1, 1};
  SplitScanParams p = plain_params();
  p.lambda = 1.0;
  // Sign +1 rejects every threshold, while -1 accepts them.
  EXPECT_FALSE(split_scan_histogram(0, d, gs, hs, {}, {0, 4}, p, +1).is_split());
  EXPECT_TRUE(split_scan_histogram(0, d, gs, hs, {}, {0, 4}, p, -1).is_split());
  // With missing rows both variants face the constraint.
  EXPECT_FALSE(split_scan_histogram(0, d, gs, hs, {0.5, 1}, {0.5, 5}, p, +1).is_split());
}

// Bins 2..3 carry all the gradient: an interval against two quiet sides.
TEST(SplitScanInterval, WorkedCaseBeatsTheThresholds) {
  const BinnedData d = histogram_data({6});
  const std::vector<double> gs{0, 0, -4, -4, 0, 0}, hs{2, 2, 2, 2, 2, 2};
  SplitScanParams p = plain_params();
  const GradHessSum node{-8, 12};
  // Without interval_splits the scan returns a plain threshold.
  const SplitCandidate thr = split_scan_histogram(0, d, gs, hs, {}, node, p, 0);
  EXPECT_FALSE(thr.is_cat);
  p.interval_splits = true;
  const SplitCandidate iv = split_scan_histogram(0, d, gs, hs, {}, node, p, 0);
  ASSERT_TRUE(iv.is_cat);
  EXPECT_EQ(iv.cat_mask, std::vector<uint64_t>{0b1100});
  // The inside bins give (-8, 4) and the outside (0, 8): 0.5 * (16 + 0 - 64/12), with no 0.92
  // judging on the interval gain.
  EXPECT_EQ(iv.gain, 0.5 * ((64.0 / 4.0 + 0.0 / 8.0) - 64.0 / 12.0));
  EXPECT_FALSE(iv.missing_goes_left);  // the outside variant comes first
  // The reported left sums are those of the interval bins.
  EXPECT_EQ(iv.left_grad_sum, -8.0);
  // The interval must beat the best threshold by at least half again.
  EXPECT_GT(iv.gain, 1.5 * thr.gain);
  // Monotone features and categorical features never take intervals.
  EXPECT_FALSE(split_scan_histogram(0, d, gs, hs, {}, node, p, 1).is_cat);
  EXPECT_FALSE(interval_split_scan(histogram_data({6}, {true}), 0, gs, hs, {}, node, p).is_split());
}

// Categories 0 and 2 (g -3) against 1 (g +3): the smoothed-mean order puts 0
// and 2 first, and its two-category prefix wins with 0.5 * ((18 + 9) - 3) = 12.
TEST(SplitScanCategorical, WorkedCaseFindsTheNonContiguousSet) {
  const BinnedData d = histogram_data({3}, {true});
  const std::vector<double> gs{-3, 3, -3}, hs{1, 1, 1};
  const SplitCandidate c = split_scan_histogram(0, d, gs, hs, {}, {-3, 3}, plain_params(), 0);
  ASSERT_TRUE(c.is_cat);
  EXPECT_EQ(c.cat_mask, std::vector<uint64_t>{0b101});
  EXPECT_EQ(c.gain, 0.5 * ((36.0 / 2.0 + 9.0 / 1.0) - 9.0 / 3.0));
  // Without missing rows the missing side is reported as left.
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_EQ(c.left_hess_sum, 2.0);

  // Missing rows with a strongly positive gradient join the +3 side.
  const SplitCandidate m = split_scan_histogram(0, d, gs, hs, {5, 1}, {2, 4}, plain_params(), 0);
  ASSERT_TRUE(m.is_cat);
  EXPECT_EQ(m.cat_mask, std::vector<uint64_t>{0b101});
  EXPECT_FALSE(m.missing_goes_left);
  const double mp = 0.5 * std::log(1.0 + 4.0);
  EXPECT_EQ(m.gain, (0.5 * ((36.0 / 2.0 + 64.0 / 2.0) - 4.0 / 4.0) - 0.0) - mp);

  // Fewer than two categories with a positive hessian: no split.
  EXPECT_FALSE(split_scan_histogram(0, d, gs, std::vector<double>{1, 0, 0}, {}, {-3, 1}, plain_params(), 0)
                   .is_split());
}

// 130 categories need more than two 64-bit words. The left set holds only category 3, and the
// expected mask is one word with bit 3 set.
TEST(SplitScanCategorical, MasksReachHighBins) {
  const BinnedData d = histogram_data({130}, {true});
  std::vector<double> gs(130, 0.0), hs(130, 0.0);
  gs[3] = -4;
  hs[3] = 1;
  gs[129] = 4;
  hs[129] = 1;
  const SplitCandidate c = split_scan_histogram(0, d, gs, hs, {}, {0, 2}, plain_params(), 0);
  ASSERT_TRUE(c.is_cat);
  EXPECT_EQ(c.cat_mask, std::vector<uint64_t>{uint64_t{1} << 3});
}

TEST(CandidateSplitBins, ThinsLongListsOnly) {
  auto stats = [](size_t n) {
    std::vector<CategoryStat> s(n);
    // Each stat holds index i, zero gradient and unit hessian.
    for (size_t i = 0; i < n; ++i) s[i] = {i, 0.0, 1.0};
    return s;
  };
  // A single stat has no boundary, so the marks are empty.
  EXPECT_TRUE(candidate_split_bins(stats(1), 0).empty());
  // A list of n stats has n - 1 boundaries. With cap 0 at n = 32, or with a cap at or above n,
  // every boundary is marked.
  for (auto [n, cap] : {std::pair<size_t, uint64_t>{32, 0}, {40, 40}, {40, 100}}) {
    const auto marks = candidate_split_bins(stats(n), cap);
    ASSERT_EQ(marks.size(), n - 1);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), static_cast<long>(n - 1));
  }
  auto zero_h = stats(40);
  for (auto& s : zero_h) s.hess_sum = 0.0;
  const auto zero_marks = candidate_split_bins(zero_h, 0);
  // With cap 0 and 40 stats, every boundary is marked even when all hessians are zero.
  EXPECT_EQ(std::count(zero_marks.begin(), zero_marks.end(), 1), 39);

  // n = 40, cap 0: d = 40; both ends are marked.
  auto spiky = stats(40);
  spiky[15].grad_sum = 5.0;
  const auto all = candidate_split_bins(spiky, 0);
  EXPECT_EQ(all[0], 1);
  EXPECT_EQ(all[38], 1);
  // cap 4: quantiles 9, 19, 29; ends 0, 38; contrast 14, 15; quality 15, 16.
  const auto thin = candidate_split_bins(spiky, 4);
  std::vector<size_t> marked;
  for (size_t i = 0; i < thin.size(); ++i)
    if (thin[i]) marked.push_back(i);
  EXPECT_EQ(marked, (std::vector<size_t>{0, 9, 14, 15, 16, 19, 29, 38}));
}


// The thinning as first written: each key's boundaries fully sorted (stable,
// descending) and the first ones marked. The thinning keeps only the best few
// per key; it must mark exactly these.
std::vector<uint8_t> literal_thinning(const std::vector<CategoryStat>& stats, uint64_t cap) {
  // Marks boundaries between consecutive stats: where the running hessian first reaches each
  // quantile j/d of the total, both end boundaries, the top boundaries by value contrast, and the
  // top ones by split quality. If nothing else is marked, the middle boundary is marked.
  const size_t n = stats.size();
  std::vector<uint8_t> marks(n - 1, 0);
  double e = 0.0, a = 0.0;
  for (const CategoryStat& s : stats) e += s.hess_sum, a += s.grad_sum;
  // d is the quantile count: min(n, 64) for cap 0, 2 for cap 1, and cap itself otherwise.
  const uint64_t d = cap == 0 ? std::min<uint64_t>(n, 64) : (cap == 1 ? 2 : cap);
  uint64_t j = 1;
  double c = 0.0;
  for (size_t i = 0; i + 1 < n; ++i) {
    // The while loop may mark one boundary for several quantiles at once, advancing j each time.
    c += stats[i].hess_sum;
    while (j < d && c >= e * static_cast<double>(j) / static_cast<double>(d)) marks[i] = 1, ++j;
  }
  marks[0] = marks[n - 2] = 1;
  std::vector<std::pair<double, size_t>> scored;
  const auto mark_top = [&](uint64_t want) {
    // A stable sort on descending score keeps the lower boundary index first among equal scores,
    // which decides which ties get marked.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (uint64_t i = 0; i < std::min<uint64_t>({want, n - 1, scored.size()}); ++i) marks[scored[i].second] = 1;
  };
  for (size_t k = 0; k + 1 < n; ++k) {
    const double h0 = stats[k].hess_sum, h1 = stats[k + 1].hess_sum;
    const double v0 = stats[k].grad_sum / (h0 + 1e-12), v1 = stats[k + 1].grad_sum / (h1 + 1e-12);
    // Contrast is the jump in per-stat value g/h, weighted by the square root of h0*h1/(h0+h1).
    const double sc = std::fabs(v1 - v0) * std::sqrt(std::fmax(h0 * h1 / (h0 + h1 + 1e-12), 0.0));
    if (std::isfinite(sc)) scored.emplace_back(sc, k);
  }
  // At most min(max(d/3, 2), 8) contrast boundaries are marked; cap 4 gives 2.
  mark_top(std::min<uint64_t>(std::max<uint64_t>(d / 3, 2), 8));
  scored.clear();
  double sl = 0.0, hl = 0.0;
  for (size_t k = 0; k + 1 < n; ++k) {
    sl += stats[k].grad_sum;
    hl += stats[k].hess_sum;
    if (!(hl > 1e-12 && e - hl > 1e-12)) continue;
    // Quality is the G^2/H gain of splitting after boundary k. It is skipped when either side has
    // no hessian.
    const double q = sl * sl / (hl + 1e-12) + (a - sl) * (a - sl) / (e - hl + 1e-12) - a * a / (e + 1e-12);
    if (std::isfinite(q)) scored.emplace_back(q, k);
  }
  // At most min(max(d/4, 2), 6) quality boundaries are marked.
  mark_top(std::min<uint64_t>(std::max<uint64_t>(d / 4, 2), 6));
  if (std::find(marks.begin(), marks.end(), 1) == marks.end()) marks[(n - 1) / 2] = 1;
  return marks;
}

TEST(CandidateSplitBins, KeepsTheBoundariesAFullStableSortKeeps) {
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 400; ++trial) {
    // n runs from 33 to 232, and the caps cycle through seven values including 0 and 1.
    const size_t n = 33 + rng() % 200;
    const uint64_t cap = std::vector<uint64_t>{0, 1, 2, 4, 7, 16, 24}[trial % 7];
    // Coarse values: many equal contrasts and qualities, whose ties decide.
    std::vector<CategoryStat> stats(n);
    for (size_t i = 0; i < n; ++i)
      stats[i] = {i, static_cast<double>(static_cast<int>(rng() % 7) - 3), static_cast<double>(1 + rng() % 3)};
    // Every fifth trial zeroes every third gradient, adding more equal contrasts.
    if (trial % 5 == 0)
      for (size_t i = 0; i < n; i += 3) stats[i].grad_sum = 0.0;
    SCOPED_TRACE(testing::Message() << trial << " n " << n << " cap " << cap);
    ASSERT_EQ(candidate_split_bins(stats, cap), literal_thinning(stats, cap));
  }
}

}  // namespace
}  // namespace vellox
