// The model record: every option after normalisation, the hidden settings and
// the whole fitted state. Fields, their order (the saved order) and their
// initial values come from model_fields.def.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/fit/encoding_tables.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

using U64Pair = std::pair<uint64_t, uint64_t>;
using U64Triple = std::array<uint64_t, 3>;

struct VelloxModel {
#define VX_FIELD(kind, type, name, init, absent_ok) type name = init;
#include "model/model_fields.def"
#undef VX_FIELD

  bool is_trained() const { return binned.has_value(); }
};

enum class FieldKind { PARAM, HIDDEN, LEARNED };

inline constexpr size_t kModelFieldCount = 0
#define VX_FIELD(kind, type, name, init, absent_ok) +1
#include "model/model_fields.def"
#undef VX_FIELD
    ;
static_assert(kModelFieldCount == 230);

}  // namespace vellox
