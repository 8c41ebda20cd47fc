// Saved form of synthesised-feature definitions: each one an object with a
// single key, the kind's name, holding the kind's data.
#pragma once

#include <vector>

#include "io/json_reader.h"
#include "io/json_writer.h"
#include "tree/walk/virtual_feature_def.h"

namespace vellox {

void write_virtual_defs(JsonWriter& w, const std::vector<VirtualFeatureDef>& defs);
void read_virtual_defs(JsonReader& r, std::vector<VirtualFeatureDef>& defs);

}  // namespace vellox
