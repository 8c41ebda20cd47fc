// Field tables of saved records and the two generic routines that write a
// record as an object and read it back from either accepted form: an object
// with its keys in any order, or an array of its fields in declaration order.
#pragma once

#include <bitset>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "io/json_reader.h"
#include "io/json_writer.h"

namespace vellox {

template <class T>
struct FieldCodec {
  const char* name;
  void (*read)(JsonReader&, T&);
  void (*write)(JsonWriter&, const T&);
  // The object form may leave the key out.
  bool optional_in_map = false;
  // The array form may end before this field.
  bool optional_in_seq = false;
  // Gives an absent field its value (required when either flag is set).
  void (*set_absent)(T&) = nullptr;
};

inline constexpr size_t kMaxRecordFields = 256;

template <class T>
void write_record(JsonWriter& w, const T& rec, std::span<const FieldCodec<T>> fields) {
  w.put('{');
  bool first = true;
  for (const FieldCodec<T>& f : fields) {
    w.key(f.name, first);
    first = false;
    w.set_field(f.name);
    f.write(w, rec);
  }
  w.put('}');
}

// "invalid length {i}, expected {expected} with {n} element(s)".
std::string invalid_length_message(size_t i, const char* expected, size_t n);

// `expected` names the record in messages ("struct DecisionTree").
// Every field of rec is overwritten: with the value read, or for an absent
// optional field with its absent value.
template <class T>
void read_record(JsonReader& r, T& rec, std::span<const FieldCodec<T>> fields,
                 const char* expected) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing a value");
  if (c == '{') {
    r.enter_container();
    std::bitset<kMaxRecordFields> seen;
    JsonReader::MapCursor cur;
    while (r.map_has_next(cur)) {
      const std::string_view key = r.read_key();
      size_t idx = 0;
      while (idx < fields.size() && key != fields[idx].name) ++idx;
      if (idx == fields.size()) {
        r.map_colon();
        r.skip_value();
        continue;
      }
      if (seen[idx]) r.fail_here("duplicate field `" + std::string(key) + "`");
      seen[idx] = true;
      r.map_colon();
      fields[idx].read(r, rec);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional_in_map)
        r.fail_here("missing field `" + std::string(fields[i].name) + "`");
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i]) fields[i].set_absent(rec);
    }
    r.end_map();
    return;
  }
  if (c == '[') {
    r.enter_container();
    JsonReader::SeqCursor cur;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (r.seq_has_next(cur)) {
        fields[i].read(r, rec);
      } else if (fields[i].optional_in_seq) {
        fields[i].set_absent(rec);
      } else {
        r.fail_here(invalid_length_message(i, expected, fields.size()));
      }
    }
    r.end_seq();
    return;
  }
  r.fail_invalid_type(expected);
}

}  // namespace vellox
