/*
 * Saves and loads decision trees through two field tables: one for the tree, and one for the
 * categorical lookup records that some tree slots hold. write_trees and read_trees walk the tree
 * list and pass each tree to write_record or read_record with kTreeFields. The cat_lookups field
 * writes each slot as a lookup object or as null, and reads it back the same way. Most tree fields
 * are plain lists built by the VX_TREE_LIST macro. The order of each table is the positional order
 * of the array form, so reordering entries changes what array-form files mean.
 */
#include "io/tree_codec.h"

#include <iterator>
#include <limits>

#include "io/record_codec.h"
#include "io/value_codec.h"

namespace vellox {
namespace {

// Upper bound passed to read_uint for count fields, so that any u64 value is accepted.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

using LookupField = FieldCodec<CatLookup>;
// No entry sets an optional flag, so the object form needs all nine keys and the array form needs
// all nine values in this order; feature readers bound at 0xFFFFFFFF so the cast to u32 never
// truncates.
const LookupField kCatLookupFields[] = {
    {"feature", [](JsonReader& r, CatLookup& t) { t.feature = static_cast<uint32_t>(r.read_uint(0xFFFFFFFFu, "u32")); },
     [](JsonWriter& w, const CatLookup& t) { w.u64(t.feature); }},
    {"feature2", [](JsonReader& r, CatLookup& t) { t.feature2 = static_cast<uint32_t>(r.read_uint(0xFFFFFFFFu, "u32")); },
     [](JsonWriter& w, const CatLookup& t) { w.u64(t.feature2); }},
    {"feature3", [](JsonReader& r, CatLookup& t) { t.feature3 = static_cast<uint32_t>(r.read_uint(0xFFFFFFFFu, "u32")); },
     [](JsonWriter& w, const CatLookup& t) { w.u64(t.feature3); }},
    {"bin_values", [](JsonReader& r, CatLookup& t) { r.read_vec(t.bin_values); },
     [](JsonWriter& w, const CatLookup& t) { write_list(w, t.bin_values); }},
    {"default_value", [](JsonReader& r, CatLookup& t) { t.default_value = r.read_f64(); },
     [](JsonWriter& w, const CatLookup& t) { w.f64(t.default_value); }},
    {"is_numeric", [](JsonReader& r, CatLookup& t) { t.is_numeric = r.read_bool(); },
     [](JsonWriter& w, const CatLookup& t) { w.boolean(t.is_numeric); }},
    {"n_coarse_bins", [](JsonReader& r, CatLookup& t) { t.n_coarse_bins = r.read_uint(kU64Max, kCountWord); },
     [](JsonWriter& w, const CatLookup& t) { w.u64(t.n_coarse_bins); }},
    {"pair_stride", [](JsonReader& r, CatLookup& t) { t.pair_stride = r.read_uint(kU64Max, kCountWord); },
     [](JsonWriter& w, const CatLookup& t) { w.u64(t.pair_stride); }},
    {"triple_stride", [](JsonReader& r, CatLookup& t) { t.triple_stride = r.read_uint(kU64Max, kCountWord); },
     [](JsonWriter& w, const CatLookup& t) { w.u64(t.triple_stride); }},
};

// Slots without a lookup are written as null so the list keeps one entry per slot, e.g. a present
// lookup followed by an empty slot becomes [{...},null].
void write_cat_lookups(JsonWriter& w, const std::vector<std::optional<CatLookup>>& v) {
  w.put('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.put(',');
    if (v[i]) {
      write_record<CatLookup>(w, *v[i], kCatLookupFields);
    } else {
      w.null();
    }
  }
  w.put(']');
}

// Clears the list first, so a read replaces rather than appends; only a value starting with n is
// taken as null, and anything else is read as a lookup record in object or array form.
void read_cat_lookups(JsonReader& r, std::vector<std::optional<CatLookup>>& v) {
  v.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    if (r.peek_ws() == 'n') {
      r.read_null();
      v.emplace_back();
      continue;
    }
    CatLookup t;
    read_record<CatLookup>(r, t, kCatLookupFields, "struct CatLookup");
    v.emplace_back(std::move(t));
  }
  r.end_seq();
}

// Passes the u8 word so that the two bucket-map fields share one reader and name their entries
// alike in errors.
void read_nested_u8(JsonReader& r, std::vector<std::vector<uint8_t>>& v) {
  read_nested_list(r, v, "u8");
}

using TreeField = FieldCodec<DecisionTree>;
// Builds a table entry for a list field; arguments after the name go to read_vec as the word that
// names integer entries, and __VA_OPT__ drops the comma when there are none, as for float and bool
// lists.
#define VX_TREE_LIST(name, ...)                                                       \
  TreeField {                                                                         \
    #name, [](JsonReader& r, DecisionTree& t) { r.read_vec(t.name __VA_OPT__(, ) __VA_ARGS__); }, \
        [](JsonWriter& w, const DecisionTree& t) { write_list(w, t.name); }          \
  }
// Array-form trees must list these 28 fields in this order; none is optional, so the object form
// needs every key.
const TreeField kTreeFields[] = {
    VX_TREE_LIST(split_features, "u32"),
    VX_TREE_LIST(split_bins, "u16"),
    VX_TREE_LIST(values),
    VX_TREE_LIST(left_children, "u32"),
    VX_TREE_LIST(right_children, "u32"),
    VX_TREE_LIST(missing_goes_left),
    VX_TREE_LIST(is_oblique_split),
    VX_TREE_LIST(is_cat_split),
    {"cat_left_masks", [](JsonReader& r, DecisionTree& t) { read_nested_list(r, t.cat_left_masks, "u64"); },
     [](JsonWriter& w, const DecisionTree& t) { write_nested_list(w, t.cat_left_masks); }},
    VX_TREE_LIST(oblique_features, "u32"),
    VX_TREE_LIST(oblique_weights),
    VX_TREE_LIST(oblique_thresholds),
    {"cat_lookups", [](JsonReader& r, DecisionTree& t) { read_cat_lookups(r, t.cat_lookups); },
     [](JsonWriter& w, const DecisionTree& t) { write_cat_lookups(w, t.cat_lookups); }},
    VX_TREE_LIST(ramp_slopes),
    VX_TREE_LIST(ramp_features, "u32"),
    {"ramp_k", [](JsonReader& r, DecisionTree& t) { t.ramp_k = r.read_uint(kU64Max, kCountWord); },
     [](JsonWriter& w, const DecisionTree& t) { w.u64(t.ramp_k); }},
    VX_TREE_LIST(leaf_pair_slopes),
    VX_TREE_LIST(leaf_pair_features, "u32"),
    VX_TREE_LIST(quad_slopes),
    {"quad_pairs", [](JsonReader& r, DecisionTree& t) { read_pair_list(r, t.quad_pairs, kCountWord); },
     [](JsonWriter& w, const DecisionTree& t) { write_pair_list(w, t.quad_pairs); }},
    {"quad_n_interactions", [](JsonReader& r, DecisionTree& t) { t.quad_n_interactions = r.read_uint(kU64Max, kCountWord); },
     [](JsonWriter& w, const DecisionTree& t) { w.u64(t.quad_n_interactions); }},
    VX_TREE_LIST(node_h_sum),
    VX_TREE_LIST(node_count, "u32"),
    VX_TREE_LIST(cat_pair_feat2, "u32"),
    {"cat_pair_bucket_map_a", [](JsonReader& r, DecisionTree& t) { read_nested_u8(r, t.cat_pair_bucket_map_a); },
     [](JsonWriter& w, const DecisionTree& t) { write_nested_list(w, t.cat_pair_bucket_map_a); }},
    {"cat_pair_bucket_map_b", [](JsonReader& r, DecisionTree& t) { read_nested_u8(r, t.cat_pair_bucket_map_b); },
     [](JsonWriter& w, const DecisionTree& t) { write_nested_list(w, t.cat_pair_bucket_map_b); }},
    VX_TREE_LIST(cat_pair_cell_mask, "u64"),
    VX_TREE_LIST(cat_pair_k_buckets, "u8"),
};
#undef VX_TREE_LIST
// Adding or removing a field fails to compile until these counts change too, since either change
// alters the array form; both stay under the kMaxRecordFields bound of read_record's seen bitset.
static_assert(std::size(kTreeFields) == 28);
static_assert(std::size(kCatLookupFields) == 9);

}  // namespace

void write_decision_tree(JsonWriter& w, const DecisionTree& tree) {
  write_record<DecisionTree>(w, tree, kTreeFields);
}

void read_decision_tree(JsonReader& r, DecisionTree& tree) {
  read_record<DecisionTree>(r, tree, kTreeFields, "struct DecisionTree");
}

// Trees are written in vector order and separated by commas, e.g. two trees give [{...},{...}].
void write_trees(JsonWriter& w, const std::vector<DecisionTree>& trees) {
  w.put('[');
  for (size_t i = 0; i < trees.size(); ++i) {
    if (i) w.put(',');
    write_decision_tree(w, trees[i]);
  }
  w.put(']');
}

// Clears the vector, then reads each element into a freshly default-constructed tree; read_record
// overwrites every field of it.
void read_trees(JsonReader& r, std::vector<DecisionTree>& trees) {
  trees.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    trees.emplace_back();
    read_decision_tree(r, trees.back());
  }
  r.end_seq();
}

}  // namespace vellox
