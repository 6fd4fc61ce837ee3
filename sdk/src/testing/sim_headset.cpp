/*
 * Gives a simulated peripheral the firmware side of a headset. Its write handler appends incoming
 * chunks to the headset's link buffer, cuts complete request frames from it, counts them, and
 * answers by notifying response pieces. The handler and the registry share the link, whose mutex
 * guards the buffer and count; a second mutex guards the registry.
 */
#include "testing/sim_headset.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>

#include "common/link_mtu.hpp"
#include "orvik.pb.h"
#include "proto/codec.hpp"
#include "proto/msg_builder.hpp"
#include "proto/orvik/msg_builder.hpp"

namespace kx_ble_core::platform::sim {

namespace {

// Reassembles request frames from written chunks, as the headset's firmware does.
struct HeadsetLink {
  std::mutex mu;
  Bytes buffer;
  // Counts frames that pass the CRC, even when the payload does not parse or answering is off.
  std::size_t decoded = 0;
  bool answer = true;
};

std::mutex& links_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<Uuid, std::shared_ptr<HeadsetLink>>& links() {
  static auto* m = new std::map<Uuid, std::shared_ptr<HeadsetLink>>;
  return *m;
}

// Complete frames at the front of `buf`; bytes before a prefix and frames with a bad CRC
// are dropped.
std::vector<Bytes> take_payloads(Bytes& buf) {
  std::vector<Bytes> out;
  const auto& prefix = orvik::proto::HEADER_PREFIX;
  for (;;) {
    auto it = std::search(buf.begin(), buf.end(), prefix.begin(), prefix.end());
    buf.erase(buf.begin(), it);
    if (buf.size() < orvik::proto::HEADER_LEN) return out;
    // The payload length is stored low byte first: bytes 0x2C 0x01 give 300.
    std::size_t len = buf[7] | (std::size_t{buf[8]} << 8);
    std::size_t total = orvik::proto::HEADER_LEN + len + orvik::proto::CRC_LEN;
    // An incomplete frame stays at the front of the buffer until later writes complete it.
    if (buf.size() < total) return out;
    std::uint16_t want = buf[total - 2] | (std::uint16_t(buf[total - 1]) << 8);
    std::span<const std::uint8_t> body(buf.data(), total - 2);
    if (orvik::proto::crc16(body) == want)
      out.emplace_back(buf.begin() + orvik::proto::HEADER_LEN, buf.begin() + orvik::proto::HEADER_LEN + len);
    buf.erase(buf.begin(), buf.begin() + total);
  }
}

void answer(const Uuid& id, const std::string& serial, const Bytes& payload) {
  auto req = orvik::proto::decode<::orvik::OrvikReq>(payload);
  if (!req.ok()) return;
  ::orvik::OrvikResp resp;
  resp.set_msg_id(req->msg_id());
  resp.set_err_code(::orvik::ErrCode_None);
  if (req->get_device_info()) resp.mutable_device_info()->set_serial_number(serial);
  auto frame = orvik::proto::build_response_frame(resp);
  if (!frame.ok()) return;
  // A real headset sends what does not fit one notification in MTU - 3 pieces.
  std::size_t piece = orvik::link::mtu() - 3;
  const Bytes& f = frame.value();
  // With an MTU of 23, a 45-byte frame goes out as 20, 20 and 5 bytes.
  for (std::size_t at = 0; at < f.size(); at += piece) {
    std::size_t n = std::min(piece, f.size() - at);
    notify(id, kHeadsetNotify, Bytes(f.begin() + at, f.begin() + at + n));
  }
}

}  // namespace

void add_virtual_headset(const HeadsetConfig& cfg) {
  add_peripheral(headset_peripheral(cfg));
  auto link = std::make_shared<HeadsetLink>();
  link->answer = cfg.answer_requests;
  {
    std::lock_guard lock(links_mu());
    // Adding the same id again replaces its link, so the count restarts at zero.
    links()[cfg.id] = link;
  }
  set_write_handler(cfg.id, [link, serial = cfg.serial](const Uuid& id, const Uuid& characteristic,
                                                           const Bytes& data) {
    if (characteristic != kHeadsetWrite) return;
    std::vector<Bytes> payloads;
    {
      // The lock ends before answering, so code reached through notify can take it again, for
      // example to read the request count.
      std::lock_guard lock(link->mu);
      link->buffer.insert(link->buffer.end(), data.begin(), data.end());
      payloads = take_payloads(link->buffer);
      link->decoded += payloads.size();
    }
    if (!link->answer) return;
    for (const auto& p : payloads) answer(id, serial, p);
  });
}

std::size_t headset_requests(const Uuid& id) {
  std::shared_ptr<HeadsetLink> link;
  {
    std::lock_guard lock(links_mu());
    auto it = links().find(id);
    if (it == links().end()) return 0;
    link = it->second;
  }
  // The registry lock is already released here; the shared pointer keeps the link alive.
  std::lock_guard lock(link->mu);
  return link->decoded;
}

}  // namespace kx_ble_core::platform::sim
