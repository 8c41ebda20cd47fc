/*
 * Converts a VelloxModel to JSON and back through kModelFields, a table built from
 * model_fields.def with one FieldCodec per field. Each entry holds the field's name, a reader, a
 * writer, two absent-key flags and a setter for absent keys. The reader and writer lambdas call
 * the overloaded read_field and write_field, so the field's C++ type picks its conversion, and
 * write_record and read_record walk the table in order. Maps keyed by int64 are written as quoted
 * integer keys in ascending order.
 */
#include "io/model_codec.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>

#include "io/binned_codec.h"
#include "io/record_codec.h"
#include "io/tree_codec.h"
#include "io/value_codec.h"

namespace vellox {
namespace {

// With this bound, plain uint64_t fields accept any value.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Type word of the unsigned 64-bit numbers of a field in reader messages.
constexpr const char* u64_word(std::string_view name) {
  // Other unsigned 64-bit fields are counts and are named with kCountWord in messages.
  return name == "seed" || name == "tree_in_sample" ? "u64" : kCountWord;
}

// Absent keys read as their type's zero value, except these two flags.
constexpr bool true_when_absent(std::string_view name) {
  return name == "cfe_counter" || name == "cfe_aggmax";
}

// For example, an absent cfe_counter becomes true, an absent seed 0 and an absent vector empty.
template <class T>
void set_absent_value(T& v, bool true_when_absent) {
  if constexpr (std::is_same_v<T, bool>) {
    v = true_when_absent;
  } else {
    v = T{};
  }
}

// ---- maps keyed by signed 64-bit integers ----
// Entries are written in ascending key order, so that saving the same record
// always gives the same bytes whatever the hash order of the map.

void write_ctr_map(JsonWriter& w, const OrderedCtrMap& m) {
  // The entries are copied so they can be sorted. Keys 3 and -1 come out as "-1" first, then "3".
  std::vector<std::pair<int64_t, double>> entries(m.begin(), m.end());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w.put('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) w.put(',');
    // Each key is framed by a quote before the digits from i64 and by "\":" after them.
    w.put('"');
    w.i64(entries[i].first);
    w.put(std::string_view("\":"));
    w.f64(entries[i].second);
  }
  w.put('}');
}

void read_ctr_map(JsonReader& r, OrderedCtrMap& m) {
  r.begin_map("a map");
  JsonReader::MapCursor cur;
  // insert_or_assign makes a repeated key keep its last value instead of failing.
  while (r.map_has_next(cur)) {
    const int64_t key = r.read_i64_key();
    r.map_colon();
    m.insert_or_assign(key, r.read_f64());
  }
  r.end_map();
}

void write_cfe_table(JsonWriter& w, const CfeTable& t) {
  // Pointers are sorted so that the sums vectors are not copied. Each entry is written as
  // "key":[value,[sums...]].
  std::vector<const CfeTable::value_type*> entries;
  entries.reserve(t.size());
  for (const auto& e : t) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  w.put('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) w.put(',');
    w.put('"');
    w.i64(entries[i]->first);
    w.put(std::string_view("\":["));
    w.f64(entries[i]->second.first);
    w.put(',');
    write_list(w, entries[i]->second.second);
    w.put(']');
  }
  w.put('}');
}

void read_cfe_table(JsonReader& r, CfeTable& t) {
  static const char* kTuple = "a tuple of size 2";
  r.begin_map("a map");
  JsonReader::MapCursor cur;
  while (r.map_has_next(cur)) {
    const int64_t key = r.read_i64_key();
    r.map_colon();
    r.begin_seq(kTuple);
    JsonReader::SeqCursor inner;
    // A tuple with fewer than two elements is rejected, and the message states whether it had 0 or
    // 1.
    if (!r.seq_has_next(inner)) r.fail_here(std::string("invalid length 0, expected ") + kTuple);
    std::pair<double, std::vector<double>> value;
    value.first = r.read_f64();
    if (!r.seq_has_next(inner)) r.fail_here(std::string("invalid length 1, expected ") + kTuple);
    r.read_vec(value.second);
    r.end_seq();
    t.insert_or_assign(key, std::move(value));
  }
  r.end_map();
}

template <class Map, class WriteOne>
void write_map_list(JsonWriter& w, const std::vector<Map>& v, WriteOne write_one) {
  w.put('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.put(',');
    write_one(w, v[i]);
  }
  w.put(']');
}

template <class Map, class ReadOne>
void read_map_list(JsonReader& r, std::vector<Map>& v, ReadOne read_one) {
  // The target is cleared first, so reading never appends to old content, and each element is read
  // into a freshly constructed map.
  v.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    v.emplace_back();
    read_one(r, v.back());
  }
  r.end_seq();
}

// ---- one overload per field type of the model record ----

void read_field(JsonReader& r, uint64_t& v, const char* word) { v = r.read_uint(kU64Max, word); }
// The 0xFF bound keeps a larger number from being narrowed by the cast.
void read_field(JsonReader& r, uint8_t& v, const char*) { v = static_cast<uint8_t>(r.read_uint(0xFF, "u8")); }
void read_field(JsonReader& r, double& v, const char*) { v = r.read_f64(); }
void read_field(JsonReader& r, bool& v, const char*) { v = r.read_bool(); }
void read_field(JsonReader& r, std::string& v, const char*) { r.read_string(v); }
void read_field(JsonReader& r, std::vector<double>& v, const char*) { r.read_vec(v); }
void read_field(JsonReader& r, std::vector<bool>& v, const char*) { r.read_vec(v); }
void read_field(JsonReader& r, std::vector<int8_t>& v, const char*) { r.read_vec(v, "i8"); }
void read_field(JsonReader& r, std::vector<uint32_t>& v, const char*) { r.read_vec(v, "u32"); }
// Only the unsigned 64-bit overloads pass word on, so their messages say u64 or kCountWord.
void read_field(JsonReader& r, std::vector<uint64_t>& v, const char* word) { r.read_vec(v, word); }
void read_field(JsonReader& r, std::vector<std::vector<uint64_t>>& v, const char* word) {
  read_nested_list(r, v, word);
}
void read_field(JsonReader& r, std::vector<std::vector<double>>& v, const char*) {
  read_nested_list(r, v);
}
void read_field(JsonReader& r, std::vector<U64Pair>& v, const char* word) { read_pair_list(r, v, word); }
void read_field(JsonReader& r, std::vector<U64Triple>& v, const char* word) { read_tuple_list<3>(r, v, word); }
void read_field(JsonReader& r, std::vector<OrderedCtrMap>& v, const char*) {
  read_map_list(r, v, read_ctr_map);
}
void read_field(JsonReader& r, std::vector<CfeTable>& v, const char*) {
  read_map_list(r, v, read_cfe_table);
}
void read_field(JsonReader& r, VerticalPrior& v, const char*) { read_vertical_prior(r, v); }
void read_field(JsonReader& r, std::vector<DecisionTree>& v, const char*) { read_trees(r, v); }
void read_field(JsonReader& r, std::optional<BinnedData>& v, const char*) {
  // A value starting with 'n' is read as null and clears the bins. Anything else is parsed into a
  // freshly emplaced BinnedData.
  if (r.peek_ws() == 'n') {
    r.read_null();
    v.reset();
    return;
  }
  v.emplace();
  read_binned_data(r, *v);
}

void write_field(JsonWriter& w, uint64_t v) { w.u64(v); }
void write_field(JsonWriter& w, uint8_t v) { w.u64(v); }
void write_field(JsonWriter& w, double v) { w.f64(v); }
void write_field(JsonWriter& w, bool v) { w.boolean(v); }
void write_field(JsonWriter& w, const std::string& v) { w.string(v); }
template <class T>
void write_field(JsonWriter& w, const std::vector<T>& v) { write_list(w, v); }
template <class T>
void write_field(JsonWriter& w, const std::vector<std::vector<T>>& v) { write_nested_list(w, v); }
void write_field(JsonWriter& w, const std::vector<U64Pair>& v) { write_pair_list(w, v); }
void write_field(JsonWriter& w, const std::vector<U64Triple>& v) { write_tuple_list<3>(w, v); }
void write_field(JsonWriter& w, const std::vector<OrderedCtrMap>& v) { write_map_list(w, v, write_ctr_map); }
void write_field(JsonWriter& w, const std::vector<CfeTable>& v) { write_map_list(w, v, write_cfe_table); }
void write_field(JsonWriter& w, const VerticalPrior& v) { write_vertical_prior(w, v); }
void write_field(JsonWriter& w, const std::vector<DecisionTree>& v) { write_trees(w, v); }
// Absent bins are written as null, which read_field above accepts.
void write_field(JsonWriter& w, const std::optional<BinnedData>& v) {
  if (v) {
    write_binned_data(w, *v);
  } else {
    w.null();
  }
}

using ModelField = FieldCodec<VelloxModel>;
// One entry per field of the record, in declaration (saved) order. `binned`
// may be absent from the object form but not from the array form.
const ModelField kModelFields[] = {
#define VX_FIELD(kind, type, name, init, absent_ok)                                         \
  ModelField{#name,                                                                         \
             [](JsonReader& r, VelloxModel& m) { read_field(r, m.name, u64_word(#name)); }, \
             [](JsonWriter& w, const VelloxModel& m) { write_field(w, m.name); },           \
             absent_ok, (absent_ok) && std::string_view(#name) != "binned",                 \
             [](VelloxModel& m) { set_absent_value(m.name, true_when_absent(#name)); }},
#include "model/model_fields.def"
#undef VX_FIELD
};
// The build fails if model_fields.def yields a different number of entries than kModelFieldCount.
// Each entry passes absent_ok twice, the second copy forced false for binned.
static_assert(std::size(kModelFields) == kModelFieldCount);

}  // namespace

void write_model_record(JsonWriter& w, const VelloxModel& model) {
  write_record<VelloxModel>(w, model, kModelFields);
}

void read_model_record(JsonReader& r, VelloxModel& model) {
  // "struct VelloxModel" is passed to read_record as the record's name.
  read_record<VelloxModel>(r, model, kModelFields, "struct VelloxModel");
}

}  // namespace vellox
