/*
 * Holds the output in one byte buffer whose full-buffer handling depends on the mode: memory mode
 * grows it, file mode flushes it to the descriptor, and check-only mode discards it. Writers ask
 * room() for space, which calls make_room only when free space is short, then fill the bytes and
 * advance len_. Float writers test finiteness first and throw naming field_, and that test is all
 * a check-only writer performs for them.
 */
#include "io/json_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "util/errors.h"

namespace vellox {
namespace {

constexpr size_t kFileChunk = size_t{4} << 20;
constexpr size_t kInitialMemory = 128;
constexpr size_t kCheckBuffer = 4096;

}  // namespace

JsonWriter::JsonWriter() : buf_(new char[kInitialMemory]), cap_(kInitialMemory) {}

JsonWriter::JsonWriter(int fd) : buf_(new char[kFileChunk]), cap_(kFileChunk), fd_(fd) {}

JsonWriter::JsonWriter(FloatCheckOnly)
    : buf_(new char[kCheckBuffer]), cap_(kCheckBuffer), check_only_(true) {}

// In file mode the flush empties the buffer, and check-only resets len_ the same way, so growth is
// needed only for a single write longer than the buffer. Otherwise the capacity doubles or reaches
// len_ + n, whichever is larger: cap 128, len 120, n 20 gives 256.
void JsonWriter::make_room(size_t n) {
  if (fd_ >= 0) {
    flush();
    if (cap_ >= n) return;
  }
  if (check_only_) {
    len_ = 0;  // the text so far is not kept
    if (cap_ >= n) return;
  }
  size_t new_cap = cap_ * 2;
  if (new_cap < len_ + n) new_cap = len_ + n;
  std::unique_ptr<char[]> grown(new char[new_cap]);
  std::memcpy(grown.get(), buf_.get(), len_);
  buf_ = std::move(grown);
  cap_ = new_cap;
}

void JsonWriter::flush() {
  if (fd_ < 0) return;
  const char* p = buf_.get();
  size_t left = len_;
  // write may take fewer bytes than asked, so the loop resumes at p. EINTR retries, and any other
  // error throws with len_ unchanged.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  len_ = 0;
}

std::string JsonWriter::take() { return std::string(buf_.get(), len_); }

void JsonWriter::put(std::string_view s) {
  // Long texts go through in chunks so file mode never needs a larger buffer.
  while (!s.empty()) {
    // In file mode, text longer than the buffer goes in pieces of cap_ bytes, each room() call
    // flushing first.
    const size_t step = fd_ >= 0 && s.size() > cap_ ? cap_ : s.size();
    std::memcpy(room(step), s.data(), step);
    len_ += step;
    s.remove_prefix(step);
  }
}

void JsonWriter::key(std::string_view name, bool first) {
  // The four extra bytes hold the comma, two quotes and the colon.
  char* o = room(name.size() + 4);
  if (!first) *o++ = ',';
  *o++ = '"';
  std::memcpy(o, name.data(), name.size());
  o += name.size();
  *o++ = '"';
  *o++ = ':';
  len_ = static_cast<size_t>(o - buf_.get());
}

void JsonWriter::non_finite() const { throw NonFiniteFloat(field_); }

void JsonWriter::f64(double v) {
  if (!std::isfinite(v)) non_finite();
  if (check_only_) return;
  len_ += format_f64(v, room(kMaxFloatText));
}

void JsonWriter::f32(float v) {
  if (!std::isfinite(v)) non_finite();
  if (check_only_) return;
  len_ += format_f32(v, room(kMaxFloatText));
}

void JsonWriter::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  put('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    char* o = room(6);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *o = ch;
      ++len_;
      continue;
    }
    o[0] = '\\';
    size_t n = 2;
    switch (c) {
      case '"': o[1] = '"'; break;
      case '\\': o[1] = '\\'; break;
      case 0x08: o[1] = 'b'; break;
      case 0x09: o[1] = 't'; break;
      case 0x0A: o[1] = 'n'; break;
      case 0x0C: o[1] = 'f'; break;
      case 0x0D: o[1] = 'r'; break;
      default:
        o[1] = 'u';
        o[2] = '0';
        o[3] = '0';
        o[4] = kHex[c >> 4];
        o[5] = kHex[c & 15];
        n = 6;
    }
    len_ += n;
  }
  put('"');
}

}  // namespace vellox
