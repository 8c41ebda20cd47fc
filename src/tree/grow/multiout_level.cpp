#include "tree/grow/multiout_level.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "tree/split/multiout/multiout_categorical.h"
#include "tree/split/multiout/multiout_stats.h"

namespace vellox {

namespace {

constexpr uint16_t kMissingBin = 0xFFFF;

uint64_t bins_of(const BinnedData& d, uint64_t f) {
  const uint64_t edges = f < d.bin_edges.size() ? d.bin_edges[f].size() : 0;
  const bool cat = f < d.is_categorical.size() && d.is_categorical[f];
  return cat ? edges + 1 : edges;
}

// c_i shrunk towards 0 by the constant c (split pessimism or category audit).
double shrink(double ci, double hl, double hr, double lambda, double c) {
  const double mm = std::max(std::min(hl, hr), 0.0);
  const double v = std::max(0.0, 0.5 * (1.0 / std::max(hl + lambda, 1e-12) + 1.0 / std::max(hr + lambda, 1e-12) -
                                        1.0 / std::max(hl + hr + lambda, 1e-12)));
  return ci * mm / std::max(mm + c, 1e-12) - c * v;
}

// Per-leaf bin statistics of one feature and the scoring of one candidate.
class LevelScorer {
 public:
  explicit LevelScorer(const ObliviousLevelContext& c) : c_(c), K_(c.K), L_(c.leaves.size()) {
    side_.size_for(K_);
    for (std::vector<double>* v : {&lg_, &lh_, &rg_, &rh_, &lp_, &rp_}) v->assign(K_, 0.0);
    lq_.assign(K_ * K_, 0.0);
    rq_.assign(K_ * K_, 0.0);
  }

  void build(uint64_t f, uint64_t nb) {
    nb_ = nb;
    const size_t K = K_, KK = K_ * K_, n = c_.n;
    Gb_.assign(L_ * nb * K, 0.0);
    Hb_.assign(L_ * nb * K, 0.0);
    Gm_.assign(L_ * K, 0.0);
    Hm_.assign(L_ * K, 0.0);
    if (c_.full) {
      Pb_.assign(L_ * nb * K, 0.0);
      Qb_.assign(L_ * nb * KK, 0.0);
      Pm_.assign(L_ * K, 0.0);
      Qm_.assign(L_ * KK, 0.0);
    }
    const uint16_t* col = c_.binned->bin_indices.data() + f * n;
    for (size_t i = 0; i < L_; ++i) {
      for (size_t q = c_.leaves[i].first; q < c_.leaves[i].second; ++q) {
        const uint32_t r = c_.rows[q];
        const uint16_t bin = col[r];
        double *G, *H, *P = nullptr, *Q = nullptr;
        if (bin == kMissingBin) {
          G = &Gm_[i * K];
          H = &Hm_[i * K];
          if (c_.full) {
            P = &Pm_[i * K];
            Q = &Qm_[i * KK];
          }
        } else {
          const size_t cell = i * nb + bin;
          G = &Gb_[cell * K];
          H = &Hb_[cell * K];
          if (c_.full) {
            P = &Pb_[cell * K];
            Q = &Qb_[cell * KK];
          }
        }
        for (size_t k = 0; k < K; ++k) {
          G[k] += c_.g[k * n + r];
          H[k] += c_.h[k * n + r];
        }
        if (P) {
          const double* pr = &c_.p[static_cast<size_t>(r) * K];
          for (size_t k = 0; k < K; ++k) {
            P[k] += pr[k];
            for (size_t l = 0; l < K; ++l) Q[k * K + l] += pr[k] * pr[l];
          }
        }
      }
    }
    reset_running();
  }

  void reset_running() {
    CG_.assign(L_ * K_, 0.0);
    CH_.assign(L_ * K_, 0.0);
    if (c_.full) {
      CP_.assign(L_ * K_, 0.0);
      CQ_.assign(L_ * K_ * K_, 0.0);
    }
  }

  // Adds bin b of every leaf to the running left sums.
  void add_bin(uint64_t b) {
    const size_t K = K_, KK = K_ * K_;
    for (size_t i = 0; i < L_; ++i) {
      const size_t cell = i * nb_ + b;
      for (size_t k = 0; k < K; ++k) {
        CG_[i * K + k] += Gb_[cell * K + k];
        CH_[i * K + k] += Hb_[cell * K + k];
      }
      if (c_.full) {
        for (size_t k = 0; k < K; ++k) CP_[i * K + k] += Pb_[cell * K + k];
        for (size_t q = 0; q < KK; ++q) CQ_[i * KK + q] += Qb_[cell * KK + q];
      }
    }
  }

  double side_score(std::span<const double> G, std::span<const double> H, std::span<const double> P,
                    std::span<const double> Q) {
    if (c_.full) return multiout_side_gain(G, P, Q, c_.lambda, side_);
    double s = 0.0;
    for (size_t k = 0; k < K_; ++k) s += G[k] * G[k] / (H[k] + c_.lambda);
    return s;
  }

  // Level gain of the running left sums with missing rows on one side.
  // pess and audit are the shrink constants (0: none).
  double level_gain(bool missing_left, double pess, double audit) {
    const size_t K = K_, KK = K_ * K_;
    const double lambda = c_.lambda;
    double total = 0.0;
    for (size_t i = 0; i < L_; ++i) {
      const double* Gi = &c_.Gi[i * K];
      const double* Hi = &c_.Hi[i * K];
      multiout_side_sums(K, missing_left, Gi, Hi, &Gm_[i * K], &Hm_[i * K], &CG_[i * K], &CH_[i * K], lg_.data(),
                         lh_.data(), rg_.data(), rh_.data());
      double hl = 0.0, hr = 0.0;
      for (size_t k = 0; k < K; ++k) hl += lh_[k];
      for (size_t k = 0; k < K; ++k) hr += rh_[k];
      double ci = 0.0;
      if (!(hl < c_.mcw) && !(hr < c_.mcw)) {
        if (c_.full) {
          for (size_t k = 0; k < K; ++k) {
            lp_[k] = missing_left ? Pm_[i * K + k] + CP_[i * K + k] : CP_[i * K + k];
            rp_[k] = c_.Pi[i * K + k] - lp_[k];
          }
          for (size_t q = 0; q < KK; ++q) {
            lq_[q] = missing_left ? Qm_[i * KK + q] + CQ_[i * KK + q] : CQ_[i * KK + q];
            rq_[q] = c_.Qi[i * KK + q] - lq_[q];
          }
        }
        const double sl = side_score(lg_, lh_, lp_, lq_);
        const double sr = side_score(rg_, rh_, rp_, rq_);
        ci = 0.5 * (sl + sr - c_.parent[i]) - c_.gamma;
        if (c_.gain_penalty > 0.0) {
          double pen = 0.0;
          for (size_t k = 0; k < K; ++k) {
            pen += 1.0 / (lh_[k] + lambda) + 1.0 / (rh_[k] + lambda) - 1.0 / (Hi[k] + lambda);
          }
          ci -= 0.5 * c_.gain_penalty * pen;
        }
        if (pess > 0.0 && std::isfinite(ci) && ci > 0.0) ci = shrink(ci, hl, hr, lambda, pess);
        if (audit > 0.0 && std::isfinite(ci) && ci > 0.0) ci = shrink(ci, hl, hr, lambda, audit);
      }
      total += ci;
    }
    return total;
  }

  // Class sums of bin b over every leaf (missing rows excluded).
  void bin_totals(uint64_t b, std::span<double> G, std::span<double> H) const {
    std::fill(G.begin(), G.end(), 0.0);
    std::fill(H.begin(), H.end(), 0.0);
    for (size_t i = 0; i < L_; ++i) {
      for (size_t k = 0; k < K_; ++k) {
        G[k] += Gb_[(i * nb_ + b) * K_ + k];
        H[k] += Hb_[(i * nb_ + b) * K_ + k];
      }
    }
  }

  double missing_g(size_t i, size_t k) const { return Gm_[i * K_ + k]; }
  double missing_h(size_t i, size_t k) const { return Hm_[i * K_ + k]; }

 private:
  const ObliviousLevelContext& c_;
  size_t K_, L_;
  uint64_t nb_ = 0;
  std::vector<double> Gb_, Hb_, Gm_, Hm_, Pb_, Qb_, Pm_, Qm_;
  std::vector<double> CG_, CH_, CP_, CQ_;
  std::vector<double> lg_, lh_, rg_, rh_, lp_, rp_, lq_, rq_;
  SideGainScratch side_;
};

}  // namespace

uint64_t multiout_level_extra_threshold(uint64_t feature, uint64_t seed, uint64_t level, uint64_t nb) {
  const uint64_t u = ((feature + seed * 0x517CC1B727220A95ull + level) * 0x9E3779B97F4A7C15ull) >> 33;
  return u % (nb - 1);
}

ObliviousLevelSplit multiout_oblivious_level(const ObliviousLevelContext& c) {
  ObliviousLevelSplit best;
  best.gain = -std::numeric_limits<double>::infinity();
  const BinnedData& d = *c.binned;
  const size_t K = c.K, L = c.leaves.size();
  const double n_feat = static_cast<double>(std::max<uint64_t>(d.n_features, 1));
  LevelScorer sc(c);
  std::vector<double> Gc(K), Hc(K), X, s;
  std::vector<size_t> present, order, left;
  for (const uint64_t f : c.allowed) {
    const uint64_t nb = bins_of(d, f);
    if (nb < 2) continue;
    const bool cat = f < d.is_categorical.size() && d.is_categorical[f];
    sc.build(f, nb);
    auto consider = [&](double gain, bool missing_left, uint64_t threshold, const std::vector<size_t>* cats) {
      if (!(gain > best.gain)) return;
      best.gain = gain;
      best.feature = f;
      best.threshold = threshold;
      best.missing_goes_left = missing_left;
      best.is_cat = cats != nullptr;
      best.mask = cats ? multiout_category_mask(*cats) : std::vector<uint64_t>{};
    };
    if (!cat) {
      const double pess = d.split_pessimism > 0.0
                              ? d.split_pessimism * std::log(std::max(static_cast<double>(std::max<uint64_t>(nb - 1, 1)) * n_feat, 2.0))
                              : 0.0;
      const uint64_t only = c.extra ? multiout_level_extra_threshold(f, c.seed, c.level, nb) : 0;
      for (uint64_t t = 0; t + 1 < nb; ++t) {
        sc.add_bin(t);
        if (c.extra && t != only) continue;
        consider(sc.level_gain(true, pess, 0.0), true, t, nullptr);
        consider(sc.level_gain(false, pess, 0.0), false, t, nullptr);
        if (c.extra) break;
      }
      continue;
    }
    // Categorical: the present categories, smoothed with lambda.
    present.clear();
    for (uint64_t b = 0; b < nb; ++b) {
      sc.bin_totals(b, Gc, Hc);
      double hsum = 0.0;
      for (size_t k = 0; k < K; ++k) hsum += Hc[k];
      if (hsum > 0.0) present.push_back(b);
    }
    const size_t m = present.size();
    if (m < 2) continue;
    std::vector<double> Gn(c.G_tot.begin(), c.G_tot.end()), Hn(c.H_tot.begin(), c.H_tot.end());
    for (size_t i = 0; i < L; ++i) {
      for (size_t k = 0; k < K; ++k) {
        Gn[k] -= sc.missing_g(i, k);
        Hn[k] -= sc.missing_h(i, k);
      }
    }
    double wg = 0.0, hn = 0.0;
    for (size_t k = 0; k < K; ++k) wg += c.w[k] * Gn[k];
    for (size_t k = 0; k < K; ++k) hn += Hn[k];
    const double t0 = hn <= 1e-10 ? 0.0 : wg / hn;
    std::vector<double> vp(K);
    for (size_t k = 0; k < K; ++k) vp[k] = -Gn[k] / std::max(Hn[k] + c.lambda, 1e-12);
    X.assign(nb * K, 0.0);
    s.assign(nb, 0.0);
    for (const size_t b : present) {
      sc.bin_totals(b, Gc, Hc);
      double num = 0.0, den = 0.0;
      for (size_t k = 0; k < K; ++k) {
        X[b * K + k] = -(Gc[k] + c.lambda * vp[k]) / (Hc[k] + c.lambda + 1e-12);
        num += c.w[k] * Gc[k];
        den += Hc[k];
      }
      s[b] = (num + t0 * c.lambda) / (den + c.lambda);
    }
    const double pess = d.split_pessimism > 0.0
                            ? d.split_pessimism * std::log(std::max(static_cast<double>(std::max<size_t>(m - 1, 1)) * n_feat, 2.0))
                            : 0.0;
    const double audit = d.cat_audit_strength > 0.0
                             ? d.cat_audit_strength * std::log(std::max(static_cast<double>(m - 1), 2.0))
                             : 0.0;
    auto scan = [&](const std::vector<size_t>& ord) {
      sc.reset_running();
      left.clear();
      for (size_t j = 0; j + 1 < m; ++j) {
        sc.add_bin(ord[j]);
        left.push_back(ord[j]);
        consider(sc.level_gain(true, pess, audit), true, 0, &left);
        consider(sc.level_gain(false, pess, audit), false, 0, &left);
      }
    };
    if (m < 33) scan(present);
    order = present;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b2) { return s[a] < s[b2]; });
    scan(order);
    if (K >= 3) {
      const std::vector<std::vector<double>> dirs = multiout_candidate_directions(c.w, c.G_tot);
      for (const std::vector<double>& u : dirs) {
        order = present;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b2) { return cmp_bins_by_projection(a, b2, K, u, X, s); });
        scan(order);
      }
    }
  }
  return best;
}

}  // namespace vellox
