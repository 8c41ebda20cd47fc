// Structural checks of a loaded model record: everything that prediction
// indexes with must lie inside the arrays it indexes, and tree walks must
// always move forward, so a loaded model can never read out of range or loop.
#pragma once

#include <string>

#include "model/model_record.h"

namespace vellox {

// Empty when the record is sound; otherwise a description of the first
// problem found, such as "tree 3: node 5: left child 2 is not after its parent".
std::string find_structure_problem(const VelloxModel& model);

}  // namespace vellox
