// Writers and readers of the list values shared by the saved records.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/json_reader.h"
#include "io/json_writer.h"

namespace vellox {

inline void write_value(JsonWriter& w, uint64_t v) { w.u64(v); }
inline void write_value(JsonWriter& w, uint32_t v) { w.u64(v); }
inline void write_value(JsonWriter& w, uint16_t v) { w.u64(v); }
inline void write_value(JsonWriter& w, uint8_t v) { w.u64(v); }
inline void write_value(JsonWriter& w, int8_t v) { w.i64(v); }
inline void write_value(JsonWriter& w, double v) { w.f64(v); }
inline void write_value(JsonWriter& w, float v) { w.f32(v); }
inline void write_value(JsonWriter& w, bool v) { w.boolean(v); }

template <class T>
void write_list(JsonWriter& w, const std::vector<T>& v) {
  if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    w.uint_list(v.data(), v.size());
  } else {
    w.put('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.put(',');
      write_value(w, static_cast<T>(v[i]));
    }
    w.put(']');
  }
}

template <class T>
void write_nested_list(JsonWriter& w, const std::vector<std::vector<T>>& v) {
  w.put('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.put(',');
    write_list(w, v[i]);
  }
  w.put(']');
}

// Lists of lists; integer entries named by `word`.
template <class T>
void read_nested_list(JsonReader& r, std::vector<std::vector<T>>& v, const char* word) {
  v.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    v.emplace_back();
    r.read_vec(v.back(), word);
  }
  r.end_seq();
}

inline void read_nested_list(JsonReader& r, std::vector<std::vector<double>>& v) {
  v.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    v.emplace_back();
    r.read_vec(v.back());
  }
  r.end_seq();
}

// Lists of (a, b) pairs written `[a,b]`; numbers named by `word`.
void write_pair_list(JsonWriter& w, const std::vector<std::pair<uint64_t, uint64_t>>& v);
void read_pair_list(JsonReader& r, std::vector<std::pair<uint64_t, uint64_t>>& v,
                    const char* word);

}  // namespace vellox
