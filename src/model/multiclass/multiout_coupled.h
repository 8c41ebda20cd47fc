// Coupled node values of a multi-output structure: per node one K-vector,
// the Newton step of the node's summed class gradients under the full
// softmax Hessian (ridge lambda + lambda / sqrt(rows)), centred over the
// classes and capped in Newton-decrement length.
#pragma once

#include <cstdint>
#include <optional>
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

// Targets of a row of class y: one-hot, smoothed toward 1/K when
// label_smooth > 0.
void smoothed_targets(uint64_t y, uint64_t K, double label_smooth, std::span<double> t);

// Adds a row's weighted softmax gradient w (p - t) to G (K entries) and its
// Hessian w (diag(p) - p p^T) to H (K x K); returns the diagonal's sum.
double add_softmax_row(uint64_t K, double w, std::span<const double> p, std::span<const double> t,
                       std::span<double> G, std::span<double> H);

// The coupled step of summed statistics: x solves (H + ridge I) x = -G
// (zeros when singular), is centred over the classes and, when the Newton
// decrement -G.x exceeds cap^2, scaled to it. H is taken by value.
std::vector<double> coupled_step(uint64_t K, std::vector<double> H, std::span<const double> G, double ridge,
                                 double cap);

// Reads `class_weights` (used when it holds K entries), `lambda_reg` and
// `newton_decrement_cap` (1.0 when 0) of the model, the labels and the
// row-major probabilities of the round. A row's statistics are weighted by
// its class weight times its sample weight (finite and > 0, else 0); its
// count does not depend on either. Only the split arrays of the tree are
// read; oblique splits are not expected (the multi-output growers make none).
CoupledValues coupled_node_values(const VelloxModel& m, const DecisionTree& tree, const BinnedData& bins,
                                  std::span<const double> labels, std::span<const double> probs,
                                  double label_smooth, std::span<const uint32_t> rows, uint64_t K,
                                  std::optional<std::span<const double>> sample_weight = std::nullopt);

}  // namespace vellox
