// Streaming reader of the JSON text of saved models. It walks the text once
// and hands typed values straight to the record readers; no document tree is
// built. Every failure throws JsonError with the reader's message and the byte
// offset it refers to (turned into line and column by line_col()).
//
// Offsets follow one rule: a syntax error refers to the position just past
// the byte that was examined (the end of the text for a premature end); a
// type, range or record error refers to the current position, just after the
// key or value concerned (before a container's closing bracket when the
// error is found there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellox {

struct JsonError {
  std::string message;
  size_t offset = 0;
};

// The word by which reader messages name unsigned counts, sizes and indices.
inline constexpr const char* kCountWord = "usize";

class JsonReader {
 public:
  struct SeqCursor { bool first = true; };
  struct MapCursor { bool first = true; };

  explicit JsonReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // 1-based line and 0-based byte column of an offset.
  std::pair<size_t, size_t> line_col(size_t offset) const;

  // Skips whitespace; the next byte, or -1 at the end of the text.
  int peek_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }
  // Only whitespace may follow the document.
  void finish();

  // Containers. begin_* fail with "invalid type" naming `expected` when the
  // value is of another kind; has_next returns false at the closing bracket
  // without consuming it; end_* consume it.
  void begin_seq(const char* expected);
  bool seq_has_next(SeqCursor& c);
  void end_seq();
  void begin_map(const char* expected);
  bool map_has_next(MapCursor& c);
  // At the opening quote of a key: the decoded key (valid until the next read).
  std::string_view read_key();
  // At the opening quote of a map key holding a signed integer.
  int64_t read_i64_key();
  void map_colon();
  void end_map();
  // Consumes a `[` or `{` that the caller has peeked, counting nesting depth.
  void enter_container();

  // Scalars.
  uint64_t read_uint(uint64_t max, const char* word);
  int64_t read_int(int64_t min, int64_t max, const char* word);
  double read_f64();
  float read_f32();
  bool read_bool();
  void read_string(std::string& out);
  // At `n`: consumes `null`.
  void read_null();
  // Reads and drops any value.
  void skip_value();

  // Whole lists of scalars ("a sequence" when not an array); the vector is
  // replaced. Integer entries are named by `word` in messages.
  void read_vec(std::vector<uint8_t>& v, const char* word);
  void read_vec(std::vector<uint16_t>& v, const char* word);
  void read_vec(std::vector<uint32_t>& v, const char* word);
  void read_vec(std::vector<uint64_t>& v, const char* word);
  void read_vec(std::vector<int8_t>& v, const char* word);
  void read_vec(std::vector<double>& v);
  void read_vec(std::vector<float>& v);
  void read_vec(std::vector<bool>& v);

  // The value at the cursor is of the wrong kind: consumes it as far as the
  // message needs and fails with "invalid type: {found}, expected {expected}".
  [[noreturn]] void fail_invalid_type(const char* expected);
  // Syntax error at the byte just examined (at the cursor).
  [[noreturn]] void fail_peek(std::string message) const;
  // Error at the current position.
  [[noreturn]] void fail_here(std::string message) const;
  // Syntax error whose byte has already been consumed.
  [[noreturn]] void fail_consumed(std::string message) const { fail_here(std::move(message)); }

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0.0;
  };
  // At `-` or a digit.
  Number parse_number();
  void skip_number();
  // After the integer part: fraction and exponent; the text from start is a float.
  double finish_float(const char* start, bool convert);
  void scan_float_tail();
  template <class T>
  void read_uint_list(std::vector<T>& v, uint64_t max, const char* word);
  // Reads a list in the writer's compact layout up to (not including) its
  // `]`; false, with the cursor unmoved, for anything else.
  template <class T>
  bool read_compact_uint_list(std::vector<T>& v, uint64_t max);
  void parse_ident(const char* rest);
  // After the opening quote. Returns the decoded text (a view of the input
  // when it holds no escape, else of scratch_).
  std::string_view parse_str();
  void skip_str();
  void parse_escape(std::string& out);
  uint16_t decode_hex4();
  [[noreturn]] void fail_number_type(const Number& n, const char* word) const;
  std::string describe_number(const Number& n) const;

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  const char* begin_;
  const char* p_;
  const char* end_;
  // Containers may nest 127 deep; opening one more fails.
  int depth_left_ = 128;
  std::string scratch_;
};

}  // namespace vellox
