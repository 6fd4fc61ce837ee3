/*
 * Turns UUIDs, byte lists and characteristics into text, maps short Bluetooth numbers onto the
 * base UUID and back, and builds the manager for the chosen backend. The conversions keep no
 * state. The backend choice is one process-wide atomic that create_manager reads on each call, so
 * a later select_backend leaves managers already built as they are.
 */
#include "kx-ble-core/src/platform/platform.hpp"

#include <fmt/format.h>

#include <atomic>

#include "common/byte_text.hpp"
#include "kx-ble-core/src/platform/sim.hpp"
#ifdef __linux__
#include "kx-ble-core/src/platform/bluez/bluez.hpp"
#endif

namespace kx_ble_core::platform {

namespace {
// 0000xxxx-0000-1000-8000-00805f9b34fb
constexpr Uuid kBase{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
}  // namespace

// The number goes in big-endian: 0x180f gives 0000180f-0000-1000-8000-00805f9b34fb.
Uuid uuid_from_short(std::uint32_t v) {
  Uuid u = kBase;
  u[0] = static_cast<std::uint8_t>(v >> 24);
  u[1] = static_cast<std::uint8_t>(v >> 16);
  u[2] = static_cast<std::uint8_t>(v >> 8);
  u[3] = static_cast<std::uint8_t>(v);
  return u;
}

std::optional<std::uint32_t> short_uuid(const Uuid& u) {
  // The first four bytes hold the number, so only the other twelve must match the base.
  for (std::size_t i = 4; i < u.size(); ++i)
    if (u[i] != kBase[i]) return std::nullopt;
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::string uuid_text(const Uuid& u) { return orvik::uuid_text(u); }

std::string uuid_list_text(const std::vector<Uuid>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += uuid_text(list[i]);
  }
  out += "]";
  return out;
}

std::string bytes_text(const Bytes& b) { return orvik::dec_list(b); }

std::string hex_text(const Bytes& b) { return orvik::hex_list(b); }

std::string debug_text(const Characteristic& c) {
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
      {BROADCAST, "BROADCAST"}, {READ, "READ"},     {WRITE_WITHOUT_RESPONSE, "WRITE_WITHOUT_RESPONSE"},
      {WRITE, "WRITE"},         {NOTIFY, "NOTIFY"}, {INDICATE, "INDICATE"},
  };
  std::string props;
  for (auto [bit, name] : kNames) {
    // Bits outside the table are skipped: 0x42 prints as READ, 0x40 alone as (empty).
    if (!(c.properties & bit)) continue;
    if (!props.empty()) props += " | ";
    props += name;
  }
  if (props.empty()) props = "(empty)";
  return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: {} }}", uuid_text(c.uuid),
                     uuid_text(c.service_uuid), props);
}

namespace {
std::atomic<Backend>& backend() {
  // Built on first use, so a call during static initialisation elsewhere still finds Platform set.
  static std::atomic<Backend> b{Backend::Platform};
  return b;
}
}  // namespace

void select_backend(Backend b) { backend().store(b, std::memory_order_release); }
Backend selected_backend() { return backend().load(std::memory_order_acquire); }

std::shared_ptr<Manager> create_manager() {
#ifdef __linux__
  if (selected_backend() == Backend::Platform) return bluez::create_manager();
#endif
  // Outside Linux, Backend::Platform ends up here too.
  return sim::create_manager();
}

}  // namespace kx_ble_core::platform
