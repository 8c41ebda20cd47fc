// Refusals of non-finite training inputs that no rule gives a meaning:
// labels, starting scores and the constructor's float options. `fit` and
// `fit_binned` run them before training, so a refused call changes nothing.
#pragma once

#include <span>

#include "model/fit/fit_inputs.h"
#include "model/model_record.h"

namespace vellox {

// ValueError "{argument} holds a non-finite value at row {r}" for the first
// NaN or infinite label.
void check_finite_labels(std::span<const double> labels, const char* argument);

// ValueError "{argument} holds a non-finite value at position {i}" for the
// first NaN or infinite entry (i is the flat index).
void check_finite_scores(std::span<const double> scores, const char* argument);

// ValueError "{option} must be finite to train (got {value})", or
// "{option}[{i}] must be finite to train (got {value})" for a list entry,
// for the first float option of the constructor's table (in table order)
// whose stored value is NaN or infinite. The value is written as Python
// writes the float: nan, inf, -inf. `base_score` is not an input: the fit
// computes it.
void check_finite_options(const VelloxModel& m);

// Every refusal above for one fit, in this order: the labels ("y"), the
// evaluation labels ("eval_y", when given), "init_score", "eval_init_score",
// then the options.
void check_finite_fit_inputs(const VelloxModel& m, std::span<const double> y,
                             OptionalValues eval_y, OptionalValues init_score,
                             OptionalValues eval_init_score);

}  // namespace vellox
