/*
 * Tests the file layer around serialization: save_model_file writes serialize_model's text to a
 * path, and load_model_file reads it back and deserializes it. A fixture creates a fresh temporary
 * directory with mkdtemp for each test and removes it afterwards, so directory listings show
 * exactly the files a save left behind. The tests cover round trips, refusal of untrained or
 * non-finite models without touching an existing file, the text of file-system errors, and saves
 * that keep permission bits and write through symbolic links.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "io/model_file.h"
#include "io/test_support.h"
#include "model_fixtures.h"
#include "util/errors.h"

namespace vellox {
namespace {

using namespace io_test;
namespace fs = std::filesystem;
using testing::error_text;

class IoModelFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer; if
  // creation fails, ASSERT_NE ends SetUp before dir_ is set.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vellox-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // directory_iterator lists only top-level entries, in no set order, so the names are sorted
  // before being compared with expected lists.
  std::vector<std::string> dir_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Binary mode and istreambuf_iterator return every byte unchanged; a file that cannot be opened
  // reads as an empty string.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before the next line runs.
  static void write_file(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(IoModelFile, SaveAndLoadRoundTrip) {
  const VelloxModel m = make_model();
  EXPECT_EQ(non_finite_field(m), "");
  const std::string p = path("model.json");
  save_model_file(m, p);
  // The saved file holds exactly the serialized text, with nothing added.
  EXPECT_EQ(slurp(p), serialize_model(m));
  const VelloxModel back = load_model_file(p);
  // Comparing serialized text checks every written field of the reloaded model at once.
  EXPECT_EQ(serialize_model(back), serialize_model(m));
  // Saving again replaces the file; only the one file is left behind.
  save_model_file(back, p);
  EXPECT_EQ(dir_listing(), std::vector<std::string>{"model.json"});
}

TEST_F(IoModelFile, UntrainedModelsAreRefused) {
  const std::string msg = "Model not trained yet. Call fit() before save_model().";
  // The same message covers a model with no trees and a model with no training bins; a default
  // model lacks both.
  EXPECT_EQ(error_text<RuntimeError>([&] { save_model_file(VelloxModel{}, path("a.json")); }), msg);
  VelloxModel no_trees = make_model();
  no_trees.trees.clear();
  EXPECT_EQ(error_text<RuntimeError>([&] { save_model_file(no_trees, path("a.json")); }), msg);
  VelloxModel no_bins = make_model();
  no_bins.binned.reset();
  EXPECT_EQ(error_text<RuntimeError>([&] { save_model_file(no_bins, path("a.json")); }), msg);
  EXPECT_TRUE(dir_listing().empty());
}

TEST_F(IoModelFile, NonFiniteValuesAreRefusedAndTheOldFileKept) {
  const std::string p = path("model.json");
  // The target starts with known text, so the checks after each refused save show the old file is
  // untouched and no temporary file is left beside it.
  write_file(p, "previous contents");
  struct Case {
    const char* field;
    void (*spoil)(VelloxModel&);
  };
  // The reported name is the innermost field holding the bad value; for example, a NaN inside a
  // tree's lookup table reports bin_values, not trees or cat_lookups.
  const Case cases[] = {
      {"base_score", [](VelloxModel& m) { m.base_score = std::nan(""); }},
      {"val_losses", [](VelloxModel& m) { m.val_losses[1] = std::numeric_limits<double>::infinity(); }},
      {"values", [](VelloxModel& m) { m.trees[1].values[3] = -std::numeric_limits<double>::infinity(); }},
      {"oblique_weights", [](VelloxModel& m) { m.trees[0].oblique_weights[4] = std::nanf(""); }},
      {"bin_values", [](VelloxModel& m) { m.trees[0].cat_lookups[3]->bin_values[1] = std::nan(""); }},
      {"bin_edges", [](VelloxModel& m) { m.binned->bin_edges[2][0] = std::nan(""); }},
      {"signal_gate", [](VelloxModel& m) { m.binned->signal_gate = std::nan(""); }},
      {"eps_floor", [](VelloxModel& m) { std::get<vdef::Ratio>(m.binned->virtual_defs[0]).eps_floor = std::nan(""); }},
      {"cat_offset_maps", [](VelloxModel& m) { m.cat_offset_maps[0][7] = std::nan(""); }},
      {"cfe_tables", [](VelloxModel& m) { m.cfe_tables[0][12].second[0] = std::nan(""); }},
      {"effects", [](VelloxModel& m) { m.vertical_prior.effects[0][0] = std::nan(""); }},
  };
  for (const auto& c : cases) {
    VelloxModel m = make_model();
    c.spoil(m);
    const std::string expected = std::string("serialize model: non-finite value in field `") + c.field + "`";
    EXPECT_EQ(error_text<RuntimeError>([&] { save_model_file(m, p); }), expected);
    // serialize_model alone throws the identical error, so the refusal comes from serialization
    // rather than from the file layer.
    EXPECT_EQ(error_text<RuntimeError>([&] { serialize_model(m); }), expected);
    EXPECT_EQ(non_finite_field(m), c.field);  // the same check, without the text
    EXPECT_EQ(slurp(p), "previous contents");
    EXPECT_EQ(dir_listing(), std::vector<std::string>{"model.json"});
  }
}

// Error text gives the quoted path, then the operating-system reason and its error number.
TEST_F(IoModelFile, FileSystemFailures) {
  const VelloxModel m = make_model();
  const std::string missing_dir = path("no/such/dir/model.json");
  EXPECT_EQ(error_text<IOError>([&] { save_model_file(m, missing_dir); }),
            "write model '" + missing_dir + "': No such file or directory (os error 2)");
  EXPECT_EQ(error_text<IOError>([&] { load_model_file(path("absent.json")); }),
            "read model '" + path("absent.json") + "': No such file or directory (os error 2)");
  EXPECT_EQ(error_text<IOError>([&] { load_model_file(dir_.string()); }),
            "read model '" + dir_.string() + "': Is a directory (os error 21)");
  // An 8-byte name with an embedded NUL. The message shows the NUL as \0, and both load and save
  // refuse the name before touching the disk.
  const std::string nul = std::string("a\0b.json", 8);
  EXPECT_EQ(error_text<IOError>([&] { load_model_file(nul); }),
            "read model 'a\\0b.json': file name contained an unexpected NUL byte");
  EXPECT_EQ(error_text<IOError>([&] { save_model_file(m, nul); }),
            "write model 'a\\0b.json': file name contained an unexpected NUL byte");

  // The target is a directory: the final rename fails, nothing is left over.
  fs::create_directory(path("taken"));
  write_file(path("taken/inside"), "x");
  EXPECT_EQ(error_text<IOError>([&] { save_model_file(m, path("taken")); }),
            "write model '" + path("taken") + "': Is a directory (os error 21)");
  // Only the directory remains at the top level, so no temporary file was left beside it.
  EXPECT_EQ(dir_listing(), std::vector<std::string>{"taken"});
  // The existing directory's contents are unchanged.
  EXPECT_EQ(slurp(path("taken/inside")), "x");
}

TEST_F(IoModelFile, LoadErrorsNameThePath) {
  const std::string p = path("broken.json");
  // Load errors carry the path after the deserialize prefix, then the parse position as line and
  // column; an empty file reports column 0.
  write_file(p, "{\"format_version\":1}");
  EXPECT_EQ(error_text<RuntimeError>([&] { load_model_file(p); }),
            "deserialize model '" + p + "': missing field `model` at line 1 column 19");
  write_file(p, "");
  EXPECT_EQ(error_text<RuntimeError>([&] { load_model_file(p); }),
            "deserialize model '" + p + "': EOF while parsing a value at line 1 column 0");
}

TEST_F(IoModelFile, SaveKeepsPermissionsAndFollowsLinks) {
  const VelloxModel m = make_model();
  const std::string p = path("model.json");
  write_file(p, "old");
  // These mode bits are set on the existing file and must survive the save that replaces its
  // contents.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  save_model_file(m, p);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  fs::create_symlink(p, path("link.json"));
  VelloxModel other = make_model();
  other.best_round = 7;
  // Saving through the link writes to the file it points at: the link stays a link, and the target
  // reads back best_round 7.
  save_model_file(other, path("link.json"));
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_EQ(load_model_file(p).best_round, 7u);
}

}  // namespace
}  // namespace vellox
