/*
 * Carries out fold-ordered boosting. It decides whether to use it, deals the rows into folds,
 * reads each row's margins from its own fold's track, applies one tree's leave-fold-out Newton
 * values to the tracks, and measures how far the class-0 tracks drift from the shared margins.
 * deal_folds must run first: it sets fold, tracks, n_rows and n_classes, and the other routines
 * index by them. update_fold_tracks reuses the per-node scratch sums held in the same FoldTracks.
 * The debug lines are written only when an environment variable is set.
 */
#include "model/multiclass/multiclass_folds.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "model/loop/boosting_loop_validation.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {

namespace {

// Added to the model seed so the deal's generator starts from a different state than a generator
// seeded with the model seed alone.
constexpr uint64_t kFoldSeedOffset = 77177;
// A fixed number of rows per task, so the chunk bounds, and each row's single writer, do not
// depend on the thread count.
constexpr size_t kRowChunk = 4096;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s) {
  while (*s) {
    const unsigned c = *s;
    int extra = 0;
    // lo and hi bound only the first continuation byte. They are narrowed for lead bytes E0 and F0
    // (overlong forms), ED (surrogates) and F4 (above U+10FFFF).
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++s;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    ++s;
    // A terminating nul inside a sequence fails the range test because 0 < 0x80, so a cut-off
    // sequence returns false before the pointer can pass the end.
    for (int k = 0; k < extra; ++k, ++s) {
      const unsigned b = *s;
      if (b < (k == 0 ? lo : 0x80u) || b > (k == 0 ? hi : 0xBFu)) return false;
    }
  }
  return true;
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

FoldDecision decide_fold_ordered(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                                 uint64_t n_rows) {
  FoldDecision d;
  // The UINT64_MAX / 4 test keeps 4 * fold_ordered from wrapping. For example, fold_ordered 5
  // needs at least 20 rows.
  const bool enough_rows = fold_ordered <= UINT64_MAX / 4 && n_rows >= 4 * fold_ordered;
  d.use = fold_ordered >= 2 && !multi_output && !ordered_multi && enough_rows;
  // Once use holds, n_rows / 2 >= 2 * fold_ordered, so folds always comes out equal to
  // fold_ordered. For example, 5 folds over 20 rows gives min(10, 5) = 5.
  if (d.use) d.folds = std::max<uint64_t>(2, std::min<uint64_t>(n_rows / 2, fold_ordered));
  return d;
}

void deal_folds(FoldTracks& t, uint64_t folds, uint64_t seed, uint64_t n_rows, uint64_t n_classes,
                std::span<const double> start) {
  // Fold ids are stored as uint8_t, which bounds the count at 256.
  if (folds < 2 || folds > 256) throw InternalError("fold-ordered boosting: fold count out of range");
  t.folds = folds;
  t.n_rows = n_rows;
  t.n_classes = n_classes;
  std::vector<uint32_t> perm(n_rows);
  std::iota(perm.begin(), perm.end(), uint32_t{0});
  Rng rng(seed + kFoldSeedOffset);
  if (n_rows >= 2) rng.slice_shuffle(std::span<uint32_t>(perm));
  t.fold.assign(n_rows, 0);
  // Dealing the shuffled order round-robin keeps the fold sizes within one of each other. For
  // example, 7 rows in 3 folds gives sizes 3, 2, 2.
  for (uint64_t j = 0; j < n_rows; ++j) t.fold[perm[j]] = static_cast<uint8_t>(j % folds);
  const size_t width = n_rows * n_classes;
  t.tracks.resize(folds * width);
  // start must hold at least n_rows * n_classes values, since first(width) takes exactly that
  // many.
  for (uint64_t v = 0; v < folds; ++v) parallel_copy(start.first(width), t.tracks.data() + v * width);
}

void gather_fold_margins(const FoldTracks& t, std::span<double> out) {
  const size_t K = t.n_classes, n = t.n_rows;
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      // Row i is read from the track of its own fold, so each row sees margins its fold did not
      // shape.
      const double* src = t.tracks.data() + (t.fold[i] * n + i) * K;
      std::copy(src, src + K, out.data() + i * K);
    }
  });
}

void update_fold_tracks(FoldTracks& t, std::span<const uint32_t> leaves, size_t n_nodes,
                        std::span<const double> g, std::span<const double> h, double lambda,
                        double step, uint64_t k, double sign) {
  // The scratch vectors are reassigned to zero on every call, so sums from an earlier tree never
  // carry over.
  const size_t n = t.n_rows, K = t.n_classes, f = t.folds;
  t.node_g.assign(n_nodes, 0.0);
  t.node_h.assign(n_nodes, 0.0);
  t.fold_g.assign(n_nodes * f, 0.0);
  t.fold_h.assign(n_nodes * f, 0.0);
  // Sums in row order: the same bits on any thread count.
  for (size_t i = 0; i < n; ++i) {
    const size_t l = leaves[i];
    const size_t lv = l * f + t.fold[i];
    t.node_g[l] += g[i];
    t.fold_g[lv] += g[i];
    t.node_h[l] += h[i];
    t.fold_h[lv] += h[i];
  }
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const size_t l = leaves[i];
      const size_t v = t.fold[i];
      const size_t lv = l * f + v;
      const double h_other = t.node_h[l] - t.fold_h[lv];
      // A row whose other folds carry too little hessian in its leaf keeps its track unchanged.
      if (!(h_other > 1e-10 && lambda + h_other > 1e-10)) continue;
      // For example, with G = 4, G_v = 1, H = 6, H_v = 2, lambda = 1 and step 0.1, H' = 4 and the
      // value is 0.1 * 3 / 5 = 0.06.
      const double value = step * (t.node_g[l] - t.fold_g[lv]) / (lambda + h_other);
      // Only column k of the row's own fold track changes, and each row is written by exactly one
      // chunk.
      t.tracks[(v * n + i) * K + k] -= sign * value;
    }
  });
}

double track_divergence(const FoldTracks& t, std::span<const double> margins) {
  const size_t K = t.n_classes, n = t.n_rows;
  double d = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // Only class 0 is compared, and margins are read row-major as n_rows x K.
    d += std::fabs(t.tracks[(t.fold[i] * n + i) * K] - margins[i * K]);
  }
  return d;
}

bool fob_debug_enabled() {
  const char* v = std::getenv("VLO_DEBUG_FOB");
  // A value holding bytes that are not valid UTF-8 counts as off, the same as an unset variable.
  return v != nullptr && valid_utf8(reinterpret_cast<const unsigned char*>(v));
}

std::string fob_setup_line(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                           uint64_t n_rows, bool use, uint64_t folds) {
  return "[fob-debug] fold_ordered=" + std::to_string(fold_ordered) +
         " multi_output=" + flag(multi_output) + " ordered_multi=" + flag(ordered_multi) +
         " n_rows=" + std::to_string(n_rows) + " -> use_fob=" + flag(use) +
         " fob_f=" + std::to_string(folds) + "\n";
}

std::string fob_divergence_line(uint64_t round, double divergence) {
  return "[fob-debug] round=" + std::to_string(round) +
         " k=0 track-divergence=" + format_loss(divergence) + "\n";
}

}  // namespace vellox
