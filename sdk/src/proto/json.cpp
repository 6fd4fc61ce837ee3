/*
 * Renders protobuf messages as compact JSON by walking their descriptors through reflection, so no
 * message type needs code of its own. A writer recurses through sub-messages and appends to one
 * output string shared by all levels. The first enum number without a protocol name sets the
 * writer's error, which stops the loops at every level, and the text built so far is then
 * discarded. Byte fields go through the base64 encoder and keys through the name converter.
 */
#include "proto/json.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "proto/message_types.hpp"

namespace orvik::proto {

namespace gp = google::protobuf;

namespace {

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, because a signed char of 0x80 or above would compare below 0x20 and be escaped as a
  // control character. As it is, those bytes are copied unchanged and UTF-8 text passes through
  // intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// JSON has no literal for NaN or the infinities, so these are written as quoted strings.
void append_json_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buf[64];
    // Without a format argument to_chars writes the shortest text that reads back to the same
    // double, well within 64 bytes. It adds no terminator, so res.ptr marks the end.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

class JsonWriter {
 public:
  // Set at most once per writer and never cleared, so each conversion needs a fresh writer.
  std::optional<std::string> error;

  void message(std::string& out, const gp::Message& msg) {
    const gp::Descriptor* d = msg.GetDescriptor();
    const gp::Reflection* r = msg.GetReflection();
    out += '{';
    bool first = true;
    for (int i = 0; i < d->field_count() && !error; ++i) {
      const gp::FieldDescriptor* fd = d->field(i);
      // Presence of a repeated field is its element count, since HasField accepts only singular
      // fields. A plain proto3 scalar at its default, such as a battery of 0, counts as absent,
      // while a field with explicit presence is written once set, even to 0.
      if (fd->is_repeated() ? r->FieldSize(msg, fd) == 0 : !r->HasField(msg, fd)) continue;
      // Skipped fields make the index useless for placing commas, hence the separate flag.
      if (!first) out += ',';
      first = false;
      append_json_string(out, json_name(fd->name()));
      out += ':';
      if (fd->is_repeated()) {
        out += '[';
        int n = r->FieldSize(msg, fd);
        for (int k = 0; k < n && !error; ++k) {
          if (k) out += ',';
          repeated_value(out, msg, r, fd, k);
        }
        out += ']';
      } else {
        value(out, msg, r, fd);
      }
    }
    out += '}';
  }

 private:
  void enum_value(std::string& out, const gp::EnumDescriptor* e, int number) {
    if (auto name = enum_protocol_name(e, number)) {
      append_json_string(out, *name);
    } else {
      error = fmt::format("Invalid variant {}", number);
    }
  }

  void value(std::string& out, const gp::Message& msg, const gp::Reflection* r, const gp::FieldDescriptor* fd) {
    using FD = gp::FieldDescriptor;
    auto it = std::back_inserter(out);
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32: fmt::format_to(it, "{}", r->GetInt32(msg, fd)); break;
      case FD::CPPTYPE_UINT32: fmt::format_to(it, "{}", r->GetUInt32(msg, fd)); break;
      // 64-bit integers are quoted because readers that hold numbers as doubles lose exactness
      // above 2^53.
      case FD::CPPTYPE_INT64: fmt::format_to(it, "\"{}\"", r->GetInt64(msg, fd)); break;
      case FD::CPPTYPE_UINT64: fmt::format_to(it, "\"{}\"", r->GetUInt64(msg, fd)); break;
      case FD::CPPTYPE_FLOAT: append_json_float(out, r->GetFloat(msg, fd)); break;
      case FD::CPPTYPE_DOUBLE: append_json_float(out, r->GetDouble(msg, fd)); break;
      case FD::CPPTYPE_BOOL: out += r->GetBool(msg, fd) ? "true" : "false"; break;
      case FD::CPPTYPE_ENUM: enum_value(out, fd->enum_type(), r->GetEnumValue(msg, fd)); break;
      case FD::CPPTYPE_STRING: {
        // The returned reference may point into scratch, so scratch has to outlive s.
        std::string scratch;
        const std::string& s = r->GetStringReference(msg, fd, &scratch);
        // Text and bytes share one C++ type; only the declared field type tells them apart.
        if (fd->type() == FD::TYPE_BYTES) {
          append_json_string(out, base64_encode(s));
        } else {
          append_json_string(out, s);
        }
        break;
      }
      case FD::CPPTYPE_MESSAGE: message(out, r->GetMessage(msg, fd)); break;
    }
  }

  // Same mapping as value(), read element by element; a change to one type's form belongs in both
  // switches.
  void repeated_value(std::string& out, const gp::Message& msg, const gp::Reflection* r,
                      const gp::FieldDescriptor* fd, int k) {
    using FD = gp::FieldDescriptor;
    auto it = std::back_inserter(out);
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32: fmt::format_to(it, "{}", r->GetRepeatedInt32(msg, fd, k)); break;
      case FD::CPPTYPE_UINT32: fmt::format_to(it, "{}", r->GetRepeatedUInt32(msg, fd, k)); break;
      case FD::CPPTYPE_INT64: fmt::format_to(it, "\"{}\"", r->GetRepeatedInt64(msg, fd, k)); break;
      case FD::CPPTYPE_UINT64: fmt::format_to(it, "\"{}\"", r->GetRepeatedUInt64(msg, fd, k)); break;
      case FD::CPPTYPE_FLOAT: append_json_float(out, r->GetRepeatedFloat(msg, fd, k)); break;
      case FD::CPPTYPE_DOUBLE: append_json_float(out, r->GetRepeatedDouble(msg, fd, k)); break;
      case FD::CPPTYPE_BOOL: out += r->GetRepeatedBool(msg, fd, k) ? "true" : "false"; break;
      case FD::CPPTYPE_ENUM: enum_value(out, fd->enum_type(), r->GetRepeatedEnumValue(msg, fd, k)); break;
      case FD::CPPTYPE_STRING:
        if (fd->type() == FD::TYPE_BYTES) {
          append_json_string(out, base64_encode(r->GetRepeatedString(msg, fd, k)));
        } else {
          append_json_string(out, r->GetRepeatedString(msg, fd, k));
        }
        break;
      case FD::CPPTYPE_MESSAGE: message(out, r->GetRepeatedMessage(msg, fd, k)); break;
    }
  }
};

}  // namespace

std::string json_name(std::string_view field_name) {
  std::string out;
  out.reserve(field_name.size());
  bool upper = false;
  for (char c : field_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a lowercase letter right after an underscore is raised. Any other character also clears
    // the flag, so "a_1b" gives "a1b"; doubled or trailing underscores simply vanish.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    out += c;
  }
  return out;
}

Result<std::string> message_to_json(const gp::Message& msg) {
  JsonWriter w;
  std::string out;
  w.message(out, msg);
  if (w.error) return err(std::move(*w.error));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output size: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top. The unsigned
    // casts keep bytes of 0x80 and above from sign-extending over their neighbours.
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest) {
    // One or two left-over bytes are padded with zero bits: "Ma" (4D 61) gives indexes 19, 22, 4
    // and so "TWE=", while "M" alone gives "TQ==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace orvik::proto
