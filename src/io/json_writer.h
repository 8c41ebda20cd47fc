// Streaming writer of compact JSON text for saved models. Output goes either
// to one growing in-memory buffer or, in chunks, to a file descriptor, so a
// save never holds a second copy of the model.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "io/float_text.h"
#include "util/errors.h"

namespace vellox {

// The error of a float that has no text; `field` is the field being written.
struct NonFiniteFloat : RuntimeError {
  explicit NonFiniteFloat(const std::string& name)
      : RuntimeError("serialize model: non-finite value in field `" + name + "`"), field(name) {}
  std::string field;
};

class JsonWriter {
 public:
  // Collects the whole text in memory (see take()).
  JsonWriter();
  // Streams the text to fd; write failures throw std::system_error.
  explicit JsonWriter(int fd);
  // Keeps no text: a record written through it is only checked for floats
  // that have no text (the same NonFiniteFloat as a real write). Integer
  // lists, the bulk of a model, are skipped, as they hold no float.
  struct FloatCheckOnly {};
  explicit JsonWriter(FloatCheckOnly);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Name reported when a non-finite float is met; records set it per field.
  void set_field(const char* name) { field_ = name; }

  void put(char c) { *room(1) = c; ++len_; }
  void put(std::string_view s);
  // `,` unless first, then `"name":`; names need no escaping.
  void key(std::string_view name, bool first);
  void null() { put(std::string_view("null")); }
  void boolean(bool v) { put(v ? std::string_view("true") : std::string_view("false")); }
  void u64(uint64_t v) {
    char* o = room(20);
    len_ = static_cast<size_t>(std::to_chars(o, o + 20, v).ptr - buf_.get());
  }
  void i64(int64_t v) {
    char* o = room(20);
    len_ = static_cast<size_t>(std::to_chars(o, o + 20, v).ptr - buf_.get());
  }
  // Non-finite values have no text: they throw RuntimeError naming the field.
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  // `[`, the values separated by `,`, `]`: the bulk of large files.
  template <class T>
  void uint_list(const T* v, size_t n);

  // Sends buffered bytes to the file (file mode only).
  void flush();
  // The collected text (memory mode only).
  std::string take();

 private:
  // Pointer to at least n free bytes at the end of the buffer.
  char* room(size_t n) {
    if (cap_ - len_ < n) make_room(n);
    return buf_.get() + len_;
  }
  void make_room(size_t n);
  [[noreturn]] void non_finite() const;
  static char* put_uint(char* o, uint64_t v);

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
  int fd_ = -1;
  bool check_only_ = false;
  const char* field_ = "";
};

// Decimal digits of v at o; returns the end. Values below 10,000 (most bins)
// take the two-digit table, the rest std::to_chars.
inline char* JsonWriter::put_uint(char* o, uint64_t v) {
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
      "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
  if (v < 10) {
    *o = static_cast<char>('0' + v);
    return o + 1;
  }
  if (v < 100) {
    std::memcpy(o, kPairs + 2 * v, 2);
    return o + 2;
  }
  if (v < 1000) {
    *o = static_cast<char>('0' + v / 100);
    std::memcpy(o + 1, kPairs + 2 * (v % 100), 2);
    return o + 3;
  }
  if (v < 10000) {
    std::memcpy(o, kPairs + 2 * (v / 100), 2);
    std::memcpy(o + 2, kPairs + 2 * (v % 100), 2);
    return o + 4;
  }
  return std::to_chars(o, o + 20, v).ptr;
}

template <class T>
void JsonWriter::uint_list(const T* v, size_t n) {
  if (check_only_) return;
  put('[');
  for (size_t i = 0; i < n; ++i) {
    char* o = room(21);
    if (i) *o++ = ',';
    len_ = static_cast<size_t>(put_uint(o, v[i]) - buf_.get());
  }
  put(']');
}

}  // namespace vellox
