// Reading emotion model files: every refusal with its text, valid variants, robustness.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>

#include "algo/emotion_forest.hpp"
#include "emotion_fixtures.hpp"

namespace {

using orvik::algo::EmotionForestModel;
using orvik::algo::EmotionModelError;
using orvik::algo::load_emotion_forest;
namespace fx = orvik::testing::emotion;

orvik::Result<EmotionForestModel, EmotionModelError> load_fixture(const std::string& name) {
  auto bytes = fx::read_bytes(fx::fixture_dir() / "models" / (name + ".bin"));
  return load_emotion_forest(bytes);
}

struct ModelCase {
  std::string name;
  bool valid;
  std::string display;
};

// models.json maps each case name to null for a file that must load, or to the exact display text
// of its refusal. The name is also the stem of the .bin file that load_fixture opens.
std::vector<ModelCase> manifest_cases() {
  std::ifstream in(fx::fixture_dir() / "models.json");
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  std::vector<ModelCase> cases;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    const bool valid = it->value.IsNull();
    cases.push_back({it->name.GetString(), valid, valid ? "" : it->value.GetString()});
  }
  return cases;
}

// One file per case, written by the fixture script with the display text it must produce.
TEST(EmotionModelFile, EveryCaseLoadsOrFailsWithItsText) {
  const auto cases = manifest_cases();
  // A loop over a short or empty manifest would pass without testing much, so the number of cases
  // has a lower bound.
  ASSERT_GT(cases.size(), 80u);
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_fixture(c.name);
    if (c.valid) {
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    } else {
      // The ASSERT leaves the test before error() is asked of a result that holds a model.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

TEST(EmotionModelFile, ValidV2CarriesQcImputerAndTrees) {
  auto r = load_fixture("valid_v2");
  ASSERT_TRUE(r.ok());
  const EmotionForestModel& m = r.value();
  EXPECT_TRUE(m.has_qc);
  // 1.0, 0.5 and 5.0 are exact in binary and are compared with plain equality; 0.3 and 0.05 are
  // not, so those checks use float tolerance.
  EXPECT_EQ(m.qc.broad_median[4], 1.0);
  EXPECT_EQ(m.qc.broad_scale[0], 0.5);
  EXPECT_FLOAT_EQ(m.qc.mobility_median[2], 0.3f);
  EXPECT_FLOAT_EQ(m.qc.mobility_scale[1], 0.05f);
  EXPECT_EQ(m.qc.z_threshold, 5.0);
  EXPECT_EQ(m.qc.gamma_ratio_threshold, 0.5);
  ASSERT_EQ(m.valence_trees.size(), 1u);
  ASSERT_EQ(m.arousal_trees.size(), 2u);
  const auto& stump = m.valence_trees[0];
  // Node 0 splits on feature 10 and names nodes 1 and 2 as its children, whose leaf probabilities
  // 0.25 and 0.75 are checked below.
  EXPECT_EQ(stump.features, (std::vector<std::uint16_t>{10, 65534, 65534}));
  EXPECT_EQ(stump.thresholds[0], 0.5f);
  EXPECT_EQ(stump.left_children[0], 1);
  EXPECT_EQ(stump.right_children[0], 2);
  EXPECT_EQ(stump.leaf_probabilities[1], 0.25f);
  EXPECT_EQ(stump.leaf_probabilities[2], 0.75f);
  EXPECT_EQ(m.arousal_trees[0].leaf_probabilities[0], 0.4f);
  EXPECT_EQ(m.header.channels, (std::vector<std::string>{"M1", "A1", "M2", "A2", "REF1"}));
  EXPECT_EQ(m.header.tree_counts.at("arousal"), 2u);
}

TEST(EmotionModelFile, V1IsReadWithoutQualityControl) {
  for (const char* name : {"valid_v1", "valid_v1_sections"}) {
    SCOPED_TRACE(name);
    auto r = load_fixture(name);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(r.value().has_qc);
    EXPECT_EQ(r.value().arousal_trees.size(), 2u);
  }
  // Loading a V1 file succeeds and so does not yield this error; its text is checked on an error
  // built directly.
  EXPECT_EQ(EmotionModelError::no_v2_qc().display(), "emotion model does not contain V2 quality-control parameters");
}

TEST(EmotionModelFile, ErrorKindsAndDetails) {
  struct Case {
    const char* name;
    EmotionModelError::Kind kind;
    const char* detail;
  };
  // Each detail is only the variable part of the message. The sample rate case reports 255.9, so a
  // fractional rate must not be rounded to 256 before the comparison. In the right-child case node
  // 0 names itself, which would break the rule that children point forward.
  const Case cases[] = {
      {"eleven_bytes", EmotionModelError::Kind::Truncated, "header length"},
      {"bad_magic", EmotionModelError::Kind::BadMagic, "[69, 77, 65, 53, 70, 48, 48, 51]"},
      {"header_too_large", EmotionModelError::Kind::HeaderTooLarge, "1048577"},
      {"json_missing_tasks", EmotionModelError::Kind::HeaderJson, "missing field `tasks`"},
      {"contract_sample_rate", EmotionModelError::Kind::Contract, "sample rate must be 256, got 255.9"},
      {"structure_tree_right_self", EmotionModelError::Kind::Structure,
       "valence tree 0 node 0 has invalid right child 0"},
      {"trailing_byte", EmotionModelError::Kind::TrailingBytes, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_fixture(c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
  // Neither of these can come from parsing a byte buffer: one needs a file that cannot be read,
  // the other a feature value at prediction time.
  EXPECT_EQ(EmotionModelError::read_failure("No such file or directory").display(),
            "failed to read forest model: No such file or directory");
  EXPECT_EQ(EmotionModelError::infinite_feature(7, -INFINITY).display(), "feature 7 is infinite: -inf");
}

// Every proper prefix of a valid file is refused (with a truncation unless the cut lands in
// the JSON text), and nothing crashes on the way.
TEST(EmotionModelFile, EveryPrefixOfAValidFileIsRefused) {
  for (const char* name : {"valid_v2", "valid_v1_sections"}) {
    SCOPED_TRACE(name);
    const auto bytes = fx::read_bytes(fx::fixture_dir() / "models" / (std::string(name) + ".bin"));
    ASSERT_TRUE(load_emotion_forest(bytes).ok());
    // The lengths run from 0 to size - 1, so the empty buffer is covered and the whole file, which
    // has to load, is left out. Truncated is expected at each length, cuts inside the JSON text
    // included.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto r = load_emotion_forest(std::span<const std::uint8_t>(bytes.data(), n));
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error().kind(), EmotionModelError::Kind::Truncated) << n << ": " << r.error().display();
    }
  }
}

TEST(EmotionModelFile, ExampleModelLoads) {
  // The example model comes from the source tree, so this test does not run the fixture script.
  const auto bytes = fx::read_bytes(std::filesystem::path(ORVIK_SOURCE_DIR) / "tools/emotion_model/emotion_v2.bin");
  // read_bytes gives an empty vector for a file it cannot open, so a wrong path shows up here and
  // not as a parse error.
  ASSERT_FALSE(bytes.empty());
  EXPECT_LT(bytes.size(), 2u * 1024 * 1024);
  auto r = load_emotion_forest(bytes);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r.value().has_qc);
  EXPECT_EQ(r.value().valence_trees.size(), 200u);
  EXPECT_EQ(r.value().arousal_trees.size(), 200u);
}

}  // namespace
