/*
 * Exposes firmware updates to Python: the configuration, state, statistics and progress classes, a
 * manager that starts and aborts a run, and the separate abort_ota command. Calling start_dfu
 * first builds a DfuStart, which claims the device on the caller's thread; the coroutine then
 * checks the claim, wraps the Python callback in a ProgressAdapter and hands everything to
 * dfu::run_firmware_update. The manager is shared between the Python object and its runs, and
 * abort_dfu reaches a run only through the manager's atomic abort flag. The class definitions
 * stand at the end, and add_dfu_classes registers them with the module.
 */
#include "python/dfu.hpp"

#include <cmath>
#include <mutex>

#include "dfu/manager.hpp"
#include "log/log.hpp"
#include "model/device.hpp"

namespace orvik::python {
// The Python object's share of the manager; every run holds the same record.
struct DfuManagerRecord {
  // Shared ownership lets a run continue after Python has dropped its DfuManager object: DfuStart
  // copies this pointer.
  std::shared_ptr<dfu::DfuManager> manager;
};
}  // namespace orvik::python

// Declared before any code converts these records; defined at the end of the file.
template <>
struct orvik::python::ClassTraits<orvik::dfu::DfuConfig> {
  static constexpr const char* name = "DfuConfig";
  static void define(ClassDef<orvik::dfu::DfuConfig>& c);
};
template <>
struct orvik::python::ClassTraits<orvik::dfu::DfuState> {
  static constexpr const char* name = "DfuState";
  static void define(ClassDef<orvik::dfu::DfuState>& c);
};
template <>
struct orvik::python::ClassTraits<orvik::dfu::DfuStats> {
  static constexpr const char* name = "DfuStats";
  static void define(ClassDef<orvik::dfu::DfuStats>& c);
};
template <>
struct orvik::python::ClassTraits<orvik::dfu::DfuProgress> {
  static constexpr const char* name = "DfuProgress";
  static void define(ClassDef<orvik::dfu::DfuProgress>& c);
};
template <>
struct orvik::python::ClassTraits<orvik::python::DfuManagerRecord> {
  static constexpr const char* name = "DfuManager";
  static void define(ClassDef<orvik::python::DfuManagerRecord>& c);
};

namespace orvik::python {

namespace {

constexpr std::string_view kTarget = "orvik_sdk::python::dfu";

// Used for the repr of DfuStats and again inside the repr of DfuProgress, so a change of format
// shows in both.
std::string stats_repr(const dfu::DfuStats& s) {
  return fmt::format("DfuStats(file_size={}, uploaded_bytes={}, chunks_sent={}/{}, percentage={:.1f}%)", s.file_size,
                     s.uploaded_bytes, s.chunks_sent, s.total_chunks, s.percentage());
}

// Forwards reports to the Python callable, dropping a report whose (state, whole percent)
// equals the last one delivered.
class ProgressAdapter {
 public:
  explicit ProgressAdapter(Ref callable) : callable_(std::move(callable)) {}

  // Thins out reports to one per state and whole percent. For a file of 1000 bytes, 121 and 124
  // uploaded bytes both round to 12, so the second is dropped; 125 bytes are 12.5 percent, which
  // lround takes to 13, and that report goes through. A change of state goes through even at the
  // same percentage.
  void operator()(const dfu::DfuProgress& p) {
    const std::int32_t percent =
        p.stats.file_size == 0
            ? 0
            : static_cast<std::int32_t>(std::lround(static_cast<double>(p.stats.uploaded_bytes) /
                                                    static_cast<double>(p.stats.file_size) * 100.0));
    {
      // Covers only the comparison and the update, and is released before Python is called. Held
      // across the callback, it would make other reporters wait for as long as the callable runs
      // or waits for the interpreter lock.
      std::lock_guard lock(mu_);
      if (last_state_ == p.state && last_percent_ == percent) return;
      // Recorded before the callback runs, so a report whose callable raises counts as delivered
      // and is not repeated.
      last_state_ = p.state;
      last_percent_ = percent;
    }
    // An exception from the callable ends in the log, not in the update's result.
    call_callback_with("progress callback", [] { log::error(kTarget, "Progress callback error: {}", take_error_text()); }, callable_, p);
  }

 private:
  Ref callable_;
  // Guards last_state_ and last_percent_, which are compared and replaced as a pair.
  std::mutex mu_;
  // Needs no special "none" value: a report is dropped only if the percentage matches too, and -10
  // differs from the 0 of a first LoadingFile report.
  dfu::DfuState last_state_ = dfu::DfuState::LoadingFile;
  std::int32_t last_percent_ = -10;  // so that the first report always goes through
};

// What a start_dfu task takes from its manager, made on the caller's thread when start_dfu is
// called: of two calls for one device the first made gets the claim, whichever task runs
// first. A claim whose task never runs goes with the task's frame.
struct DfuStart {
  // A refused claim cannot be returned from a constructor, so it is kept as the error side of the
  // Result until start_dfu looks at it.
  explicit DfuStart(const DfuManagerRecord& self)
      : manager(self.manager), claim(dfu::DeviceUpdateClaim::take(self.manager->device_id)) {}

  std::shared_ptr<dfu::DfuManager> manager;
  // Either the right to update this device or the reason it was refused; start_dfu must check ok()
  // before it takes the value out.
  Result<dfu::DeviceUpdateClaim, dfu::DfuError> claim;
};

// Gives a refused claim and a failed run the same form, a RuntimeError whose text begins with "DFU
// failed: ".
Err<Error> dfu_failed(const dfu::DfuError& e) { return runtime_error("DFU failed: " + e.display()); }

// Takes its arguments by value because the coroutine frame must own them across suspensions. The
// claim and the manager pointer move on into the update task, so `start` must not be used after
// that.
asio::awaitable<PyResult<Unit>> start_dfu(DfuStart start, std::string firmware_path, Ref progress_callback) {
  // Refused before anything reaches the headset or the manager's abort flag: the running
  // update goes on undisturbed.
  if (!start.claim.ok()) co_return dfu_failed(start.claim.error());
  // Stays empty when Python passes None, so the update runs without a progress callback.
  std::optional<dfu::DfuProgressCallback> progress;
  if (!progress_callback.is_none()) {
    // The adapter holds a mutex and can be neither copied nor moved, so the callback captures a
    // shared pointer to it. Copies of the callback then share one record of the last report
    // instead of each filtering on its own.
    auto adapter = std::make_shared<ProgressAdapter>(std::move(progress_callback));
    progress = [adapter](const dfu::DfuProgress& p) { (*adapter)(p); };
  }
  // The task is built before it is awaited: g++ 12 mishandles non-trivial temporaries
  // inside a co_await expression.
  auto task = dfu::run_firmware_update(std::move(start.claim).value(), std::move(start.manager),
                                      std::move(firmware_path), std::move(progress));
  auto outcome = co_await std::move(task);
  if (!outcome.ok()) co_return dfu_failed(outcome.error());
  co_return Unit{};
}

// Only sets the flag and returns without waiting for the run to end. The flag is atomic because
// the caller's thread sets it while the update may be running on another.
void abort_dfu(const DfuManagerRecord& self) { self.manager->abort_flag->store(true, std::memory_order_seq_cst); }

// The outcome of the command is deliberately discarded: the cached response is cleared whether or
// not the headset answered, and Python gets the same empty result either way. The clearing must
// come after the await, so that an answer to the abort itself does not remain in the slot.
asio::awaitable<Unit> abort_ota(std::string device_id) {
  (void)co_await dfu::send_ota_abort(device_id);
  // A later update must not act on what an interrupted one left in the slot.
  model::clear_ota_response(device_id);
  co_return Unit{};
}

}  // namespace

// A module function that takes a device id, so it can be called without creating a DfuManager.
FunctionTable ota_command_functions() {
  return {
      awaitable<"abort_ota(device_id)", abort_ota>(
          "Send the OTA abort command (waiting up to 10 s for the answer) and clear the cached OTA response; "
          "call it after connecting to clear what an interrupted firmware update left behind."),
  };
}

}  // namespace orvik::python

using orvik::python::ClassDef;
using orvik::python::DfuManagerRecord;
namespace dfu = orvik::dfu;

void orvik::python::ClassTraits<dfu::DfuConfig>::define(ClassDef<dfu::DfuConfig>& c) {
    c.doc("Python wrapper for DfuConfig")
        .constructor<"DfuConfig(segment_size=1024, segment_delay_ms=35, response_timeout_ms=5000, max_retries=3)",
                     [](std::size_t segment_size, std::uint64_t segment_delay_ms, std::uint64_t response_timeout_ms,
                        std::uint32_t max_retries) {
                       // Filled by position, so the order must follow the fields of DfuConfig. The
                       // delay and the time-out have the same type, and swapping them would
                       // compile without complaint.
                       return dfu::DfuConfig{segment_size, segment_delay_ms, response_timeout_ms, max_retries};
                     }>()
        .getter<"segment_size", [](const dfu::DfuConfig& c) { return c.segment_size; }>("Get segment size")
        .getter<"segment_delay_ms", [](const dfu::DfuConfig& c) { return c.segment_delay_ms; }>("Get segment delay")
        .getter<"response_timeout_ms", [](const dfu::DfuConfig& c) { return c.response_timeout_ms; }>(
            "Get response timeout")
        .getter<"max_retries", [](const dfu::DfuConfig& c) { return c.max_retries; }>("Get max retries")
        .repr<[](const dfu::DfuConfig& c) {
          // Reads like the constructor call: DfuConfig() prints as DfuConfig(segment_size=1024,
          // segment_delay_ms=35, response_timeout_ms=5000, max_retries=3).
          return fmt::format("DfuConfig(segment_size={}, segment_delay_ms={}, response_timeout_ms={}, max_retries={})",
                             c.segment_size, c.segment_delay_ms, c.response_timeout_ms, c.max_retries);
        }>();}

namespace {
// Makes one function per enumerator, because a getter takes its body as a template argument. The
// test is plain equality, so at most one of the is_ properties is true for a given state.
template <dfu::DfuState S>
bool state_is(const dfu::DfuState& s) {
  return s == S;
}
std::string state_text(const dfu::DfuState& s) { return std::string(dfu::dfu_state_text(s)); }
}  // namespace

// Registers no constructor; Python code gets a state from DfuProgress.state. A new enumerator
// needs its own is_ getter here, while str() and repr() take their text from dfu_state_text.
void orvik::python::ClassTraits<dfu::DfuState>::define(ClassDef<dfu::DfuState>& c) {
  using S = dfu::DfuState;
  c.doc("Python wrapper for DfuState")
      .getter<"is_loading_file", state_is<S::LoadingFile>>("Check if state is LoadingFile")
      .getter<"is_calculating_checksums", state_is<S::CalculatingChecksums>>("Check if state is CalculatingChecksums")
      .getter<"is_starting", state_is<S::Starting>>("Check if state is Starting")
      .getter<"is_uploading", state_is<S::Uploading>>("Check if state is Uploading")
      .getter<"is_verifying", state_is<S::Verifying>>("Check if state is Verifying")
      .getter<"is_rebooting", state_is<S::Rebooting>>("Check if state is Rebooting")
      .getter<"is_completed", state_is<S::Completed>>("Check if state is Completed")
      .getter<"is_failed", state_is<S::Failed>>("Check if state is Failed")
      .getter<"is_aborted", state_is<S::Aborted>>("Check if state is Aborted")
      .str<state_text>()
      .repr<state_text>();
}

// Stored counters and hashes are properties, while computed figures are methods and need
// parentheses in Python: stats.file_size, but stats.percentage().
void orvik::python::ClassTraits<dfu::DfuStats>::define(ClassDef<dfu::DfuStats>& c) {
    c.doc("Python wrapper for DfuStats")
        .getter<"file_size", [](const dfu::DfuStats& s) { return s.file_size; }>("Get total file size")
        .getter<"uploaded_bytes", [](const dfu::DfuStats& s) { return s.uploaded_bytes; }>("Get uploaded bytes")
        .getter<"chunks_sent", [](const dfu::DfuStats& s) { return s.chunks_sent; }>("Get chunks sent")
        .getter<"total_chunks", [](const dfu::DfuStats& s) { return s.total_chunks; }>("Get total chunks")
        .getter<"md5_hash", [](const dfu::DfuStats& s) { return s.md5_hash; }>("Get MD5 hash")
        .getter<"sha256_hash", [](const dfu::DfuStats& s) { return s.sha256_hash; }>("Get SHA256 hash")
        .method<"percentage($self)", [](const dfu::DfuStats& s) { return s.percentage(); }>(
            "Uploaded share of the image in percent (the offset the headset asked for last).")
        .method<"elapsed_secs($self)", [](const dfu::DfuStats& s) { return s.elapsed_secs(); }>(
            "Seconds since the statistics were created.")
        .method<"speed_bps($self)", [](const dfu::DfuStats& s) { return s.speed_bps(); }>(
            "Upload speed in bytes per second since the first offset the headset asked for.")
        .method<"eta_secs($self)", [](const dfu::DfuStats& s) { return s.eta_secs(); }>(
            "Estimated seconds left at the current speed.")
        .repr<orvik::python::stats_repr>();}

// The getter lambdas return by value, so each access to state, stats or message yields a copy, and
// a DfuStats taken from a report is independent of it.
void orvik::python::ClassTraits<dfu::DfuProgress>::define(ClassDef<dfu::DfuProgress>& c) {
    c.doc("Python wrapper for DfuProgress")
        .getter<"state", [](const dfu::DfuProgress& p) { return p.state; }>("Get current state")
        .getter<"stats", [](const dfu::DfuProgress& p) { return p.stats; }>("Get statistics")
        .getter<"message", [](const dfu::DfuProgress& p) { return p.message; }>("Get progress message")
        .repr<[](const dfu::DfuProgress& p) {
          return fmt::format("DfuProgress(state={}, stats={}, message='{}')", dfu::dfu_state_text(p.state),
                             orvik::python::stats_repr(p.stats), p.message);
        }>();}

void orvik::python::ClassTraits<DfuManagerRecord>::define(ClassDef<DfuManagerRecord>& c) {
    c.doc("Python wrapper for DfuManager")
        .constructor<"DfuManager(device_id, config)", [](std::string device_id, dfu::DfuConfig config) {
          // The manager is created once per Python object, with its own copy of the configuration.
          // Later start_dfu calls on that object share this manager and so its abort flag.
          return DfuManagerRecord{std::make_shared<dfu::DfuManager>(std::move(device_id), config)};
        }>()
        .awaitable_method<"start_dfu($self, firmware_path, progress_callback)", orvik::python::start_dfu>(
            "Update the headset's firmware from the image file; progress_callback(DfuProgress) or None. Resolves "
            "to () on success; raises RuntimeError \"DFU failed: ...\" otherwise, at once while another update "
            "of the same device id runs.")
        .method<"abort_dfu($self)", orvik::python::abort_dfu>(
            "Ask a running update to stop at its next check point; sends nothing.")
        .repr<[](const DfuManagerRecord&) { return std::string("DfuManager"); }>();}

namespace orvik::python {

// Registers DfuState and DfuStats ahead of DfuProgress, whose getters return them, and DfuConfig
// ahead of the manager that takes one. The first failure stops the sequence with -1; classes added
// before it are not removed here.
int add_dfu_classes(PyObject* module) {
  if (add_class<dfu::DfuConfig>(module) < 0) return -1;
  if (add_class<dfu::DfuState>(module) < 0) return -1;
  if (add_class<dfu::DfuStats>(module) < 0) return -1;
  if (add_class<dfu::DfuProgress>(module) < 0) return -1;
  if (add_class<DfuManagerRecord>(module) < 0) return -1;
  return 0;
}

}  // namespace orvik::python
