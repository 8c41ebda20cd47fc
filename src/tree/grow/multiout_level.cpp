#include "tree/grow/multiout_level.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tree/split/multiout/multiout_categorical.h"
#include "tree/split/multiout/multiout_hist.h"
#include "tree/split/multiout/multiout_stats.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Present categories up to which the ascending bin order is tried.
constexpr size_t kBinOrderMaxCategories = 32;

uint64_t bins_of(const BinnedData& d, uint64_t f) {
  const uint64_t edges = f < d.bin_edges.size() ? d.bin_edges[f].size() : 0;
  const bool cat = f < d.is_categorical.size() && d.is_categorical[f];
  return cat ? edges + 1 : edges;
}

bool is_cat(const BinnedData& d, uint64_t f) { return f < d.is_categorical.size() && d.is_categorical[f]; }

// c_i shrunk towards 0 by the constant c (split pessimism or category audit).
double shrink(double ci, double hl, double hr, double lambda, double c) {
  const double mm = std::max(std::min(hl, hr), 0.0);
  const double v = std::max(0.0, 0.5 * (1.0 / std::max(hl + lambda, 1e-12) + 1.0 / std::max(hr + lambda, 1e-12) -
                                        1.0 / std::max(hl + hr + lambda, 1e-12)));
  return ci * mm / std::max(mm + c, 1e-12) - c * v;
}

void add_into(double* dst, const double* src, size_t count) {
  for (size_t e = 0; e < count; ++e) dst[e] += src[e];
}

// One leaf's sums of one feature: the block (nb + 1 slots of 2K pairs, the
// last the missing rows) and, with full statistics, per bin probability sums
// Pb (K) and lower-triangle outer products Qb (K*K), and the missing rows'
// Pm, Qm. A leaf with few rows fills few slots: `clean` says every slot holds
// zeros again, so the next leaf need not clear them all.
struct LeafBins {
  uint64_t feature = 0;
  size_t nb = 0;
  std::vector<double> sums, Pb, Qb, Pm, Qm;
  std::vector<uint32_t> counts;
  bool clean = false;

  void size_for(uint64_t f, size_t bins, size_t K, bool full) {
    feature = f;
    nb = bins;
    sums.assign((bins + 1) * 2 * K, 0.0);
    counts.assign(bins + 1, 0);
    if (full) {
      Pb.assign(bins * K, 0.0);
      Qb.assign(bins * K * K, 0.0);
      Pm.assign(K, 0.0);
      Qm.assign(K * K, 0.0);
    }
    clean = true;
  }
  const double* slot(size_t b, size_t K) const { return sums.data() + b * 2 * K; }
  bool has_missing() const { return counts[nb] > 0; }

  // After a leaf: zeroes the slots its rows filled when they are few (a
  // quarter of the bins at most), otherwise leaves the clearing to the next
  // build.
  void release(const uint16_t* column, std::span<const uint32_t> rows, size_t K, bool full) {
    if (rows.size() * 4 > nb) {
      clean = false;
      return;
    }
    for (const uint32_t r : rows) {
      const uint16_t b = column[r];
      const size_t slot = b == MISSING_BIN ? nb : b;
      std::fill_n(sums.begin() + static_cast<std::ptrdiff_t>(slot * 2 * K), 2 * K, 0.0);
      counts[slot] = 0;
      if (!full) continue;
      std::fill_n(b == MISSING_BIN ? Pm.begin() : Pb.begin() + static_cast<std::ptrdiff_t>(b * K), K, 0.0);
      std::fill_n(b == MISSING_BIN ? Qm.begin() : Qb.begin() + static_cast<std::ptrdiff_t>(b * K * K), K * K, 0.0);
    }
    clean = true;
  }
};

// The leaf statistics of a group of features over the rows of listed leaf i:
// one pass over the leaf's pairs for the blocks; with full statistics the
// probability sums of each feature in a pass of their own.
void build_leaf(const ObliviousLevelContext& c, size_t i, std::span<LeafBins> group, bool with_probabilities) {
  const size_t K = c.K, KK = K * K, n = c.binned->n_rows;
  const auto [start, end] = c.leaves[i];
  const std::span<const uint32_t> rows = c.rows.subspan(start, end - start);
  // The features of a group are built and released together.
  const bool clean = group.front().clean;
  MultiOutBlockTarget targets[kMultiOutGroupFeatures];
  for (size_t j = 0; j < group.size(); ++j) {
    LeafBins& lb = group[j];
    targets[j] = {multiout_bin_source(*c.binned, lb.feature, rows.size()), lb.nb, lb.sums.data(), lb.counts.data()};
    lb.clean = false;
  }
  multiout_blocks_build(std::span<const MultiOutBlockTarget>(targets, group.size()), K, rows, c.pairs + start * 2 * K,
                        clean);
  if (!c.full) return;
  for (LeafBins& lb : group) {
    if (!clean) {
      std::fill(lb.Pb.begin(), lb.Pb.end(), 0.0);
      std::fill(lb.Qb.begin(), lb.Qb.end(), 0.0);
      std::fill(lb.Pm.begin(), lb.Pm.end(), 0.0);
      std::fill(lb.Qm.begin(), lb.Qm.end(), 0.0);
    }
    if (!with_probabilities) continue;
    const uint16_t* col = c.binned->bin_indices.data() + lb.feature * n;
    for (const uint32_t r : rows) {
      const uint16_t b = col[r];
      const double* pr = &c.p[static_cast<size_t>(r) * K];
      double* P = b == MISSING_BIN ? lb.Pm.data() : &lb.Pb[b * K];
      double* Q = b == MISSING_BIN ? lb.Qm.data() : &lb.Qb[b * KK];
      add_into(P, pr, K);
      multiout_add_outer_lower(Q, pr, K);
    }
  }
}

// Returns the group's slots to zeros after listed leaf i (see LeafBins).
void release_leaf(const ObliviousLevelContext& c, size_t i, std::span<LeafBins> group) {
  const auto [start, end] = c.leaves[i];
  const std::span<const uint32_t> rows = c.rows.subspan(start, end - start);
  for (LeafBins& lb : group) {
    lb.release(c.binned->bin_indices.data() + lb.feature * c.binned->n_rows, rows, c.K, c.full);
  }
}

// Running left sums of one leaf over the non-missing bins chosen so far.
struct Running {
  std::vector<double> pairs, P, Q;
  void reset(size_t K, bool full) {
    pairs.assign(2 * K, 0.0);
    if (full) {
      P.assign(K, 0.0);
      Q.assign(K * K, 0.0);
    }
  }
  void add(const LeafBins& lb, size_t b, size_t K, bool full) {
    add_into(pairs.data(), lb.slot(b, K), 2 * K);
    if (!full) return;
    add_into(P.data(), &lb.Pb[b * K], K);
    add_into(Q.data(), &lb.Qb[b * K * K], K * K);
  }
};

// One leaf's part of a candidate's level gain, with its own work space.
class LeafScorer {
 public:
  explicit LeafScorer(const ObliviousLevelContext& c) : c_(c), K_(c.K) {
    side_.size_for(K_);
    for (std::vector<double>* v : {&present_, &L_, &R_}) v->assign(2 * K_, 0.0);
    for (std::vector<double>* v : {&lg_, &rg_, &lp_, &rp_, &terms_}) v->assign(K_, 0.0);
    lq_.assign(K_ * K_, 0.0);
    rq_.assign(K_ * K_, 0.0);
  }

  // c_i of listed leaf i when the running sums go left with the missing rows
  // on one side: 0 when a side has less hessian than mcw; pess and audit are
  // the shrink constants (0: none).
  double contribution(size_t i, const LeafBins& lb, const Running& run, bool missing_left, double pess,
                      double audit) {
    const size_t K = K_, KK = K_ * K_;
    const double lambda = c_.lambda;
    const double* Gi = &c_.Gi[i * K];
    const double* Hi = &c_.Hi[i * K];
    const double* miss = lb.slot(lb.nb, K);
    multiout_present_pairs(K, Gi, Hi, miss, present_.data());
    multiout_side_pairs(K, missing_left, miss, present_.data(), run.pairs.data(), L_.data(), R_.data());
    const double hl = multiout_pair_hessian_total(L_.data(), K), hr = multiout_pair_hessian_total(R_.data(), K);
    if (hl < c_.mcw || hr < c_.mcw) return 0.0;
    double sl, sr;
    if (c_.full) {
      for (size_t k = 0; k < K; ++k) {
        lg_[k] = L_[2 * k];
        rg_[k] = R_[2 * k];
        lp_[k] = missing_left ? lb.Pm[k] + run.P[k] : run.P[k];
        rp_[k] = c_.Pi[i * K + k] - lp_[k];
      }
      for (size_t q = 0; q < KK; ++q) {
        lq_[q] = missing_left ? lb.Qm[q] + run.Q[q] : run.Q[q];
        rq_[q] = c_.Qi[i * KK + q] - lq_[q];
      }
      sl = multiout_side_gain(lg_, lp_, lq_, lambda, side_);
      sr = multiout_side_gain(rg_, rp_, rq_, lambda, side_);
    } else {
      sl = multiout_diag_pair_score(L_.data(), K, lambda, terms_.data());
      sr = multiout_diag_pair_score(R_.data(), K, lambda, terms_.data());
    }
    double ci = 0.5 * (sl + sr - c_.parent[i]) - c_.gamma;
    if (c_.gain_penalty > 0.0) {
      double pen = 0.0;
      for (size_t k = 0; k < K; ++k) {
        pen += 1.0 / (L_[2 * k + 1] + lambda) + 1.0 / (R_[2 * k + 1] + lambda) - 1.0 / (Hi[k] + lambda);
      }
      ci -= 0.5 * c_.gain_penalty * pen;
    }
    if (pess > 0.0 && std::isfinite(ci) && ci > 0.0) ci = shrink(ci, hl, hr, lambda, pess);
    if (audit > 0.0 && std::isfinite(ci) && ci > 0.0) ci = shrink(ci, hl, hr, lambda, audit);
    return ci;
  }

 private:
  const ObliviousLevelContext& c_;
  size_t K_;
  std::vector<double> present_, L_, R_, lg_, rg_, lp_, rp_, lq_, rq_, terms_;
  SideGainScratch side_;
};

// Adds one leaf's contributions to a prefix scan's level gains: after adding
// order[j], gains[2j] += c_i with the missing rows left and gains[2j + 1] +=
// c_i with them right. Only position `only` when given (extra-trees
// thresholds). A contribution depends only on the running sums, which a bin
// without rows of the leaf leaves bit for bit as they were (its slot holds
// exact zeros, and sums that start at +0 are never -0): the last values
// then serve again. Likewise a leaf without missing rows has the same sides,
// bit for bit, with the missing rows left or right.
void add_prefix_gains(const ObliviousLevelContext& c, LeafScorer& scorer, Running& run, size_t i, const LeafBins& lb,
                      std::span<const size_t> order, double pess, double audit, double* gains, size_t only) {
  run.reset(c.K, c.full);
  double a = 0.0, b = 0.0;
  bool current = false;
  for (size_t j = 0; j + 1 < order.size(); ++j) {
    if (lb.counts[order[j]] > 0) {
      run.add(lb, order[j], c.K, c.full);
      current = false;
    }
    if (only != SIZE_MAX && j != only) continue;
    if (!current) {
      a = scorer.contribution(i, lb, run, true, pess, audit);
      b = lb.has_missing() ? scorer.contribution(i, lb, run, false, pess, audit) : a;
      current = true;
    }
    gains[2 * j] += a;
    gains[2 * j + 1] += b;
    if (only != SIZE_MAX) break;
  }
}

void consider(ObliviousLevelSplit& best, double gain, uint64_t f, bool missing_left, uint64_t threshold,
              std::span<const size_t> cats, bool categorical) {
  if (!(gain > best.gain)) return;
  best.gain = gain;
  best.feature = f;
  best.threshold = threshold;
  best.missing_goes_left = missing_left;
  best.is_cat = categorical;
  best.mask = categorical ? multiout_category_mask(cats) : std::vector<uint64_t>{};
}

ObliviousLevelSplit empty_split() {
  ObliviousLevelSplit s;
  s.gain = -std::numeric_limits<double>::infinity();
  return s;
}

// Every threshold of a group of numeric features, leaf by leaf.
ObliviousLevelSplit search_numeric(const ObliviousLevelContext& c, std::span<const uint64_t> features) {
  const BinnedData& d = *c.binned;
  const double n_feat = static_cast<double>(std::max<uint64_t>(d.n_features, 1));
  std::vector<LeafBins> group(features.size());
  std::vector<std::vector<double>> gains(features.size());
  std::vector<std::vector<size_t>> orders(features.size());
  for (size_t j = 0; j < features.size(); ++j) {
    const size_t nb = bins_of(d, features[j]);
    group[j].size_for(features[j], nb, c.K, c.full);
    gains[j].assign(2 * (nb - 1), 0.0);
    orders[j].resize(nb);
    for (size_t b = 0; b < nb; ++b) orders[j][b] = b;
  }
  LeafScorer scorer(c);
  Running run;
  std::vector<double> pess(features.size(), 0.0);
  std::vector<size_t> only(features.size(), SIZE_MAX);
  for (size_t j = 0; j < features.size(); ++j) {
    const size_t nb = group[j].nb;
    if (d.split_pessimism > 0.0) {
      pess[j] = d.split_pessimism * std::log(std::max(static_cast<double>(std::max<uint64_t>(nb - 1, 1)) * n_feat, 2.0));
    }
    if (c.extra) only[j] = multiout_level_extra_threshold(features[j], c.seed, c.level, nb);
  }
  for (size_t i = 0; i < c.leaves.size(); ++i) {
    build_leaf(c, i, group, true);
    for (size_t j = 0; j < features.size(); ++j) {
      add_prefix_gains(c, scorer, run, i, group[j], orders[j], pess[j], 0.0, gains[j].data(), only[j]);
    }
    release_leaf(c, i, group);
  }
  ObliviousLevelSplit best = empty_split();
  for (size_t j = 0; j < features.size(); ++j) {
    for (size_t t = 0; t + 1 < group[j].nb; ++t) {
      if (only[j] != SIZE_MAX && t != only[j]) continue;
      consider(best, gains[j][2 * t], features[j], true, t, {}, false);
      consider(best, gains[j][2 * t + 1], features[j], false, t, {}, false);
    }
  }
  return best;
}

// The orders of the present categories a categorical feature is scanned in,
// from its bin totals over the leaves (pairs per bin) and the level's
// non-missing totals Gn, Hn.
std::vector<std::vector<size_t>> category_orders(const ObliviousLevelContext& c, const std::vector<size_t>& present,
                                                 const std::vector<double>& totals, const std::vector<double>& Gn,
                                                 const std::vector<double>& Hn, size_t nb) {
  const size_t K = c.K;
  double wg = 0.0, hn = 0.0;
  for (size_t k = 0; k < K; ++k) wg += c.w[k] * Gn[k];
  for (size_t k = 0; k < K; ++k) hn += Hn[k];
  const double t0 = hn <= 1e-10 ? 0.0 : wg / hn;
  std::vector<double> vp(K);
  for (size_t k = 0; k < K; ++k) vp[k] = -Gn[k] / std::max(Hn[k] + c.lambda, 1e-12);
  std::vector<double> X(nb * K, 0.0), s(nb, 0.0);
  for (const size_t b : present) {
    const double* T = &totals[b * 2 * K];
    double num = 0.0, den = 0.0;
    for (size_t k = 0; k < K; ++k) {
      X[b * K + k] = -(T[2 * k] + c.lambda * vp[k]) / (T[2 * k + 1] + c.lambda + 1e-12);
      num += c.w[k] * T[2 * k];
      den += T[2 * k + 1];
    }
    s[b] = (num + t0 * c.lambda) / (den + c.lambda);
  }
  std::vector<std::vector<size_t>> orders;
  if (present.size() <= kBinOrderMaxCategories) orders.push_back(present);
  std::vector<size_t> order = present;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b2) { return s[a] < s[b2]; });
  orders.push_back(order);
  if (K >= 3) {
    for (const std::vector<double>& u : multiout_candidate_directions(c.w, c.G_tot)) {
      order = present;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b2) { return cmp_bins_by_projection(a, b2, K, u, X, s); });
      orders.push_back(order);
    }
  }
  return orders;
}

// One categorical feature: a first pass over the leaves for the category
// totals that fix the orders, a second for the prefixes of every order.
ObliviousLevelSplit search_categorical(const ObliviousLevelContext& c, uint64_t f) {
  const BinnedData& d = *c.binned;
  const size_t K = c.K, nb = bins_of(d, f);
  LeafBins lb;
  lb.size_for(f, nb, K, c.full);
  std::vector<double> totals(nb * 2 * K, 0.0);
  std::vector<double> Gn(c.G_tot.begin(), c.G_tot.end()), Hn(c.H_tot.begin(), c.H_tot.end());
  for (size_t i = 0; i < c.leaves.size(); ++i) {
    build_leaf(c, i, std::span<LeafBins>(&lb, 1), false);
    add_into(totals.data(), lb.sums.data(), nb * 2 * K);
    const double* miss = lb.slot(nb, K);
    for (size_t k = 0; k < K; ++k) {
      Gn[k] -= miss[2 * k];
      Hn[k] -= miss[2 * k + 1];
    }
    release_leaf(c, i, std::span<LeafBins>(&lb, 1));
  }
  std::vector<size_t> present;
  for (size_t b = 0; b < nb; ++b) {
    double hsum = 0.0;
    for (size_t k = 0; k < K; ++k) hsum += totals[b * 2 * K + 2 * k + 1];
    if (hsum > 0.0) present.push_back(b);
  }
  const size_t m = present.size();
  ObliviousLevelSplit best = empty_split();
  if (m < 2) return best;
  const std::vector<std::vector<size_t>> orders = category_orders(c, present, totals, Gn, Hn, nb);
  const double n_feat = static_cast<double>(std::max<uint64_t>(d.n_features, 1));
  const double pess = d.split_pessimism > 0.0
                          ? d.split_pessimism * std::log(std::max(static_cast<double>(std::max<size_t>(m - 1, 1)) * n_feat, 2.0))
                          : 0.0;
  const double audit =
      d.cat_audit_strength > 0.0 ? d.cat_audit_strength * std::log(std::max(static_cast<double>(m - 1), 2.0)) : 0.0;
  std::vector<double> gains(orders.size() * 2 * (m - 1), 0.0);
  LeafScorer scorer(c);
  Running run;
  for (size_t i = 0; i < c.leaves.size(); ++i) {
    build_leaf(c, i, std::span<LeafBins>(&lb, 1), true);
    for (size_t o = 0; o < orders.size(); ++o) {
      add_prefix_gains(c, scorer, run, i, lb, orders[o], pess, audit, &gains[o * 2 * (m - 1)], SIZE_MAX);
    }
    release_leaf(c, i, std::span<LeafBins>(&lb, 1));
  }
  for (size_t o = 0; o < orders.size(); ++o) {
    for (size_t j = 0; j + 1 < m; ++j) {
      const std::span<const size_t> left(orders[o].data(), j + 1);
      consider(best, gains[(o * (m - 1) + j) * 2], f, true, 0, left, true);
      consider(best, gains[(o * (m - 1) + j) * 2 + 1], f, false, 0, left, true);
    }
  }
  return best;
}

}  // namespace

uint64_t multiout_level_extra_threshold(uint64_t feature, uint64_t seed, uint64_t level, uint64_t nb) {
  const uint64_t u = ((feature + seed * 0x517CC1B727220A95ull + level) * 0x9E3779B97F4A7C15ull) >> 33;
  return u % (nb - 1);
}

ObliviousLevelSplit multiout_oblivious_level(const ObliviousLevelContext& c) {
  const BinnedData& d = *c.binned;
  if (c.pairs == nullptr && !c.leaves.empty()) throw InternalError("multi-output level search: no gradient pairs");
  // Tasks in allowed order: runs of up to kMultiOutGroupFeatures numeric
  // features (one pass over each leaf's rows), and each categorical feature on
  // its own; features with fewer than two bins have no candidate.
  std::vector<std::vector<uint64_t>> tasks;
  bool open_numeric = false;
  for (const uint64_t f : c.allowed) {
    if (bins_of(d, f) < 2) continue;
    if (is_cat(d, f)) {
      tasks.push_back({f});
      open_numeric = false;
    } else if (open_numeric && tasks.back().size() < kMultiOutGroupFeatures) {
      tasks.back().push_back(f);
    } else {
      tasks.push_back({f});
      open_numeric = true;
    }
  }
  std::vector<ObliviousLevelSplit> found(tasks.size(), empty_split());
  auto run = [&](size_t t) {
    const uint64_t f = tasks[t][0];
    found[t] = is_cat(d, f) ? search_categorical(c, f) : search_numeric(c, tasks[t]);
  };
  const uint64_t work = static_cast<uint64_t>(c.rows.size()) * c.allowed.size();
  if (tasks.size() > 1 && work >= kMultiOutParallelRowFeatures) {
    parallel_for_each(tasks.size(), run);
  } else {
    for (size_t t = 0; t < tasks.size(); ++t) run(t);
  }
  // Folded in task order with the strict rule of the search: the first
  // strictly best candidate over the features in allowed order.
  ObliviousLevelSplit best = empty_split();
  for (ObliviousLevelSplit& s : found) {
    if (s.gain > best.gain) best = std::move(s);
  }
  return best;
}

}  // namespace vellox
