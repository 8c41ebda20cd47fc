// Saved form of the ensemble's trees and their leaf lookup tables.
#pragma once

#include <vector>

#include "io/json_reader.h"
#include "io/json_writer.h"
#include "tree/decision_tree.h"

namespace vellox {

void write_decision_tree(JsonWriter& w, const DecisionTree& tree);
// One tree in object or positional form.
void read_decision_tree(JsonReader& r, DecisionTree& tree);

// The model's `trees` list.
void write_trees(JsonWriter& w, const std::vector<DecisionTree>& trees);
void read_trees(JsonReader& r, std::vector<DecisionTree>& trees);

}  // namespace vellox
