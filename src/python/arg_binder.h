// Binding of call arguments to a declared parameter list.
//
// A MethodSignature names the callable and lists its positional-or-keyword
// parameters; a parameter without default_text is required, and required
// parameters come first. For a parameter whose default_text is "None" an
// explicit None counts as absent. The same declaration yields the callable's
// text signature (the head of its docstring), so the two never disagree.
//
//   constexpr ParamSpec kPredictParams[] = {{"x"}, {"init_score", "None"}};
//   constexpr MethodSignature kPredict{"VelloxModel", "predict", kPredictParams};
//
// Binding raises the TypeErrors of the calling convention (too many
// positional arguments, unexpected or repeated keywords, missing required
// arguments), naming the callable "{class}.{method}()" or "{function}()".
// Conversion of the bound objects is done by BoundArgs::take and friends
// (convert.h), which name the argument in TypeErrors.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/convert.h"

namespace vellox::py {

struct ParamSpec {
  const char* name;
  const char* default_text = nullptr;  // as the text signature shows it; nullptr: required

  constexpr bool required() const { return default_text == nullptr; }
  bool none_is_absent() const { return default_text && std::strcmp(default_text, "None") == 0; }
};

struct MethodSignature {
  const char* owner;  // class name, or nullptr for a module function
  const char* name;   // "__new__" for a constructor
  std::span<const ParamSpec> params;
  const char* notes = nullptr;  // optional paragraph after the text signature

  size_t required_count() const;
  // "VelloxModel.fit()" or "pcf_hash_keys()".
  std::string full_name() const;
};

// "name($self, x, y=None)\n--\n\n" followed by the notes. `display_name`
// replaces the signature's name (a class shows its own name, not __new__).
std::string text_signature(const MethodSignature& sig, bool with_self,
                           const char* display_name = nullptr);

// The objects bound to a signature's parameters (borrowed references that the
// caller keeps alive for the call).
class BoundArgs {
 public:
  BoundArgs(const MethodSignature& sig, std::vector<PyObject*> slots)
      : sig_(&sig), slots_(std::move(slots)) {}

  const MethodSignature& signature() const { return *sig_; }
  size_t size() const { return slots_.size(); }
  const char* name(size_t i) const { return sig_->params[i].name; }

  // The object bound to parameter i, or nullptr when absent.
  PyObject* get(size_t i) const { return slots_[i]; }
  bool has(size_t i) const { return slots_[i] != nullptr; }

  // Parameter i converted to T (see convert.h for the accepted kinds); a
  // TypeError raised by the conversion is re-raised naming the argument.
  template <class T>
  T take(size_t i) const {
    return convert_argument<T>(name(i), get_or_throw(i));
  }
  template <class T>
  T take_or(size_t i, T fallback) const {
    return has(i) ? convert_argument<T>(name(i), slots_[i]) : std::move(fallback);
  }
  template <class T>
  std::optional<T> take_optional(size_t i) const {
    if (!has(i)) return std::nullopt;
    return convert_argument<T>(name(i), slots_[i]);
  }

 private:
  PyObject* get_or_throw(size_t i) const;

  const MethodSignature* sig_;
  std::vector<PyObject*> slots_;
};

// Fast calling convention: nargs positional objects, then one value per name
// in kwnames (which may be nullptr).
BoundArgs bind_fastcall(const MethodSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
// New slots: a tuple of positional arguments and a dict of keywords (or nullptr).
BoundArgs bind_tuple_dict(const MethodSignature& sig, PyObject* args, PyObject* kwargs);

}  // namespace vellox::py
