/*
 * Checks JSON reading and writing of nested model records: decision trees, binned data, the
 * vertical prior and the virtual feature definitions. Round trips write a record with JsonWriter,
 * read it back with the matching read function, and compare the texts byte for byte. Records are
 * read both as objects keyed by field name and as positional arrays. The test_support helpers
 * split compact text into top-level entries and rebuild it in either form. Error tests read the
 * message of the JsonError the reader throws and pin its exact wording.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io/binned_codec.h"
#include "io/json_reader.h"
#include "io/json_writer.h"
#include "io/tree_codec.h"
#include "io/virtual_def_codec.h"
#include "io/test_support.h"

namespace vellox {
namespace {

using namespace io_test;

// Reads text into a value-initialised T with the given reader, then calls finish(), which the
// tests expect to reject text left after the value ("trailing characters"). Returns the JsonError
// message, or "" when the read succeeds. Any other exception is not caught and fails the test.
template <class T, class Read>
std::string read_message(const std::string& text, Read read) {
  JsonReader r(text);
  T out{};
  try {
    read(r, out);
    r.finish();
  } catch (const JsonError& e) {
    return e.message;
  }
  return "";
}

// Writes v through the given writer function and returns the text taken from the writer.
template <class T, class Write>
std::string write_text(const T& v, Write write) {
  JsonWriter w;
  write(w, v);
  return w.take();
}

// One-line bindings of each record type to its reader, so the message tests pass only the text.
std::string tree_message(const std::string& text) { return read_message<DecisionTree>(text, read_decision_tree); }
std::string bins_message(const std::string& text) { return read_message<BinnedData>(text, read_binned_data); }
std::string prior_message(const std::string& text) { return read_message<VerticalPrior>(text, read_vertical_prior); }
std::string defs_message(const std::string& text) {
  return read_message<std::vector<VirtualFeatureDef>>(text, read_virtual_defs);
}

std::string tree_text(const DecisionTree& t) { return write_text(t, write_decision_tree); }

// Unlike tree_message, this lets a JsonError escape, so a test that uses it fails on any read
// error instead of comparing messages.
DecisionTree read_tree(const std::string& text) {
  JsonReader r(text);
  DecisionTree t;
  read_decision_tree(r, t);
  r.finish();
  return t;
}

// A one-node tree whose root is a leaf: the split feature is NO_FEATURE and both children are 0.
// Oblique features and weights hold two entries per node; the other per-node fields hold one.
// Ramp, leaf-pair and quad fields keep their defaults, which the expected text shows as empty
// arrays with ramp_k 1 and quad_n_interactions 0.
DecisionTree single_leaf() {
  DecisionTree t;
  t.split_features = {NO_FEATURE};
  t.split_bins = {0};
  t.values = {0.25};
  t.left_children = {0};
  t.right_children = {0};
  t.missing_goes_left = {true};
  t.is_oblique_split = {false};
  t.is_cat_split = {false};
  t.cat_left_masks = {{}};
  t.oblique_features = {NO_FEATURE, NO_FEATURE};
  t.oblique_weights = {0.0f, 0.0f};
  t.oblique_thresholds = {0.0f};
  t.cat_lookups = {std::nullopt};
  t.node_h_sum = {3.0};
  t.node_count = {3};
  t.cat_pair_feat2 = {NO_FEATURE};
  t.cat_pair_bucket_map_a = {{}};
  t.cat_pair_bucket_map_b = {{}};
  t.cat_pair_cell_mask = {0};
  t.cat_pair_k_buckets = {0};
  return t;
}

// The expected text pins the field order the writer uses, and the positional form depends on that
// order. NO_FEATURE is written as 4294967295, and whole doubles keep a ".0" (0.25, 3.0).
TEST(IoTreeRecord, SingleLeafTextAndRoundTrip) {
  const std::string text = tree_text(single_leaf());
  EXPECT_EQ(text,
            "{\"split_features\":[4294967295],\"split_bins\":[0],\"values\":[0.25],\"left_children\":[0],"
            "\"right_children\":[0],\"missing_goes_left\":[true],\"is_oblique_split\":[false],"
            "\"is_cat_split\":[false],\"cat_left_masks\":[[]],\"oblique_features\":[4294967295,4294967295],"
            "\"oblique_weights\":[0.0,0.0],\"oblique_thresholds\":[0.0],\"cat_lookups\":[null],"
            "\"ramp_slopes\":[],\"ramp_features\":[],\"ramp_k\":1,\"leaf_pair_slopes\":[],"
            "\"leaf_pair_features\":[],\"quad_slopes\":[],\"quad_pairs\":[],\"quad_n_interactions\":0,"
            "\"node_h_sum\":[3.0],\"node_count\":[3],\"cat_pair_feat2\":[4294967295],"
            "\"cat_pair_bucket_map_a\":[[]],\"cat_pair_bucket_map_b\":[[]],\"cat_pair_cell_mask\":[0],"
            "\"cat_pair_k_buckets\":[0]}");
  EXPECT_EQ(tree_text(read_tree(text)), text);
}

// make_tree writes 28 top-level entries. Read as an array in writer order, they must give the same
// tree. Reversing the object entries and adding an unknown key with a nested value shows that the
// object form ignores field order and skips unknown fields, even nested ones.
TEST(IoTreeRecord, ObjectAndPositionalFormsReadTheSameTree) {
  const std::string text = tree_text(make_tree(1.0));
  auto entries = entries_of(text);
  ASSERT_EQ(entries.size(), 28u);
  EXPECT_EQ(tree_text(read_tree(array_of(entries))), text);
  std::reverse(entries.begin(), entries.end());
  entries.push_back(Entry{"not_a_field", "[{\"a\":[1,2]}]"});
  EXPECT_EQ(tree_text(read_tree(object_of(entries))), text);
}

TEST(IoTreeRecord, Messages) {
  const std::string text = tree_text(single_leaf());
  auto entries = entries_of(text);
  // Rebuilds the single-leaf object with one key removed, for the missing-field message.
  auto without = [&](const char* key) {
    auto e = entries;
    std::erase_if(e, [&](const Entry& x) { return x.key == key; });
    return object_of(e);
  };
  auto with = [&](const char* key, const char* value) { return with_value(text, key, value); };
  EXPECT_EQ(tree_message(without("node_count")), "missing field `node_count`");
  std::string dup = text;
  // Inserting before the closing brace appends a second ramp_k. The reader reports the duplicate
  // instead of keeping either value.
  dup.insert(dup.size() - 1, ",\"ramp_k\":2");
  EXPECT_EQ(tree_message(dup), "duplicate field `ramp_k`");
  auto short_entries = entries;
  short_entries.pop_back();
  // With 27 positional values, the length error names the expected 28. One value too many is not a
  // length error: after 28 values, the rest of the array is reported as trailing characters.
  EXPECT_EQ(tree_message(array_of(short_entries)), "invalid length 27, expected struct DecisionTree with 28 elements");
  auto long_entries = entries;
  long_entries.push_back(Entry{"x", "0"});
  EXPECT_EQ(tree_message(array_of(long_entries)), "trailing characters");
  EXPECT_EQ(tree_message("true"), "invalid type: boolean `true`, expected struct DecisionTree");

  // Each case swaps one field of the single-leaf text for a bad value. Integer widths are checked
  // just past their range: 4294967296 for u32, 65536 for u16, 256 for u8, and -1 for the unsigned
  // types. A CatLookup has nine positional values, so ten give "trailing characters", and the bare
  // word nope fails before any type check.
  const struct {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"split_features", "[-1]", "invalid value: integer `-1`, expected u32"},
      {"split_features", "[4294967296]", "invalid value: integer `4294967296`, expected u32"},
      {"split_bins", "[65536]", "invalid value: integer `65536`, expected u16"},
      {"cat_pair_k_buckets", "[256]", "invalid value: integer `256`, expected u8"},
      {"cat_pair_bucket_map_a", "[[256]]", "invalid value: integer `256`, expected u8"},
      {"cat_left_masks", "[[1.5]]", "invalid type: floating point `1.5`, expected u64"},
      {"cat_pair_cell_mask", "[-1]", "invalid value: integer `-1`, expected u64"},
      {"ramp_k", "-1", "invalid value: integer `-1`, expected usize"},
      {"quad_pairs", "[[1,-1]]", "invalid value: integer `-1`, expected usize"},
      {"quad_pairs", "[1]", "invalid type: integer `1`, expected a tuple of size 2"},
      {"values", "[null]", "invalid type: null, expected f64"},
      {"oblique_weights", "[null,0]", "invalid type: null, expected f32"},
      {"node_count", "{}", "invalid type: map, expected a sequence"},
      {"cat_lookups", "[true]", "invalid type: boolean `true`, expected struct CatLookup"},
      {"cat_lookups", "[5]", "invalid type: integer `5`, expected struct CatLookup"},
      {"cat_lookups", "[[1]]", "invalid length 1, expected struct CatLookup with 9 elements"},
      {"cat_lookups", "[{}]", "missing field `feature`"},
      {"cat_lookups", "[{\"feature\":1,\"feature\":1}]", "duplicate field `feature`"},
      {"cat_lookups", "[[1,4294967295,4294967295,[0.5],0.0,false,0,0,0,0]]", "trailing characters"},
      {"cat_lookups", "[nope]", "expected ident"},
  };
  // The key and value are streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(tree_message(with(c.key, c.value)), c.message) << c.key << " " << c.value;
}

// A positional CatLookup fills feature, feature2, then bin_values in that order. 4294967295 reads
// back as NO_FEATURE, and a split feature of 4294967294 reads as SCORE_FEATURE.
TEST(IoTreeRecord, SentinelsAndPositionalLookupTable) {
  DecisionTree t = read_tree(with_value(tree_text(single_leaf()), "cat_lookups",
                                        "[[1,4294967295,4294967295,[0.5],0.0,false,0,0,0]]"));
  ASSERT_TRUE(t.cat_lookups[0].has_value());
  EXPECT_EQ(t.cat_lookups[0]->feature, 1u);
  EXPECT_EQ(t.cat_lookups[0]->feature2, NO_FEATURE);
  EXPECT_EQ(t.cat_lookups[0]->bin_values, std::vector<double>{0.5});
  t = read_tree(with_value(tree_text(single_leaf()), "split_features", "[4294967294]"));
  EXPECT_EQ(t.split_features[0], SCORE_FEATURE);
}

TEST(IoBinnedRecord, RoundTripAndOptionalSignalGate) {
  const BinnedData bins = make_bins();
  const std::string text = write_text(bins, write_binned_data);
  auto entries = entries_of(text);
  // BinnedData writes 21 fields. virtual_first_id is entry 14, and entry 15 holds virtual_defs as
  // externally tagged variants.
  ASSERT_EQ(entries.size(), 21u);
  EXPECT_EQ(entries[14].key, "virtual_first_id");
  EXPECT_EQ(entries[15].value, "[{\"Ratio\":{\"i\":0,\"j\":1,\"eps_floor\":0.001}}]");

  auto read = [](const std::string& s) {
    JsonReader r(s);
    BinnedData b;
    // row_major_cache is pre-filled with {1,2,3} although the written text does not hold it, so
    // the check below shows that reading resets it to empty.
    b.row_major_cache = {1, 2, 3};
    read_binned_data(r, b);
    r.finish();
    return b;
  };
  EXPECT_EQ(write_text(read(text), write_binned_data), text);
  EXPECT_TRUE(read(text).row_major_cache.empty());
  EXPECT_EQ(write_text(read(array_of(entries)), write_binned_data), text);

  // With the last entry (signal_gate) dropped, both forms still read and default it to 0.0. The
  // positional form still places split_contrast_penalty (entry 19) as 1.5. Dropping a second entry
  // gives a length error, so only one trailing value may be left out.
  auto no_gate = entries;
  no_gate.pop_back();
  EXPECT_EQ(read(object_of(no_gate)).signal_gate, 0.0);
  EXPECT_EQ(read(array_of(no_gate)).signal_gate, 0.0);
  EXPECT_EQ(read(array_of(no_gate)).split_contrast_penalty, 1.5);
  no_gate.pop_back();
  EXPECT_EQ(bins_message(array_of(no_gate)), "invalid length 19, expected struct BinnedData with 21 elements");

  // A default BinnedData writes virtual_first_id as 18446744073709551615 with empty defs, and that
  // number reads back as NO_VIRTUAL_FEATURES.
  BinnedData plain;
  const std::string plain_text = write_text(plain, write_binned_data);
  EXPECT_NE(plain_text.find("\"virtual_first_id\":18446744073709551615,\"virtual_defs\":[]"), std::string::npos);
  EXPECT_EQ(read(plain_text).virtual_first_id, NO_VIRTUAL_FEATURES);
}

TEST(IoBinnedRecord, Messages) {
  const std::string text = write_text(make_bins(), write_binned_data);
  std::string dup = text;
  // Appends a second n_rows before the closing brace of the compact object.
  dup.insert(dup.size() - 1, ",\"n_rows\":4");
  EXPECT_EQ(bins_message(dup), "duplicate field `n_rows`");
  auto entries = entries_of(text);
  std::erase_if(entries, [](const Entry& e) { return e.key == "cll_n_bins"; });
  EXPECT_EQ(bins_message(object_of(entries)), "missing field `cll_n_bins`");
  EXPECT_EQ(bins_message(with_value(text, "bin_indices", "[65536]")), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(bins_message(with_value(text, "n_rows", "-4")), "invalid value: integer `-4`, expected usize");
  EXPECT_EQ(bins_message(with_value(text, "virtual_first_id", "-1")), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(bins_message(with_value(text, "non_missing_row_indices", "[0.5]")),
            "invalid type: floating point `0.5`, expected u32");
  EXPECT_EQ(bins_message(with_value(text, "split_pessimism", "null")), "invalid type: null, expected f64");
  // An empty array is a length error (0 of 21), and a string is a type error naming the struct.
  EXPECT_EQ(bins_message("[]"), "invalid length 0, expected struct BinnedData with 21 elements");
  EXPECT_EQ(bins_message("\"x\""), "invalid type: string \"x\", expected struct BinnedData");
}

TEST(IoPriorRecord, FormsAndMessages) {
  const VerticalPrior prior{0.5, {{1.0, 2.0}}, {{0.1, 0.2, 0.3}}};
  const std::string text = write_text(prior, write_vertical_prior);
  EXPECT_EQ(text, "{\"mean\":0.5,\"edges\":[[1.0,2.0]],\"effects\":[[0.1,0.2,0.3]]}");
  EXPECT_EQ(write_text(VerticalPrior{}, write_vertical_prior), "{\"mean\":0.0,\"edges\":[],\"effects\":[]}");
  // This reader skips finish(), so only the value itself is checked here.
  auto read = [](const std::string& s) {
    JsonReader r(s);
    VerticalPrior p;
    read_vertical_prior(r, p);
    return write_text(p, write_vertical_prior);
  };
  EXPECT_EQ(read("[0.5,[[1.0,2.0]],[[0.1,0.2,0.3]]]"), text);
  // The object form accepts fields in any order. Integers 1 and 2 in f64 slots read as doubles and
  // are written back as 1.0 and 2.0, so the text matches.
  EXPECT_EQ(read("{\"effects\":[[0.1,0.2,0.3]],\"edges\":[[1,2]],\"mean\":0.5}"), text);
  EXPECT_EQ(prior_message("{\"mean\":0.5,\"edges\":[]}"), "missing field `effects`");
  EXPECT_EQ(prior_message("{\"mean\":0.5,\"edges\":[[null]],\"effects\":[]}"), "invalid type: null, expected f64");
  EXPECT_EQ(prior_message("[0.5]"), "invalid length 1, expected struct VerticalPrior with 3 elements");
}

// One value of each of the 16 variants in declaration order, so back[i].index() == i proves each
// one reads back as its own alternative. Numbers such as -1.5, 1e16 and 0.000001 test number text
// that must survive a round trip.
std::vector<VirtualFeatureDef> all_kinds() {
  using namespace vdef;
  return {Identity{3},
          Ratio{1, 2, 0.001},
          Diff{0, 1},
          Product{1, 0},
          HingePos{2, -1.5},
          HingeNeg{2, 1e16},
          GatedAbove{0, 1, 0.5},
          GatedBelow{1, 0, -0.5},
          CatMeanBy{0, 1, {1.0, 2.0}, {0.5, 0.25}, 0.125},
          CatDevBy{0, 1, {3.0}, {1.5}, -2.0},
          CatStdBy{0, 1, {}, {}, 1.0},
          Log1p{0, 0.000001},
          SqrtAbs{1},
          Square{2},
          Walsh2{0, 0.5, 1, -2.0},
          Walsh3{0, 0.5, 1, -2.0, 2, 3.0}};
}

std::vector<VirtualFeatureDef> read_defs(const std::string& text) {
  JsonReader r(text);
  std::vector<VirtualFeatureDef> defs;
  read_virtual_defs(r, defs);
  r.finish();
  return defs;
}

std::string defs_text(const std::vector<VirtualFeatureDef>& defs) { return write_text(defs, write_virtual_defs); }

TEST(IoVirtualDefs, AllKindsRoundTrip) {
  const std::string text = defs_text(all_kinds());
  // rfind with position 0 is a prefix check. Identity is written as a newtype ({"Identity":3});
  // the other kinds are struct variants with named fields.
  EXPECT_EQ(text.rfind("[{\"Identity\":3},{\"Ratio\":{\"i\":1,\"j\":2,\"eps_floor\":0.001}},{\"Diff\":", 0), 0u);
  EXPECT_NE(text.find("{\"CatMeanBy\":{\"num_i\":0,\"cat_j\":1,\"levels\":[1.0,2.0],\"values\":[0.5,0.25],"
                      "\"default\":0.125}}"),
            std::string::npos);
  EXPECT_NE(text.find("{\"Walsh3\":{\"i\":0,\"threshold_i\":0.5,\"j\":1,\"threshold_j\":-2.0,\"k\":2,"
                      "\"threshold_k\":3.0}}"),
            std::string::npos);
  const auto back = read_defs(text);
  ASSERT_EQ(back.size(), 16u);
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].index(), i);
  EXPECT_EQ(defs_text(back), text);
  EXPECT_TRUE(read_defs("[]").empty());
}

TEST(IoVirtualDefs, AcceptedForms) {
  // Struct variants also accept a positional array in field order. Objects allow whitespace around
  // keys and colons, fields in any order, and unknown fields such as extra, which are skipped.
  auto defs = read_defs("[{\"Walsh2\":[0,0.5,1,-2.0]}, { \"HingePos\" : {\"threshold\":0.5,\"i\":4,\"extra\":[1]} }]");
  ASSERT_EQ(defs.size(), 2u);
  const auto& w = std::get<vdef::Walsh2>(defs[0]);
  EXPECT_EQ(w.i, 0u);
  EXPECT_EQ(w.threshold_i, 0.5);
  EXPECT_EQ(w.j, 1u);
  EXPECT_EQ(w.threshold_j, -2.0);
  EXPECT_EQ(std::get<vdef::HingePos>(defs[1]).i, 4u);
  EXPECT_EQ(std::get<vdef::Identity>(read_defs("[{\"Identity\":3}]")[0]).f, 3u);
}

TEST(IoVirtualDefs, Messages) {
  // All 16 variant names in declaration order, as the unknown-variant message lists them.
  const std::string kinds =
      "`Identity`, `Ratio`, `Diff`, `Product`, `HingePos`, `HingeNeg`, `GatedAbove`, `GatedBelow`, "
      "`CatMeanBy`, `CatDevBy`, `CatStdBy`, `Log1p`, `SqrtAbs`, `Square`, `Walsh2`, `Walsh3`";
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"[{\"Identity\":-1}]", "invalid value: integer `-1`, expected u32"},
      {"[{\"Identity\":4294967296}]", "invalid value: integer `4294967296`, expected u32"},
      {"[{\"Identity\":\"3\"}]", "invalid type: string \"3\", expected u32"},
      {"[\"Ratio\"]", "invalid type: unit variant, expected struct variant"},
      {"[\"Identity\"]", "invalid type: unit variant, expected newtype variant"},
      {"[\"Nope\"]", "unknown variant `Nope`, expected one of " + kinds},
      {"[{\"ratio\":{}}]", "unknown variant `ratio`, expected one of " + kinds},
      {"[{\"SqrtAbs\":[]}]", "invalid length 0, expected struct variant VirtualFeatureDef::SqrtAbs with 1 element"},
      {"[{\"Walsh3\":[0,0.5]}]", "invalid length 2, expected struct variant VirtualFeatureDef::Walsh3 with 6 elements"},
      {"[{\"Diff\":[0,1,2]}]", "trailing characters"},
      {"[{\"HingePos\":{\"i\":1}}]", "missing field `threshold`"},
      {"[{\"HingePos\":{\"i\":1,\"i\":2}}]", "duplicate field `i`"},
      {"[{\"Ratio\":5}]", "invalid type: integer `5`, expected struct variant VirtualFeatureDef::Ratio"},
      {"[{\"Diff\":{\"i\":0,\"j\":1},\"Product\":{\"i\":0,\"j\":1}}]", "expected value"},
      {"[{}]", "expected value"},
      {"[5]", "expected value"},
      {"[null]", "expected value"},
      {"[{5:1}]", "key must be a string"},
      {"[{\"Diff\" {}}]", "expected `:`"},
      {"[{\"Log1p\":{\"i\":0,\"shift\":null}}]", "invalid type: null, expected f64"},
      {"[{\"CatMeanBy\":{\"num_i\":0,\"cat_j\":1,\"levels\":5}}]", "invalid type: integer `5`, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  // A bare string is a unit variant, which neither struct nor newtype variants accept. Variant
  // names are case sensitive. An object with two keys, an empty object, a number or null each give
  // "expected value". A top-level object fails because the list must be an array.
  for (const auto& c : cases) EXPECT_EQ(defs_message(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace vellox
