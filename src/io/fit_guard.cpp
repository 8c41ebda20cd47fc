#include "io/fit_guard.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/model_file.h"
#include "model/predict/predict.h"
#include "model/predict/prediction_bound.h"
#include "util/errors.h"

namespace vellox {

// The prediction check proves finiteness from the record before it predicts.
// The record is what predict reads, so a proof from its node values holds
// whatever training did. The loop's final training margins would serve only
// where they equal predict's values, and often they do not: "binary" keeps
// leave-one-out margins by default, ordered and out-of-fold encodings bin the
// training rows unlike new rows, and cut-back, refinement, leaf splits, soft
// calibration, category offsets and the corrective refit change the model after
// the last margin update. Trusting the margins would need that list kept
// complete by every later change; the bound needs none. A record it cannot
// prove takes the full predict, which alone decides a refusal, so the guard
// refuses exactly what predict refuses. A "poisson" record is checked on its
// margins: predict caps the mean, so an infinite margin would pass as 1e15.
void guard_trained_record(const VelloxModel& trained, std::span<const double> x, uint64_t n_rows,
                          uint64_t n_cols, OptionalValues init_score) {
  if (const std::string field = non_finite_field(trained); !field.empty()) {
    throw ValueError("training produced a non-finite value in `" + field + "`");
  }
  RowMatrix rows;
  rows.n_rows = n_rows;
  rows.n_cols = n_cols;
  rows.view = x;
  std::optional<std::vector<double>> start;
  if (init_score) start.emplace(init_score->begin(), init_score->end());
  // The call's checks run either way; only the row loop is saved.
  const PredictCall call = begin_predict(trained, std::move(rows), std::move(start));
  if (predictions_proven_finite(trained, init_score)) return;
  const std::vector<double> p = run_predict_margins(call);
  if (!std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); })) {
    throw ValueError("training produced non-finite predictions on the training rows");
  }
}

}  // namespace vellox
