// Writers and readers of the list values shared by the saved records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/json_reader.h"
#include "io/json_writer.h"

namespace vellox {

// One overload per element type lets write_list choose the writer; every unsigned width goes
// through u64, int8_t through i64, and float keeps its own f32 writer.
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
  // Unsigned integer lists go to uint_list in a single call; bool is excluded because
  // is_unsigned_v counts it as unsigned, yet it must be written as true or false.
  if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    w.uint_list(v.data(), v.size());
  } else {
    w.put('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.put(',');
      // The cast turns a std::vector<bool> element proxy into a plain bool, so overload resolution
      // picks the bool writer.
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
  // Clears first, so the result holds only what was read; each inner list is read with word naming
  // its integers.
  v.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    v.emplace_back();
    r.read_vec(v.back(), word);
  }
  r.end_seq();
}

// Overload for lists of double lists: read_vec gets no word, as there are no integer entries to
// name.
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

namespace codec_detail {
// Lets the tuple readers and writers index a pair and a three-element array alike; for a pair, any
// k other than 0 selects second.
inline uint64_t& tuple_slot(std::pair<uint64_t, uint64_t>& p, size_t k) { return k == 0 ? p.first : p.second; }
inline uint64_t tuple_slot(const std::pair<uint64_t, uint64_t>& p, size_t k) { return k == 0 ? p.first : p.second; }
inline uint64_t& tuple_slot(std::array<uint64_t, 3>& t, size_t k) { return t[k]; }
inline uint64_t tuple_slot(const std::array<uint64_t, 3>& t, size_t k) { return t[k]; }
}  // namespace codec_detail

// Lists of fixed-size tuples of N u64 values, written `[[a,b],...]` or
// `[[a,b,c],...]`; numbers named by `word` in messages.
template <size_t N, class Tuple>
void write_tuple_list(JsonWriter& w, const std::vector<Tuple>& v) {
  w.put('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.put(',');
    w.put('[');
    for (size_t k = 0; k < N; ++k) {
      if (k) w.put(',');
      w.u64(codec_detail::tuple_slot(v[i], k));
    }
    w.put(']');
  }
  w.put(']');
}

template <size_t N, class Tuple>
void read_tuple_list(JsonReader& r, std::vector<Tuple>& v, const char* word) {
  // Message text, e.g. "a tuple of size 2", reused for the inner begin_seq and for a short inner
  // list.
  const std::string expected = "a tuple of size " + std::to_string(N);
  v.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    r.begin_seq(expected.c_str());
    JsonReader::SeqCursor inner;
    // Zero-initialized, so every slot has a value before the loop fills it.
    Tuple t{};
    for (size_t k = 0; k < N; ++k) {
      // A short inner list fails with the count read so far, e.g. [5] read as a pair gives
      // "invalid length 1, expected a tuple of size 2".
      if (!r.seq_has_next(inner))
        r.fail_here("invalid length " + std::to_string(k) + ", expected " + expected);
      // Each slot accepts any u64 value.
      codec_detail::tuple_slot(t, k) = r.read_uint(~uint64_t{0}, word);
    }
    r.end_seq();
    v.push_back(t);
  }
  r.end_seq();
}

// Pair lists use the two-value form, e.g. pairs (1,2) and (3,4) are written [[1,2],[3,4]].
inline void write_pair_list(JsonWriter& w, const std::vector<std::pair<uint64_t, uint64_t>>& v) {
  write_tuple_list<2>(w, v);
}
inline void read_pair_list(JsonReader& r, std::vector<std::pair<uint64_t, uint64_t>>& v,
                           const char* word) {
  read_tuple_list<2>(r, v, word);
}

}  // namespace vellox
