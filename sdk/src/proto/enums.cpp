/*
 * Finds the names of protobuf enum values through their descriptors, giving nullopt for unlisted
 * numbers.
 */
#include "proto/enums.hpp"

namespace orvik::proto {

namespace gp = google::protobuf;

std::optional<std::string_view> enum_code_name(const gp::EnumDescriptor* e, int number) {
  const gp::EnumValueDescriptor* v = e->FindValueByNumber(number);
  if (!v) return std::nullopt;
  // Value identifiers are "<Enum>_<name in code>", the prefix keeping them unique in the package.
  std::string_view name = v->name();
  const std::string& prefix = e->name();
  // For an enum called Mode, "Mode_On" becomes "On"; a bare "Mode_" stays whole, so stripping
  // never leaves an empty name.
  if (name.size() > prefix.size() + 1 && name.substr(0, prefix.size()) == prefix && name[prefix.size()] == '_')
    name.remove_prefix(prefix.size() + 1);
  return name;
}

std::optional<std::string_view> enum_protocol_name(const gp::EnumDescriptor* e, int number) {
  const gp::EnumValueDescriptor* v = e->FindValueByNumber(number);
  if (!v) return std::nullopt;
  const gp::EnumValueOptions& opts = v->options();
  // Without this test GetExtension would return the option's default, and a value with no protocol
  // name would seem to have one.
  if (!opts.HasExtension(::orvik::proto_name)) return std::nullopt;
  return std::string_view(opts.GetExtension(::orvik::proto_name));
}

}  // namespace orvik::proto
