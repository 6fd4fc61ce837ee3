#include "dfu/manager.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/bounded_file.hpp"
#include "dfu/checksum.hpp"
#include "log/log.hpp"
#include "model/device.hpp"
#include "proto/message_types.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "runtime/spawn.hpp"

namespace orvik::dfu {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvik_sdk::dfu::manager";
constexpr std::string_view kDeviceTarget = "orvik_sdk::model::device";
constexpr std::uint32_t kAbortTimeoutMs = 10000;
constexpr std::uint32_t kStartTimeoutMs = 15000;
// Waits beyond this are treated as this long: a timer cannot hold a u64 of milliseconds.
constexpr std::uint64_t kLongestWaitMs = std::uint64_t{1} << 40;

// The clamp to 2^40 ms comes before the conversion to chrono, so a huge configured delay cannot
// overflow the timer's expiry.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(std::min(ms, kLongestWaitMs)));
  co_await timer.async_wait(asio::use_awaitable);
}

// The clock is monotonic, so the difference from an earlier reading is not negative and the cast
// to unsigned cannot wrap.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Variant names as the logs show them; numbers the enum does not know print as its zero.
std::string_view err_code_name(std::int32_t code) {
  return proto::code_name(static_cast<::orvik::ErrCode>(code)).value_or("None");
}
std::string_view ota_state_name(std::int32_t state) {
  // An out-of-range state is folded to 0 before the cast, so 9 and -1 both print under the name of
  // state 0.
  if (state < 0 || state > 8) state = 0;
  return proto::code_name(static_cast<::orvik::OtaState>(state)).value_or("None");
}
std::string_view ota_result_name(std::int32_t result) {
  if (result < 0 || result > 14) result = 0;
  return proto::code_name(static_cast<::orvik::OtaResult>(result)).value_or("Err");
}

::orvik::ErrCode response_code(const proto::Response& resp) {
  // Codes outside 0 to 12 count as ErrCode_None, which the callers read as acceptance: a 13 does
  // not trigger the OTA_START retry in run_update.
  const std::int32_t code = resp->err_code();
  if (code < 0 || code > 12) return ::orvik::ErrCode_None;
  return static_cast<::orvik::ErrCode>(code);
}

// Frames a request without the request log and sends it; no answer is awaited.
asio::awaitable<Result<void>> send_silent(const std::string& device_id, ::orvik::OrvikReq req) {
  // The id has to be set before framing, because the frame is built from the request as it stands
  // here.
  req.set_msg_id(model::next_msg_id());
  auto frame = proto::build_request_frame_silent(req);
  if (!frame.ok()) co_return err(std::move(frame).error());
  co_return co_await model::send_to_device(device_id, std::move(frame).value());
}

// Success means only that the frame was handed over: as the send is silent, a refusal by the
// headset does not show in the result. finish therefore puts a fixed pause after each command.
asio::awaitable<Result<void>> send_command(const std::string& device_id, ::orvik::Cmd cmd, std::string_view line) {
  log::info(kDeviceTarget, "{}", line);
  ::orvik::OrvikReq req;
  req.mutable_ota_req()->set_cmd(cmd);
  co_return co_await send_silent(device_id, std::move(req));
}

struct Image {
  std::vector<std::uint8_t> bytes;
};

// A path as text with its NUL characters shown, so that the error text names them.
std::string shown_path(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '\0' ? std::string("\\x00") : std::string(1, c);
  return out;
}

// Reads the whole file; runs on the blocking pool.
Result<Image, DfuError> read_image(const std::string& path) {
  // The cap is the largest value of the protocol's 32-bit size and offset fields. run_update
  // relies on it when it narrows the image size to uint32.
  auto data = read_regular_file(path, UINT32_MAX);
  if (data) return Image{std::move(data).value()};
  const FileReadFailure& f = data.error();
  switch (f.kind) {
    case FileReadFailure::Kind::Open:
      return err(DfuError::file_not_found(fmt::format("{}: {}", shown_path(path), f.text)));
    case FileReadFailure::Kind::TooLarge:
      return err(DfuError::invalid_firmware(
          fmt::format("File too large: {} bytes (the protocol carries at most {})", f.size, UINT32_MAX)));
    // Both kinds leave the switch for the general read error below; the more specific errors have
    // returned already.
    case FileReadFailure::Kind::NotRegular:
    case FileReadFailure::Kind::Read:
      break;
  }
  return err(DfuError::file_read_failed(f.text));
}

// One run's context for the steps below.
struct Run {
  // Shared ownership keeps the manager alive for the whole run, so the reference returned by
  // device() stays valid across suspensions.
  std::shared_ptr<DfuManager> manager;
  std::optional<DfuProgressCallback> progress;

  const std::string& device() const { return manager->device_id; }
  // Aborting is cooperative: the flag takes effect where a step polls it, which is between the
  // preparation stages, before each wait for a response and before each segment.
  bool aborted() const { return manager->abort_flag->load(std::memory_order_seq_cst); }
  void report(DfuState state, const DfuStats& stats, std::string message) const {
    report_dfu_progress(progress, state, stats, std::move(message));
  }
};

using Outcome = Result<void, DfuError>;

// Serves one offset request of the headset: a window of segments from offset O.
struct Uploader {
  // The three references point into run_update's coroutine frame, so an Uploader must not outlive
  // that call. stats is shared with the upload loop, which reports the chunks_sent counted here.
  const Run& run;
  const std::vector<std::uint8_t>& image;
  DfuStats& stats;
  // Offset and completion time of the last window sent in full; empty until one has been.
  std::optional<std::pair<std::uint32_t, Clock::time_point>> last_window;
  // Kept only to log a change of segment size; the size itself is worked out again for each
  // window, since the MTU may change.
  std::optional<std::size_t> selected_size;

  asio::awaitable<Outcome> serve(const ::orvik::OtaResp& resp) {
    const std::size_t len = image.size();
    const std::uint32_t offset = resp.offset();
    // Nothing lies at or past the end of the image, so the request counts as served and the caller
    // waits for the next response.
    if (offset >= len) co_return Outcome{};

    // A repeated request soon after a window is probably already answered by data on its way. If
    // the window at 4096 ended 200 ms ago, a second request for 4096 is dropped; after 500 ms or
    // more it is sent again. Requests for another offset are not held back.
    if (last_window && last_window->first == offset) {
      const std::uint64_t since = ms_since(last_window->second);
      if (since < RETRANSMIT_GUARD_MS) {
        if (log::enabled(log::Level::Debug))
          log::debug(kTarget, "⏳ Skip retransmit for offset {} (last sent {}ms ago, too fast)", offset, since);
        co_return Outcome{};
      }
    }

    const std::size_t mtu = model::transport_mtu(run.device());
    // With the default 1024 bytes and an MTU of 247, this gives 221.
    const std::size_t size = segment_size_for_mtu(run.manager->config.segment_size, mtu);
    if (!selected_size || *selected_size != size) {
      log::debug(kTarget, "📐 Device reported MTU: {}, selected optimal segment size: {} bytes (previous: {})", mtu,
                 size, selected_size ? fmt::format("Some({})", *selected_size) : std::string("None"));
    } else {
      log::debug(kTarget, "📐 Device reported MTU: {}, selected optimal segment size: {} bytes", mtu, size);
    }
    selected_size = size;
    // An empty segment would never move the upload on: refuse rather than loop.
    if (size == 0)
      co_return err(DfuError::other(fmt::format("Segment size 0 (segment_size {}, MTU {}): nothing can be sent",
                                                run.manager->config.segment_size, mtu)));

    // A chunk size of 0 in the response selects the default window of 4096 bytes.
    const std::uint32_t window = resp.negotiated_chunk_size() != 0 ? resp.negotiated_chunk_size() : DEFAULT_WINDOW_SIZE;
    // The sum is formed in std::size_t, so where that is 64 bits wide an offset near the 32-bit
    // limit does not wrap.
    const std::size_t window_end = std::min<std::size_t>(len, std::size_t{offset} + window);

    // window_end limits where a segment may start, not where it ends. From offset 0 with a
    // 4096-byte window and 221-byte segments, the 19th segment starts at 3978 and runs to 4199.
    for (std::size_t cur = offset; cur < window_end;) {
      if (run.aborted()) co_return err(DfuError::aborted());
      const std::size_t seg_end = std::min(len, cur + size);
      // Only the segment that reaches the end of the image carries the finished mark; the end of a
      // window does not set it.
      const bool finished = seg_end >= len;
      // Paces the writes; the pause comes before each new segment, and retries use their own delay
      // instead.
      co_await sleep_ms(run.manager->config.segment_delay_ms);
      if (log::enabled(log::Level::Debug))
        log::debug(kTarget, "📤 send_ota_data: offset={}, size={}, finished={}", cur, seg_end - cur, finished);

      int timeouts = 0;
      // Repeats one segment until its write completes. Only time-outs are retried: a write that
      // returns an error ends the update at once.
      for (;;) {
        asio::steady_timer limit(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(SEGMENT_WRITE_TIMEOUT_MS));
        // Each attempt needs its own copy, because send_ota_data takes over the vector it is
        // given.
        std::vector<std::uint8_t> segment(image.begin() + static_cast<std::ptrdiff_t>(cur),
                                          image.begin() + static_cast<std::ptrdiff_t>(seg_end));
        auto send = send_ota_data(run.device(), static_cast<std::uint32_t>(cur), std::move(segment), finished);
        // The operator waits for the first of the two to complete and cancels the other. Index 0
        // is the write, successful or not; index 1 is the timer.
        auto race = std::move(send) || limit.async_wait(asio::use_awaitable);
        auto sent = co_await std::move(race);
        if (sent.index() == 0) {
          auto& result = std::get<0>(sent);
          if (!result.ok())
            co_return err(DfuError::device_error(
                fmt::format("Failed to send segment at offset {}: {}", cur, result.error())));
          stats.chunks_sent += 1;
          // cur moves on only after a successful write, so a retry sends the same bytes under the
          // same offset.
          cur = seg_end;
          break;
        }
        // The write is still pending after the limit; it has been abandoned.
        ++timeouts;
        if (timeouts >= SEGMENT_WRITE_ATTEMPTS)
          co_return err(DfuError::device_error(fmt::format(
              "Failed to send segment at offset {} after {} attempts (timeout/blocked)", cur, SEGMENT_WRITE_ATTEMPTS)));
        // The delay doubles: 50, 100 and 200 ms after the first three time-outs. The fourth has
        // already returned above, so a blocked segment costs about 4 * 500 + 350 = 2350 ms before
        // the update fails.
        const std::uint64_t delay = 50u << (timeouts - 1);
        log::warn(kTarget, "⚠️ BLE write timed out/blocked at offset {}, retrying in {}ms (attempt {}/{})", cur, delay,
                  timeouts, SEGMENT_WRITE_ATTEMPTS);
        co_await sleep_ms(delay);
      }
    }
    // Stamped after the last segment, so the retransmit guard counts from the end of the window
    // and not from its start, which may be much earlier with the delay per segment.
    last_window = std::make_pair(offset, Clock::now());
    co_return Outcome{};
  }
};

// The order verify, apply, reboot is fixed, and a failed send stops the sequence. No answers are
// read, so the pauses of 2, 1 and 3 seconds are the time the headset gets for each step, and
// Completed means that the commands went out. The abort flag is not polled here.
asio::awaitable<Outcome> finish(const Run& run, const DfuStats& stats) {
  run.report(DfuState::Verifying, stats, "Device verifying firmware");
  auto verified = co_await send_command(run.device(), ::orvik::Cmd_OtaVerifyImage,
                                        "🚀 Sending Verify Image OTA Command (Cmd::OtaVerifyImage)...");
  if (!verified.ok())
    co_return err(DfuError::device_error(fmt::format("Failed to verify firmware image: {}", verified.error())));
  co_await sleep_ms(2000);

  auto applied = co_await send_command(run.device(), ::orvik::Cmd_OtaApply, "🚀 Sending Apply OTA Command (Cmd::OtaApply)...");
  if (!applied.ok())
    co_return err(DfuError::device_error(fmt::format("Failed to apply firmware image: {}", applied.error())));
  co_await sleep_ms(1000);

  run.report(DfuState::Rebooting, stats, "Rebooting device");
  auto rebooted =
      co_await send_command(run.device(), ::orvik::Cmd_OtaReboot, "🚀 Sending Reboot OTA Command (Cmd::OtaReboot)...");
  if (!rebooted.ok()) co_return err(DfuError::device_error(fmt::format("Failed to reboot: {}", rebooted.error())));
  co_await sleep_ms(3000);

  run.report(DfuState::Completed, stats, "Firmware update completed successfully");
  co_return Outcome{};
}

// Takes run and path by value so that they live in the coroutine frame, which the references below
// point into. Failures and aborts are returned, not reported: the callback sees no Failed or
// Aborted state from here.
asio::awaitable<Outcome> run_update(Run run, std::string path) {
  const std::string& device = run.device();
  const DfuConfig& config = run.manager->config;
  // The flag outlives a run, so one left set by an earlier abort would end this run at its first
  // check.
  run.manager->abort_flag->store(false, std::memory_order_seq_cst);

  // total_chunks divides by it, and empty segments would never finish: refused before
  // anything reaches the headset.
  if (config.segment_size == 0) co_return err(DfuError::other("segment_size must be greater than 0"));

  (void)co_await send_ota_abort(device);
  // Must follow the abort: a response that arrived up to now belongs to an earlier session, and
  // the upload loop would take it for an offset request.
  model::clear_ota_response(device);
  co_await sleep_ms(500);

  run.report(DfuState::LoadingFile, DfuStats{}, fmt::format("Loading firmware: {}", path));
  if (run.aborted()) co_return err(DfuError::aborted());

  // Filled in by the blocking job through a reference. The coroutine stays suspended until the job
  // is over, and an optional that is still empty means that the job did not produce a result.
  std::optional<Result<Image, DfuError>> loaded;
  co_await runtime::spawn_blocking([&loaded, &path] { loaded.emplace(read_image(path)); });
  if (!loaded) co_return err(DfuError::file_read_failed("the read did not complete"));
  if (!loaded->ok()) co_return err(std::move(*loaded).error());
  // Moves the bytes out instead of copying them; the image then stays constant while the uploader
  // refers to it.
  const std::vector<std::uint8_t> image = std::move(loaded->value().bytes);
  loaded.reset();
  if (image.empty()) co_return err(DfuError::invalid_firmware("File is empty"));
  const auto file_size = static_cast<std::uint32_t>(image.size());

  run.report(DfuState::CalculatingChecksums, DfuStats{}, "Calculating MD5 and SHA256 checksums");
  if (run.aborted()) co_return err(DfuError::aborted());

  const std::string md5 = md5_hex(image);
  const std::uint32_t crc = crc32(image);
  const std::string sha256 = sha256_hex(image);
  // start_time is set by this construction, so the elapsed time leaves out loading and hashing but
  // includes the OTA_START exchange and its pauses.
  DfuStats stats;
  stats.md5_hash = md5;
  stats.sha256_hash = sha256;
  stats.file_size = file_size;
  // Rounds up: 10000 bytes in segments of 1024 give 10. The sum is 64 bits wide, so a file near 4
  // GiB does not wrap. The count uses the configured size, before any cap by the MTU.
  stats.total_chunks = static_cast<std::uint32_t>((std::uint64_t{file_size} + config.segment_size - 1) /
                                                  config.segment_size);

  run.report(DfuState::Starting, stats, fmt::format("Starting OTA (size: {} bytes, MD5: {})", file_size, md5));
  if (run.aborted()) co_return err(DfuError::aborted());

  ::orvik::ErrCode code = co_await send_ota_start(device, file_size, md5, sha256, crc);
  // ErrCode_None covers both an accepted start and an unanswered one. A refusal gets one more try
  // after another abort, a cleared slot and a longer pause; a second refusal ends the update.
  if (code != ::orvik::ErrCode_None) {
    log::warn(kTarget, "⚠️ OTA_START rejected (errCode={}). Sending OTA_ABORT and retrying...", err_code_name(code));
    (void)co_await send_ota_abort(device);
    model::clear_ota_response(device);
    co_await sleep_ms(1500);
    code = co_await send_ota_start(device, file_size, md5, sha256, crc);
    if (code != ::orvik::ErrCode_None)
      co_return err(
          DfuError::device_error(fmt::format("Device rejected OTA_START after retry: {}", err_code_name(code))));
  }

  co_await sleep_ms(500);
  run.report(DfuState::Uploading, stats, fmt::format("Uploading {} segments", stats.total_chunks));
  // Lives outside the loop because the retransmit guard compares offsets across responses.
  Uploader uploader{run, image, stats, std::nullopt, std::nullopt};

  // Each turn handles one response. There is no count of bytes still to send: the loop ends on a
  // state sent by the headset, an error, an abort or a silence of response_timeout_ms, which
  // starts afresh for each wait.
  for (;;) {
    if (run.aborted()) co_return err(DfuError::aborted());
    auto resp = co_await wait_for_ota_response(device, config.response_timeout_ms);
    if (!resp) co_return err(DfuError::timeout());

    // The requested offset serves as the progress figure, since it shows how far the headset has
    // got; it can go back if the headset asks for earlier data.
    stats.uploaded_bytes = resp->offset();
    // Until a segment has gone out, the requested offset is the starting point. A headset resuming
    // at 40960 sets start_offset to 40960, so the speed does not count bytes from an earlier
    // session.
    if (stats.chunks_sent == 0) {
      stats.start_offset = resp->offset();
      log::info(kTarget, "📥 Received initial OTA response: state={}, offset={}, result={}", ota_state_name(resp->state()),
                resp->offset(), ota_result_name(resp->result()));
    }
    run.report(DfuState::Uploading, stats,
               fmt::format("Uploading: {:.1f}% ({}/{} segments, {:.1f} KB/s, ETA: {:.0f}s)", stats.percentage(),
                           stats.chunks_sent, stats.total_chunks, stats.speed_bps() / 1024.0, stats.eta_secs()));

    // Switching on an int sends state numbers without a case of their own to the default, which
    // ends the update.
    switch (static_cast<int>(resp->state())) {
      case ::orvik::OtaState_Downloading:
      case ::orvik::OtaState_Resumable: {
        auto served = co_await uploader.serve(*resp);
        if (!served.ok()) co_return served;
        // Also reached when serve sent nothing, for example for a repeated offset; the next turn
        // then waits for another response.
        continue;
      }
      case ::orvik::OtaState_DownloadFinished:
        run.report(DfuState::Uploading, stats, fmt::format("Upload complete: 100% ({} bytes)", image.size()));
        co_return co_await finish(run, stats);
      case ::orvik::OtaState_Rebooted:
        co_return co_await finish(run, stats);
      // An abort by the headset is a device error; DfuError::aborted is kept for the manager's
      // abort flag.
      case ::orvik::OtaState_Abort:
        co_return err(
            DfuError::device_error(fmt::format("Device aborted OTA. Result: {}", ota_result_name(resp->result()))));
      default:
        co_return err(DfuError::device_error(
            fmt::format("Unexpected OTA state during upload: {}", ota_state_name(resp->state()))));
    }
  }
}

}  // namespace

// Up to an MTU of 25 the configured size is returned unchanged, as the unsigned subtraction would
// wrap. With 1024 configured, an MTU of 27 gives 1, 247 gives 221 and 2000 gives 1024. An MTU of
// 26 gives 0, which Uploader::serve refuses.
std::size_t segment_size_for_mtu(std::size_t configured, std::size_t mtu) {
  if (mtu <= 25) return configured;
  return std::min(configured, mtu - SEGMENT_OVERHEAD);
}

asio::awaitable<Result<void, DfuError>> run_firmware_update(DeviceUpdateClaim claim,
                                                            std::shared_ptr<DfuManager> manager, std::string path,
                                                            std::optional<DfuProgressCallback> progress) {
  if (claim.device_id() != manager->device_id)
    co_return err(DfuError::other(fmt::format("the update claim is not for device {}", manager->device_id)));
  // The run owns the callback; it goes with the Run on every way out. Built as a named
  // value: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
  Run run{std::move(manager), std::move(progress)};
  auto task = run_update(std::move(run), std::move(path));
  co_return co_await std::move(task);
}

asio::awaitable<Result<void, DfuError>> run_firmware_update(std::shared_ptr<DfuManager> manager, std::string path,
                                                            std::optional<DfuProgressCallback> progress) {
  auto claim = DeviceUpdateClaim::take(manager->device_id);
  if (!claim.ok()) co_return err(std::move(claim).error());
  auto task = run_firmware_update(std::move(claim).value(), std::move(manager), std::move(path), std::move(progress));
  co_return co_await std::move(task);
}

// Waits up to 10 seconds for the answer. Silence and acceptance both come back as ErrCode_None,
// and run_update ignores the result, so a headset with nothing to abort does not block an update.
asio::awaitable<::orvik::ErrCode> send_ota_abort(std::string device_id) {
  log::info(kDeviceTarget, "🚀 Sending Abort OTA Command");
  ::orvik::OrvikReq req;
  req.mutable_ota_req()->set_cmd(::orvik::Cmd_OtaAbort);
  proto::Response resp = co_await model::send_and_wait(std::move(device_id), std::move(req), kAbortTimeoutMs);
  if (!resp) {
    log::warn(kDeviceTarget, "⚠️ OTA_ABORT response timed out");
    co_return ::orvik::ErrCode_None;
  }
  const ::orvik::ErrCode code = response_code(resp);
  if (code != ::orvik::ErrCode_None)
    log::warn(kDeviceTarget, "⚠️ Device rejected OTA_ABORT with errCode={}", err_code_name(code));
  co_return code;
}

// A missing answer after 15 seconds is not treated as a refusal; the upload loop decides instead.
// With the default settings, a headset that stays silent ends the run with a time-out there, about
// 5.5 seconds later.
asio::awaitable<::orvik::ErrCode> send_ota_start(std::string device_id, std::uint32_t file_size, std::string md5,
                                                 std::string sha256, std::uint32_t crc32) {
  if (log::enabled(log::Level::Info))
    log::info(kDeviceTarget, "🚀 Sending Start OTA Command: size={}, CRC32={:#010x}, MD5={}, SHA256={}", file_size,
              crc32, md5, sha256);
  ::orvik::OrvikReq req;
  auto* ota = req.mutable_ota_req();
  ota->set_cmd(::orvik::Cmd_OtaStart);
  ota->set_image_type(::orvik::OtaImageType_Firmware);
  ota->set_file_size(file_size);
  // The digests are moved into the request, so the log line above has to come first.
  ota->set_file_md5(std::move(md5));
  ota->set_file_sha256(std::move(sha256));
  ota->set_file_crc32(crc32);
  proto::Response resp = co_await model::send_and_wait(std::move(device_id), std::move(req), kStartTimeoutMs);
  if (!resp) {
    log::warn(kDeviceTarget, "⚠️ OTA_START response timed out, proceeding...");
    co_return ::orvik::ErrCode_None;
  }
  const ::orvik::ErrCode code = response_code(resp);
  if (code != ::orvik::ErrCode_None)
    log::warn(kDeviceTarget, "⚠️ Device rejected OTA_START with errCode={}", err_code_name(code));
  co_return code;
}

// Takes the id and the bytes by value, so an attempt does not depend on the caller's buffers while
// it is suspended. The result tells whether the send worked; receipt shows only in the offset the
// headset asks for next.
asio::awaitable<Result<void>> send_ota_data(std::string device_id, std::uint32_t offset,
                                            std::vector<std::uint8_t> data, bool finished) {
  if (log::enabled(log::Level::Debug))
    log::debug(kDeviceTarget, "📤 send_ota_data: offset={}, size={}, finished={}", offset, data.size(), finished);
  ::orvik::OrvikReq req;
  auto* chunk = req.mutable_ota_req()->mutable_ota_data();
  chunk->set_offset(offset);
  chunk->set_data(data.data(), data.size());
  chunk->set_finished(finished);
  auto sent = co_await send_silent(device_id, std::move(req));
  if (!sent.ok()) {
    log::error(kDeviceTarget, "❌ send_ota_data FAILED at offset={}: {}", offset, sent.error());
    co_return sent;
  }
  log::debug(kDeviceTarget, "✅ send_ota_data OK at offset={}", offset);
  co_return Result<void>{};
}

// Polls the slot every 50 ms. device_id is held by reference across suspensions, so the caller's
// string must outlive the wait.
asio::awaitable<std::optional<::orvik::OtaResp>> wait_for_ota_response(const std::string& device_id,
                                                                        std::uint64_t timeout_ms) {
  model::get_or_create_device_state(device_id);
  const auto start = Clock::now();
  for (;;) {
    // Looked up again on each turn, so no state pointer is held during the sleep.
    if (auto state = model::find_device_state(device_id)) {
      std::optional<::orvik::OtaResp> taken;
      {
        std::lock_guard lock(state->ota_response->mu);
        // Swapping with an empty optional reads and clears the slot in one step under the lock, so
        // a response is handed out once. The inner scope releases the mutex before the coroutine
        // can suspend.
        taken.swap(state->ota_response->response);
      }
      if (taken) co_return taken;
    }
    // Checked after the slot, so even a time-out of 0 gets one look. The wait can overrun by about
    // one poll interval.
    if (ms_since(start) >= timeout_ms) co_return std::nullopt;
    co_await sleep_ms(RESPONSE_POLL_MS);
  }
}

}  // namespace orvik::dfu
