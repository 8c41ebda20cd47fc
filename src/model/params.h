// The constructor parameter table and the normalisation applied to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "model/model_record.h"
#include "util/numeric.h"

namespace vellox {

// How a parameter is accepted from Python.
enum class ParamKind { F64, U64, U8, BOOL, STR, VEC_F64, VEC_BOOL, VEC_I8, VEC_U32, SEED };
// Whether training takes a non-default value, per boosting loop: Ready in
// both, NotYet in neither, or in one loop only (the other refuses it).
enum class ParamStatus { Ready, NotYet, SingleOutputOnly, MulticlassOnly };

namespace norm {
struct keep {
  template <class T> T operator()(T v) const { return v; }
};
// Integer lower bound.
struct at_least {
  uint64_t lo;
  template <class T> T operator()(T v) const { return std::max<T>(v, static_cast<T>(lo)); }
};
// Integer upper bound.
struct at_most {
  uint64_t hi;
  template <class T> T operator()(T v) const { return std::min<T>(v, static_cast<T>(hi)); }
};
// Integer clamp.
struct clamp {
  uint64_t lo, hi;
  template <class T> T operator()(T v) const {
    return std::clamp<T>(v, static_cast<T>(lo), static_cast<T>(hi));
  }
};
// max(v, lo) with NaN to lo.
struct at_least_nan_to_bound {
  double lo;
  double operator()(double v) const { return max_nan_to_bound(v, lo); }
};
// Clamp with NaN kept.
struct clamp_keep_nan {
  double lo, hi;
  double operator()(double v) const { return vellox::clamp_keep_nan(v, lo, hi); }
};
// Maximum-number with lo, then minimum-number with hi: NaN becomes lo.
struct clamp_nan_to_low {
  double lo, hi;
  double operator()(double v) const { return min_nan_to_bound(max_nan_to_bound(v, lo), hi); }
};
// Fold counts: 1 means 2, at most 16, 0 stays off.
struct fold_count {
  uint64_t operator()(uint64_t v) const { return v == 1 ? 2 : std::min<uint64_t>(v, 16); }
};
}  // namespace norm

// Applies every parameter's construction-time normalisation in place.
void normalise_parameters(VelloxModel& m);

struct ParamInfo {
  const char* name;
  ParamKind kind;
  const char* sig_default;  // the default as the text signature shows it
  ParamStatus status;
};

inline constexpr ParamInfo kParams[] = {
#define VX_PARAM(name, kind, sig, normalise, status) \
  {#name, ParamKind::kind, sig, ParamStatus::status},
#include "model/params.def"
#undef VX_PARAM
};
inline constexpr size_t kParamCount = sizeof(kParams) / sizeof(kParams[0]);
static_assert(kParamCount == 147);

// "VelloxModel(learning_rate=0.3, max_depth=6, ...)".
std::string constructor_signature();

// Whether a parameter of status s, set away from its default, is refused by
// the multiclass loop (multiclass) or the single-output loop (otherwise).
constexpr bool status_refuses(ParamStatus s, bool multiclass) {
  return s == ParamStatus::NotYet ||
         s == (multiclass ? ParamStatus::SingleOutputOnly : ParamStatus::MulticlassOnly);
}

// The first parameter set away from its default whose training machinery is
// not built yet for the loop the record's task selects ("multiclass": the
// multiclass loop, any other task the single-output loop), or nullptr.
// Compared against a freshly constructed record.
const char* first_unsupported_parameter(const VelloxModel& m);

}  // namespace vellox
