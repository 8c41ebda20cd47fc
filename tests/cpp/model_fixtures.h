// Shared builders of the model tests: the record a fresh VelloxModel() holds,
// and the text of the error a call throws.
#pragma once

#include <string>

#include "model/model_record.h"
#include "model/params.h"
#include "util/errors.h"

namespace vellox::testing {

// Every parameter at its default, normalised as construction does.
inline VelloxModel default_model() {
  VelloxModel m;
  normalise_parameters(m);
  return m;
}

// The message of the E that f() throws; "" when it throws nothing.
template <class E = ValueError, class F>
std::string error_text(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace vellox::testing
