/*
 * Expands the params.def table through VX_PARAM into construction-time normalisation, the text
 * signature and the check for values the selected boosting loop refuses.
 */
#include "model/params.h"

#include <cmath>
#include <cstring>

namespace vellox {

void normalise_parameters(VelloxModel& m) {
// The table's normalise column names a functor in norm, applied to the field and stored back.
#define VX_PARAM(name, kind, sig, normalise, status) m.name = norm::normalise(m.name);
#include "model/params.def"
#undef VX_PARAM
}

std::string constructor_signature() {
  std::string s = "VelloxModel(";
  for (size_t i = 0; i < kParamCount; ++i) {
    if (i) s += ", ";
    s += kParams[i].name;
    s += '=';
    s += kParams[i].sig_default;
  }
  s += ')';
  return s;
}

namespace {
// Bitwise for floats, so that a NaN default compares equal to itself.
template <class T> bool same_value(const T& a, const T& b) { return a == b; }
// Bit comparison: a NaN matches a NaN of the same bit pattern, while 0.0 and -0.0 differ.
bool same_value(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

const char* first_unsupported_parameter(const VelloxModel& m) {
  // Built once, and normalised as constructed records are, so a default counts as unchanged.
  static const VelloxModel defaults = [] {
    VelloxModel d;
    normalise_parameters(d);
    return d;
  }();
  const bool multiclass = m.task == "multiclass";
// Table order decides which of several refused parameters is reported.
#define VX_PARAM(name, kind, sig, normalise, status)                                      \
  if (status_refuses(ParamStatus::status, multiclass) && !same_value(m.name, defaults.name)) \
    return #name;
#include "model/params.def"
#undef VX_PARAM
  return nullptr;
}

}  // namespace vellox
