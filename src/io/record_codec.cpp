#include "io/record_codec.h"

#include "io/value_codec.h"

namespace vellox {

std::string invalid_length_message(size_t i, const char* expected, size_t n) {
  return "invalid length " + std::to_string(i) + ", expected " + expected + " with " +
         std::to_string(n) + (n == 1 ? " element" : " elements");
}

void write_pair_list(JsonWriter& w, const std::vector<std::pair<uint64_t, uint64_t>>& v) {
  w.put('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.put(',');
    w.put('[');
    w.u64(v[i].first);
    w.put(',');
    w.u64(v[i].second);
    w.put(']');
  }
  w.put(']');
}

void read_pair_list(JsonReader& r, std::vector<std::pair<uint64_t, uint64_t>>& v,
                    const char* word) {
  static const char* kTuple = "a tuple of size 2";
  constexpr uint64_t kMax = ~uint64_t{0};
  v.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    r.begin_seq(kTuple);
    JsonReader::SeqCursor inner;
    if (!r.seq_has_next(inner)) r.fail_here(std::string("invalid length 0, expected ") + kTuple);
    const uint64_t a = r.read_uint(kMax, word);
    if (!r.seq_has_next(inner)) r.fail_here(std::string("invalid length 1, expected ") + kTuple);
    const uint64_t b = r.read_uint(kMax, word);
    r.end_seq();
    v.emplace_back(a, b);
  }
  r.end_seq();
}

}  // namespace vellox
