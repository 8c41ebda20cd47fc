// The VelloxModel constructor: binds the 147 parameters, converts each into
// its record field in signature order, normalises, then builds the object.
// Everything is generated from the parameter table (model/params.def), so the
// binding order, the conversions and the clamps cannot drift apart.
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "model/params.h"
#include "python/arg_binder.h"
#include "python/call_boundary.h"
#include "python/model_object.h"

namespace vellox::py {

namespace {

template <ParamKind K> struct KindType;
template <> struct KindType<ParamKind::F64> { using type = double; };
template <> struct KindType<ParamKind::U64> { using type = uint64_t; };
template <> struct KindType<ParamKind::SEED> { using type = uint64_t; };  // None: absent, stores 0
template <> struct KindType<ParamKind::U8> { using type = uint8_t; };
template <> struct KindType<ParamKind::BOOL> { using type = bool; };
template <> struct KindType<ParamKind::STR> { using type = std::string; };
template <> struct KindType<ParamKind::VEC_F64> { using type = std::vector<double>; };
template <> struct KindType<ParamKind::VEC_BOOL> { using type = std::vector<bool>; };
template <> struct KindType<ParamKind::VEC_I8> { using type = std::vector<int8_t>; };
template <> struct KindType<ParamKind::VEC_U32> { using type = std::vector<uint32_t>; };

constexpr std::array<ParamSpec, kParamCount> kConstructorParams = [] {
  std::array<ParamSpec, kParamCount> a{};
  for (size_t i = 0; i < kParamCount; ++i) a[i] = ParamSpec{kParams[i].name, kParams[i].sig_default};
  return a;
}();

constexpr MethodSignature kConstructor{"VelloxModel", "__new__", kConstructorParams};

// Absent parameters keep the record's initial values (the defaults); the
// first conversion failure raises and nothing is built.
VelloxModel record_from_arguments(const BoundArgs& args) {
  VelloxModel m;
  size_t i = 0;
#define VX_PARAM(name, kind, sig, normalise, status)                                     \
  {                                                                                      \
    using T = KindType<ParamKind::kind>::type;                                           \
    static_assert(std::is_same_v<decltype(VelloxModel::name), T>, "field type of " #name); \
    if (args.has(i)) m.name = args.take<T>(i);                                           \
    ++i;                                                                                 \
  }
#include "model/params.def"
#undef VX_PARAM
  normalise_parameters(m);
  return m;
}

}  // namespace

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* {
    const BoundArgs bound = bind_tuple_dict(kConstructor, args, kwargs);
    VelloxModel record = record_from_arguments(bound);
    return new_model_object(type, std::move(record));
  });
}

}  // namespace vellox::py
