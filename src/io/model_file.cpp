#include "io/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <system_error>
#include <utility>

#include "io/json_reader.h"
#include "io/json_writer.h"
#include "io/model_check.h"
#include "io/model_codec.h"
#include "io/record_codec.h"
#include "util/errors.h"

namespace vellox {
namespace {

struct Snapshot {
  uint32_t format_version = 0;
  VelloxModel model;
};

const FieldCodec<Snapshot> kSnapshotFields[] = {
    {"format_version",
     [](JsonReader& r, Snapshot& s) { s.format_version = static_cast<uint32_t>(r.read_uint(0xFFFFFFFFu, "u32")); },
     [](JsonWriter& w, const Snapshot& s) { w.u64(s.format_version); }},
    {"model", [](JsonReader& r, Snapshot& s) { read_model_record(r, s.model); },
     [](JsonWriter& w, const Snapshot& s) { write_model_record(w, s.model); }},
};

void write_snapshot(JsonWriter& w, const VelloxModel& model) {
  w.put(std::string_view("{\"format_version\":"));
  w.u64(kModelFormatVersion);
  w.put(std::string_view(",\"model\":"));
  write_model_record(w, model);
  w.put('}');
}

// "{description} (os error {n})", as the operating system describes errno.
std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

const char* kNulInPath = "file name contained an unexpected NUL byte";

// The path as shown in messages: a NUL byte, which would end the message
// text early, is shown as the two characters \0.
std::string shown_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

[[noreturn]] void fail_write(const std::string& path, const std::string& detail) {
  throw IOError("write model '" + shown_path(path) + "': " + detail);
}

[[noreturn]] void fail_read(const std::string& path, const std::string& detail) {
  throw IOError("read model '" + shown_path(path) + "': " + detail);
}

// The node the save writes: symbolic links are followed, so saving through a
// link writes the file it names (creating it when the link dangles), as
// writing in place would, and the link itself stays.
std::string replace_target(const std::string& path) {
  // The kernel's own bound on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
    if (n < 0) fail_write(path, os_error_text(errno));
    if (static_cast<size_t>(n) == sizeof buf) fail_write(path, os_error_text(ENAMETOOLONG));
    std::string next(buf, static_cast<size_t>(n));
    const size_t slash = current.rfind('/');
    if (!next.empty() && next.front() != '/' && slash != std::string::npos) next = current.substr(0, slash + 1) + next;
    current = std::move(next);
  }
  fail_write(path, os_error_text(ELOOP));
}

// Creates a new file next to target; returns its descriptor and fills name.
int create_temp_beside(const std::string& target, std::string& name) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // The file name part is shortened so the temporary name stays a valid name.
  const std::string base =
      (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 120);
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Owns one descriptor and closes it on every path out of its scope.
struct FileDescriptor {
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Closes now, reporting the result; the destructor then does nothing.
  int close() { return ::close(std::exchange(fd, -1)); }
  int fd;
};

// A target that exists and is not a regular file (a device, a FIFO) is not
// ours to replace: the bytes go into it as into any opened file and the node
// stays. The whole text is formed first, so a model that cannot be written
// (a non-finite float) sends nothing.
void write_in_place(const VelloxModel& model, const std::string& path, const std::string& target) {
  const std::string text = serialize_model(model);
  FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) fail_write(path, os_error_text(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_write(path, os_error_text(errno));
    }
    if (n == 0) fail_write(path, os_error_text(EIO));  // no progress: never spin
    done += static_cast<size_t>(n);
  }
  if (file.close() != 0) fail_write(path, os_error_text(errno));
}

// A missing or regular target is replaced whole: the text goes to a
// temporary file beside it, which is synced and renamed over the target.
void replace_atomically(const VelloxModel& model, const std::string& path, const std::string& target) {
  std::string temp;
  int fd = create_temp_beside(target, temp);
  if (fd < 0) fail_write(path, os_error_text(errno));
  // From here on every failure removes the temporary file; the target is
  // only ever replaced by the complete, synced file.
  auto abandon = [&] {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
  };
  try {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    JsonWriter w(fd);
    write_snapshot(w, model);
    w.flush();
  } catch (const std::system_error& e) {
    abandon();
    fail_write(path, os_error_text(e.code().value()));
  } catch (...) {
    abandon();
    throw;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    abandon();
    fail_write(path, os_error_text(err));
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    const int err = errno;
    abandon();
    fail_write(path, os_error_text(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    abandon();
    fail_write(path, os_error_text(err));
  }
  // Make the rename itself durable; a directory that cannot be synced does
  // not undo a save that has already taken effect.
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::string serialize_model(const VelloxModel& model) {
  JsonWriter w;
  write_snapshot(w, model);
  return w.take();
}

std::string non_finite_field(const VelloxModel& model) {
  JsonWriter w{JsonWriter::FloatCheckOnly{}};
  try {
    write_snapshot(w, model);
  } catch (const NonFiniteFloat& e) {
    return e.field;
  }
  return {};
}

VelloxModel deserialize_model(std::string_view text, const std::string& path) {
  JsonReader r(text);
  Snapshot snap;
  try {
    read_record<Snapshot>(r, snap, kSnapshotFields, "struct ModelSnapshot");
    r.finish();
  } catch (const JsonError& e) {
    const auto [line, column] = r.line_col(e.offset);
    throw RuntimeError("deserialize model '" + path + "': " + e.message + " at line " +
                       std::to_string(line) + " column " + std::to_string(column));
  }
  if (snap.format_version != kModelFormatVersion) {
    throw RuntimeError("unsupported model format version " + std::to_string(snap.format_version) +
                       " (expected " + std::to_string(kModelFormatVersion) + ")");
  }
  if (std::string problem = find_structure_problem(snap.model); !problem.empty())
    throw RuntimeError("deserialize model '" + path + "': " + problem);
  return std::move(snap.model);
}

void save_model_file(const VelloxModel& model, const std::string& path) {
  if (!model.binned || model.trees.empty())
    throw RuntimeError("Model not trained yet. Call fit() before save_model().");
  if (path.find('\0') != std::string::npos) fail_write(path, kNulInPath);

  const std::string target = replace_target(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    write_in_place(model, path, target);
  } else {
    replace_atomically(model, path, target);
  }
}

VelloxModel load_model_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) fail_read(path, kNulInPath);
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) fail_read(path, os_error_text(errno));
  struct stat st;
  size_t cap = 0;
  if (::fstat(file.fd, &st) == 0 && st.st_size > 0) cap = static_cast<size_t>(st.st_size);
  cap += 1;  // room to see the end of the file without growing
  // Any path that opens is read to its end, as long as memory lasts (a
  // device without end fails with std::bad_alloc; the descriptor is closed).
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t len = 0;
  for (;;) {
    if (len == cap) {
      const size_t grown_cap = cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2;
      if (grown_cap == cap) throw std::bad_alloc();
      std::unique_ptr<char[]> grown(new char[grown_cap]);
      std::memcpy(grown.get(), buf.get(), len);
      buf = std::move(grown);
      cap = grown_cap;
    }
    const ssize_t n = ::read(file.fd, buf.get() + len, cap - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_read(path, os_error_text(errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  return deserialize_model(std::string_view(buf.get(), len), path);
}

}  // namespace vellox
