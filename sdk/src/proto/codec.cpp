/*
 * Decoding first walks the raw bytes with WireChecker, using lookup tables built once from the
 * schema's descriptors, and only then hands them to libprotobuf. The walk leaves two flags,
 * saw_unknown and overlong; when either is set, decode_into parses a rewritten copy in place of
 * the input. Error frames collect from the inside out, and run_check reverses them before a caller
 * sees them. Encoding works through reflection: a message with -0.0 in a singular float is copied
 * and changed first, so encoded_len and encode agree on the size.
 */
#include "proto/codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace orvik::proto {

namespace gp = google::protobuf;

namespace {

// The values are the low three bits of a field key on the wire, so key() can store those bits and
// compare them with these names directly.
enum WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

const char* wire_type_name(unsigned wt) {
  switch (wt) {
    case Varint: return "Varint";
    case Fixed64: return "SixtyFourBit";
    case Len: return "LengthDelimited";
    case StartGroup: return "StartGroup";
    case EndGroup: return "EndGroup";
    case Fixed32: return "ThirtyTwoBit";
    default: return "Invalid";
  }
}

// What the wire pass needs to know of one field.
enum class Kind : std::uint8_t { Scalar, String, Bytes, Message, PackedVarint, PackedFixed32 };

struct MsgInfo;

struct FieldInfo {
  const gp::FieldDescriptor* fd = nullptr;
  Kind kind = Kind::Scalar;
  std::uint8_t wire = Varint;       // the field's own wire type
  std::uint8_t elem_wire = Varint;  // for packed fields: the wire type of one element
  // Set only for Kind::Message. It points to an entry owned by Tables, whose address stays fixed
  // because the map holds each one behind a unique_ptr.
  const MsgInfo* child = nullptr;
};

struct MsgInfo {
  const gp::Descriptor* d = nullptr;
  std::vector<FieldInfo> by_tag;  // dense, indexed by tag; fd == nullptr for unused tags
  // Doubles and repeated floats are not listed, so the -0.0 handling passes them by.
  std::vector<const gp::FieldDescriptor*> singular_floats;
  std::vector<std::pair<const gp::FieldDescriptor*, const MsgInfo*>> message_fields;
  bool may_hold_float = false;  // this message or one below it has a singular float

  // The range test comes before the index, so a tag above the highest defined number gives null
  // just as an unused number in between does.
  const FieldInfo* find(std::uint64_t tag) const {
    if (tag >= by_tag.size()) return nullptr;
    const FieldInfo& f = by_tag[tag];
    return f.fd ? &f : nullptr;
  }
};

bool subtree_has_float(const MsgInfo& mi, std::unordered_map<const MsgInfo*, int>& seen) {
  // The entry goes in as 0 before the children are visited, so a message type that contains itself
  // finds it and the recursion ends.
  auto [it, fresh] = seen.emplace(&mi, 0);
  if (!fresh) return it->second == 1;
  bool any = !mi.singular_floats.empty();
  for (auto& [fd, child] : mi.message_fields) any = subtree_has_float(*child, seen) || any;
  // Looked up again rather than written through `it`: the recursive calls insert into the map, and
  // a rehash would invalidate the iterator.
  seen[&mi] = any ? 1 : 0;
  return any;
}

// Gives the wire type of a single value; build() replaces it with Len for repeated scalars. The
// default branch takes the integer, bool and enum types that travel as varints.
std::uint8_t wire_of(const gp::FieldDescriptor* fd) {
  switch (fd->type()) {
    case gp::FieldDescriptor::TYPE_FLOAT:
    case gp::FieldDescriptor::TYPE_FIXED32:
    case gp::FieldDescriptor::TYPE_SFIXED32: return Fixed32;
    case gp::FieldDescriptor::TYPE_DOUBLE:
    case gp::FieldDescriptor::TYPE_FIXED64:
    case gp::FieldDescriptor::TYPE_SFIXED64: return Fixed64;
    case gp::FieldDescriptor::TYPE_STRING:
    case gp::FieldDescriptor::TYPE_BYTES:
    case gp::FieldDescriptor::TYPE_MESSAGE: return Len;
    case gp::FieldDescriptor::TYPE_GROUP: return StartGroup;
    default: return Varint;
  }
}

// Schema tables, built once for every message of the schema file.
class Tables {
 public:
  static const Tables& get() {
    static const Tables* t = new Tables();  // never destroyed: frames may be decoded during exit
    return *t;
  }
  const MsgInfo* info(const gp::Descriptor* d) const {
    auto it = map_.find(d);
    return it == map_.end() ? nullptr : it->second.get();
  }
 private:
  using Map = std::unordered_map<const gp::Descriptor*, std::unique_ptr<MsgInfo>>;

  // The loop lists top-level messages only; other types enter through the fields that use them.
  // The float flags are computed after it because they follow child pointers through finished
  // tables.
  Tables() {
    const gp::FileDescriptor* file = ::orvik::OrvikReq::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) build(file->message_type(i), map_);
    std::unordered_map<const MsgInfo*, int> seen;
    for (auto& [d, mi] : map_) mi->may_hold_float = subtree_has_float(*mi, seen);
  }

  MsgInfo* build(const gp::Descriptor* d, Map& into) {
    if (auto it = into.find(d); it != into.end()) return it->second.get();
    auto owned = std::make_unique<MsgInfo>();
    MsgInfo* mi = owned.get();
    // Registered before its fields are read, so a type that refers to itself, directly or through
    // others, finds this entry instead of recursing without end.
    into.emplace(d, std::move(owned));
    mi->d = d;
    int max_tag = 0;
    for (int i = 0; i < d->field_count(); ++i) max_tag = std::max(max_tag, d->field(i)->number());
    // Sized once, as the references taken into by_tag below must survive the recursive build()
    // calls. A highest field number of 12 gives 13 slots, with slot 0 unused.
    mi->by_tag.resize(static_cast<std::size_t>(max_tag) + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* fd = d->field(i);
      FieldInfo& f = mi->by_tag[static_cast<std::size_t>(fd->number())];
      f.fd = fd;
      f.wire = wire_of(fd);
      // Saved before a repeated scalar's wire becomes Len: a repeated int32 ends with wire Len and
      // elem_wire Varint, which lets message() take both forms.
      f.elem_wire = f.wire;
      if (fd->type() == gp::FieldDescriptor::TYPE_STRING) {
        f.kind = Kind::String;
      } else if (fd->type() == gp::FieldDescriptor::TYPE_BYTES) {
        f.kind = Kind::Bytes;
      } else if (fd->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        f.kind = Kind::Message;
        f.child = build(fd->message_type(), into);
        mi->message_fields.emplace_back(fd, f.child);
      } else if (fd->is_repeated()) {
        // proto3 repeated scalars are packable: the record form and single values both arrive.
        f.kind = f.wire == Varint ? Kind::PackedVarint : Kind::PackedFixed32;
        f.wire = Len;
      }
      if (!fd->is_repeated() && fd->type() == gp::FieldDescriptor::TYPE_FLOAT) mi->singular_floats.push_back(fd);
    }
    return mi;
  }

  Map map_;
};

// ------------------------------------------------------------------ wire pass

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
};

// Reads one varint of at most 10 bytes.
inline bool read_varint(Reader& r, std::uint64_t& out, const char*& why) {
  if (r.p < r.end && *r.p < 0x80) {  // keys and small values: one byte
    out = *r.p++;
    return true;
  }
  std::uint64_t v = 0;
  // Each byte adds seven bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The tenth
  // byte is shifted by 63, so only its lowest bit is kept.
  for (int i = 0; i < 10; ++i) {
    if (r.p >= r.end) {
      why = "buffer underflow";
      return false;
    }
    std::uint8_t b = *r.p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  why = "invalid varint";
  return false;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails here, before the loop below would read
    // past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      std::uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The decoded value must need the length it was written in: C0 80 decodes to 0, which fits in
    // one byte, and is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Five groups of seven bits hold 35 bits, enough for any 32-bit key or length.
constexpr std::ptrdiff_t kMaxCanonicalKeyOrLength = 5;

// Low groups go first, with the top bit set on each byte but the last: 300 becomes AC 02. Zero
// still writes one byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Run message() first and rewrite() only on the same bytes after it returned true: rewrite()
// ignores read results and moves its pointer without bounds checks. The error object is held by
// reference and must outlive the checker.
class WireChecker {
 public:
  explicit WireChecker(DecodeError& e) : e_(e) {}
  bool saw_unknown = false;
  // A key or length in more than 5 bytes: valid, but refused by libprotobuf's reader.
  bool overlong = false;

  // Re-emits checked bytes in the form libprotobuf reads: keys and lengths in their
  // shortest form, fields the schema does not define left out.
  void rewrite(const MsgInfo& mi, Reader r, std::vector<std::uint8_t>& out) {
    while (r.p < r.end) {
      std::uint32_t tag;
      std::uint8_t wt;
      key(mi, r, tag, wt, "");
      const FieldInfo* f = mi.find(tag);
      if (!f) {
        skip(mi, r, tag, wt, RECURSION_LIMIT);
        continue;
      }
      const std::uint8_t* start = r.p;
      std::uint64_t v = 0;
      const char* why = nullptr;
      // The wire type is kept as it arrived, so a repeated scalar sent as single values is not
      // turned into a packed record.
      put_varint(out, (static_cast<std::uint64_t>(tag) << 3) | wt);
      switch (wt) {
        case Varint:
          read_varint(r, v, why);
          out.insert(out.end(), start, r.p);
          break;
        case Fixed32:
          r.p += 4;
          out.insert(out.end(), start, r.p);
          break;
        case Fixed64:
          r.p += 8;
          out.insert(out.end(), start, r.p);
          break;
        case Len: {
          read_varint(r, v, why);
          Reader sub{r.p, r.p + v};
          r.p += v;
          if (f->kind == Kind::Message) {
            // The nested message is built apart because its length comes before its content and is
            // known only afterwards; dropped fields or shortened keys can make it smaller than v.
            std::vector<std::uint8_t> inner;
            rewrite(*f->child, sub, inner);
            put_varint(out, inner.size());
            out.insert(out.end(), inner.begin(), inner.end());
          } else {
            put_varint(out, v);
            out.insert(out.end(), sub.p, sub.end);
          }
          break;
        }
        default:
          break;
      }
    }
  }

  // Walks one message level and checks each field against its table entry. `budget` counts the
  // levels left, this one included, and reaches nested messages and skipped groups reduced by one.
  bool message(const MsgInfo& mi, Reader r, int budget) {
    while (r.p < r.end) {
      std::uint32_t tag;
      std::uint8_t wt;
      if (!key(mi, r, tag, wt, "")) return false;
      // The end tag of a skipped group is consumed inside skip(), so one that shows up at this
      // level has no matching start.
      if (wt == EndGroup) return fail(mi, "", "unexpected end group tag");
      const FieldInfo* f = mi.find(tag);
      if (!f) {
        saw_unknown = true;
        if (!skip(mi, r, tag, wt, budget)) return false;
        continue;
      }
      const std::string& name = f->fd->name();
      // A repeated scalar may also arrive one value at a time under its element's wire type; the
      // switch below then checks it like a singular field.
      bool packed_single = (f->kind == Kind::PackedVarint || f->kind == Kind::PackedFixed32) && wt == f->elem_wire;
      if (wt != f->wire && !packed_single) {
        return fail(mi, name,
                    fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt), wire_type_name(f->wire)));
      }
      const char* why = nullptr;
      switch (wt) {
        case Varint: {
          std::uint64_t v;
          if (!read_varint(r, v, why)) return fail(mi, name, why);
          break;
        }
        case Fixed32:
          if (r.end - r.p < 4) return fail(mi, name, "buffer underflow");
          r.p += 4;
          break;
        case Fixed64:
          if (r.end - r.p < 8) return fail(mi, name, "buffer underflow");
          r.p += 8;
          break;
        case Len: {
          std::uint64_t len;
          const std::uint8_t* start = r.p;
          if (!read_varint(r, len, why)) return fail(mi, name, why);
          if (r.p - start > kMaxCanonicalKeyOrLength) overlong = true;
          // Compared as a count before any pointer is formed, so a huge length cannot carry r.p +
          // len past the buffer.
          if (len > static_cast<std::uint64_t>(r.end - r.p)) return fail(mi, name, "buffer underflow");
          Reader sub{r.p, r.p + len};
          r.p += len;
          if (!value(mi, *f, sub, budget)) return false;
          break;
        }
        default:
          return fail(mi, name, fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                                            wire_type_name(f->wire)));
      }
    }
    return true;
  }

 private:
  // Checks the content of a length-delimited field. `sub` ends where the field ends, so nested
  // reads cannot run into the field that follows.
  bool value(const MsgInfo& mi, const FieldInfo& f, Reader sub, int budget) {
    const std::string& name = f.fd->name();
    switch (f.kind) {
      case Kind::String:
        if (!valid_utf8(sub.p, static_cast<std::size_t>(sub.end - sub.p)))
          return fail(mi, name, "invalid string value: data is not UTF-8 encoded");
        return true;
      case Kind::Message:
        // The top message starts with a budget of 100, so the hundredth level is still read with a
        // budget of 1, and a message inside that one is refused.
        if (budget <= 1) return fail(mi, name, "recursion limit reached");
        if (!message(*f.child, sub, budget - 1)) {
          // The path is collected innermost first while unwinding; check_wire reverses it.
          e_.path.push_back({mi.d->name(), name});
          return false;
        }
        return true;
      case Kind::PackedVarint: {
        const char* why = nullptr;
        while (sub.p < sub.end) {
          std::uint64_t v;
          if (!read_varint(sub, v, why)) return fail(mi, name, why);
        }
        return true;
      }
      case Kind::PackedFixed32:
        if ((sub.end - sub.p) % 4 != 0) return fail(mi, name, "buffer underflow");
        return true;
      // Only bytes fields get here, and they may hold anything; a plain scalar sent as Len was
      // already refused for its wire type.
      default:
        return true;
    }
  }

  // Splits a key into its field number and wire type: 0x12 is 18, so wt is 18 & 7 = 2 and tag is
  // 18 >> 3 = 2. `field` only labels errors and is empty outside groups.
  bool key(const MsgInfo& mi, Reader& r, std::uint32_t& tag, std::uint8_t& wt, const std::string& field) {
    std::uint64_t k;
    const char* why = nullptr;
    const std::uint8_t* start = r.p;
    if (!read_varint(r, k, why)) return fail(mi, field, why);
    if (r.p - start > kMaxCanonicalKeyOrLength) overlong = true;
    if (k > 0xFFFFFFFFull) return fail(mi, field, fmt::format("invalid key value: {}", k));
    wt = static_cast<std::uint8_t>(k & 7);
    if (wt > 5) return fail(mi, field, fmt::format("invalid wire type value: {}", wt));
    tag = static_cast<std::uint32_t>(k >> 3);
    if (tag == 0) return fail(mi, field, "invalid tag value: 0");
    return true;
  }

  // Skips one field the schema does not define; groups are walked to their end tag.
  bool skip(const MsgInfo& mi, Reader& r, std::uint32_t tag, std::uint8_t wt, int budget) {
    std::string field = fmt::format("<tag {}>", tag);
    const char* why = nullptr;
    switch (wt) {
      case Varint: {
        std::uint64_t v;
        if (!read_varint(r, v, why)) return fail(mi, field, why);
        return true;
      }
      case Fixed64:
        if (r.end - r.p < 8) return fail(mi, field, "buffer underflow");
        r.p += 8;
        return true;
      case Fixed32:
        if (r.end - r.p < 4) return fail(mi, field, "buffer underflow");
        r.p += 4;
        return true;
      case Len: {
        std::uint64_t len;
        // The overlong flag is not needed here: message() has set saw_unknown before skipping,
        // which already leads to a rewrite that drops this field.
        if (!read_varint(r, len, why)) return fail(mi, field, why);
        if (len > static_cast<std::uint64_t>(r.end - r.p)) return fail(mi, field, "buffer underflow");
        r.p += len;
        return true;
      }
      case StartGroup: {
        if (budget <= 1) return fail(mi, field, "recursion limit reached");
        while (true) {
          if (r.p >= r.end) return fail(mi, field, "buffer underflow");
          std::uint32_t inner;
          std::uint8_t iwt;
          if (!key(mi, r, inner, iwt, field)) return false;
          if (iwt == EndGroup) {
            // Groups nest, so the end tag must carry the number of the group being skipped; an
            // inner group has consumed its own end tag in the recursive call.
            if (inner != tag) return fail(mi, field, "unexpected end group tag");
            return true;
          }
          if (!skip(mi, r, inner, iwt, budget - 1)) return false;
        }
      }
      default:
        return fail(mi, field, "unexpected end group tag");
    }
  }

  // Records the innermost frame and returns false, so callers can return its result directly;
  // value() adds the outer frames as the recursion unwinds.
  bool fail(const MsgInfo& mi, const std::string& field, std::string description) {
    e_.path.push_back({mi.d->name(), field});
    e_.description = std::move(description);
    return false;
  }

  DecodeError& e_;
};

// libprotobuf writes a singular float whose bits are not all zero, so -0.0 would go out.
bool has_negative_zero(const gp::Message& msg, const MsgInfo& mi) {
  if (!mi.may_hold_float) return false;
  const gp::Reflection* refl = msg.GetReflection();
  for (const gp::FieldDescriptor* fd : mi.singular_floats) {
    float v = refl->GetFloat(msg, fd);
    // -0.0 compares equal to 0.0, so the sign bit is what tells them apart.
    if (v == 0.0f && std::signbit(v)) return true;
  }
  for (auto& [fd, child] : mi.message_fields) {
    if (!child->may_hold_float) continue;
    if (fd->is_repeated()) {
      int n = refl->FieldSize(msg, fd);
      for (int i = 0; i < n; ++i)
        if (has_negative_zero(refl->GetRepeatedMessage(msg, fd, i), *child)) return true;
    } else if (refl->HasField(msg, fd) && has_negative_zero(refl->GetMessage(msg, fd), *child)) {
      return true;
    }
  }
  return false;
}

// Follows the same walk as has_negative_zero but changes `msg`, so it is run on a private copy.
void clear_negative_zero(gp::Message& msg, const MsgInfo& mi) {
  if (!mi.may_hold_float) return;
  const gp::Reflection* refl = msg.GetReflection();
  for (const gp::FieldDescriptor* fd : mi.singular_floats) {
    float v = refl->GetFloat(msg, fd);
    if (v == 0.0f && std::signbit(v)) refl->SetFloat(&msg, fd, 0.0f);
  }
  for (auto& [fd, child] : mi.message_fields) {
    if (!child->may_hold_float) continue;
    if (fd->is_repeated()) {
      int n = refl->FieldSize(msg, fd);
      for (int i = 0; i < n; ++i) clear_negative_zero(*refl->MutableRepeatedMessage(&msg, fd, i), *child);
    } else if (refl->HasField(msg, fd)) {
      clear_negative_zero(*refl->MutableMessage(&msg, fd), *child);
    }
  }
}

// Null for a message type from outside the schema.
const MsgInfo* info_for(const gp::Descriptor* d) { return Tables::get().info(d); }

}  // namespace

// The last frame is the innermost one once run_check has reversed the path. An empty path gives a
// reference to a static empty string, so the result never dangles there.
const std::string& DecodeError::message() const {
  static const std::string empty;
  return path.empty() ? empty : path.back().message;
}

const std::string& DecodeError::field() const {
  static const std::string empty;
  return path.empty() ? empty : path.back().field;
}

// Frames are joined from the outside in: {A, b} and {C, ""} with description "x" give "failed to
// decode Protobuf message: A.b: C: x".
std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const Frame& f : path) {
    out += f.message;
    if (!f.field.empty()) {
      out += '.';
      out += f.field;
    }
    out += ": ";
  }
  out += description;
  return out;
}

namespace {

// For failures that concern the whole message: the single frame has an empty field, so to_string
// prints the message name without a dot.
DecodeError error_at(const gp::Descriptor* d, std::string description) {
  DecodeError e;
  e.path.push_back({d->name(), ""});
  e.description = std::move(description);
  return e;
}

// The message itself, or a copy in `storage` with every -0.0 written as 0.0.
const gp::Message& without_negative_zero(const gp::Message& msg, std::unique_ptr<gp::Message>& storage) {
  const MsgInfo* mi = info_for(msg.GetDescriptor());
  if (!mi || !has_negative_zero(msg, *mi)) return msg;
  // The caller's message is const and stays untouched. The returned reference points into
  // `storage`, which must live as long as the reference is used.
  storage.reset(msg.New());
  storage->CopyFrom(msg);
  clear_negative_zero(*storage, *mi);
  return *storage;
}

// Runs the wire check; on failure the error path reads from the top message inwards.
bool run_check(const MsgInfo& mi, std::span<const std::uint8_t> bytes, WireChecker& checker, DecodeError& e) {
  Reader r{bytes.data(), bytes.data() + bytes.size()};
  if (checker.message(mi, r, RECURSION_LIMIT)) return true;
  std::reverse(e.path.begin(), e.path.end());
  return false;
}

}  // namespace

std::size_t encoded_len(const gp::Message& msg) {
  std::unique_ptr<gp::Message> storage;
  return without_negative_zero(msg, storage).ByteSizeLong();
}

std::vector<std::uint8_t> encode(const gp::Message& msg) {
  std::unique_ptr<gp::Message> storage;
  const gp::Message& src = without_negative_zero(msg, storage);
  // ByteSizeLong also caches the sizes of nested messages, and the serializer below relies on
  // them, so `src` must not change between the two calls.
  std::vector<std::uint8_t> out(src.ByteSizeLong());
  if (!out.empty()) src.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Result<void, DecodeError> check_wire(const gp::Descriptor* descriptor, std::span<const std::uint8_t> bytes,
                                     bool* saw_unknown) {
  const MsgInfo* mi = info_for(descriptor);
  if (!mi) return err(error_at(descriptor, "message type outside the schema"));
  DecodeError e;
  WireChecker checker(e);
  if (!run_check(*mi, bytes, checker, e)) return err(std::move(e));
  // Written only on success, with either true or false; after a failure the caller's variable
  // keeps its old value.
  if (saw_unknown) *saw_unknown = checker.saw_unknown;
  return {};
}

Result<void, DecodeError> decode_into(gp::Message& msg, std::span<const std::uint8_t> bytes) {
  const gp::Descriptor* d = msg.GetDescriptor();
  auto refuse = [&](DecodeError e) -> Result<void, DecodeError> {
    msg.Clear();
    return err(std::move(e));
  };
  const MsgInfo* mi = info_for(d);
  if (!mi) return refuse(error_at(d, "message type outside the schema"));
  // ParseFromArray takes its size as an int, so larger input is refused before the casts below
  // could truncate it.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return refuse(error_at(d, "buffer too large"));
  DecodeError e;
  WireChecker checker(e);
  if (!run_check(*mi, bytes, checker, e)) return refuse(std::move(e));
  bool parsed;
  if (checker.saw_unknown || checker.overlong) {
    // Fields the schema does not define are skipped, never kept for re-encoding.
    std::vector<std::uint8_t> canonical;
    // The rewrite only drops fields and shortens keys and lengths, so the result never exceeds the
    // input; one reservation is enough and the int cast below still fits.
    canonical.reserve(bytes.size());
    checker.rewrite(*mi, Reader{bytes.data(), bytes.data() + bytes.size()}, canonical);
    parsed = msg.ParseFromArray(canonical.data(), static_cast<int>(canonical.size()));
  } else {
    parsed = msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  // A failed parse can leave part of the fields set; refuse() clears them before returning the
  // error.
  if (!parsed) return refuse(error_at(d, "invalid wire data"));
  return {};
}

}  // namespace orvik::proto
