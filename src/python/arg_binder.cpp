/*
 * Binds Python call arguments to a MethodSignature and builds the calling-error messages.
 * bind_fastcall and bind_tuple_dict fill one slot per parameter from the positional arguments,
 * then route each keyword through bind_keyword. Both pass the slots to finish, which lists the
 * missing required parameters and clears an explicit None for parameters defaulting to None. The
 * error helpers throw TypeError with text starting from full_name(), and text_signature renders
 * the same parameter list for the docstring.
 */
#include "python/arg_binder.h"

#include <string_view>

#include "python/py_ref.h"
#include "util/errors.h"

namespace vellox::py {

size_t MethodSignature::required_count() const {
  size_t n = 0;
  for (const ParamSpec& p : params) n += p.required() ? 1 : 0;
  return n;
}

std::string MethodSignature::full_name() const {
  std::string s;
  if (owner) {
    s += owner;
    s += '.';
  }
  s += name;
  s += "()";
  return s;
}

// Names follow declaration order, with defaults after '='; with self, predict gives
// "predict($self, x, init_score=None)" followed by the separator and notes.
std::string text_signature(const MethodSignature& sig, bool with_self, const char* display_name) {
  std::string s = display_name ? display_name : sig.name;
  s += '(';
  bool first = true;
  if (with_self) {
    s += "$self";
    first = false;
  }
  for (const ParamSpec& p : sig.params) {
    if (!first) s += ", ";
    first = false;
    s += p.name;
    if (!p.required()) {
      s += '=';
      s += p.default_text;
    }
  }
  s += ")\n--\n\n";
  if (sig.notes) s += sig.notes;
  return s;
}

PyObject* BoundArgs::get_or_throw(size_t i) const {
  // Required parameters are always bound; an absent one here is a caller bug.
  if (!slots_[i]) throw InternalError(std::string("argument '") + name(i) + "' is not bound");
  return slots_[i];
}

namespace {

[[noreturn]] void raise_type_error(const std::string& msg) { throw TypeError(msg); }

[[noreturn]] void too_many_positional(const MethodSignature& sig, size_t given) {
  const size_t total = sig.params.size();
  const size_t required = sig.required_count();
  const char* was = given == 1 ? "was" : "were";
  std::string msg = sig.full_name();
  // The range form is used only when some parameter has a default; for example, 1 required of 2
  // with 3 given reads "takes from 1 to 2 positional arguments but 3 were given".
  if (required != total) {
    msg += " takes from " + std::to_string(required) + " to " + std::to_string(total) +
           " positional arguments but " + std::to_string(given) + " " + was + " given";
  } else {
    msg += " takes " + std::to_string(total) + " positional arguments but " +
           std::to_string(given) + " " + was + " given";
  }
  raise_type_error(msg);
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
[[noreturn]] void missing_required(const MethodSignature& sig, const std::vector<const char*>& names) {
  std::string msg = sig.full_name() + " missing " + std::to_string(names.size()) +
                    " required positional " + (names.size() == 1 ? "argument" : "arguments") + ": ";
  const size_t n = names.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes before every separator only when there are three or more names, which puts the
    // comma before "and".
    if (i != 0) {
      if (n > 2) msg += ',';
      msg += i == n - 1 ? " and " : " ";
    }
    msg += '\'';
    msg += names[i];
    msg += '\'';
  }
  raise_type_error(msg);
}

std::string_view keyword_text(PyObject* key) {
  if (!PyUnicode_Check(key)) raise_type_error("keywords must be strings");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &len);
  // A null return leaves a Python error set, so PythonErrorSet is thrown instead of a new
  // TypeError.
  if (!s) throw PythonErrorSet{};
  return {s, static_cast<size_t>(len)};
}

void bind_keyword(const MethodSignature& sig, std::vector<PyObject*>& slots, PyObject* key,
                  PyObject* value) {
  const std::string_view kw = keyword_text(key);
  for (size_t i = 0; i < sig.params.size(); ++i) {
    if (kw != sig.params[i].name) continue;
    // A filled slot means the name was already bound by position or by an earlier keyword; for
    // example, f(1, x=2) fails here when x is the first parameter.
    if (slots[i]) {
      raise_type_error(sig.full_name() + " got multiple values for argument '" + std::string(kw) + "'");
    }
    slots[i] = value;
    return;
  }
  raise_type_error(sig.full_name() + " got an unexpected keyword argument '" + std::string(kw) + "'");
}

BoundArgs finish(const MethodSignature& sig, std::vector<PyObject*> slots) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    const ParamSpec& p = sig.params[i];
    if (p.required() && !slots[i]) missing.push_back(p.name);
    // Clearing None makes has() false, so take_or and take_optional treat init_score=None exactly
    // as an omitted init_score.
    if (slots[i] == Py_None && p.none_is_absent()) slots[i] = nullptr;
  }
  if (!missing.empty()) missing_required(sig, missing);
  return BoundArgs(sig, std::move(slots));
}

}  // namespace

BoundArgs bind_fastcall(const MethodSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  const size_t npos = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  // PyVectorcall_NARGS drops the flag bit that can be set in nargs before the count is compared.
  if (npos > sig.params.size()) too_many_positional(sig, npos);
  std::vector<PyObject*> slots(sig.params.size(), nullptr);
  for (size_t i = 0; i < npos; ++i) slots[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the npos positional values in args, hence the offset npos + k.
      bind_keyword(sig, slots, PyTuple_GET_ITEM(kwnames, k), args[npos + static_cast<size_t>(k)]);
    }
  }
  return finish(sig, std::move(slots));
}

BoundArgs bind_tuple_dict(const MethodSignature& sig, PyObject* args, PyObject* kwargs) {
  const size_t npos = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (npos > sig.params.size()) too_many_positional(sig, npos);
  std::vector<PyObject*> slots(sig.params.size(), nullptr);
  for (size_t i = 0; i < npos; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  // Keywords are bound in dict iteration order, which decides which error comes first when several
  // keywords are bad.
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(sig, slots, key, value);
  }
  return finish(sig, std::move(slots));
}

}  // namespace vellox::py
