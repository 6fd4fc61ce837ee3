/*
 * Runs whole firmware updates through `run_firmware_update` against a headset that lives in the
 * same process. Each frame the run writes reaches `Headset::on_frame`, by the write callback or by
 * a central adapter; the headset records the request and answers through `feed_device_data`, the
 * device's OTA slot, or both. The tests then compare the returned result, the recorded requests,
 * the progress reports and the captured log lines. Write callback, central adapter and MTU are
 * shared by the whole process, so `SetUp` puts them in place before a run and `TearDown` resets
 * them.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ble/lib.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "dfu/checksum.hpp"
#include "dfu/manager.hpp"
#include "kx-ble-core/src/state.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "proto/message_types.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "testing/mock_transport.hpp"

namespace {

using namespace std::chrono_literals;
namespace dfu = orvik::dfu;
namespace model = orvik::model;
namespace proto = orvik::proto;
using dfu::DfuError;
using dfu::DfuProgress;
using dfu::DfuState;
using Frame = std::vector<std::uint8_t>;
using Outcome = orvik::Result<void, DfuError>;

// Log lines are looked up by target: this one for what the update run itself logs, the next one
// for what the send functions log.
constexpr std::string_view kTarget = "orvik_sdk::dfu::manager";
constexpr std::string_view kDeviceTarget = "orvik_sdk::model::device";

using orvik::testing::run;
using orvik::testing::test_runtime;

// Device state is looked up by name, so a fresh name gives each test an empty OTA slot and a
// device that no earlier run can still hold. The counter makes "dfu-test-0", "dfu-test-1" and so
// on.
std::string unique_device() {
  static std::atomic<int> n{0};
  return "dfu-test-" + std::to_string(n++);
}

// Puts an OTA response into the device's slot, as the message handler does with each
// response that carries one.
void store_ota_response(const std::string& device, const ::orvik::OtaResp& resp) {
  auto st = model::get_or_create_device_state(device);
  // The slot has a mutex of its own, because `Retransmit` fills it from a separate thread while
  // the run is waiting on it. It holds one response, not a queue: a second store before the first
  // is taken replaces it.
  std::lock_guard lock(st->ota_response->mu);
  st->ota_response->response = resp;
}

::orvik::OtaResp ota_resp(std::uint32_t state, std::uint32_t offset, std::uint32_t negotiated = 0,
                          std::uint32_t result = ::orvik::OtaResult_Passed) {
  ::orvik::OtaResp r;
  // State and result come in as plain integers so that a test can send numbers outside the enum,
  // such as state 99 or result 77 in `HeadsetStates`.
  r.set_state(static_cast<::orvik::OtaState>(state));
  r.set_offset(offset);
  r.set_negotiated_chunk_size(negotiated);
  r.set_result(static_cast<::orvik::OtaResult>(result));
  return r;
}

::orvik::OrvikReq decode_request(const Frame& frame) {
  // Bytes 9 and 10 of the frame tell the decoder what the payload is. The payload starts at byte
  // 12 and stops 2 bytes before the end, hence size - 14; a frame must therefore have at least 14
  // bytes.
  auto decoded = proto::decode_proto_message(frame[9], frame[10], std::span(frame).subspan(12, frame.size() - 14));
  EXPECT_TRUE(decoded.ok() && decoded->is_request());
  return decoded.ok() ? decoded->request() : ::orvik::OrvikReq{};
}

// The headset side of the tests. With `simulate` it runs the mock firmware-update handler;
// otherwise `on_start` scripts the OTA responses. Requests without an OTA answer get a
// generic response (so the abort and start waits end at once) unless told otherwise.
struct Headset {
  // Guards the request list, the remaining start codes and the mock's update state while frames
  // come in. Tests set the switches and hooks below before they start the run.
  std::mutex mu;
  bool simulate = true;
  bool answer_generic = true;
  // One code is used up by each start request, in order. Once the list is empty, starts are
  // handled as if `ErrCode_None` had been given.
  std::deque<::orvik::ErrCode> start_codes;                 // err_code of successive start answers
  std::function<void(Headset&, const std::string&)> on_start;  // scripted mode: after the start answer
  // Scripted mode only: called for each data request, which gets no answer of its own. Without
  // this hook the segment is just recorded.
  std::function<void(Headset&, const std::string&, const ::orvik::OrvikReq&)> on_data;
  orvik::testing::MockDfuState ota;
  std::vector<::orvik::OrvikReq> requests;

  // Returns a copy, so a test can walk through the requests while a run may still be adding to
  // them.
  std::vector<::orvik::OrvikReq> seen() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::vector<::orvik::OtaData> data_requests() {
    std::vector<::orvik::OtaData> out;
    for (const auto& r : seen())
      if (r.has_ota_req() && r.ota_req().has_ota_data()) out.push_back(r.ota_req().ota_data());
    return out;
  }

  // Records the request first, then picks one answer: a rejection from `start_codes`, the mock's
  // reply, the scripted hooks, or the generic response at the end. The lock is dropped before an
  // answer or a hook runs. `SecondRunOfTheDeviceIsRefusedWhileTheFirstRuns` depends on this: its
  // hook blocks inside this call while the test calls `seen()`, which needs the same mutex.
  void on_frame(const std::string& device, const Frame& frame) {
    const ::orvik::OrvikReq req = decode_request(frame);
    std::unique_lock lock(mu);
    requests.push_back(req);
    const bool is_start = req.has_ota_req() && req.ota_req().cmd() == ::orvik::Cmd_OtaStart;
    if (is_start && !start_codes.empty()) {
      const auto code = start_codes.front();
      start_codes.pop_front();
      // A rejection ends here, so neither the mock nor `on_start` sees the refused start.
      // `ErrCode_None` falls through and the start is handled as usual.
      if (code != ::orvik::ErrCode_None) {
        lock.unlock();
        answer(device, req.msg_id(), code);
        return;
      }
    }
    if (simulate) {
      // The mock changes `ota`, so it runs under the lock; only its reply is delivered after the
      // unlock. A command it has no reply for goes on to the generic response.
      auto out = orvik::testing::handle_mock_ota_command(ota, frame);
      lock.unlock();
      if (out) {
        auto resp = response_of(*out);
        if (is_start) proto::feed_device_data(device, *out);  // completes the start's wait
        store_ota_response(device, resp.ota_resp());
        return;
      }
    } else {
      // The hooks are copied while the lock is held, because they are called after it is released.
      auto start_hook = on_start;
      auto data_hook = on_data;
      lock.unlock();
      if (is_start) {
        // The start is answered before the hook runs, so an OTA response stored by the hook comes
        // on top of an accepted start.
        answer(device, req.msg_id(), ::orvik::ErrCode_None);
        if (start_hook) start_hook(*this, device);
        return;
      }
      if (req.has_ota_req() && req.ota_req().has_ota_data()) {
        if (data_hook) data_hook(*this, device, req);
        return;
      }
    }
    // Data requests are left out: a segment is not confirmed one by one, and the run learns how to
    // go on from the OTA responses.
    if (answer_generic && !(req.has_ota_req() && req.ota_req().has_ota_data())) answer(device, req.msg_id(), ::orvik::ErrCode_None);
  }

  static ::orvik::OrvikResp response_of(const Frame& f) {
    auto d = proto::decode_proto_message(f[9], f[10], std::span(f).subspan(12, f.size() - 14));
    EXPECT_TRUE(d.ok());
    return d->response();
  }
  // Takes the usual way in for received bytes: a full response frame carrying the request's
  // `msg_id`, so that it can be matched to the send that waits for it.
  static void answer(const std::string& device, std::uint32_t msg_id, ::orvik::ErrCode code) {
    ::orvik::OrvikResp resp;
    resp.set_msg_id(msg_id);
    resp.set_err_code(code);
    proto::feed_device_data(device, proto::build_response_frame(resp).value());
  }
};

// A central adapter whose data writes stay pending while `hang_data_writes` is above 0.
struct PendingCentral : kx_ble_core::adapter::CentralAdapter {
  explicit PendingCentral(std::shared_ptr<Headset> h) : headset(std::move(h)) {}
  std::shared_ptr<Headset> headset;
  // Number of data writes still to be held up. Each held write takes one off, so 2 delays the
  // first two attempts and lets the third through.
  std::atomic<int> hang_data_writes{0};
  // Counts held writes that were cancelled from outside, which shows that the caller gave up on
  // them and did not leave them running.
  std::atomic<int> abandoned{0};

  asio::awaitable<void> write_value(const std::string& id, std::vector<std::uint8_t> frame) override {
    const auto req = decode_request(frame);
    if (req.has_ota_req() && req.ota_req().has_ota_data() && hang_data_writes.load() > 0) {
      --hang_data_writes;
      // The 30 s are far longer than the caller waits, so the timer stands for a write that does
      // not finish. Cancelling the coroutine makes the wait throw.
      asio::steady_timer never(co_await asio::this_coro::executor, 30s);
      try {
        co_await never.async_wait(asio::use_awaitable);
      } catch (...) {
        ++abandoned;
        // Rethrowing lets the cancellation go on and skips the call below, so an abandoned write
        // never shows up in the headset's request list.
        throw;
      }
    }
    headset->on_frame(id, frame);
  }
};

// Collects the reports of one run. The callback it hands out keeps a pointer to this object, so
// the object has to outlive the run.
struct Progress {
  std::mutex mu;
  std::vector<DfuProgress> reports;
  // Optional extra step for each report, used to act on the run from within, such as setting the
  // abort flag.
  std::function<void(const DfuProgress&)> also;

  dfu::DfuProgressCallback callback() {
    return [this](const DfuProgress& p) {
      {
        std::lock_guard lock(mu);
        reports.push_back(p);
      }
      // Called after the lock is released, so the hook may call `seen()` without locking the same
      // mutex twice.
      if (also) also(p);
    };
  }
  std::vector<std::pair<DfuState, std::string>> seen() {
    std::lock_guard lock(mu);
    std::vector<std::pair<DfuState, std::string>> out;
    for (const auto& r : reports) out.emplace_back(r.state, r.message);
    return out;
  }
};

// Without the shifted term the bytes would repeat every 256 positions, because i * 131 modulo 256
// does. The term changes every 32 bytes, which makes a segment cut from the wrong offset far more
// likely to differ.
std::vector<std::uint8_t> make_image(std::size_t n) {
  std::vector<std::uint8_t> img(n);
  for (std::size_t i = 0; i < n; ++i) img[i] = static_cast<std::uint8_t>((i * 131u) ^ (i >> 5));
  return img;
}

// Numbers the files within this process, so that cases do not overwrite each other's image. The
// caller removes the file when it is done.
std::string write_file(const std::vector<std::uint8_t>& bytes) {
  static std::atomic<int> n{0};
  const std::string path = std::string(ORVIK_BINARY_DIR) + "/dfu_image_" + std::to_string(n++) + ".bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  // An empty vector may have a null `data()`, so the write is left out and the file stays at
  // length 0, as the empty-image case needs.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// Keeps the cases short: 1 ms between segments, and 300 ms of waiting, since many of them are
// meant to end in the response time-out.
dfu::DfuConfig fast_config(std::uint64_t response_timeout_ms = 300, std::size_t segment_size = 1024) {
  dfu::DfuConfig c;
  c.segment_size = segment_size;
  c.segment_delay_ms = 1;
  c.response_timeout_ms = response_timeout_ms;
  return c;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::testing::capture_logs();
    // Some cases hand a central of their own to the send path.
    orvik::ble::install_central_transport();
    // An MTU of 247 leaves 221 bytes for each segment, the figure most expected offsets and counts
    // here are built on.
    kx_ble_core::connect::set_mtu(247);
    headset = std::make_shared<Headset>();
    device = unique_device();
    install_headset();
  }
  void TearDown() override {
    // Whatever the run's outcome, it let go of its device.
    EXPECT_TRUE(dfu::DeviceUpdateClaim::take(device).ok()) << "the run kept " << device;
    // The callback holds a shared pointer to this test's headset; clearing it lets the headset go
    // and keeps later frames away from it.
    model::set_write_callback({});
    kx_ble_core::adapter::set_central(nullptr);
    kx_ble_core::connect::set_mtu(247);
  }
  void install_headset() {
    model::set_write_callback([h = headset](const std::string& id, std::vector<std::uint8_t> frame) { h->on_frame(id, frame); });
  }

  // Keeps the manager in the fixture for the whole run and blocks until the run ends. With
  // `with_progress` false the run gets an empty optional, which covers an update that nobody
  // watches.
  Outcome update(const std::string& path, dfu::DfuConfig config, bool with_progress = true) {
    manager = std::make_shared<dfu::DfuManager>(device, config);
    std::optional<dfu::DfuProgressCallback> cb;
    if (with_progress) cb = progress.callback();
    return run(dfu::run_firmware_update(manager, path, std::move(cb)));
  }

  bool warned(std::string_view line) { return orvik::testing::logged(line, kTarget); }
  // Success becomes "ok", so one comparison covers both the kind of outcome and its exact text,
  // and a failing check prints the actual error.
  std::string error_text(const Outcome& r) { return r.ok() ? std::string("ok") : r.error().display(); }

  std::shared_ptr<Headset> headset;
  std::shared_ptr<dfu::DfuManager> manager;
  Progress progress;
  std::string device;
};

TEST_F(Driver, CompleteUpdateAgainstMockHeadset) {
  const auto image = make_image(3000);
  const std::string path = write_file(image);
  auto config = fast_config(2000);
  config.segment_delay_ms = 35;
  manager = std::make_shared<dfu::DfuManager>(device, config);
  manager->abort_flag->store(true);  // an abort asked for before the run has no effect
  auto result = run(dfu::run_firmware_update(manager, path, progress.callback()));
  ASSERT_TRUE(result.ok()) << result.error().display();

  {
    std::lock_guard lock(headset->mu);
    EXPECT_EQ(headset->ota.buffer, image);
    EXPECT_EQ(headset->ota.state, static_cast<std::uint32_t>(::orvik::OtaState_Rebooted));
  }
  const std::string md5 = dfu::md5_hex(image);
  // The total in these texts comes from the configured segment size: 3000 bytes in pieces of 1024
  // make 3. The count of sent segments uses the real size of 221, so 14 are sent and the later
  // report reads 14/3.
  const std::vector<std::pair<DfuState, std::string>> expected = {
      {DfuState::LoadingFile, "Loading firmware: " + path},
      {DfuState::CalculatingChecksums, "Calculating MD5 and SHA256 checksums"},
      {DfuState::Starting, "Starting OTA (size: 3000 bytes, MD5: " + md5 + ")"},
      {DfuState::Uploading, "Uploading 3 segments"},
      {DfuState::Uploading, "Uploading: 0.0% (0/3 segments, 0.0 KB/s, ETA: 0s)"},
  };
  auto seen = progress.seen();
  // Five reports are listed above and five more are checked by index below, so the length must be
  // known before `seen[5]` to `seen[9]` are read.
  ASSERT_GE(seen.size(), expected.size() + 5);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << i;
  // After the one window of 14 segments of 221 bytes the headset reports the end.
  EXPECT_TRUE(seen[5].second.starts_with("Uploading: 100.0% (14/3 segments, ")) << seen[5].second;
  EXPECT_EQ(seen[6], std::make_pair(DfuState::Uploading, std::string("Upload complete: 100% (3000 bytes)")));
  EXPECT_EQ(seen[7], std::make_pair(DfuState::Verifying, std::string("Device verifying firmware")));
  EXPECT_EQ(seen[8], std::make_pair(DfuState::Rebooting, std::string("Rebooting device")));
  EXPECT_EQ(seen[9], std::make_pair(DfuState::Completed, std::string("Firmware update completed successfully")));
  EXPECT_EQ(seen.size(), 10u);
  {
    std::lock_guard lock(progress.mu);
    const auto& last = progress.reports.back().stats;
    EXPECT_EQ(last.md5_hash, md5);
    EXPECT_EQ(last.sha256_hash, dfu::sha256_hex(image));
    EXPECT_EQ(last.file_size, 3000u);
    EXPECT_EQ(last.uploaded_bytes, 3000u);
    EXPECT_EQ(last.chunks_sent, 14u);
    EXPECT_EQ(last.total_chunks, 3u);
    EXPECT_EQ(progress.reports[0].stats.file_size, 0u);  // fresh statistics before the checksums
  }

  // Request order: abort, start, the segments, verify, apply, reboot.
  auto reqs = headset->seen();
  // Stops the test on a wrong count, because the checks below index up to `reqs[18]`.
  ASSERT_EQ(reqs.size(), 2u + 14u + 3u);
  EXPECT_EQ(reqs[0].ota_req().cmd(), ::orvik::Cmd_OtaAbort);
  const auto& start = reqs[1].ota_req();
  EXPECT_EQ(start.cmd(), ::orvik::Cmd_OtaStart);
  EXPECT_EQ(start.image_type(), ::orvik::OtaImageType_Firmware);
  EXPECT_EQ(start.file_size(), 3000u);
  EXPECT_EQ(start.file_md5(), md5);
  EXPECT_EQ(start.file_sha256(), dfu::sha256_hex(image));
  EXPECT_EQ(start.file_crc32(), dfu::crc32(image));
  for (std::size_t i = 0; i < 14; ++i) {
    const auto& d = reqs[2 + i].ota_req();
    // A data request leaves `cmd` at 0 and is known by its `ota_data` alone.
    EXPECT_EQ(d.cmd(), 0);
    EXPECT_EQ(d.ota_data().offset(), i * 221);
    EXPECT_EQ(d.ota_data().finished(), i == 13);
    // Thirteen full segments cover 13 * 221 = 2873 bytes, so the last one starts at offset 2873
    // and carries the remaining 127. It alone has `finished` set.
    EXPECT_EQ(d.ota_data().data().size(), i == 13 ? 3000u - 13 * 221 : 221u);
  }
  EXPECT_EQ(reqs[16].ota_req().cmd(), ::orvik::Cmd_OtaVerifyImage);
  EXPECT_EQ(reqs[17].ota_req().cmd(), ::orvik::Cmd_OtaApply);
  EXPECT_EQ(reqs[18].ota_req().cmd(), ::orvik::Cmd_OtaReboot);

  EXPECT_TRUE(orvik::testing::logged("🚀 Sending Abort OTA Command", kDeviceTarget));
  // The width of 10 in `#010x` includes the "0x", so the CRC is shown with eight hex digits and
  // leading zeros.
  EXPECT_TRUE(orvik::testing::logged(
      fmt::format("🚀 Sending Start OTA Command: size=3000, CRC32={:#010x}, MD5={}, SHA256={}", dfu::crc32(image), md5,
                  dfu::sha256_hex(image)),
      kDeviceTarget));
  EXPECT_TRUE(warned("📥 Received initial OTA response: state=Downloading, offset=0, result=Passed"));
  EXPECT_TRUE(warned("📐 Device reported MTU: 247, selected optimal segment size: 221 bytes (previous: None)"));
  EXPECT_TRUE(orvik::testing::logged("✅ send_ota_data OK at offset=2873", kDeviceTarget));
  EXPECT_TRUE(orvik::testing::logged("🚀 Sending Reboot OTA Command (Cmd::OtaReboot)...", kDeviceTarget));
  std::filesystem::remove(path);
}

struct SegmentCase {
  std::size_t configured, mtu, expected;
};
class SegmentSize : public ::testing::TestWithParam<SegmentCase> {};
TEST_P(SegmentSize, CappedByTheMtu) {
  EXPECT_EQ(dfu::segment_size_for_mtu(GetParam().configured, GetParam().mtu), GetParam().expected);
}
// Of the MTU, 26 bytes are not available for image data: 247 leaves 221 and 517 leaves 491, and a
// smaller configured size wins, as with 100. At exactly 26 nothing is left and the result is 0.
// Below 26 the MTU is not used and the configured size stands.
INSTANTIATE_TEST_SUITE_P(Cases, SegmentSize,
                         ::testing::Values(SegmentCase{1024, 23, 1024}, SegmentCase{1024, 25, 1024},
                                           SegmentCase{1024, 26, 0}, SegmentCase{1024, 27, 1},
                                           SegmentCase{1024, 247, 221}, SegmentCase{100, 247, 100},
                                           SegmentCase{1024, 517, 491}));

// ---- the offsets the headset asks for -----------------------------------------------------

struct WindowCase {
  const char* name;
  std::size_t image_len;
  std::uint32_t offset;
  // Window length in bytes as named by the headset; 0 means it named none, and the run then uses
  // 4096.
  std::uint32_t negotiated;
  std::size_t mtu;
  // Segments start while below the window's end and are never cut short by it, so the
  // last one may run past the end.
  std::size_t expected_bytes;
  std::size_t expected_segments;
};

// Takes the fixture from `Driver` and only the parameter from gtest, since `Driver` is already a
// `::testing::Test`.
class Windows : public Driver, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(Windows, OneResponseServesOneWindow) {
  const auto& c = GetParam();
  kx_ble_core::connect::set_mtu(c.mtu);
  // Scripted mode sends one OTA response and then falls silent, so every recorded segment belongs
  // to that single window.
  headset->simulate = false;
  headset->on_start = [c](Headset&, const std::string& dev) {
    store_ota_response(dev, ota_resp(::orvik::OtaState_Downloading, c.offset, c.negotiated));
  };
  const auto image = make_image(c.image_len);
  const std::string path = write_file(image);
  auto result = update(path, fast_config());
  EXPECT_EQ(error_text(result), "Timeout waiting for device response");  // nothing asked after the window

  auto data = headset->data_requests();
  EXPECT_EQ(data.size(), c.expected_segments);
  std::size_t bytes = 0;
  std::uint32_t next = c.offset;
  for (const auto& d : data) {
    // Each segment must start where the one before it ended, the first at the offset the headset
    // asked for. Gaps, overlaps and repeats all fail here.
    EXPECT_EQ(d.offset(), next);
    EXPECT_EQ(d.data(), std::string(image.begin() + d.offset(), image.begin() + d.offset() + d.data().size()));
    EXPECT_EQ(d.finished(), d.offset() + d.data().size() >= c.image_len);
    next += static_cast<std::uint32_t>(d.data().size());
    bytes += d.data().size();
  }
  EXPECT_EQ(bytes, c.expected_bytes);
  std::filesystem::remove(path);
}

// With the default window, segments start at 0, 221 and so on up to 3978, the last start below
// 4096: 19 segments, 4199 bytes. A window of 512 admits starts at 0, 221 and 442, so 663 bytes go
// out. From 8000, the last 2000 bytes take nine full segments and one of 11. With MTU 23 the
// configured 1024 applies, and four segments fill 4096 exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, Windows,
    ::testing::Values(WindowCase{"default_window", 10000, 0, 0, 247, 19 * 221, 19},
                      WindowCase{"negotiated_512", 10000, 0, 512, 247, 3 * 221, 3},
                      WindowCase{"offset_at_end_sends_nothing", 10000, 10000, 0, 247, 0, 0},
                      WindowCase{"offset_past_end_sends_nothing", 10000, 20000, 0, 247, 0, 0},
                      WindowCase{"tail_window_finishes", 10000, 8000, 0, 247, 2000, 10},
                      WindowCase{"small_mtu_uses_segment_size", 10000, 0, 0, 23, 4096, 4},
                      WindowCase{"resumed_upload", 2500, 2048, 0, 517, 452, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// `again_after` is the pause between the last segment of the window and the second request for the
// same offset.
struct RetransmitCase {
  const char* name;
  std::chrono::milliseconds again_after;
  std::size_t expected_segments;
  bool skipped;
};

class Retransmit : public Driver, public ::testing::WithParamInterface<RetransmitCase> {};

TEST_P(Retransmit, SameOffsetSoonAfterItsWindowIsSkipped) {
  const auto& c = GetParam();
  headset->simulate = false;
  headset->on_start = [](Headset&, const std::string& dev) {
    // 442 is two segments of 221, so the window consists of the segments at 0 and 221, and seeing
    // 221 means it is done.
    store_ota_response(dev, ota_resp(::orvik::OtaState_Downloading, 0, 442));
  };
  auto once = std::make_shared<std::atomic<bool>>(false);
  headset->on_data = [c, once](Headset&, const std::string& dev, const ::orvik::OrvikReq& req) {
    // The flag is touched only for offset 221. When the window is sent a second time, 221 comes by
    // again, and without the flag it would ask for yet another round.
    if (req.ota_req().ota_data().offset() != 221 || once->exchange(true)) return;
    // After the window's last segment, ask for the window's offset again.
    std::thread([dev, after = c.again_after] {
      std::this_thread::sleep_for(after);
      store_ota_response(dev, ota_resp(::orvik::OtaState_Downloading, 0, 442));
    }).detach();
  };
  const std::string path = write_file(make_image(5000));
  // The time-out must be longer than the 600 ms pause, or the run would be over before the second
  // request arrives.
  auto result = update(path, fast_config(1200));
  EXPECT_EQ(error_text(result), "Timeout waiting for device response");
  EXPECT_EQ(headset->data_requests().size(), c.expected_segments);
  bool skip_line = false;
  // Only the start of the line is compared, since the rest of it depends on timing.
  for (const auto& m : orvik::testing::captured_messages(kTarget))
    if (m.starts_with("⏳ Skip retransmit for offset 0 (last sent ")) skip_line = true;
  EXPECT_EQ(skip_line, c.skipped);
  std::filesystem::remove(path);
}

// A repeat after 100 ms is ignored and 2 segments remain the total. After 600 ms it counts as a
// real request and the window goes out again, which makes 4.
INSTANTIATE_TEST_SUITE_P(Cases, Retransmit,
                         ::testing::Values(RetransmitCase{"after_100ms", 100ms, 2, true},
                                           RetransmitCase{"after_600ms", 600ms, 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the headset reports ---------------------------------------------------------------

struct StateCase {
  const char* name;
  std::uint32_t state;
  std::uint32_t result;
  const char* error;  // nullptr: the update completes
};

class HeadsetStates : public Driver, public ::testing::WithParamInterface<StateCase> {};

TEST_P(HeadsetStates, FirstResponseDecides) {
  const auto& c = GetParam();
  headset->simulate = false;
  // This is the only OTA response of the run, so its state alone decides how the run ends.
  headset->on_start = [c](Headset&, const std::string& dev) {
    store_ota_response(dev, ota_resp(c.state, 0, 0, c.result));
  };
  const std::string path = write_file(make_image(100));
  auto result = update(path, fast_config());
  if (c.error == nullptr) {
    EXPECT_TRUE(result.ok()) << error_text(result);
    auto seen = progress.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, DfuState::Completed);
    // A headset that already reports the reboot ends the run as completed, but without a report
    // that claims a finished upload.
    for (const auto& [state, message] : seen) EXPECT_FALSE(message.starts_with("Upload complete")) << message;
  } else {
    EXPECT_EQ(error_text(result), c.error);
    for (const auto& r : headset->seen())  // nothing further is sent after a failure
      EXPECT_TRUE(r.ota_req().cmd() == ::orvik::Cmd_OtaAbort || r.ota_req().cmd() == ::orvik::Cmd_OtaStart);
  }
  std::filesystem::remove(path);
}

// Unknown numbers still give a readable error: result 77 is shown as "Err" and state 99 as "None".
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadsetStates,
    ::testing::Values(
        StateCase{"abort", ::orvik::OtaState_Abort, ::orvik::OtaResult_ErrBusy, "Device error: Device aborted OTA. Result: ErrBusy"},
        StateCase{"abort_result_out_of_range", ::orvik::OtaState_Abort, 77, "Device error: Device aborted OTA. Result: Err"},
        StateCase{"verifying", ::orvik::OtaState_Verifying, 1, "Device error: Unexpected OTA state during upload: Verifying"},
        StateCase{"none", ::orvik::OtaState_None, 1, "Device error: Unexpected OTA state during upload: None"},
        StateCase{"out_of_range", 99, 1, "Device error: Unexpected OTA state during upload: None"},
        StateCase{"rebooted_finishes", ::orvik::OtaState_Rebooted, 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// `codes` are the answers to successive starts. Both cases begin with Busy, so the retry is always
// exercised.
struct StartCase {
  const char* name;
  std::vector<::orvik::ErrCode> codes;
  const char* error;
};

class StartAnswers : public Driver, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartAnswers, OneRetryAfterARejection) {
  const auto& c = GetParam();
  headset->simulate = false;  // no OTA response follows: an accepted start ends in the time-out
  headset->start_codes.assign(c.codes.begin(), c.codes.end());
  const std::string path = write_file(make_image(100));
  auto result = update(path, fast_config());
  EXPECT_EQ(error_text(result), c.error);
  EXPECT_TRUE(warned("⚠️ OTA_START rejected (errCode=Busy). Sending OTA_ABORT and retrying..."));
  EXPECT_TRUE(orvik::testing::logged("⚠️ Device rejected OTA_START with errCode=Busy", kDeviceTarget));
  int aborts = 0, starts = 0;
  for (const auto& r : headset->seen()) {
    // Each comparison adds 0 or 1. The totals of 2 show that every start had an abort before it
    // and that a second rejection is not followed by a third start.
    aborts += r.ota_req().cmd() == ::orvik::Cmd_OtaAbort;
    starts += r.ota_req().cmd() == ::orvik::Cmd_OtaStart;
  }
  EXPECT_EQ(aborts, 2);
  EXPECT_EQ(starts, 2);
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartAnswers,
    ::testing::Values(StartCase{"busy_then_accepted", {::orvik::ErrCode_Busy, ::orvik::ErrCode_None},
                                "Timeout waiting for device response"},
                      StartCase{"busy_twice", {::orvik::ErrCode_Busy, ::orvik::ErrCode_Busy},
                                "Device error: Device rejected OTA_START after retry: Busy"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the image file ---------------------------------------------------------------------------

TEST_F(Driver, MissingFileIsFileNotFound) {
  const std::string path = std::string(ORVIK_BINARY_DIR) + "/no/such/firmware.bin";
  auto result = update(path, fast_config());
  EXPECT_EQ(error_text(result), "File not found: " + path + ": No such file or directory");
  auto seen = progress.seen();
  // The loading report goes out before the file is opened, so it is present even though there is
  // no file.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, DfuState::LoadingFile);
}

TEST_F(Driver, DirectoryIsAReadFailure) {
  // On Linux a directory can be opened for reading and fails only when it is read, which is why
  // this is not reported as a missing file.
  auto result = update(ORVIK_BINARY_DIR, fast_config());
  EXPECT_EQ(error_text(result), "Failed to read file: Is a directory");
}

TEST_F(Driver, EmptyImageIsInvalidBeforeAnyChecksumReport) {
  const std::string path = write_file({});
  auto result = update(path, fast_config());
  EXPECT_EQ(error_text(result), "Invalid firmware: File is empty");
  auto seen = progress.seen();
  // A single report shows that the length is checked before any checksum work is announced.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, DfuState::LoadingFile);
  std::filesystem::remove(path);
}

TEST_F(Driver, ZeroSegmentSizeIsRefusedBeforeAnythingIsSent) {
  const std::string path = write_file(make_image(100));
  auto result = update(path, fast_config(300, 0));
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DfuError::Kind::Other);
  // Not even the abort that opens a normal run is sent, and the loading report is missing too: the
  // configuration is checked before all else.
  EXPECT_TRUE(headset->seen().empty());
  EXPECT_TRUE(progress.seen().empty());
  std::filesystem::remove(path);
}

TEST_F(Driver, MtuLeavingNoRoomForDataIsRefused) {
  // 26 is the MTU at which the segment size comes out as 0. Such segments would never move the
  // offset forward, so the run has to stop with an error.
  kx_ble_core::connect::set_mtu(26);
  headset->simulate = false;
  headset->on_start = [](Headset&, const std::string& dev) {
    store_ota_response(dev, ota_resp(::orvik::OtaState_Downloading, 0));
  };
  const std::string path = write_file(make_image(100));
  auto result = update(path, fast_config());
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DfuError::Kind::Other);
  EXPECT_TRUE(headset->data_requests().empty());
  std::filesystem::remove(path);
}

// ---- abort, time-outs and failed sends ----------------------------------------------------

TEST_F(Driver, AbortDuringUploadEndsAtTheNextSegment) {
  const std::string path = write_file(make_image(20000));
  manager = std::make_shared<dfu::DfuManager>(device, fast_config(2000));
  // The flag has to be set during the run, since a run clears one that was set earlier. The colon
  // in "Uploading:" skips the "Uploading N segments" report, so the flag is set at the 0.0%
  // report, before the first segment.
  progress.also = [m = manager](const DfuProgress& p) {
    if (p.state == DfuState::Uploading && p.message.starts_with("Uploading:")) m->abort_flag->store(true);
  };
  auto result = run(dfu::run_firmware_update(manager, path, progress.callback()));
  EXPECT_EQ(error_text(result), "DFU aborted by user");
  EXPECT_TRUE(headset->data_requests().empty());
  for (const auto& [state, message] : progress.seen()) {
    // An abort is told through the returned error alone; no report carries the state Aborted or
    // Failed.
    EXPECT_NE(state, DfuState::Aborted);
    EXPECT_NE(state, DfuState::Failed);
  }
  for (const auto& r : headset->seen()) EXPECT_NE(r.ota_req().cmd(), ::orvik::Cmd_OtaVerifyImage);
  std::filesystem::remove(path);
}

TEST_F(Driver, SecondRunOfTheDeviceIsRefusedWhileTheFirstRuns) {
  headset->simulate = false;  // no OTA response follows the start: the first run ends in the time-out
  std::promise<void> first_in_start;
  std::promise<void> release_first;
  // A `std::function` must be copyable and a plain future is not, so the hook captures a shared
  // one.
  std::shared_future<void> released = release_first.get_future().share();
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The first run's start write returns only when the test says so: that run is held mid-way.
  headset->on_start = [&first_in_start, released, once](Headset&, const std::string&) {
    // Only the first start may set the promise; setting it twice would throw.
    if (once->exchange(true)) return;
    first_in_start.set_value();
    released.wait();
  };
  const std::string path = write_file(make_image(100));
  manager = std::make_shared<dfu::DfuManager>(device, fast_config());
  // The first run blocks the thread that calls `run`, so it gets a thread of its own and the test
  // can start the second run beside it.
  auto first = std::async(std::launch::async,
                          [&] { return run(dfu::run_firmware_update(manager, path, progress.callback())); });
  first_in_start.get_future().wait();
  // An abort asked for while the first runs must still reach it: the refused run may not clear it.
  manager->abort_flag->store(true);

  Progress refused_progress;
  auto second = run(dfu::run_firmware_update(manager, path, refused_progress.callback()));
  // Counted while the first run is still held, so that nothing it sends later can be mistaken for
  // traffic of the refused run.
  const std::size_t sent_meanwhile = headset->seen().size();
  // Has to come before `first.get()`, which would otherwise wait for good. The checks follow after
  // it for the same reason: leaving the test early would make the destructor of `first` wait for a
  // run that is still held.
  release_first.set_value();
  auto first_result = first.get();

  EXPECT_EQ(error_text(second), "An update of device " + device + " is already running");
  EXPECT_EQ(sent_meanwhile, 2u);  // the first run's abort and start, nothing of the second
  EXPECT_TRUE(refused_progress.seen().empty());
  EXPECT_EQ(error_text(first_result), "DFU aborted by user");
  std::filesystem::remove(path);
}

TEST_F(Driver, SilentHeadsetTimesOut) {
  headset->simulate = false;
  const std::string path = write_file(make_image(100));
  const auto t0 = std::chrono::steady_clock::now();
  auto result = update(path, fast_config(400), /*with_progress=*/false);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(error_text(result), "Timeout waiting for device response");
  // 500 ms after the abort, 500 ms after the start, then the configured 400 ms of waiting.
  EXPECT_GE(took, 1400ms);
  std::filesystem::remove(path);
}

TEST_F(Driver, FailedSegmentSendIsADeviceError) {
  headset->simulate = false;
  headset->on_start = [](Headset&, const std::string& dev) {
    // Both steps happen inside the write of the start, so the start itself succeeds and the first
    // segment is the first frame to find no way out.
    store_ota_response(dev, ota_resp(::orvik::OtaState_Downloading, 0));
    model::set_write_callback({});  // the link is gone before the first segment
  };
  const std::string path = write_file(make_image(100));
  auto result = update(path, fast_config());
  // No number of attempts appears here, unlike in the error for a write that stays pending.
  EXPECT_EQ(error_text(result), "Device error: Failed to send segment at offset 0: No write callback and no central "
                                "adapter — cannot send to " +
                                    device);
  EXPECT_TRUE(orvik::testing::logged(
      "❌ send_ota_data FAILED at offset=0: No write callback and no central adapter — cannot send to " + device,
      kDeviceTarget));
  std::filesystem::remove(path);
}

struct PendingCase {
  const char* name;
  int hanging_writes;
  std::vector<std::string> warnings;
  const char* error;
};

class PendingWrites : public Driver, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingWrites, SegmentWriteRetriedWithBackoff) {
  const auto& c = GetParam();
  // With no write callback set, frames go to the central installed below.
  model::set_write_callback({});
  headset->simulate = false;
  headset->on_start = [](Headset&, const std::string& dev) {
    // A window of 100 bytes is smaller than one segment of 221, so a single segment is due and all
    // retries concern offset 0.
    store_ota_response(dev, ota_resp(::orvik::OtaState_Downloading, 0, 100));
  };
  auto central = std::make_shared<PendingCentral>(headset);
  central->hang_data_writes = c.hanging_writes;
  kx_ble_core::adapter::set_central(central);
  const std::string path = write_file(make_image(1000));
  auto result = update(path, fast_config());
  EXPECT_EQ(error_text(result), c.error);
  std::vector<std::string> warnings;
  for (const auto& r : orvik::testing::captured_logs())
    if (r.target == kTarget && r.level == orvik::log::Level::Warn) warnings.push_back(r.message);
  // The whole list is compared in order, so a missing, extra or reordered warning fails as well.
  EXPECT_EQ(warnings, c.warnings);
  // There are at most four attempts, so even with 100 writes to hold up only four are started and
  // given up.
  EXPECT_EQ(central->abandoned.load(), std::min(c.hanging_writes, 4));
  std::filesystem::remove(path);
}

// The pause doubles from 50 to 100 to 200 ms. The fourth attempt has no retry after it, so it logs
// no such warning and ends in the error. With two held writes the third attempt succeeds, and the
// run then waits in vain for a further response.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendingWrites,
    ::testing::Values(
        PendingCase{"two_pending_then_written",
                    2,
                    {"⚠️ BLE write timed out/blocked at offset 0, retrying in 50ms (attempt 1/4)",
                     "⚠️ BLE write timed out/blocked at offset 0, retrying in 100ms (attempt 2/4)"},
                    "Timeout waiting for device response"},
        PendingCase{"always_pending",
                    100,
                    {"⚠️ BLE write timed out/blocked at offset 0, retrying in 50ms (attempt 1/4)",
                     "⚠️ BLE write timed out/blocked at offset 0, retrying in 100ms (attempt 2/4)",
                     "⚠️ BLE write timed out/blocked at offset 0, retrying in 200ms (attempt 3/4)"},
                    "Device error: Failed to send segment at offset 0 after 4 attempts (timeout/blocked)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, ResponsesAreTakenOutOfTheSlot) {
  store_ota_response(device, ota_resp(::orvik::OtaState_Downloading, 64));
  auto first = run(dfu::wait_for_ota_response(device, 200));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->offset(), 64u);
  const auto t0 = std::chrono::steady_clock::now();
  // The slot is empty by now, so this call has to use up its full 200 ms and return nothing. A
  // response left in place would come back at once and be acted on twice.
  auto second = run(dfu::wait_for_ota_response(device, 200));
  EXPECT_FALSE(second.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

}  // namespace
