/*
 * Reads and writes BinnedData and VerticalPrior as JSON records, each described by a constant
 * table of field codecs. Every table entry pairs a key with a lambda that reads that member from a
 * JsonReader and one that writes it to a JsonWriter, and the four public functions hand their
 * table to write_record or read_record. Most BinnedData entries come from three macros keyed by
 * the stringized member name, so each of those keys always matches its member. After a read,
 * clear_row_major_cache is called on the filled bins.
 */
#include "io/binned_codec.h"

#include <iterator>
#include <limits>

#include "io/record_codec.h"
#include "io/value_codec.h"
#include "io/virtual_def_codec.h"

namespace vellox {
namespace {

// Ceiling passed to read_uint for the count fields, so any 64-bit value is accepted.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

using BinsField = FieldCodec<BinnedData>;
// Extra arguments, such as the element word "u16", are passed on to read_vec; __VA_OPT__ drops the
// comma when none are given, as for the boolean lists.
#define VX_BINS_LIST(name, ...)                                                             \
  BinsField {                                                                               \
    #name, [](JsonReader& r, BinnedData& b) { r.read_vec(b.name __VA_OPT__(, ) __VA_ARGS__); }, \
        [](JsonWriter& w, const BinnedData& b) { write_list(w, b.name); }                  \
  }
#define VX_BINS_COUNT(name)                                                       \
  BinsField {                                                                     \
    #name, [](JsonReader& r, BinnedData& b) { b.name = r.read_uint(kU64Max, kCountWord); }, \
        [](JsonWriter& w, const BinnedData& b) { w.u64(b.name); }                \
  }
#define VX_BINS_F64(name)                                                  \
  BinsField {                                                              \
    #name, [](JsonReader& r, BinnedData& b) { b.name = r.read_f64(); },    \
        [](JsonWriter& w, const BinnedData& b) { w.f64(b.name); }          \
  }
// The keys here are the JSON field names; signal_gate, unlike the other entries, carries two more
// flags and a function that sets it to 0.0.
const BinsField kBinsFields[] = {
    VX_BINS_LIST(bin_indices, "u16"),
    {"bin_edges", [](JsonReader& r, BinnedData& b) { read_nested_list(r, b.bin_edges); },
     [](JsonWriter& w, const BinnedData& b) { write_nested_list(w, b.bin_edges); }},
    VX_BINS_COUNT(n_features),
    VX_BINS_COUNT(n_rows),
    VX_BINS_LIST(is_categorical),
    VX_BINS_LIST(feature_has_missing),
    VX_BINS_LIST(feature_non_missing_count, "u32"),
    VX_BINS_LIST(non_missing_offsets, kCountWord),
    VX_BINS_LIST(non_missing_row_indices, "u32"),
    VX_BINS_LIST(non_missing_bin_values, "u16"),
    VX_BINS_LIST(cll_hash_bins, "u16"),
    VX_BINS_LIST(cll_is_categorical),
    VX_BINS_LIST(cll_n_bins, kCountWord),
    VX_BINS_COUNT(n_raw_features),
    VX_BINS_COUNT(virtual_first_id),
    {"virtual_defs", [](JsonReader& r, BinnedData& b) { read_virtual_defs(r, b.virtual_defs); },
     [](JsonWriter& w, const BinnedData& b) { write_virtual_defs(w, b.virtual_defs); }},
    VX_BINS_F64(split_pessimism),
    VX_BINS_COUNT(cat_prototype_bins),
    VX_BINS_F64(cat_audit_strength),
    VX_BINS_F64(split_contrast_penalty),
    {"signal_gate", [](JsonReader& r, BinnedData& b) { b.signal_gate = r.read_f64(); },
     [](JsonWriter& w, const BinnedData& b) { w.f64(b.signal_gate); }, true, true,
     [](BinnedData& b) { b.signal_gate = 0.0; }},
};
#undef VX_BINS_LIST
#undef VX_BINS_COUNT
#undef VX_BINS_F64
// Adding or removing an entry without updating this count stops the build.
static_assert(std::size(kBinsFields) == 21);

using PriorField = FieldCodec<VerticalPrior>;
const PriorField kPriorFields[] = {
    {"mean", [](JsonReader& r, VerticalPrior& p) { p.mean = r.read_f64(); },
     [](JsonWriter& w, const VerticalPrior& p) { w.f64(p.mean); }},
    {"edges", [](JsonReader& r, VerticalPrior& p) { read_nested_list(r, p.edges); },
     [](JsonWriter& w, const VerticalPrior& p) { write_nested_list(w, p.edges); }},
    {"effects", [](JsonReader& r, VerticalPrior& p) { read_nested_list(r, p.effects); },
     [](JsonWriter& w, const VerticalPrior& p) { write_nested_list(w, p.effects); }},
};

}  // namespace

void write_binned_data(JsonWriter& w, const BinnedData& bins) {
  write_record<BinnedData>(w, bins, kBinsFields);
}

void read_binned_data(JsonReader& r, BinnedData& bins) {
  read_record<BinnedData>(r, bins, kBinsFields, "struct BinnedData");
  clear_row_major_cache(bins);
}

void write_vertical_prior(JsonWriter& w, const VerticalPrior& prior) {
  write_record<VerticalPrior>(w, prior, kPriorFields);
}

void read_vertical_prior(JsonReader& r, VerticalPrior& prior) {
  read_record<VerticalPrior>(r, prior, kPriorFields, "struct VerticalPrior");
}

}  // namespace vellox
