#include "tree/split/split_search_cat_pair.h"

namespace vellox {

SplitCandidate cat_pair_split_search(const BinnedData&, const NodeRows&, GradHessSum, const SplitScanParams&,
                                     double, std::span<const uint64_t> features, uint64_t,
                                     const JitCatPairConfig&) {
  return SplitCandidate::none(features.empty() ? 0 : features.front());
}

}  // namespace vellox
