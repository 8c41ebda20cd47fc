// Coupled node values of a multi-output structure: per node one K-vector,
// the Newton step of the node's summed class gradients under the full
// softmax Hessian (ridge lambda + lambda / sqrt(rows)), centred over the
// classes and capped in Newton-decrement length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

struct CoupledValues {
  std::vector<double> values;    // n_nodes * K, node i class k at i*K + k; 0 for unreached nodes
  std::vector<uint32_t> counts;  // rows whose path passes the node (repeats count again)
};

// Reads `class_weights` (used when it holds K entries), `lambda_reg` and
// `newton_decrement_cap` (1.0 when 0) of the model, the labels and the
// row-major probabilities of the round. Only the split arrays of the tree are
// read; oblique splits are not expected (the multi-output growers make none).
CoupledValues coupled_node_values(const VelloxModel& m, const DecisionTree& tree, const BinnedData& bins,
                                  std::span<const double> labels, std::span<const double> probs,
                                  double label_smooth, std::span<const uint32_t> rows, uint64_t K);

}  // namespace vellox
