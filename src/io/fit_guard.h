// The last step of `fit` and `fit_binned`, before the trained record
// replaces the model's: a fit returns only a model that saves, loads and
// predicts. Finite inputs can still overflow in training (a huge learning
// rate, sample weights or label); such a record is refused here, and the
// model keeps its earlier state.
#pragma once

#include <cstdint>
#include <span>

#include "model/fit/fit_inputs.h"
#include "model/model_record.h"

namespace vellox {

// ValueError "training produced a non-finite value in `{field}`" when
// save_model would refuse the record (the field its error would name), then
// ValueError "training produced non-finite predictions on the training rows"
// when `predict` of the record on its training rows x (row-major, n_rows x
// n_cols), with the fit's init_score, gives a NaN or an infinity, a "poisson"
// record's margins taken before they become capped means. The
// predictions run (on the calling thread's worker pool) only when a bound over
// the ensemble cannot show them finite; default models need no predict.
void guard_trained_record(const VelloxModel& trained, std::span<const double> x, uint64_t n_rows,
                          uint64_t n_cols, OptionalValues init_score);

}  // namespace vellox
