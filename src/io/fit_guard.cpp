#include "io/fit_guard.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/model_file.h"
#include "model/predict/predict.h"
#include "util/errors.h"

namespace vellox {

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
  const std::vector<double> p = run_predict(begin_predict(trained, std::move(rows), std::move(start)));
  if (!std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); })) {
    throw ValueError("training produced non-finite predictions on the training rows");
  }
}

}  // namespace vellox
