/*
 * Renders a message as one line of text by walking its descriptor through reflection.
 * append_debug_text writes the type name and its fields, choosing append_repeated or append_scalar
 * for each, and both call it again for nested messages, so the recursion follows the nesting of
 * the data. Every step appends to the same string, which keeps the output in order without joining
 * pieces.
 */
#include "proto/debug_text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/quote.hpp"
#include "proto/message_types.hpp"

namespace orvik::proto {

namespace gp = google::protobuf;

namespace {

// A number without a name in the enum can occur, since proto3 enums keep values they do not
// define; it is printed as a plain number.
void append_enum(std::string& out, const gp::EnumDescriptor* e, int number) {
  if (auto name = enum_code_name(e, number)) {
    out += *name;
  } else {
    fmt::format_to(std::back_inserter(out), "{}", number);
  }
}

void append_scalar(std::string& out, const gp::Message& msg, const gp::Reflection* r, const gp::FieldDescriptor* fd) {
  using FD = gp::FieldDescriptor;
  // The iterator appends to `out` itself and stays valid as the string grows, so it can be mixed
  // freely with the += calls.
  auto it = std::back_inserter(out);
  switch (fd->cpp_type()) {
    case FD::CPPTYPE_INT32: fmt::format_to(it, "{}", r->GetInt32(msg, fd)); break;
    case FD::CPPTYPE_UINT32: fmt::format_to(it, "{}", r->GetUInt32(msg, fd)); break;
    case FD::CPPTYPE_INT64: fmt::format_to(it, "{}", r->GetInt64(msg, fd)); break;
    case FD::CPPTYPE_UINT64: fmt::format_to(it, "{}", r->GetUInt64(msg, fd)); break;
    case FD::CPPTYPE_FLOAT: append_float(out, r->GetFloat(msg, fd)); break;
    case FD::CPPTYPE_DOUBLE: fmt::format_to(it, "{}", r->GetDouble(msg, fd)); break;
    case FD::CPPTYPE_BOOL: out += r->GetBool(msg, fd) ? "true" : "false"; break;
    case FD::CPPTYPE_ENUM: append_enum(out, fd->enum_type(), r->GetEnumValue(msg, fd)); break;
    case FD::CPPTYPE_STRING: {
      // GetStringReference may place the value in `scratch` and return a reference to it, so
      // `scratch` has to outlive the use of `s`.
      std::string scratch;
      const std::string& s = r->GetStringReference(msg, fd, &scratch);
      // Strings and bytes share one C++ type, so the declared type decides: bytes 01 FF print as
      // [1, 255], a string is quoted.
      if (fd->type() == FD::TYPE_BYTES) {
        out += '[';
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (i) out += ", ";
          fmt::format_to(it, "{}", static_cast<unsigned char>(s[i]));
        }
        out += ']';
      } else {
        append_debug_quoted(out, s);
      }
      break;
    }
    case FD::CPPTYPE_MESSAGE:
      // Tells an unset submessage from one that is set but holds only defaults: the first prints
      // None, the second Some(...) with its fields.
      if (r->HasField(msg, fd)) {
        out += "Some(";
        append_debug_text(out, r->GetMessage(msg, fd));
        out += ')';
      } else {
        out += "None";
      }
      break;
  }
}

// Elements stand between brackets without a Some(...) wrapper, as a list element is always
// present; an empty field prints [].
void append_repeated(std::string& out, const gp::Message& msg, const gp::Reflection* r,
                     const gp::FieldDescriptor* fd) {
  using FD = gp::FieldDescriptor;
  auto it = std::back_inserter(out);
  int n = r->FieldSize(msg, fd);
  out += '[';
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32: fmt::format_to(it, "{}", r->GetRepeatedInt32(msg, fd, i)); break;
      case FD::CPPTYPE_UINT32: fmt::format_to(it, "{}", r->GetRepeatedUInt32(msg, fd, i)); break;
      case FD::CPPTYPE_INT64: fmt::format_to(it, "{}", r->GetRepeatedInt64(msg, fd, i)); break;
      case FD::CPPTYPE_UINT64: fmt::format_to(it, "{}", r->GetRepeatedUInt64(msg, fd, i)); break;
      case FD::CPPTYPE_FLOAT: append_float(out, r->GetRepeatedFloat(msg, fd, i)); break;
      case FD::CPPTYPE_DOUBLE: fmt::format_to(it, "{}", r->GetRepeatedDouble(msg, fd, i)); break;
      case FD::CPPTYPE_BOOL: out += r->GetRepeatedBool(msg, fd, i) ? "true" : "false"; break;
      case FD::CPPTYPE_ENUM: append_enum(out, fd->enum_type(), r->GetRepeatedEnumValue(msg, fd, i)); break;
      case FD::CPPTYPE_STRING: append_debug_quoted(out, r->GetRepeatedString(msg, fd, i)); break;
      case FD::CPPTYPE_MESSAGE: append_debug_text(out, r->GetRepeatedMessage(msg, fd, i)); break;
    }
  }
  out += ']';
}

}  // namespace

// Uses the shortest digits that read back as the same float. NaN and the infinities are handled
// first, which leaves finite values for the exponent handling below.
void append_float(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  char buf[64];
  float mag = std::fabs(v);
  // Zero is named separately because it lies below the 1e-4 limit. Values in this range fit the
  // 64-byte buffer in fixed form.
  if (mag == 0.0f || (mag >= 1e-4f && mag < 1e16f)) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out += text;
    // Whole numbers get a fraction so that they still read as floats: 3 becomes 3.0, and -0
    // becomes -0.0.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Very small and very large magnitudes read better as "1e-7" / "1.5e20".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  out += text.substr(0, e + 1);
  std::string_view exp = text.substr(e + 1);
  // to_chars writes a sign and at least two exponent digits. The minus is kept, the plus and
  // leading zeros are dropped: 1e-07 becomes 1e-7 and 1e+16 becomes 1e16.
  if (!exp.empty() && exp.front() == '-') {
    out += '-';
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp.front() == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

void append_debug_text(std::string& out, const gp::Message& msg) {
  const gp::Descriptor* d = msg.GetDescriptor();
  const gp::Reflection* r = msg.GetReflection();
  out += d->name();
  out += " { ";
  // Goes through the fields in the order of their declaration, and prints unset scalars with their
  // default values.
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* fd = d->field(i);
    if (i) out += ", ";
    out += fd->name();
    out += ": ";
    if (fd->is_repeated()) {
      append_repeated(out, msg, r, fd);
    } else {
      append_scalar(out, msg, r, fd);
    }
  }
  out += " }";
}

std::string debug_text(const gp::Message& msg) {
  std::string out;
  append_debug_text(out, msg);
  return out;
}

}  // namespace orvik::proto
