// Walks on rows turned into small integers: each used column's value becomes
// its rank among the distinct thresholds the trees compare that column with,
//
//   code(v) = #{ t in cuts : t < v }       (cuts ascending and distinct)
//
// so for a cut index j, v <= cuts[j] exactly when code(v) <= j (a present v
// exceeds cuts[0 .. code - 1] and no other). Threshold copies (see
// walk_binned_thresholds.h) then route a row by byte compares alone. Like the
// threshold block, a byte block holds every used column twice: slots [0, U)
// give NaN the code 255 (above every cut index: right), slots [U, 2U) the code
// 0 (below or at every cut index: left), matching the two value copies that
// threshold nodes read. A column fits when at most kMaxByteCuts distinct cuts
// name it; a tree is copied only when every split's column fits.
//
// Blocks are slot-major: the code of block row k in slot s is at
// codes[s * stride + k], stride a multiple of kByteStrideAlign, so a level of
// a symmetric tree reads consecutive bytes for consecutive rows.
//
// A tree is symmetric when it is complete and all nodes of one depth read the
// same slot against the same cut; its leaf is then the number whose bits,
// root first, are the "goes right" decisions of its levels, and its leaves
// are stored in that order. Symmetry is found from the structure only.
//
// Strides of byte blocks are powers of two, at least kByteStrideAlign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/walk/walk_binned_thresholds.h"

namespace vellox {

inline constexpr size_t kMaxByteCuts = 254;       // codes 0 .. 254, NaN 255
inline constexpr uint64_t kByteStrideAlign = 32;  // one 256-bit vector of rows
inline constexpr uint32_t kMaxSymmetricDepth = 8; // leaf numbers fit a byte

// Cut lists of the columns of a ThresholdColumns (index j: column columns[j]).
struct ByteColumns {
  uint64_t n_columns = 0;               // U
  std::vector<std::vector<double>> cuts;  // ascending, distinct, padded with +inf to a power of two
  std::vector<uint8_t> fits;             // 1 when some node reads the column, with at most kMaxByteCuts cuts
  bool empty() const { return n_columns == 0; }
};

struct ByteNode {
  uint32_t slot = 0;  // code slot (see above)
  uint32_t left = 0;  // left child; right child is left + 1; a leaf points to itself
  uint32_t cut = 0;   // the row goes right iff its code > cut; 255 for leaves
};

struct ByteTree {
  std::vector<ByteNode> nodes;
  std::vector<double> values;  // per node: a leaf's value (0 for internal nodes)
  uint32_t depth = 0;
  // Symmetric trees of depth at most kMaxSymmetricDepth: per level its slot
  // and cut, and the 2^depth leaf values by leaf number.
  bool symmetric = false;
  std::vector<uint32_t> level_slots;
  std::vector<uint8_t> level_cuts;
  std::vector<double> leaf_values;
  bool empty() const { return nodes.empty(); }
};

// The distinct thresholds that the numeric nodes of the copies compare each
// of the `n_columns` columns with.
ByteColumns byte_columns_of(std::span<const ThresholdTree> trees, uint64_t n_columns);

// Byte copy of a threshold copy; empty when some split's column does not fit
// or the copy has category nodes.
ByteTree compile_byte_tree(const ThresholdTree& t, const ByteColumns& cols);

// Codes of rows [r0, r1) of a row-major matrix of `width` columns into out
// (2U slots of `stride` bytes; rows beyond r1 - r0 are left as they are).
// Columns that do not fit are skipped: no byte tree reads them.
void fill_byte_block(const ByteColumns& bc, const ThresholdColumns& cols, const double* rows,
                     uint64_t width, uint64_t r0, uint64_t r1, uint64_t stride, uint8_t* out);

// #{t in cuts : t < v} for cuts ascending, padded with +inf to a power of
// two (never counted: +inf < v is false for every v, NaN included).
inline uint32_t byte_code_of(const double* cuts, size_t padded, double v) {
  size_t i = 0;
  for (size_t h = padded / 2; h > 0; h /= 2) i += cuts[i + h - 1] < v ? h : 0;
  return static_cast<uint32_t>(i + (cuts[i] < v ? 1 : 0));
}

// One block row (codes of row k: codes + k, slots `stride` apart).
inline double byte_walk(const ByteTree& t, const uint8_t* codes, uint64_t stride) {
  const ByteNode* nodes = t.nodes.data();
  uint32_t v = 0;
  while (nodes[v].left != v) {
    const ByteNode& nd = nodes[v];
    v = nd.left + (codes[nd.slot * stride] > nd.cut ? 1u : 0u);
  }
  return t.values[v];
}

inline constexpr size_t kByteGroup = 8;

// Block rows 0 .. n - 1 from `codes` (n <= kByteGroup); out[k] is row k's leaf value.
inline void byte_walk_group(const ByteTree& t, const uint8_t* codes, uint64_t stride, size_t n,
                            double* out) {
  const ByteNode* nodes = t.nodes.data();
  if (n == kByteGroup && t.depth <= kThresholdLockstepMaxDepth) {
    uint32_t v[kByteGroup] = {};
    for (uint32_t step = 0; step < t.depth; ++step) {
#pragma GCC unroll 8
      for (size_t k = 0; k < kByteGroup; ++k) {
        const ByteNode& nd = nodes[v[k]];
        v[k] = nd.left + (codes[nd.slot * stride + k] > nd.cut ? 1u : 0u);
      }
    }
    for (size_t k = 0; k < kByteGroup; ++k) out[k] = t.values[v[k]];
    return;
  }
  for (size_t k = 0; k < n; ++k) out[k] = byte_walk(t, codes + k, stride);
}

// Instruction sets of the vector walks. A path the processor lacks is never
// run: asking for it runs the best one it has below it.
enum class VectorPath : uint8_t { Baseline, Avx2 };
std::vector<VectorPath> available_vector_paths();  // ascending, Baseline first
VectorPath best_vector_path();

// Leaf numbers of block rows 0 .. n - 1 of a symmetric tree into leaf[0 .. n);
// `leaf` has room for n rounded up to kByteStrideAlign, and so do the slots.
// Baseline uses 128-bit vectors, the others 256-bit ones.
void symmetric_leaves(const ByteTree& t, const uint8_t* codes, uint64_t stride, size_t n,
                      uint8_t* leaf, VectorPath path = best_vector_path());

// acc[k] = acc[k] + values[leaf[k]] * mult for k < n, each row rounded as
// the scalar expression (separate multiply and add, never fused).
void add_leaf_values(const double* values, const uint8_t* leaf, size_t n, double mult,
                     double* acc, VectorPath path = best_vector_path());

// Smallest power of two stride, at least kByteStrideAlign, for n block rows.
inline uint64_t byte_block_stride(uint64_t n) {
  uint64_t s = kByteStrideAlign;
  while (s < n) s *= 2;
  return s;
}

}  // namespace vellox
