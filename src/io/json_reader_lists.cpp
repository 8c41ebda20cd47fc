// Whole lists of scalars, with a fast path for the integer lists that make
// up most of a large model file.
#include <algorithm>
#include <cstring>
#include <limits>

#include "io/json_reader.h"
#include "io/json_text.h"

namespace vellox {

using json_text::count_commas;
using json_text::is_digit;

namespace {

template <class T, class ReadOne>
void read_list(JsonReader& r, std::vector<T>& v, ReadOne read_one) {
  v.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) v.push_back(read_one());
  r.end_seq();
}

// Value of n (1..8) ASCII digits at p, which must have 8 readable bytes.
uint64_t parse_up_to_8_digits(const char* p, size_t n) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  uint64_t t = (w ^ 0x3030303030303030u) << (64 - 8 * n);
  t = t * 10 + (t >> 8);
  return (((t & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
          (((t >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
}

}  // namespace

// Lists of unsigned integers dominate large files (bins, sparse rows, masks),
// and nearly all of them are in the compact layout the writer produces:
// digits separated by `,` up to the closing `]`. Such a list is read in two
// passes per block of text: one finds the separators eight bytes at a time
// (and checks that every other byte is a digit), one converts the digits
// between them; no iteration waits on the one before. Anything else, errors
// included, is left to the general element path.
template <class T>
bool JsonReader::read_compact_uint_list(std::vector<T>& v, uint64_t max) {
  v.clear();
  const void* close = std::memchr(p_, ']', static_cast<size_t>(end_ - p_));
  if (close == nullptr) return false;
  const char* const stop = static_cast<const char*>(close);
  if (stop == p_) return true;
  v.resize(count_commas(p_, stop) + 1);
  T* out = v.data();

  constexpr size_t kBlock = 4096;
  uint32_t seps[kBlock];
  const char* elem = p_;
  // Converts [elem, sep) and moves past sep.
  auto take = [&](const char* sep) {
    const auto n = static_cast<size_t>(sep - elem);
    if (n == 0 || (n > 1 && *elem == '0')) return false;
    uint64_t x;
    if (n <= 8 && end_ - elem >= 8) {
      x = parse_up_to_8_digits(elem, n);
    } else {
      if (n > 20) return false;
      x = 0;
      for (const char* q = elem; q < sep; ++q) {
        const auto digit = static_cast<uint64_t>(*q - '0');
        if (x > (max - std::min(digit, max)) / 10) return false;
        x = x * 10 + digit;
      }
    }
    if (x > max) return false;
    *out++ = static_cast<T>(x);
    elem = sep + 1;
    return true;
  };
  for (const char* base = p_; base < stop; base += kBlock) {
    const char* const block_end = stop - base > static_cast<ptrdiff_t>(kBlock) ? base + kBlock : stop;
    size_t count = 0;
    const char* q = base;
    for (; block_end - q >= 8; q += 8) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      const uint64_t d = w ^ 0x3030303030303030u;
      uint64_t non_digit = (((d & 0x7F7F7F7F7F7F7F7Fu) + 0x7676767676767676u) | d) & 0x8080808080808080u;
      const uint64_t c = w ^ 0x2C2C2C2C2C2C2C2Cu;
      const uint64_t comma = ~(((c & 0x7F7F7F7F7F7F7F7Fu) + 0x7F7F7F7F7F7F7F7Fu) | c) & 0x8080808080808080u;
      if (non_digit != comma) return false;
      while (non_digit != 0) {
        seps[count++] = static_cast<uint32_t>(q - base) + (static_cast<uint32_t>(__builtin_ctzll(non_digit)) >> 3);
        non_digit &= non_digit - 1;
      }
    }
    for (; q < block_end; ++q) {
      if (*q == ',') {
        seps[count++] = static_cast<uint32_t>(q - base);
      } else if (!is_digit(*q)) {
        return false;
      }
    }
    for (size_t k = 0; k < count; ++k)
      if (!take(base + seps[k])) return false;
  }
  if (!take(stop)) return false;
  p_ = stop;
  return true;
}

template <class T>
void JsonReader::read_uint_list(std::vector<T>& v, uint64_t max, const char* word) {
  begin_seq("a sequence");
  if (read_compact_uint_list(v, max)) {
    end_seq();
    return;
  }
  v.clear();
  SeqCursor cur;
  while (seq_has_next(cur)) v.push_back(static_cast<T>(read_uint(max, word)));
  end_seq();
}

void JsonReader::read_vec(std::vector<uint8_t>& v, const char* word) { read_uint_list(v, 0xFF, word); }
void JsonReader::read_vec(std::vector<uint16_t>& v, const char* word) { read_uint_list(v, 0xFFFF, word); }
void JsonReader::read_vec(std::vector<uint32_t>& v, const char* word) { read_uint_list(v, 0xFFFFFFFFu, word); }
void JsonReader::read_vec(std::vector<uint64_t>& v, const char* word) {
  read_uint_list(v, std::numeric_limits<uint64_t>::max(), word);
}
void JsonReader::read_vec(std::vector<int8_t>& v, const char* word) {
  read_list(*this, v, [&] { return static_cast<int8_t>(read_int(-128, 127, word)); });
}
void JsonReader::read_vec(std::vector<double>& v) {
  read_list(*this, v, [&] { return read_f64(); });
}
void JsonReader::read_vec(std::vector<float>& v) {
  read_list(*this, v, [&] { return read_f32(); });
}
void JsonReader::read_vec(std::vector<bool>& v) {
  read_list(*this, v, [&] { return read_bool(); });
}

}  // namespace vellox
