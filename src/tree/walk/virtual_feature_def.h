// Definitions of synthesised columns: formulas over one to three columns of
// the engineered input row, with constants fitted at training time. Only the
// data lives here; evaluation belongs to feature engineering.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace vellox {

namespace vdef {
struct Identity { uint32_t f = 0; };
struct Ratio { uint32_t i = 0, j = 0; double eps_floor = 0.0; };
struct Diff { uint32_t i = 0, j = 0; };
struct Product { uint32_t i = 0, j = 0; };
struct HingePos { uint32_t i = 0; double threshold = 0.0; };
struct HingeNeg { uint32_t i = 0; double threshold = 0.0; };
struct GatedAbove { uint32_t gate_i = 0, value_j = 0; double threshold = 0.0; };
struct GatedBelow { uint32_t gate_i = 0, value_j = 0; double threshold = 0.0; };
struct CatMeanBy { uint32_t num_i = 0, cat_j = 0; std::vector<double> levels, values; double default_ = 0.0; };
struct CatDevBy { uint32_t num_i = 0, cat_j = 0; std::vector<double> levels, means; double default_mean = 0.0; };
struct CatStdBy { uint32_t num_i = 0, cat_j = 0; std::vector<double> levels, values; double default_ = 0.0; };
struct Log1p { uint32_t i = 0; double shift = 0.0; };
struct SqrtAbs { uint32_t i = 0; };
struct Square { uint32_t i = 0; };
struct Walsh2 { uint32_t i = 0; double threshold_i = 0.0; uint32_t j = 0; double threshold_j = 0.0; };
struct Walsh3 {
  uint32_t i = 0; double threshold_i = 0.0;
  uint32_t j = 0; double threshold_j = 0.0;
  uint32_t k = 0; double threshold_k = 0.0;
};
}  // namespace vdef

// The alternative index is the kind's tag; the order is part of the saved format.
using VirtualFeatureDef =
    std::variant<vdef::Identity, vdef::Ratio, vdef::Diff, vdef::Product, vdef::HingePos,
                 vdef::HingeNeg, vdef::GatedAbove, vdef::GatedBelow, vdef::CatMeanBy,
                 vdef::CatDevBy, vdef::CatStdBy, vdef::Log1p, vdef::SqrtAbs, vdef::Square,
                 vdef::Walsh2, vdef::Walsh3>;

inline constexpr const char* kVirtualKindNames[16] = {
    "Identity", "Ratio",     "Diff",     "Product",  "HingePos", "HingeNeg",
    "GatedAbove", "GatedBelow", "CatMeanBy", "CatDevBy", "CatStdBy", "Log1p",
    "SqrtAbs",  "Square",    "Walsh2",   "Walsh3"};

// Names of the kinds in diagnostic lines, by tag.
inline constexpr const char* kVirtualKindLogNames[16] = {
    "identity",    "ratio",       "diff",        "product",    "hinge_pos", "hinge_neg",
    "gated_above", "gated_below", "cat_mean_by", "cat_dev_by", "cat_std_by", "log1p",
    "sqrt_abs",    "square",      "walsh2",      "walsh3"};

}  // namespace vellox
