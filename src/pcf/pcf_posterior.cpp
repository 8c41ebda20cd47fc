#include "pcf/pcf_posterior.h"

#include <vector>

#include "util/errors.h"

namespace vellox {
namespace {

void check_classes_and_prior(uint64_t n_classes, std::span<const double> global_prior) {
  if (n_classes == 0) throw ValueError("n_classes must be positive");
  if (global_prior.size() != n_classes) throw ValueError("global_prior length must equal n_classes");
}

void check_contiguous(const Int64ArrayArg& a) {
  if (!a.contiguous) throw TypeError("The given array is not contiguous or is misaligned.");
}

// The counts of every fold's own table: record row_ids[i] holds, for fit row
// i with a fold, the counts of the rows sharing its key and its fold. The
// out-of-fold counts of a row are the full counts minus these. Counts are
// exact whole numbers, so this equals building each fold's table separately,
// at a cost linear in the rows whatever the number of folds.
struct InFoldCounts {
  ClassCountTable counts;
  std::vector<size_t> row_ids;  // KeyIndex::kAbsent for rows without a fold
};

InFoldCounts count_in_fold(std::span<const size_t> key_ids, std::span<const int64_t> labels,
                           std::span<const int64_t> folds, size_t n_classes) {
  InFoldCounts out;
  out.counts.n_classes = n_classes;
  out.row_ids.assign(key_ids.size(), KeyIndex::kAbsent);
  for (size_t i = 0; i < key_ids.size(); ++i) {
    if (folds[i] < 0) continue;
    out.row_ids[i] = out.counts.add(static_cast<uint64_t>(folds[i]), key_ids[i], static_cast<size_t>(labels[i]));
  }
  return out;
}

}  // namespace

FeatureMatrix pcf_posterior_apply(Int64ArrayArg keys_fit, Int64ArrayArg y_fit, Int64ArrayArg keys_apply,
                                  uint64_t n_classes, double alpha, std::span<const double> global_prior) {
  check_classes_and_prior(n_classes, global_prior);
  check_contiguous(keys_fit);
  check_contiguous(y_fit);
  if (keys_fit.values.size() != y_fit.values.size()) {
    throw ValueError("keys_fit and y_fit must have the same length");
  }
  check_contiguous(keys_apply);

  const ClassCountTable table = build_class_count_table(keys_fit.values, y_fit.values, n_classes, nullptr);
  const PosteriorSettings s{alpha, global_prior, clamped_entropy(global_prior)};
  return feature_matrix_for_keys(table, keys_apply.values, s);
}

OofPosteriorResult pcf_posterior_oof_apply(Int64ArrayArg keys_fit, Int64ArrayArg y_fit, Int64ArrayArg fold_ids,
                                           Int64ArrayArg keys_apply, uint64_t n_classes, double alpha,
                                           std::span<const double> global_prior) {
  check_classes_and_prior(n_classes, global_prior);
  check_contiguous(keys_fit);
  check_contiguous(y_fit);
  check_contiguous(fold_ids);
  check_contiguous(keys_apply);
  const std::span<const int64_t> keys = keys_fit.values;
  const std::span<const int64_t> labels = y_fit.values;
  const std::span<const int64_t> folds = fold_ids.values;
  if (labels.size() != keys.size() || folds.size() != keys.size()) {
    throw ValueError("keys_fit, y_fit, and fold_ids must have the same length");
  }

  // Every fit row counts in the full table, whatever its fold id; this pass
  // also validates every label before any fold is looked at.
  std::vector<size_t> key_ids;
  const ClassCountTable full = build_class_count_table(keys, labels, n_classes, &key_ids);
  const PosteriorSettings s{alpha, global_prior, clamped_entropy(global_prior)};

  OofPosteriorResult result;
  result.apply = feature_matrix_for_keys(full, keys_apply.values, s);

  const InFoldCounts in_fold = count_in_fold(key_ids, labels, folds, n_classes);

  result.oof = make_feature_matrix(keys.size(), n_classes);
  const size_t k = n_classes;
  std::vector<double> remaining(k);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (folds[i] < 0) continue;  // no fold: the row stays all zeros
    double* out = result.oof.values.data() + i * result.oof.cols;
    const double* all = full.record(key_ids[i]);
    const double* own = in_fold.counts.record(in_fold.row_ids[i]);
    for (size_t c = 0; c < k; ++c) remaining[c] = all[c] - own[c];
    const double total = all[k] - own[k];
    if (total > 0.0) {
      write_seen_key_row(s, remaining.data(), total, out);
    } else {
      // Every row of this key lies in the row's own fold.
      for (size_t c = 0; c < k; ++c) out[c] = global_prior[c];
    }
  }
  return result;
}

}  // namespace vellox
