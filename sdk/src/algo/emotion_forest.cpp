// Reader of the emotion model file and the forest walk.
#include "algo/emotion_forest.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/quote.hpp"
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace orvik::algo {

namespace {

// The first eight bytes of the data must equal one of these two tags; which one decides the layout
// rules for the rest of the load.
constexpr std::string_view MAGIC_V2 = "EMA5F002";
constexpr std::string_view MAGIC_V1 = "EMO7F001";
constexpr std::string_view FORMAT_V2 = "EMOTION_AM_REF_FOREST_BIN_V2";
constexpr std::string_view FORMAT_V1 = "EMOTION_FOREST_BIN_V1";
constexpr std::string_view FEATURE_VERSION = "emotion-am-ref-91d-v1.0.0";
constexpr std::string_view MODEL_VERSION = "emotion-am-ref-et-mobile200-v1.0.0";
constexpr std::uint64_t QC_BYTES = EMOTION_QC_FLOAT_COUNT * 4;
// A four-byte count followed by the medians: with 91 features this is 4 + 364 = 368 bytes.
constexpr std::uint64_t IMPUTER_BYTES = 4 + EMOTION_FEATURE_COUNT * 4;
// serde-style recursion limit: a deeper header is refused rather than walked.
constexpr int MAX_JSON_DEPTH = 128;

// Compared with the header as a whole list, so a different order is refused just like a different
// name.
const std::vector<std::string> kChannels = {"M1", "A1", "M2", "A2", "REF1"};
const std::vector<std::string> kTasks = {"valence", "arousal"};
// Has to agree with the slices read_qc takes: five floats each from index 0, 5, 10 and 15, then
// single values at 20 and 21.
const std::vector<std::string> kQcOrder = {"broad_median[5]",   "broad_scale[5]", "mobility_median[5]",
                                           "mobility_scale[5]", "z_threshold",    "gamma_ratio_threshold"};

using Error = EmotionModelError;
template <typename T>
using R = Result<T, Error>;

// Numbers in messages: shortest round-trip form, NaN spelled as such.
std::string number_text(float v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{}", v); }

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

// Lets a contract message tell an absent header field, shown as None, from a present but wrong one
// such as Some(3).
std::string option_text(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : std::string("None");
}
std::string option_text(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// ---- header JSON ----------------------------------------------------------------------

using JsonValue = rapidjson::Value;

// Passes the length along, so a string with an embedded NUL is not cut short. The view points into
// the JSON document and must not outlive it.
std::string_view str_of(const JsonValue& v) { return {v.GetString(), v.GetStringLength()}; }

// Every object at every depth must have distinct keys.
R<bool> check_duplicates(const JsonValue& v, int depth) {
  // The root counts as depth 0, so values down to depth 128 pass and one at 129 is refused. This
  // bounds the recursion of this function.
  if (depth > MAX_JSON_DEPTH) return err(Error::header_json("recursion limit exceeded"));
  if (v.IsObject()) {
    std::set<std::string_view> seen;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (!seen.insert(str_of(it->name)).second) {
        return err(Error::header_json(fmt::format("duplicate field `{}`", str_of(it->name))));
      }
      auto r = check_duplicates(it->value, depth + 1);
      if (!r.ok()) return r;
    }
  } else if (v.IsArray()) {
    for (const auto& item : v.GetArray()) {
      auto r = check_duplicates(item, depth + 1);
      if (!r.ok()) return r;
    }
  }
  return true;
}

// A key given under its name or its alias; both at once count as a duplicate.
R<const JsonValue*> member(const JsonValue& obj, std::string_view name, std::string_view alias = {}) {
  // A missing key is not an error here: the result is ok with a null pointer, and the callers
  // decide whether that matters.
  const JsonValue* found = nullptr;
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    auto key = str_of(it->name);
    if (key == name || (!alias.empty() && key == alias)) {
      if (found) return err(Error::header_json(fmt::format("duplicate field `{}`", name)));
      found = &it->value;
    }
  }
  return found;
}

Error type_error(std::string_view name, std::string_view expected) {
  return Error::header_json(fmt::format("invalid type for `{}`: expected {}", name, expected));
}
Error missing(std::string_view name) { return Error::header_json(fmt::format("missing field `{}`", name)); }

// Copies the text, because the header it ends up in outlives the parsed document.
R<std::string> as_string(const JsonValue& v, std::string_view name) {
  if (!v.IsString()) return err(type_error(name, "a string"));
  return std::string(str_of(v));
}
R<std::uint64_t> as_uint(const JsonValue& v, std::string_view name) {
  // Refuses negative numbers and also 5.0, which the parser stores as a double.
  if (!v.IsUint64()) return err(type_error(name, "an unsigned integer"));
  return v.GetUint64();
}
R<std::vector<std::string>> as_strings(const JsonValue& v, std::string_view name) {
  if (!v.IsArray()) return err(type_error(name, "an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : v.GetArray()) {
    if (!item.IsString()) return err(type_error(name, "an array of strings"));
    out.emplace_back(str_of(item));
  }
  return out;
}

// Evaluates an expression and either returns its error from the enclosing function or declares
// `var` with the value. It expands to several statements, so it must not be the body of an if
// without braces.
#define ORVIK_TRY(var, expr)                       \
  auto var##_r = (expr);                           \
  if (!var##_r.ok()) return err(std::move(var##_r).error()); \
  auto var = std::move(var##_r).value()

// Looks up the key, converts it and stores it, leaving `out` untouched on failure. A null value
// counts as present and is left to the converter, which refuses it by type.
template <typename T, typename F>
R<bool> required_key(const JsonValue& obj, std::string_view name, std::string_view alias, T& out, F convert) {
  ORVIK_TRY(v, member(obj, name, alias));
  if (!v) return err(missing(name));
  ORVIK_TRY(value, convert(*v, name));
  out = std::move(value);
  return true;
}

// Optional keys: absent or null leave `out` as it is.
template <typename T, typename F>
R<bool> optional_key(const JsonValue& obj, std::string_view name, T& out, F convert) {
  ORVIK_TRY(v, member(obj, name));
  // False means nothing was stored. It is still an ok result, so ORVIK_CHECK passes over it, and
  // fields that V2 needs are demanded later by contract_checks or the loader.
  if (!v || v->IsNull()) return false;
  ORVIK_TRY(value, convert(*v, name));
  out = std::move(value);
  return true;
}

// The do-while wrapper makes this one statement, which is why the loader can put it after an if
// without braces.
#define ORVIK_CHECK(expr)                              \
  do {                                                 \
    auto check_r_ = (expr);                            \
    if (!check_r_.ok()) return err(std::move(check_r_).error()); \
  } while (0)

// Checks syntax, distinct keys and types only; whether the values fit this reader is left to
// contract_checks. Keys that are not looked up are ignored, apart from the duplicate check.
R<EmotionForestHeader> parse_header(std::string_view text) {
  rapidjson::Document doc;
  // The iterative flag keeps deeply nested input from using up the call stack during parsing,
  // before check_duplicates can refuse it. Encoding validation rejects malformed UTF-8 inside
  // strings.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
            rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    std::string_view what = rapidjson::GetParseError_En(doc.GetParseError());
    // The parser's messages end with a period, which would sit in the middle of the text once the
    // offset is appended.
    if (!what.empty() && what.back() == '.') what.remove_suffix(1);
    return err(Error::header_json(fmt::format("{} at byte {}", what, doc.GetErrorOffset())));
  }
  // Has to come before the member lookups, which work only on objects.
  if (!doc.IsObject()) return err(Error::header_json("expected a JSON object"));
  ORVIK_CHECK(check_duplicates(doc, 0));

  EmotionForestHeader h;
  auto str = [](const JsonValue& v, std::string_view n) { return as_string(v, n); };
  auto opt_str = [](const JsonValue& v, std::string_view n) -> R<std::optional<std::string>> {
    ORVIK_TRY(s, as_string(v, n));
    return std::optional<std::string>(std::move(s));
  };
  auto uint = [](const JsonValue& v, std::string_view n) { return as_uint(v, n); };
  auto opt_uint = [](const JsonValue& v, std::string_view n) -> R<std::optional<std::uint64_t>> {
    ORVIK_TRY(u, as_uint(v, n));
    return std::optional<std::uint64_t>(u);
  };
  auto strings = [](const JsonValue& v, std::string_view n) { return as_strings(v, n); };
  // Accepts integers as well, so 256 and 256.0 both give 256.
  auto number = [](const JsonValue& v, std::string_view n) -> R<double> {
    if (!v.IsNumber()) return err(type_error(n, "a number"));
    return v.GetDouble();
  };
  // Keeps the entries for all names; contract_checks looks only at the two tasks it needs. One
  // value that is not an unsigned integer refuses the whole object.
  auto counts = [](const JsonValue& v, std::string_view n) -> R<std::map<std::string, std::uint64_t>> {
    if (!v.IsObject()) return err(type_error(n, "an object of unsigned integers"));
    std::map<std::string, std::uint64_t> out;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (!it->value.IsUint64()) return err(type_error(n, "an object of unsigned integers"));
      out[std::string(str_of(it->name))] = it->value.GetUint64();
    }
    return out;
  };
  // All four keys are required once the object is there, whichever layout the file uses.
  auto sections = [](const JsonValue& v, std::string_view n) -> R<std::optional<EmotionForestSections>> {
    if (!v.IsObject()) return err(type_error(n, "an object"));
    EmotionForestSections s;
    auto u = [](const JsonValue& x, std::string_view name) { return as_uint(x, name); };
    ORVIK_CHECK(required_key(v, "qc_offset", {}, s.qc_offset, u));
    ORVIK_CHECK(required_key(v, "qc_float_count", {}, s.qc_float_count, u));
    ORVIK_CHECK(required_key(v, "imputer_offset", {}, s.imputer_offset, u));
    ORVIK_CHECK(required_key(v, "forest_offset", {}, s.forest_offset, u));
    return std::optional<EmotionForestSections>(s);
  };

  ORVIK_CHECK(required_key(doc, "format", {}, h.format, str));
  ORVIK_CHECK(optional_key(doc, "magic", h.magic, opt_str));
  ORVIK_CHECK(optional_key(doc, "format_version", h.format_version, opt_uint));
  ORVIK_CHECK(optional_key(doc, "model_version", h.model_version, opt_str));
  ORVIK_CHECK(required_key(doc, "feature_version", {}, h.feature_version, str));
  ORVIK_CHECK(required_key(doc, "feature_count", {}, h.feature_count, uint));
  ORVIK_CHECK(required_key(doc, "channels", "digital_channels", h.channels, strings));
  ORVIK_CHECK(required_key(doc, "fs", {}, h.fs, number));
  ORVIK_CHECK(required_key(doc, "window_samples", {}, h.window_samples, uint));
  ORVIK_CHECK(required_key(doc, "step_samples", {}, h.step_samples, uint));
  ORVIK_CHECK(required_key(doc, "endianness", {}, h.endianness, str));
  // When the key is absent the struct's own default stays, and contract_checks tests that value
  // like a given one.
  ORVIK_CHECK(optional_key(doc, "float", h.float_format, str));
  ORVIK_CHECK(optional_key(doc, "selected_model", h.selected_model, opt_str));
  ORVIK_CHECK(required_key(doc, "tasks", "task_order", h.tasks, strings));
  ORVIK_CHECK(required_key(doc, "tree_counts", {}, h.tree_counts, counts));
  ORVIK_CHECK(optional_key(doc, "alignment_bytes", h.alignment_bytes, opt_uint));
  ORVIK_CHECK(optional_key(doc, "qc_float_order", h.qc_float_order, strings));
  ORVIK_CHECK(optional_key(doc, "sections", h.sections, sections));
  return h;
}

// ---- the forward reader ---------------------------------------------------------------

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  // Cannot wrap below zero: bytes, list and seek each test against the size before they move pos_,
  // so pos_ never passes the end.
  std::size_t remaining() const { return data_.size() - pos_; }

  // Returns a view into the data, not a copy, and on failure leaves the position where it was.
  R<std::span<const std::uint8_t>> bytes(std::size_t n, const char* what) {
    if (n > remaining()) return err(Error::truncated(what));
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  R<std::uint32_t> u32(const char* what) {
    ORVIK_TRY(b, bytes(4, what));
    return load_u32(b.data());
  }

  // Reads `count` values of `size` bytes; the length is checked against the data first, so a
  // huge count costs nothing but the truncated error.
  template <typename T, typename Decode>
  R<std::vector<T>> list(std::uint64_t count, std::size_t size, const char* what, Decode decode) {
    // Dividing instead of multiplying count by size avoids overflow. With 10 bytes left and 4-byte
    // values, a count of 2 passes and 3 is refused.
    if (count > remaining() / size) return err(Error::truncated(what));
    std::vector<T> out(static_cast<std::size_t>(count));
    const std::uint8_t* p = data_.data() + pos_;
    // Decoding value by value from bytes works at any address, so the data needs no alignment in
    // memory.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = decode(p + i * size);
    pos_ += static_cast<std::size_t>(count) * size;
    return out;
  }

  // Moves forward to a section start over zero padding.
  R<bool> seek(std::uint64_t target, const char* name) {
    // Going backwards is refused, so no byte is read as part of two sections.
    if (target < pos_) {
      return err(Error::structure(fmt::format("{} offset {} precedes current position {}", name, target, pos_)));
    }
    if (target > data_.size()) return err(Error::truncated(name));
    // Skipped bytes must be zero, so content that no section accounts for is refused instead of
    // passed over.
    for (std::size_t i = pos_; i < target; ++i) {
      if (data_[i] != 0) return err(Error::structure(fmt::format("{} padding contains non-zero bytes", name)));
    }
    pos_ = static_cast<std::size_t>(target);
    return true;
  }

  static std::uint32_t load_u32(const std::uint8_t* p) {
    // Builds the value from the low byte up, which gives the same result on hosts of either byte
    // order: 01 02 00 00 becomes 1 + 2 * 256 = 513.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  static float load_f32(const std::uint8_t* p) {
    std::uint32_t bits = load_u32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Returns the first mismatch. The shared rules run for both layouts and the ones after the `v2`
// test for V2 alone. read_forest and the loader rely on what passes here.
R<bool> contract_checks(const EmotionForestHeader& h, bool v2) {
  const std::string_view want_format = v2 ? FORMAT_V2 : FORMAT_V1;
  if (h.format != want_format) {
    return err(Error::contract(fmt::format("unexpected format for forest magic: {}", h.format)));
  }
  if (h.feature_version != FEATURE_VERSION) {
    return err(Error::contract(fmt::format("feature version must be {}, got {}", FEATURE_VERSION, h.feature_version)));
  }
  if (h.feature_count != EMOTION_FEATURE_COUNT) {
    return err(Error::contract(fmt::format("feature count must be {}, got {}", EMOTION_FEATURE_COUNT, h.feature_count)));
  }
  if (h.channels != kChannels) {
    return err(Error::contract(fmt::format("unexpected channel order: {}", list_text(h.channels))));
  }
  // Doubles next to 256 are further apart than epsilon, so this accepts exactly 256. The negated
  // form also refuses NaN.
  if (!(std::fabs(h.fs - 256.0) < std::numeric_limits<double>::epsilon())) {
    return err(Error::contract(fmt::format("sample rate must be {}, got {}", 256, h.fs)));
  }
  if (h.window_samples != 1536) {
    return err(Error::contract(fmt::format("window size must be {}, got {}", 1536, h.window_samples)));
  }
  if (h.step_samples != 768) {
    return err(Error::contract(fmt::format("step size must be {}, got {}", 768, h.step_samples)));
  }
  if (h.endianness != "little") {
    return err(Error::contract(fmt::format("endianness must be little, got {}", h.endianness)));
  }
  if (h.float_format != "IEEE754-f32") {
    return err(Error::contract(fmt::format("float format must be IEEE754-f32, got {}", h.float_format)));
  }
  if (h.tasks != kTasks) {
    return err(Error::contract(fmt::format("task order must be valence, arousal; got {}", list_text(h.tasks))));
  }
  for (const std::string& task : kTasks) {
    auto it = h.tree_counts.find(task);
    if (it == h.tree_counts.end()) return err(Error::contract(fmt::format("missing tree count for {}", task)));
    // Refusing zero here keeps a loaded model from handing predict_forest an empty forest, and the
    // upper limit bounds what read_forest reserves.
    if (it->second == 0 || it->second > EMOTION_MAX_TREES) {
      return err(Error::contract(fmt::format("invalid tree count for {}: {}", task, it->second)));
    }
  }
  if (!v2) return true;
  // Comparing with a filled optional makes an absent field fail as well as a wrong one.
  if (h.magic != std::optional<std::string>(std::string(MAGIC_V2))) {
    return err(Error::contract(fmt::format("V2 header magic must be EMA5F002, got {}", option_text(h.magic))));
  }
  if (h.format_version != std::optional<std::uint64_t>(2)) {
    return err(Error::contract(fmt::format("V2 format version must be 2, got {}", option_text(h.format_version))));
  }
  // The same 4 bytes that read_tree rounds up to after a feature list.
  if (h.alignment_bytes != std::optional<std::uint64_t>(4)) {
    return err(Error::contract(fmt::format("V2 alignment must be 4 bytes, got {}", option_text(h.alignment_bytes))));
  }
  if (h.model_version != std::optional<std::string>(std::string(MODEL_VERSION))) {
    return err(Error::contract(
        fmt::format("V2 model version must be {}, got {}", MODEL_VERSION, option_text(h.model_version))));
  }
  if (h.qc_float_order != kQcOrder) {
    return err(Error::contract(fmt::format("unexpected V2 QC field order: {}", list_text(h.qc_float_order))));
  }
  return true;
}

R<EmotionQcParams> read_qc(Cursor& cur) {
  ORVIK_TRY(values, cur.list<float>(EMOTION_QC_FLOAT_COUNT, 4, "QC parameters", Cursor::load_f32));
  // An infinite scale would pass the sign tests below, so non-finite values are refused up front.
  for (float v : values) {
    if (!std::isfinite(v)) return err(Error::structure("QC parameters contain non-finite values"));
  }
  EmotionQcParams qc;
  for (std::size_t k = 0; k < 5; ++k) {
    qc.broad_median[k] = values[k];
    qc.broad_scale[k] = values[5 + k];
    qc.mobility_median[k] = values[10 + k];
    qc.mobility_scale[k] = values[15 + k];
  }
  qc.z_threshold = values[20];
  qc.gamma_ratio_threshold = values[21];
  bool ok = qc.z_threshold >= 0.0 && qc.gamma_ratio_threshold >= 0.0;
  for (std::size_t k = 0; k < 5; ++k) ok = ok && qc.broad_scale[k] > 0.0 && qc.mobility_scale[k] > 0.0;
  if (!ok) {
    return err(Error::structure("QC scales and thresholds must be non-negative, with strictly positive scales"));
  }
  return qc;
}

// Reads one tree as parallel lists: node j is entry j of features, thresholds, left, right and
// probabilities. The node checks follow once all the lists are in, and predict_forest's walk
// depends on them.
R<EmotionTree> read_tree(Cursor& cur, const std::string& task, std::uint32_t t, bool v2) {
  ORVIK_TRY(n, cur.u32("node count"));
  if (n == 0 || n > EMOTION_MAX_NODES) {
    return err(Error::structure(fmt::format("{} tree {} has invalid node count {}", task, t, n)));
  }
  EmotionTree tree;
  auto u16 = [](const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); };
  auto i32 = [](const std::uint8_t* p) { return static_cast<std::int32_t>(Cursor::load_u32(p)); };
  ORVIK_TRY(features, cur.list<std::uint16_t>(n, 2, "features", u16));
  if (v2) {
    std::uint64_t pos = cur.position();
    if (pos > std::numeric_limits<std::uint64_t>::max() - 3) return err(Error::structure("alignment overflow"));
    // The multiple of 4 is counted from the start of the data. Three features starting at 1024 end
    // at 1030, so the thresholds start at 1032; four features end at 1032 and need no padding.
    ORVIK_CHECK(cur.seek((pos + 3) & ~std::uint64_t{3}, "tree feature padding"));
  }
  ORVIK_TRY(thresholds, cur.list<float>(n, 4, "thresholds", Cursor::load_f32));
  ORVIK_TRY(left, cur.list<std::int32_t>(n, 4, "left children", i32));
  ORVIK_TRY(right, cur.list<std::int32_t>(n, 4, "right children", i32));
  ORVIK_TRY(probs, cur.list<float>(n, 4, "leaf probabilities", Cursor::load_f32));
  // Signed and wider than the child indices, so a child of -1 compares as negative instead of
  // wrapping to a huge number.
  const std::int64_t count = n;
  for (std::int64_t j = 0; j < count; ++j) {
    const auto f = features[j];
    // The leaf marker is tested before the range check, as it does not stand for a feature. Of a
    // leaf only the probability is checked; predict_forest does not read its threshold or
    // children.
    if (f == EMOTION_LEAF_FEATURE) {
      const float p = probs[j];
      if (!(std::isfinite(p) && p >= 0.0f && p <= 1.0f)) {
        return err(Error::structure(fmt::format("{} tree {} leaf {} has invalid probability {}", task, t, j, number_text(p))));
      }
      continue;
    }
    if (f >= EMOTION_FEATURE_COUNT) {
      return err(Error::structure(fmt::format("{} tree {} node {} has invalid feature {}", task, t, j, f)));
    }
    if (!std::isfinite(thresholds[j])) {
      return err(Error::structure(fmt::format("{} tree {} node {} has non-finite threshold", task, t, j)));
    }
    const std::pair<const char*, std::int32_t> children[] = {{"left", left[j]}, {"right", right[j]}};
    for (const auto& [side, child] : children) {
      // A child must come after its parent. This rules out loops, and since the last node can have
      // no valid child it has to be a leaf: in a tree of 3 nodes, node 1 may only point to node 2,
      // and node 2 to nothing.
      if (!(j < child && child < count)) {
        return err(Error::structure(fmt::format("{} tree {} node {} has invalid {} child {}", task, t, j, side, child)));
      }
    }
  }
  tree.features = std::move(features);
  tree.thresholds = std::move(thresholds);
  tree.left_children = std::move(left);
  tree.right_children = std::move(right);
  tree.leaf_probabilities = std::move(probs);
  return tree;
}

R<std::vector<EmotionTree>> read_forest(Cursor& cur, const std::string& task, std::uint64_t expected, bool v2) {
  ORVIK_TRY(count, cur.u32("tree count"));
  // The count is stored twice, in the header and in front of the trees, and both must agree. The
  // header's value was range-checked, so the reserve below stays bounded.
  if (count != expected) {
    return err(Error::structure(fmt::format("{} header declares {} trees, payload contains {}", task, expected, count)));
  }
  std::vector<EmotionTree> trees;
  trees.reserve(count);
  for (std::uint32_t t = 0; t < count; ++t) {
    ORVIK_TRY(tree, read_tree(cur, task, t, v2));
    trees.push_back(std::move(tree));
  }
  return trees;
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------

EmotionModelError EmotionModelError::truncated(std::string what) {
  // Formatted before the return, because the braces are evaluated left to right and `what` has
  // been moved away by the time the last field is set.
  auto display = fmt::format("forest data is truncated while reading {}", what);
  return {Kind::Truncated, std::move(what), std::move(display)};
}
EmotionModelError EmotionModelError::bad_magic(std::span<const std::uint8_t, 8> magic) {
  // Printed as decimal numbers, since the bytes of an unknown file need not be printable.
  auto bytes = fmt::format("[{}]", fmt::join(magic.begin(), magic.end(), ", "));
  auto display = fmt::format("invalid forest magic: {}", bytes);
  return {Kind::BadMagic, std::move(bytes), std::move(display)};
}
EmotionModelError EmotionModelError::header_too_large(std::uint32_t length) {
  return {Kind::HeaderTooLarge, std::to_string(length), fmt::format("forest header is too large: {} bytes", length)};
}
EmotionModelError EmotionModelError::header_json(std::string reader_error) {
  auto display = fmt::format("invalid forest header JSON: {}", reader_error);
  return {Kind::HeaderJson, std::move(reader_error), std::move(display)};
}
EmotionModelError EmotionModelError::contract(std::string text) {
  auto display = fmt::format("unsupported forest contract: {}", text);
  return {Kind::Contract, std::move(text), std::move(display)};
}
EmotionModelError EmotionModelError::structure(std::string text) {
  auto display = fmt::format("invalid forest structure: {}", text);
  return {Kind::Structure, std::move(text), std::move(display)};
}
EmotionModelError EmotionModelError::infinite_feature(std::size_t index, float value) {
  auto detail = fmt::format("{}: {}", index, number_text(value));
  return {Kind::InfiniteFeature, detail, fmt::format("feature {} is infinite: {}", index, number_text(value))};
}
EmotionModelError EmotionModelError::trailing_bytes(std::size_t count) {
  return {Kind::TrailingBytes, std::to_string(count), fmt::format("forest contains {} trailing byte(s)", count)};
}
EmotionModelError EmotionModelError::read_failure(std::string system_error) {
  auto display = fmt::format("failed to read forest model: {}", system_error);
  return {Kind::ReadFailure, std::move(system_error), std::move(display)};
}
EmotionModelError EmotionModelError::no_v2_qc() {
  return {Kind::NoV2Qc, {}, "emotion model does not contain V2 quality-control parameters"};
}

// ---- the loader -----------------------------------------------------------------------

Result<EmotionForestModel, EmotionModelError> load_emotion_forest(std::span<const std::uint8_t> data) {
  // Reads strictly forward: magic, header length, header JSON, QC values for V2, imputer medians,
  // valence trees, arousal trees. The first failure ends the load, and the returned model holds
  // its own copies, so `data` may be freed afterwards.
  Cursor cur(data);
  ORVIK_TRY(magic_bytes, cur.bytes(8, "magic"));
  const std::string_view magic(reinterpret_cast<const char*>(magic_bytes.data()), 8);
  if (magic != MAGIC_V2 && magic != MAGIC_V1) {
    return err(Error::bad_magic(std::span<const std::uint8_t, 8>(magic_bytes.data(), 8)));
  }
  const bool v2 = magic == MAGIC_V2;

  ORVIK_TRY(header_len, cur.u32("header length"));
  // Tested before the bytes are taken, so an oversized length is reported as such even when the
  // data is shorter.
  if (header_len > EMOTION_MAX_HEADER_BYTES) return err(Error::header_too_large(header_len));
  ORVIK_TRY(header_bytes, cur.bytes(header_len, "header JSON"));
  ORVIK_TRY(header, parse_header({reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size()}));
  ORVIK_CHECK(contract_checks(header, v2));

  EmotionForestModel model;
  if (v2) {
    if (!header.sections) return err(Error::contract("V2 header is missing sections"));
    const EmotionForestSections& s = *header.sections;
    // QC_BYTES is computed from the constant, so the order check below is right only when the
    // header agrees with it.
    if (s.qc_float_count != EMOTION_QC_FLOAT_COUNT) {
      return err(Error::contract(
          fmt::format("V2 QC section must contain {} floats, got {}", EMOTION_QC_FLOAT_COUNT, s.qc_float_count)));
    }
    const std::pair<const char*, std::uint64_t> offsets[] = {
        {"QC", s.qc_offset}, {"imputer", s.imputer_offset}, {"forest", s.forest_offset}};
    for (const auto& [name, offset] : offsets) {
      // Offsets count from the first byte of the data, magic included.
      if (offset % 4 != 0) {
        return err(Error::structure(fmt::format("V2 {} offset {} is not 4-byte aligned", name, offset)));
      }
      if (offset > cur.size()) return err(Error::truncated("V2 section"));
    }
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Guards the additions in the order check below against wrap-around.
    if (s.qc_offset > max - QC_BYTES) return err(Error::structure("QC offset overflow"));
    if (s.imputer_offset > max - IMPUTER_BYTES) return err(Error::structure("imputer offset overflow"));
    // Gaps are allowed and overlaps are not. With 22 QC floats and 91 features, a QC section at
    // 400 puts the imputer at 488 or later, and an imputer at 488 puts the forest at 856 or later.
    if (!(s.qc_offset >= cur.position() && s.imputer_offset >= s.qc_offset + QC_BYTES &&
          s.forest_offset >= s.imputer_offset + IMPUTER_BYTES)) {
      return err(Error::structure("V2 sections overlap or are out of order"));
    }
    ORVIK_CHECK(cur.seek(s.qc_offset, "QC section"));
    ORVIK_TRY(qc, read_qc(cur));
    model.qc = qc;
    // Set for V2 alone; for V1 no QC values are read.
    model.has_qc = true;
  }

  // A V1 header may carry sections too, and then its offsets are followed. Without them the
  // imputer starts right after the header JSON and the forest right after the medians.
  if (header.sections) ORVIK_CHECK(cur.seek(header.sections->imputer_offset, "imputer section"));
  ORVIK_TRY(imputer_count, cur.u32("imputer count"));
  if (imputer_count != EMOTION_FEATURE_COUNT) {
    return err(Error::structure(
        fmt::format("expected {} imputer values, got {}", EMOTION_FEATURE_COUNT, imputer_count)));
  }
  ORVIK_TRY(medians, cur.list<float>(EMOTION_FEATURE_COUNT, 4, "imputer medians", Cursor::load_f32));
  for (std::size_t i = 0; i < EMOTION_FEATURE_COUNT; ++i) {
    if (!std::isfinite(medians[i])) return err(Error::structure("imputer medians contain non-finite values"));
    model.imputer_medians[i] = medians[i];
  }

  if (header.sections) ORVIK_CHECK(cur.seek(header.sections->forest_offset, "forest section"));
  // Valence comes first in the data. at() finds both keys because contract_checks has required
  // them.
  ORVIK_TRY(valence, read_forest(cur, kTasks[0], header.tree_counts.at(kTasks[0]), v2));
  ORVIK_TRY(arousal, read_forest(cur, kTasks[1], header.tree_counts.at(kTasks[1]), v2));
  // Leftover bytes are refused, so the trees must stop exactly at the end of the data.
  if (cur.remaining() != 0) return err(Error::trailing_bytes(cur.remaining()));

  // Moved last, since the lines above still read the offsets and tree counts from `header`.
  model.header = std::move(header);
  model.valence_trees = std::move(valence);
  model.arousal_trees = std::move(arousal);
  return model;
}

// ---- prediction -----------------------------------------------------------------------

Result<float, EmotionModelError> predict_forest(const std::vector<EmotionTree>& trees,
                                                std::span<const float, EMOTION_FEATURE_COUNT> x) {
  // Also keeps the mean at the end from dividing by zero.
  if (trees.empty()) return err(Error::structure("forest contains no trees"));
  double sum = 0.0;
  for (const EmotionTree& tree : trees) {
    // The walk measures the other lists by this one; read_tree gives all five the same length.
    const std::size_t n = tree.features.size();
    std::size_t node = 0;
    bool at_leaf = false;
    // Bounded by the node count so a malformed tree can never loop or step outside its lists.
    for (std::size_t step = 0; step < n; ++step) {
      const std::uint16_t f = tree.features[node];
      if (f == EMOTION_LEAF_FEATURE) {
        at_leaf = true;
        break;
      }
      // An out-of-range feature index gets NaN only so that x is not read past its end; the test
      // two lines down then stops the walk.
      const float v = f < EMOTION_FEATURE_COUNT ? x[f] : std::numeric_limits<float>::quiet_NaN();
      // A value equal to the threshold goes left, and NaN fails the comparison: at threshold 0.5,
      // 0.5 goes left while 0.6 and NaN go right.
      const std::int64_t next = v <= tree.thresholds[node] ? tree.left_children[node] : tree.right_children[node];
      if (f >= EMOTION_FEATURE_COUNT || next < 0 || static_cast<std::size_t>(next) >= n) break;
      node = static_cast<std::size_t>(next);
    }
    // Reached when the step limit runs out and when a bad index broke the loop; one such tree
    // fails the whole prediction.
    if (!at_leaf) return err(Error::structure("tree traversal exceeded its node count"));
    sum += tree.leaf_probabilities[node];
  }
  // The plain mean over the trees, so leaves of 0.25 and 0.75 give 0.5. Summing in double keeps
  // rounding small over many trees.
  return static_cast<float>(sum / static_cast<double>(trees.size()));
}

}  // namespace orvik::algo
