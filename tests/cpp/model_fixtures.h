// Shared builders of the model tests: the record a fresh VelloxModel() holds.
#pragma once

#include "model/model_record.h"
#include "model/params.h"

namespace vellox::testing {

// Every parameter at its default, normalised as construction does.
inline VelloxModel default_model() {
  VelloxModel m;
  normalise_parameters(m);
  return m;
}

}  // namespace vellox::testing
