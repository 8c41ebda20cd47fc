// Walsh candidates of the synthesised-feature search: products of two or
// three sign columns (one top feature cut at one threshold into +1 / -1),
// chosen by beams over their correlation with the training target.
//
// Memory: the sign columns (one per usable top feature) plus one product
// column at a time; only the products that enter a beam are rebuilt as
// candidate columns.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tree/walk/synth/ltso_columns.h"
#include "tree/walk/synth/ltso_stages.h"

namespace vellox {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SignColumn {
  uint64_t feature = 0;
  double threshold = 0.0;
  std::vector<double> signs;  // +1 above the threshold, -1 at or below, NaN when not finite
};

// Sign column of top feature `f`: its split threshold, or the median of its
// finite values when it has none; nothing when neither is usable or the
// signs hold at most one finite entry.
std::optional<SignColumn> next_sign_column(const std::vector<double>& x, uint64_t f,
                                           std::optional<double> split) {
  std::optional<double> t = split;
  if (!t) {
    t = finite_median(x);
    if (!t || !std::isfinite(*t)) return std::nullopt;
  }
  SignColumn s{f, *t, std::vector<double>(x.size())};
  size_t finite = 0;
  for (size_t r = 0; r < x.size(); ++r) {
    if (!std::isfinite(x[r])) {
      s.signs[r] = kNaN;
      continue;
    }
    s.signs[r] = x[r] > *t ? 1.0 : -1.0;
    ++finite;
  }
  if (finite <= 1) return std::nullopt;
  return s;
}

// Product of the given sign columns over their shortest length, NaN where a
// factor is NaN (NaN propagates through the product).
void sign_product(std::span<const SignColumn* const> factors, std::vector<double>& out) {
  size_t n = factors[0]->signs.size();
  for (const SignColumn* s : factors) n = std::min(n, s->signs.size());
  out.assign(factors[0]->signs.begin(), factors[0]->signs.begin() + static_cast<ptrdiff_t>(n));
  for (size_t k = 1; k < factors.size(); ++k) {
    const std::vector<double>& s = factors[k]->signs;
    for (size_t r = 0; r < n; ++r) out[r] *= s[r];
  }
}

template <size_t K>
struct Scored {
  std::array<size_t, K> pos{};  // ascending positions in the sign-column list
  double score = 0.0;
};

// Score descending, then positions ascending.
template <size_t K>
bool ranks_before(const Scored<K>& a, const Scored<K>& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.pos < b.pos;
}

template <size_t K>
double score_product(const std::vector<SignColumn>& signs, const std::array<size_t, K>& pos,
                     std::span<const double> target, std::vector<double>& scratch) {
  std::array<const SignColumn*, K> factors{};
  for (size_t k = 0; k < K; ++k) factors[k] = &signs[pos[k]];
  sign_product(factors, scratch);
  return scratch.empty() ? 0.0 : std::fabs(finite_correlation(scratch, target));
}

void add_walsh(const SearchData& data, const std::vector<SignColumn>& signs,
               std::span<const size_t> pos, std::vector<SearchCandidate>& out) {
  std::vector<const SignColumn*> factors;
  for (const size_t p : pos) factors.push_back(&signs[p]);
  SearchCandidate c;
  sign_product(factors, c.train);
  const auto u32 = [](uint64_t f) { return static_cast<uint32_t>(f); };
  if (pos.size() == 2) {
    c.def = vdef::Walsh2{u32(factors[0]->feature), factors[0]->threshold,
                         u32(factors[1]->feature), factors[1]->threshold};
  } else {
    c.def = vdef::Walsh3{u32(factors[0]->feature), factors[0]->threshold,
                         u32(factors[1]->feature), factors[1]->threshold,
                         u32(factors[2]->feature), factors[2]->threshold};
  }
  c.eval = holdout_column(data, c.def, false);
  push_candidate(data, std::move(c), out);
}

}  // namespace

void append_walsh_candidates(const SearchData& data, std::span<const uint64_t> top,
                             std::span<const std::optional<double>> thresholds,
                             const LtsoSwitches& switches, std::vector<SearchCandidate>& out) {
  std::vector<SignColumn> signs;
  for (size_t a = 0; a < top.size(); ++a) {
    auto s = next_sign_column(data.columns[top[a]], top[a], thresholds[a]);
    if (s) signs.push_back(std::move(*s));
  }
  const size_t p = signs.size();
  std::vector<double> scratch;

  std::vector<Scored<2>> pairs;
  for (size_t a = 0; a < p; ++a) {
    for (size_t b = a + 1; b < p; ++b) {
      const std::array<size_t, 2> pos{a, b};
      const double score = score_product(signs, pos, data.target, scratch);
      if (score > 0.0 && std::isfinite(score)) pairs.push_back({pos, score});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), ranks_before<2>);
  if (pairs.size() > switches.pair_beam) pairs.resize(static_cast<size_t>(switches.pair_beam));
  for (const auto& pair : pairs) add_walsh(data, signs, pair.pos, out);

  if (switches.triple_beam == 0 || pairs.empty() || p < 3) return;
  std::vector<Scored<3>> triples;
  for (const auto& pair : pairs) {
    for (size_t c = 0; c < p; ++c) {
      if (c == pair.pos[0] || c == pair.pos[1]) continue;
      std::array<size_t, 3> pos{pair.pos[0], pair.pos[1], c};
      std::sort(pos.begin(), pos.end());
      const double score = score_product(signs, pos, data.target, scratch);
      if (score > 0.0 && std::isfinite(score)) triples.push_back({pos, score});
    }
  }
  std::stable_sort(triples.begin(), triples.end(), ranks_before<3>);
  // One triple reached from two of its pairs has one product and one score,
  // so its copies end up adjacent.
  triples.erase(std::unique(triples.begin(), triples.end(),
                            [](const auto& a, const auto& b) { return a.pos == b.pos; }),
                triples.end());
  if (triples.size() > switches.triple_beam) triples.resize(static_cast<size_t>(switches.triple_beam));
  for (const auto& triple : triples) add_walsh(data, signs, triple.pos, out);
}

}  // namespace vellox
