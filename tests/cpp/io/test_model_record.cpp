/*
 * Tests the JSON record format of a saved model: an envelope holding format_version and model,
 * where the model's keys come from the X-macro rows in model/model_fields.def. declared_names and
 * optional_names expand those rows to get the declared key order and the keys marked absent_ok.
 * io_test helpers split text into key/value entries and rebuild it as an object or an array, so
 * each test changes one key or the layout. Each test then checks for a byte-identical re-save or
 * for the exact error message with its line and column.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io/model_file.h"
#include "io/test_support.h"
#include "util/errors.h"

namespace vellox {
namespace {

using namespace io_test;

// Each VX_FIELD row expands to its name as a string literal followed by a comma, so the list holds
// every field name in the .def file's order.
std::vector<std::string> declared_names() {
  return {
#define VX_FIELD(kind, type, name, init, absent_ok) #name,
#include "model/model_fields.def"
#undef VX_FIELD
  };
}

// The same rows expand to one if statement each, collecting the names whose absent_ok flag is
// true, in declaration order.
std::vector<std::string> optional_names() {
  std::vector<std::string> out;
#define VX_FIELD(kind, type, name, init, absent_ok) \
  if (absent_ok) out.push_back(#name);
#include "model/model_fields.def"
#undef VX_FIELD
  return out;
}

// serialize_model accepts a default model even though save_model_file refuses it as untrained. Its
// model object serves as a baseline in which one key at a time is replaced or removed.
std::string default_model_object() { return model_object(serialize_model(VelloxModel{})); }

TEST(IoModelRecord, FileIsOneCompactLineWithKeysInDeclarationOrder) {
  const std::string text = serialize_model(make_model());
  // format_version must come first, and the model's first keys must appear in declaration order;
  // the ending shows the last model value is an array.
  EXPECT_EQ(text.rfind("{\"format_version\":1,\"model\":{\"max_depth\":6,\"learning_rate\":0.3,", 0), 0u);
  EXPECT_TRUE(text.ends_with("]}}"));
  // No whitespace outside strings; the only string with a line break is escaped.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto entries = entries_of(model_object(text));
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  EXPECT_EQ(keys, declared_names());
  // 230 is the number of VX_FIELD rows, and the array form expects the same count.
  EXPECT_EQ(keys.size(), 230u);
}

TEST(IoModelRecord, ValueForms) {
  auto entries = entries_of(model_object(serialize_model(make_model())));
  // seed holds the largest u64 value and is written as an integer, not as a float.
  EXPECT_EQ(value_of(entries, "seed"), "18446744073709551615");
  EXPECT_EQ(value_of(entries, "monotone_constraints"), "[1,-1,0]");
  EXPECT_EQ(value_of(entries, "jit_catpair_k_buckets"), "255");
  // Small doubles are written in plain decimal rather than exponent form, and whole doubles keep a
  // trailing .0, as in 3.0.
  EXPECT_EQ(value_of(entries, "base_score"), "-0.000015");
  EXPECT_EQ(value_of(entries, "eval_metric"), "\"a \\\"quoted\\\" \\\\ path\\nwith \xc3\xa9 and \\u0001\"");
  // Maps with integer keys become JSON objects whose keys are the integers in quotes; an empty map
  // is {}.
  EXPECT_EQ(value_of(entries, "cat_offset_maps"), "[{\"-3\":0.5,\"7\":1.25},{}]");
  // Each cfe_tables value is a two-element array holding a number and a list of sums.
  EXPECT_EQ(value_of(entries, "cfe_tables"), "[{\"-4\":[3.0,[]],\"12\":[0.5,[1.0,2.0]]}]");
  EXPECT_EQ(value_of(entries, "ordered_ctr_triple_features"), "[[0,1,2]]");
  EXPECT_EQ(value_of(entries, "ordered_ctr_pair_features"), "[[0,1]]");
  // vertical_prior is a nested struct written as an object with its own keys.
  EXPECT_EQ(value_of(entries, "vertical_prior"),
            "{\"mean\":0.5,\"edges\":[[1.0,2.0],[]],\"effects\":[[0.1,0.2,0.3],[]]}");
  EXPECT_EQ(value_of(entries, "ordered_ctr_priors"), "[]");
  EXPECT_EQ(value_of(entries, "cat_features"), "[false,true,false]");

  auto defaults = entries_of(default_model_object());
  // A model without training bins writes binned as null rather than leaving the key out.
  EXPECT_EQ(value_of(defaults, "binned"), "null");
  EXPECT_EQ(value_of(defaults, "cat_offset_maps"), "[]");
  EXPECT_EQ(value_of(defaults, "vertical_prior"), "{\"mean\":0.0,\"edges\":[],\"effects\":[]}");
}

TEST(IoModelRecord, SaveLoadSaveIsByteIdentical) {
  const VelloxModel m = make_model();
  const std::string first = serialize_model(m);
  // The name passed to deserialize_model is used only in error messages.
  const VelloxModel back = deserialize_model(first, "m.json");
  EXPECT_EQ(serialize_model(back), first);

  EXPECT_EQ(back.seed, m.seed);
  EXPECT_EQ(back.eval_metric, m.eval_metric);
  EXPECT_EQ(back.complement_debias_mode, 200);
  EXPECT_EQ(back.cat_offset_maps, m.cat_offset_maps);
  EXPECT_EQ(back.cfe_tables, m.cfe_tables);
  EXPECT_EQ(back.ordered_ctr_maps, m.ordered_ctr_maps);
  ASSERT_EQ(back.trees.size(), 2u);
  EXPECT_EQ(back.trees[1].values, m.trees[1].values);
  EXPECT_EQ(back.trees[0].oblique_weights, m.trees[0].oblique_weights);
  // The SCORE_FEATURE marker stored in split_features survives the round trip.
  EXPECT_EQ(back.trees[0].split_features[6], SCORE_FEATURE);
  ASSERT_TRUE(back.trees[0].cat_lookups[8].has_value());
  EXPECT_EQ(back.trees[0].cat_lookups[8]->pair_stride, 4u);
  ASSERT_TRUE(back.binned.has_value());
  EXPECT_EQ(back.binned->bin_indices, m.binned->bin_indices);
  EXPECT_EQ(back.binned->signal_gate, 0.125);
  // row_major_cache comes back empty after a load.
  EXPECT_TRUE(back.binned->row_major_cache.empty());
  EXPECT_EQ(back.vertical_prior.effects, m.vertical_prior.effects);
}

TEST(IoModelRecord, KeyOrderIsFreeAndUnknownKeysAreSkipped) {
  const std::string first = serialize_model(make_model());
  auto entries = entries_of(model_object(first));
  std::reverse(entries.begin(), entries.end());
  // The reversed model entries, the reordered envelope and the extra keys all load to the same
  // record. The inserted key differs from max_depth only in case, so it counts as unknown, and its
  // nested arrays, objects and escape are skipped whole.
  entries.insert(entries.begin() + 3, Entry{"Max_Depth", "{\"deep\":[[1,{\"x\":null}]],\"s\":\"\\u00e9\"}"});
  const std::string reordered =
      "{\"model\":" + object_of(entries) + ",\"format_version\":1,\"comment\":\"x\"}";
  EXPECT_EQ(serialize_model(deserialize_model(reordered, "m.json")), first);
}

TEST(IoModelRecord, ArrayFormsLoadTheSameRecord) {
  const std::string first = serialize_model(make_model());
  const auto entries = entries_of(model_object(first));
  // The model may be an array of its values in declaration order instead of an object.
  EXPECT_EQ(serialize_model(deserialize_model(envelope(array_of(entries)), "m.json")), first);
  // The envelope itself may be the two-element array [format_version, model].
  EXPECT_EQ(serialize_model(deserialize_model("[1," + object_of(entries) + "]", "m.json")), first);
  // Whitespace between tokens is ignored in both array forms.
  EXPECT_EQ(serialize_model(deserialize_model(" \n[ 1 ,\t" + array_of(entries) + " ]\r\n ", "m.json")), first);
}

TEST(IoModelRecord, ArrayFormLengths) {
  auto entries = entries_of(default_model_object());
  const std::string expected = ", expected struct VelloxModel with 230 elements";
  // prefix cuts the message at " at line", so only the text is compared.
  auto prefix = [](const std::string& text) { return load_error(text).substr(0, load_error(text).find(" at line")); };

  auto all = entries;
  // Without its last row the array has 229 elements and is refused, so the last field cannot be
  // filled in.
  all.pop_back();
  EXPECT_EQ(prefix(envelope(array_of(all))), "deserialize model 'm.json': invalid length 229" + expected);
  // An empty array fails at length 0, so row 0 is required.
  EXPECT_EQ(prefix(envelope("[]")), "deserialize model 'm.json': invalid length 0" + expected);
  // Rows 5, 6 and 7 may be absent, so five elements fail at row 8.
  all.resize(5);
  EXPECT_EQ(prefix(envelope(array_of(all))), "deserialize model 'm.json': invalid length 8" + expected);
  // Rows that may be absent are filled in, but `binned` (218) must be present.
  all = entries;
  // An object without the binned key loads, as the test below shows, but an array that ends before
  // row 218 is refused there.
  all.resize(218);
  EXPECT_EQ(prefix(envelope(array_of(all))), "deserialize model 'm.json': invalid length 218" + expected);
  all = entries;
  all.push_back(Entry{"extra", "1"});
  // A 231st element is refused as trailing characters rather than as a length.
  EXPECT_EQ(prefix(envelope(array_of(all))), "deserialize model 'm.json': trailing characters");
}

TEST(IoModelRecord, AbsentKeysReadAsZeroValues) {
  const auto optional = optional_names();
  // 39 of the 230 rows are marked absent_ok, binned among them.
  ASSERT_EQ(optional.size(), 39u);
  auto entries = entries_of(model_object(serialize_model(make_model())));
  // Only the optional keys are removed, so every required key is still present.
  std::erase_if(entries, [&](const Entry& e) {
    return std::find(optional.begin(), optional.end(), e.key) != optional.end();
  });
  const VelloxModel m = deserialize_model(envelope(object_of(entries)), "m.json");
  // With their keys absent, cfe_counter and cfe_aggmax read true, while cfe_demote_raw and
  // vertical_init read false.
  EXPECT_TRUE(m.cfe_counter);
  EXPECT_TRUE(m.cfe_aggmax);
  EXPECT_FALSE(m.cfe_demote_raw);
  EXPECT_FALSE(m.vertical_init);
  EXPECT_EQ(m.vertical_init_cycles, 0u);  // the constructor would give 2
  EXPECT_EQ(m.cfe_smooth, 0.0);
  EXPECT_EQ(m.residual_focus_max_scale, 0.0);
  EXPECT_EQ(m.main_effect_depth, 0u);
  EXPECT_EQ(m.residual_focus_mode, "");
  EXPECT_EQ(m.residual_focus_hessian_mode, "");
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
  EXPECT_TRUE(m.vertical_prior.edges.empty());
  // cfe_tables and binned, which are filled in the fixture, come back empty.
  EXPECT_TRUE(m.cfe_tables.empty());
  EXPECT_FALSE(m.binned.has_value());

}

TEST(IoModelRecord, ArrayFormFillsTrailingOptionalRows) {
  // Cut after row 169, the array takes the absent value for optional row 170
  // and ends too early at the required row 171.
  auto rows = entries_of(default_model_object());
  rows.resize(170);
  const std::string err = load_error(envelope(array_of(rows)));
  // The reported length counts the rows read plus the rows filled in.
  EXPECT_NE(err.find("invalid length 171, expected struct VelloxModel with 230 elements"), std::string::npos)
      << err;
}

TEST(IoModelRecord, BinnedNullOrAbsentMeansNoTrainingBins) {
  const std::string obj = default_model_object();
  // with_value swaps binned's value in the text for null.
  EXPECT_FALSE(deserialize_model(envelope(with_value(obj, "binned", "null")), "m").binned.has_value());
  auto entries = entries_of(obj);
  std::erase_if(entries, [](const Entry& e) { return e.key == "binned"; });
  EXPECT_FALSE(deserialize_model(envelope(object_of(entries)), "m").binned.has_value());
}

// A key, the JSON text that replaces its value, and the message expected between the path prefix
// and the position.
struct MessageCase {
  const char* key;
  const char* value;
  const char* message;
};

TEST(IoModelRecord, ValueErrors) {
  const std::string obj = default_model_object();
  // Integers are range-checked per target type (u8 up to 255, i8 from -128 to 127, u32, u64). Any
  // number with a fraction, an exponent or a minus zero counts as floating point, so -0 and 1e2
  // are refused where an integer is expected. 18446744073709551616, one past the u64 maximum, is
  // read as a float and refused as one.
  const MessageCase cases[] = {
      {"base_score", "null", "invalid type: null, expected f64"},
      {"base_score", "\"1\"", "invalid type: string \"1\", expected f64"},
      {"complement_debias_mode", "300", "invalid value: integer `300`, expected u8"},
      {"jit_catpair_k_buckets", "256", "invalid value: integer `256`, expected u8"},
      {"seed", "null", "invalid type: null, expected u64"},
      {"seed", "-1", "invalid value: integer `-1`, expected u64"},
      {"seed", "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"max_depth", "2.5", "invalid type: floating point `2.5`, expected usize"},
      {"max_depth", "-0", "invalid type: floating point `-0.0`, expected usize"},
      {"max_depth", "1e2", "invalid type: floating point `100.0`, expected usize"},
      {"max_depth", "true", "invalid type: boolean `true`, expected usize"},
      {"vertical_prior", "null", "invalid type: null, expected struct VerticalPrior"},
      {"vertical_prior", "[0.0,[]]", "invalid length 2, expected struct VerticalPrior with 3 elements"},
      {"monotone_constraints", "[1,128]", "invalid value: integer `128`, expected i8"},
      {"monotone_constraints", "[-129]", "invalid value: integer `-129`, expected i8"},
      {"feature_view_groups", "[4294967296]", "invalid value: integer `4294967296`, expected u32"},
      {"ordered_ctr_features", "[1.5]", "invalid type: floating point `1.5`, expected usize"},
      {"tree_in_sample", "[[-2]]", "invalid value: integer `-2`, expected u64"},
      {"cfe_tuples", "[[-2]]", "invalid value: integer `-2`, expected usize"},
      {"cat_features", "[1]", "invalid type: integer `1`, expected a boolean"},
      {"task", "5", "invalid type: integer `5`, expected a string"},
      {"val_losses", "{}", "invalid type: map, expected a sequence"},
      {"val_losses", "[null]", "invalid type: null, expected f64"},
      {"trees", "{}", "invalid type: map, expected a sequence"},
      {"trees", "[5]", "invalid type: integer `5`, expected struct DecisionTree"},
      {"binned", "true", "invalid type: boolean `true`, expected struct BinnedData"},
      {"numeric_interaction_pairs", "[[1]]", "invalid length 1, expected a tuple of size 2"},
      {"numeric_interaction_pairs", "[5]", "invalid type: integer `5`, expected a tuple of size 2"},
      {"numeric_interaction_pairs", "[[1,2,3]]", "trailing characters"},
      {"ordered_ctr_triple_features", "[[1,2]]", "invalid length 2, expected a tuple of size 3"},
      {"cat_offset_maps", "[[]]", "invalid type: sequence, expected a map"},
      {"cat_offset_maps", "[{\"a\":1.0}]", "invalid value: expected key to be a number in quotes"},
      {"cat_offset_maps", "[{\"1.5\":1.0}]", "invalid type: floating point `1.5`, expected i64"},
      {"cat_offset_maps", "[{\"9223372036854775808\":1.0}]",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"cat_offset_maps", "[{\"3\":null}]", "invalid type: null, expected f64"},
      {"cfe_tables", "[{\"12\":0.5}]", "invalid type: floating point `0.5`, expected a tuple of size 2"},
      {"cfe_tables", "[{\"12\":[0.5]}]", "invalid length 1, expected a tuple of size 2"},
  };
  // Only the prefix is fixed, because the column depends on where the key sits in the text.
  for (const auto& c : cases) {
    const std::string err = load_error(envelope(with_value(obj, c.key, c.value)));
    EXPECT_EQ(err.rfind(std::string("deserialize model 'm.json': ") + c.message + " at line 1 column ", 0), 0u)
        << c.key << " = " << c.value << " gave: " << err;
  }
}

TEST(IoModelRecord, ValuesAtTheEdgesOfTheirRanges) {
  const std::string obj = default_model_object();
  auto load = [&](const char* key, const char* value) {
    return deserialize_model(envelope(with_value(obj, key, value)), "m");
  };
  EXPECT_EQ(load("monotone_constraints", "[127,-128]").monotone_constraints, (std::vector<int8_t>{127, -128}));
  EXPECT_EQ(load("complement_debias_mode", "255").complement_debias_mode, 255);
  // 1e-400 underflows to 0.0 instead of failing, and -1e-400 keeps its negative sign.
  EXPECT_EQ(load("base_score", "1e-400").base_score, 0.0);
  EXPECT_TRUE(std::signbit(load("base_score", "-1e-400").base_score));
  // Integer literals load into a double field.
  EXPECT_EQ(load("base_score", "7").base_score, 7.0);
  EXPECT_EQ(load("base_score", "-7").base_score, -7.0);
  EXPECT_EQ(load("base_score", "2.5E-1").base_score, 0.25);
  // A repeated key inside a map keeps the later value, whereas a repeated struct field is an error
  // (see RecordErrors).
  EXPECT_EQ(load("cat_offset_maps", "[{\"-3\":1,\"-3\":2.5}]").cat_offset_maps[0].at(-3), 2.5);
  // A surrogate-pair escape and an escaped slash load as the UTF-8 bytes shown.
  EXPECT_EQ(load("eval_metric", "\"\\ud83d\\ude00\\/\"").eval_metric, "\xf0\x9f\x98\x80/");
}

TEST(IoModelRecord, RecordErrors) {
  const std::string obj = default_model_object();
  auto entries = entries_of(obj);
  std::string dup = obj;
  // Inserting before the final brace appends a second verbose key.
  dup.insert(dup.size() - 1, ",\"verbose\":0");
  EXPECT_NE(load_error(envelope(dup)).find("duplicate field `verbose`"), std::string::npos);
  EXPECT_NE(load_error(envelope("{}")).find("missing field `max_depth`"), std::string::npos);

  std::erase_if(entries, [](const Entry& e) { return e.key == "max_depth" || e.key == "learning_rate"; });
  entries.push_back(Entry{"MAX_DEPTH", "6"});
  // Keys are matched case-sensitively, so MAX_DEPTH does not count as max_depth; with
  // learning_rate also gone, max_depth is still the one reported.
  EXPECT_NE(load_error(envelope(object_of(entries))).find("missing field `max_depth`"), std::string::npos);
  EXPECT_NE(load_error(envelope("5")).find("invalid type: integer `5`, expected struct VelloxModel"),
            std::string::npos);
  EXPECT_NE(load_error(envelope("\"x\"")).find("invalid type: string \"x\", expected struct VelloxModel"),
            std::string::npos);
}

TEST(IoModelRecord, EnvelopeMessagesAndPositions) {
  const std::string model = default_model_object();
  // Each message is matched as a prefix, so cases written without a position still pass when one
  // follows. A wrong format_version gives a message with no deserialize prefix and no path.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"{\"format_version\":1}", "deserialize model 'm.json': missing field `model` at line 1 column 19"},
      {"{\"model\":" + model + "}", "deserialize model 'm.json': missing field `format_version`"},
      {"", "deserialize model 'm.json': EOF while parsing a value at line 1 column 0"},
      {"  \n ", "deserialize model 'm.json': EOF while parsing a value at line 2 column 1"},
      {"01", "deserialize model 'm.json': invalid number at line 1 column 2"},
      {"x", "deserialize model 'm.json': expected value at line 1 column 1"},
      {"5", "deserialize model 'm.json': invalid type: integer `5`, expected struct ModelSnapshot at line 1 column 1"},
      {"[1]", "deserialize model 'm.json': invalid length 1, expected struct ModelSnapshot with 2 elements"},
      {"[1," + model + ",2]", "deserialize model 'm.json': trailing characters"},
      {"[1," + model + ",]", "deserialize model 'm.json': trailing comma"},
      {envelope(model) + "x", "deserialize model 'm.json': trailing characters"},
      {"{\"format_version\":1.0,\"model\":" + model + "}",
       "deserialize model 'm.json': invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"{\"format_version\":4294967296}", "deserialize model 'm.json': invalid value: integer `4294967296`, expected u32"},
      {"{\"format_version\":1,\"format_version\":1}",
       "deserialize model 'm.json': duplicate field `format_version` at line 1 column 36"},
      {"{\"format_version\":2,\"model\":" + model + "}", "unsupported model format version 2 (expected 1)"},
      {"{\"format_version\":0,\"model\":" + model + "}", "unsupported model format version 0 (expected 1)"},
      {"{\n\"format_version\":1\n}", "deserialize model 'm.json': missing field `model` at line 3 column 0"},
  };
  for (const auto& c : cases) {
    const std::string err = load_error(c.text);
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.text.substr(0, 60) << " gave: " << err;
  }
  // Trailing whitespace after the envelope is accepted.
  EXPECT_EQ(load_error(envelope(model) + " \n\t\r"), "");
}

TEST(IoModelRecord, SyntaxErrors) {
  const std::string obj = default_model_object();
  const MessageCase cases[] = {
      {"task", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"task", "\"\\x\"", "invalid escape"},
      {"task", "\"\\u12G4\"", "invalid escape"},
      {"task", "\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"task", "\"\\ud800x\"", "unexpected end of hex escape"},
      {"task", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
      {"task", "\"\xff\"", "invalid unicode code point"},
      {"base_score", "1e400", "number out of range"},
      {"base_score", "-1.8e308", "number out of range"},
      {"base_score", "1.", "invalid number"},
      {"base_score", "1.e5", "invalid number"},
      {"base_score", "-x", "invalid number"},
      {"base_score", "1e+x", "invalid number"},
      {"base_score", "nul", "expected ident"},
      {"base_score", "]", "expected value"},
      {"val_losses", "[1.0 2.0]", "expected `,` or `]`"},
      {"val_losses", "[1.0,]", "trailing comma"},
      {"cat_offset_maps", "[{\"1\" 2}]", "expected `:`"},
      {"cat_offset_maps", "[{\"1\":2 \"3\":4}]", "expected `,` or `}`"},
      {"cat_offset_maps", "[{\"1\":2,}]", "trailing comma"},
      {"cat_offset_maps", "[{1:2}]", "key must be a string"},
      {"vertical_prior", "{\"mean\":0.0,}", "trailing comma"},
  };
  for (const auto& c : cases) {
    const std::string err = load_error(envelope(with_value(obj, c.key, c.value)));
    EXPECT_EQ(err.rfind(std::string("deserialize model 'm.json': ") + c.message + " at line 1 column ", 0), 0u)
        << c.key << " = " << c.value << " gave: " << err;
  }
  // Premature ends.
  const std::string full = envelope(obj);
  // The cut falls two bytes into the task string, so the text ends inside a string.
  EXPECT_NE(load_error(full.substr(0, full.find("\"task\":\"") + 10)).find("EOF while parsing a string"),
            std::string::npos);
  // The text ends just after val_losses' opening bracket.
  EXPECT_NE(load_error(full.substr(0, full.find("\"val_losses\":[") + 14)).find("EOF while parsing a list"),
            std::string::npos);
  // Dropping the final two bytes leaves the objects unclosed.
  EXPECT_NE(load_error(full.substr(0, full.size() - 2)).find("EOF while parsing an object"), std::string::npos);
}

TEST(IoModelRecord, SyntaxErrorPositionCountsTheExaminedByte) {
  const std::string text = envelope(with_value(default_model_object(), "max_depth", "6x"));
  // bad is the 0-based offset of the x; columns are 1-based, so the error is reported at bad + 1,
  // on the byte that cannot continue the number.
  const size_t bad = text.find("6x") + 1;
  EXPECT_EQ(load_error(text), "deserialize model 'm.json': expected `,` or `}` at line 1 column " +
                                  std::to_string(bad + 1));
  // A value error points just after the value.
  const std::string null_text = envelope(with_value(default_model_object(), "base_score", "null"));
  // 17 is the length of the key-and-value text, so after is the 0-based offset just past null,
  // which equals the 1-based column of null's last byte.
  const size_t after = null_text.find("\"base_score\":null") + 17;
  EXPECT_EQ(load_error(null_text), "deserialize model 'm.json': invalid type: null, expected f64 at line 1 column " +
                                       std::to_string(after));
}

TEST(IoModelRecord, NestingLimit) {
  // The envelope and the model are two levels; an unknown key's value can add
  // 125 more before the 128th container is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string obj = default_model_object();
  std::string ok = obj;
  // The unknown key's value is still parsed, so its depth counts toward the limit: 125 plus 2
  // makes 127 containers, which loads, while 126 makes 128.
  ok.insert(ok.size() - 1, ",\"deep\":" + nested(125));
  EXPECT_EQ(load_error(envelope(ok)), "");
  std::string bad = obj;
  bad.insert(bad.size() - 1, ",\"deep\":" + nested(126));
  EXPECT_NE(load_error(envelope(bad)).find("recursion limit exceeded"), std::string::npos);
  std::string deep_map = obj;
  std::string maps;
  // 200 unclosed nested objects: the depth limit is reported before the missing closers are
  // reached.
  for (int i = 0; i < 200; ++i) maps += "{\"a\":";
  deep_map.insert(deep_map.size() - 1, ",\"deep\":" + maps);
  EXPECT_NE(load_error(envelope(deep_map)).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace vellox
