/*
 * Reads and writes a list of VirtualFeatureDef values as JSON. The list is an array, and each
 * element is an object with exactly one key: the kind's name from kVirtualKindNames, mapped to
 * that kind's data. Kind 0 (Identity) holds a bare unsigned integer. Every other kind holds a
 * record whose keys come from a per-kind FieldCodec table, which read_record and write_record
 * receive through KindFields. The variant's index is also the name's position in
 * kVirtualKindNames. Reading turns the name into that position, then dispatches through a fold
 * over an index sequence, so the matching alternative is built straight into the output.
 */
#include "io/virtual_def_codec.h"

#include <iterator>
#include <string>
#include <string_view>

#include "io/record_codec.h"
#include "io/value_codec.h"

namespace vellox {
namespace {

// The value is checked against the 0xFFFFFFFF limit by read_uint before the narrowing cast, so a
// larger number fails instead of wrapping; writing widens it back through u64.
#define VX_U32(T, name)                                                                         \
  FieldCodec<T> {                                                                                \
    #name, [](JsonReader& r, T& d) { d.name = static_cast<uint32_t>(r.read_uint(0xFFFFFFFFu, "u32")); }, \
        [](JsonWriter& w, const T& d) { w.u64(d.name); }                                        \
  }
// The key is given separately because a member's spelling can differ from its saved key, for
// example default_ is saved as "default".
#define VX_F64(T, key, member)                                     \
  FieldCodec<T> {                                                   \
    key, [](JsonReader& r, T& d) { d.member = r.read_f64(); },     \
        [](JsonWriter& w, const T& d) { w.f64(d.member); }         \
  }
// The key is the member's own name; the list's elements go through read_vec and write_list.
#define VX_LIST(T, name)                                           \
  FieldCodec<T> {                                                   \
    #name, [](JsonReader& r, T& d) { r.read_vec(d.name); },        \
        [](JsonWriter& w, const T& d) { write_list(w, d.name); }   \
  }

using namespace vdef;
// Each table lists the keys one kind's record holds; a kind's record knows no keys beyond those in
// its table.
const FieldCodec<Ratio> kRatio[] = {VX_U32(Ratio, i), VX_U32(Ratio, j), VX_F64(Ratio, "eps_floor", eps_floor)};
const FieldCodec<Diff> kDiff[] = {VX_U32(Diff, i), VX_U32(Diff, j)};
const FieldCodec<Product> kProduct[] = {VX_U32(Product, i), VX_U32(Product, j)};
const FieldCodec<HingePos> kHingePos[] = {VX_U32(HingePos, i), VX_F64(HingePos, "threshold", threshold)};
const FieldCodec<HingeNeg> kHingeNeg[] = {VX_U32(HingeNeg, i), VX_F64(HingeNeg, "threshold", threshold)};
const FieldCodec<GatedAbove> kGatedAbove[] = {VX_U32(GatedAbove, gate_i), VX_U32(GatedAbove, value_j),
                                             VX_F64(GatedAbove, "threshold", threshold)};
const FieldCodec<GatedBelow> kGatedBelow[] = {VX_U32(GatedBelow, gate_i), VX_U32(GatedBelow, value_j),
                                             VX_F64(GatedBelow, "threshold", threshold)};
// The member default_ carries an underscore because default is a C++ keyword; its saved key stays
// "default".
const FieldCodec<CatMeanBy> kCatMeanBy[] = {VX_U32(CatMeanBy, num_i), VX_U32(CatMeanBy, cat_j),
                                           VX_LIST(CatMeanBy, levels), VX_LIST(CatMeanBy, values),
                                           VX_F64(CatMeanBy, "default", default_)};
const FieldCodec<CatDevBy> kCatDevBy[] = {VX_U32(CatDevBy, num_i), VX_U32(CatDevBy, cat_j),
                                         VX_LIST(CatDevBy, levels), VX_LIST(CatDevBy, means),
                                         VX_F64(CatDevBy, "default_mean", default_mean)};
const FieldCodec<CatStdBy> kCatStdBy[] = {VX_U32(CatStdBy, num_i), VX_U32(CatStdBy, cat_j),
                                         VX_LIST(CatStdBy, levels), VX_LIST(CatStdBy, values),
                                         VX_F64(CatStdBy, "default", default_)};
const FieldCodec<Log1p> kLog1p[] = {VX_U32(Log1p, i), VX_F64(Log1p, "shift", shift)};
const FieldCodec<SqrtAbs> kSqrtAbs[] = {VX_U32(SqrtAbs, i)};
const FieldCodec<Square> kSquare[] = {VX_U32(Square, i)};
const FieldCodec<Walsh2> kWalsh2[] = {VX_U32(Walsh2, i), VX_F64(Walsh2, "threshold_i", threshold_i),
                                     VX_U32(Walsh2, j), VX_F64(Walsh2, "threshold_j", threshold_j)};
const FieldCodec<Walsh3> kWalsh3[] = {VX_U32(Walsh3, i), VX_F64(Walsh3, "threshold_i", threshold_i),
                                     VX_U32(Walsh3, j), VX_F64(Walsh3, "threshold_j", threshold_j),
                                     VX_U32(Walsh3, k), VX_F64(Walsh3, "threshold_k", threshold_k)};
#undef VX_U32
#undef VX_F64
#undef VX_LIST

// The primary template is never defined, so asking for the table of a type without a VX_KIND
// specialisation fails to compile; Identity has none, and both reader and writer route it around
// KindFields with if constexpr.
template <class T> struct KindFields;
#define VX_KIND(T, table) \
  template <> struct KindFields<T> { static std::span<const FieldCodec<T>> get() { return table; } };
VX_KIND(Ratio, kRatio)
VX_KIND(Diff, kDiff)
VX_KIND(Product, kProduct)
VX_KIND(HingePos, kHingePos)
VX_KIND(HingeNeg, kHingeNeg)
VX_KIND(GatedAbove, kGatedAbove)
VX_KIND(GatedBelow, kGatedBelow)
VX_KIND(CatMeanBy, kCatMeanBy)
VX_KIND(CatDevBy, kCatDevBy)
VX_KIND(CatStdBy, kCatStdBy)
VX_KIND(Log1p, kLog1p)
VX_KIND(SqrtAbs, kSqrtAbs)
VX_KIND(Square, kSquare)
VX_KIND(Walsh2, kWalsh2)
VX_KIND(Walsh3, kWalsh3)
#undef VX_KIND

constexpr size_t kKinds = std::size(kVirtualKindNames);
// One name per alternative keeps index() usable as a position in kVirtualKindNames; the names'
// order must still match the variant's order.
static_assert(kKinds == std::variant_size_v<VirtualFeatureDef>);

// Linear search over all names, returning the first matching position, or -1 when none matches
// (including an empty name unless one of the names is empty).
int kind_index(std::string_view name) {
  for (size_t i = 0; i < kKinds; ++i)
    if (name == kVirtualKindNames[i]) return static_cast<int>(i);
  return -1;
}

// Builds one message naming every kind in backticks, separated by ", ", and reports it at the
// reader's current position; the function is declared never to return, so callers need no code
// after it.
[[noreturn]] void fail_unknown_kind(JsonReader& r, std::string_view name) {
  std::string msg = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (size_t i = 0; i < kKinds; ++i) {
    if (i) msg += ", ";
    msg += '`';
    msg += kVirtualKindNames[i];
    msg += '`';
  }
  r.fail_here(std::move(msg));
}

// Reads the data of kind I (after the name and its colon) into def.
template <size_t I>
void read_kind_data(JsonReader& r, VirtualFeatureDef& def) {
  using T = std::variant_alternative_t<I, VirtualFeatureDef>;
  // Alternative 0 is Identity, whose data is a lone u32 rather than an object.
  if constexpr (I == 0) {
    def = Identity{static_cast<uint32_t>(r.read_uint(0xFFFFFFFFu, "u32"))};
  } else {
    // Names the expected struct variant for the errors read_record raises inside this kind's
    // object.
    const std::string expected = std::string("struct variant VirtualFeatureDef::") + kVirtualKindNames[I];
    T data;
    read_record<T>(r, data, KindFields<T>::get(), expected.c_str());
    def = std::move(data);
  }
}

template <size_t... I>
void read_kind_dispatch(JsonReader& r, VirtualFeatureDef& def, size_t kind, std::index_sequence<I...>) {
  ((kind == I ? read_kind_data<I>(r, def) : void()), ...);
}

// Accepts only the form {"Name": data}, with whitespace allowed around the tokens.
void read_virtual_def(JsonReader& r, VirtualFeatureDef& def) {
  int c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing a value");
  // A bare string is still parsed so the error can say which form was expected; an unknown name is
  // reported before the form error.
  if (c == '"') {
    // A bare name: a kind without data, which no kind is.
    const std::string_view name = r.read_key();
    const int kind = kind_index(name);
    if (kind < 0) fail_unknown_kind(r, name);
    r.fail_here(kind == 0 ? "invalid type: unit variant, expected newtype variant"
                          : "invalid type: unit variant, expected struct variant");
  }
  if (c != '{') r.fail_peek("expected value");
  r.enter_container();
  c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing a value");
  // An empty object names no kind and is rejected.
  if (c == '}') r.fail_peek("expected value");
  if (c != '"') r.fail_peek("key must be a string");
  const std::string_view name = r.read_key();
  const int kind = kind_index(name);
  if (kind < 0) fail_unknown_kind(r, name);
  r.map_colon();
  read_kind_dispatch(r, def, static_cast<size_t>(kind), std::make_index_sequence<kKinds>{});
  // After the data only '}' may follow, so a second key in the same object fails with "expected
  // value".
  c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing an object");
  if (c != '}') r.fail_peek("expected value");
  r.end_map();
}

}  // namespace

// Emits no whitespace: an Identity holding 3 comes out as [{name:3}], with name being
// kVirtualKindNames[0], and other kinds put their record in place of the number.
void write_virtual_defs(JsonWriter& w, const std::vector<VirtualFeatureDef>& defs) {
  w.put('[');
  for (size_t i = 0; i < defs.size(); ++i) {
    if (i) w.put(',');
    w.put('{');
    w.key(kVirtualKindNames[defs[i].index()], true);
    std::visit(
        [&w](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, Identity>) {
            w.u64(d.f);
          } else {
            write_record<T>(w, d, KindFields<T>::get());
          }
        },
        defs[i]);
    w.put('}');
  }
  w.put(']');
}

// defs is cleared first, so it ends up holding only the elements of this array; each element is
// appended default-constructed and then filled in place.
void read_virtual_defs(JsonReader& r, std::vector<VirtualFeatureDef>& defs) {
  defs.clear();
  r.begin_seq("a sequence");
  JsonReader::SeqCursor cur;
  while (r.seq_has_next(cur)) {
    defs.emplace_back();
    read_virtual_def(r, defs.back());
  }
  r.end_seq();
}

}  // namespace vellox
