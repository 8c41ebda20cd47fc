#include "model/fit/finite_inputs.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "model/params.h"
#include "util/errors.h"

namespace vellox {
namespace {

// Index of the first NaN or infinite value, or the length.
size_t first_non_finite(std::span<const double> v) {
  size_t i = 0;
  while (i < v.size() && std::isfinite(v[i])) ++i;
  return i;
}

// Python's text of a non-finite float.
const char* python_text(double v) { return std::isnan(v) ? "nan" : (v > 0.0 ? "inf" : "-inf"); }

[[noreturn]] void refuse_option(const std::string& shown, double v) {
  throw ValueError(shown + " must be finite to train (got " + python_text(v) + ")");
}

// ValueError "{argument} holds a non-finite value at {place} {i}" for the
// first NaN or infinite entry i.
void check_finite_values(std::span<const double> values, const char* argument, const char* place) {
  const size_t i = first_non_finite(values);
  if (i < values.size()) {
    throw ValueError(std::string(argument) + " holds a non-finite value at " + place + " " +
                     std::to_string(i));
  }
}

// The fit computes it; the constructor's value is only where it starts.
constexpr bool computed_by_fit(std::string_view name) { return name == "base_score"; }

// Options of the float kinds are checked; every other kind holds no float.
template <ParamKind kKind, class T>
void check_option(const char* name, const T& v) {
  if (computed_by_fit(name)) return;
  if constexpr (kKind == ParamKind::F64) {
    if (!std::isfinite(v)) refuse_option(name, v);
  } else if constexpr (kKind == ParamKind::VEC_F64) {
    const size_t i = first_non_finite(v);
    if (i < v.size()) refuse_option(std::string(name) + "[" + std::to_string(i) + "]", v[i]);
  }
}

}  // namespace

void check_finite_labels(std::span<const double> labels, const char* argument) {
  check_finite_values(labels, argument, "row");
}

void check_finite_scores(std::span<const double> scores, const char* argument) {
  check_finite_values(scores, argument, "position");
}

void check_finite_options(const VelloxModel& m) {
#define VX_PARAM(name, kind, sig, normalise, status) check_option<ParamKind::kind>(#name, m.name);
#include "model/params.def"
#undef VX_PARAM
}

void check_finite_fit_inputs(const VelloxModel& m, std::span<const double> y,
                             OptionalValues eval_y, OptionalValues init_score,
                             OptionalValues eval_init_score) {
  check_finite_labels(y, "y");
  if (eval_y) check_finite_labels(*eval_y, "eval_y");
  if (init_score) check_finite_scores(*init_score, "init_score");
  if (eval_init_score) check_finite_scores(*eval_init_score, "eval_init_score");
  check_finite_options(m);
}

}  // namespace vellox
