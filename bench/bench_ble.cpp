// The built-in central over the simulated radio: a 600-byte frame through write_value
// (lookup, characteristic choice, per-peripheral frame lock, chunking) against the same
// chunks written straight to the platform peripheral; and a device-information round trip
// through the central and the virtual headset against the same command over a callback
// transport whose headset answers inline.
#include <benchmark/benchmark.h>

#include <future>

#include "ble/lib.hpp"
#include "kx-ble-core/src/adapter.hpp"
#include "kx-ble-core/src/platform/sim.hpp"
#include "kx-ble-core/src/write.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "runtime/runtime.hpp"
#include "testing/sim_headset.hpp"

namespace {

namespace sim = kx_ble_core::platform::sim;
namespace platform = kx_ble_core::platform;

constexpr const char* kHeadset = "0f3a5c2e-1b7d-4e9a-8c21-5d6e7f809a1b";

// The runtime is allocated once and never deleted, so no destructor runs for it at process exit.
// Every benchmark in this program that spawns a task shares it.
orvik::runtime::Runtime& rt() {
  static auto* r = new orvik::runtime::Runtime("bench-ble", 4, 1);
  return *r;
}

// Bridges a coroutine to the blocking benchmark thread: a wrapper task awaits it on the runtime
// and hands the result over through a promise. The promise lives on this stack frame and the
// wrapper holds only a reference, so the wait in fut.get() is what keeps it alive long enough.
template <typename T>
T run(asio::awaitable<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  // The lambda captures nothing on purpose. Coroutine parameters are kept in the coroutine frame,
  // while captures would vanish with the temporary lambda at the first suspension.
  rt().spawn([](asio::awaitable<T> task, std::promise<T>& done) -> asio::awaitable<void> {
    done.set_value(co_await std::move(task));
  }(std::move(task), done));
  return fut.get();
}

// A separate overload is needed because a void co_await yields nothing to pass to set_value; here
// the promise is fulfilled only after the task has finished.
void run(asio::awaitable<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  rt().spawn([](asio::awaitable<void> task, std::promise<void>& done) -> asio::awaitable<void> {
    co_await std::move(task);
    done.set_value();
  }(std::move(task), done));
  fut.get();
}

platform::Uuid headset_id() { return kx_ble_core::c_utils::parse_peripheral_id(kHeadset).value(); }

// One connected virtual headset, set up once per process.
void connected_headset(bool answer) {
  // The two flags remember which configuration is in place. A call with the same answer value
  // returns at once, while a different value resets the simulator and repeats the whole setup, so
  // the benchmarks can run in any order.
  static bool done = false;
  static bool answering = false;
  if (done && answering == answer) return;
  kx_ble_core::platform::select_backend(kx_ble_core::platform::Backend::Simulator);
  sim::reset();
  sim::HeadsetConfig cfg;
  cfg.id = headset_id();
  cfg.answer_requests = answer;
  // The headset has to be registered before connect_peripheral below asks for it by the same id.
  sim::add_virtual_headset(cfg);
  if (!run(orvik::ble::initialize_central_adapter()).ok()) std::abort();
  if (!run(orvik::ble::connect_peripheral(kHeadset)).ok()) std::abort();
  // Recorded only after both steps succeeded; a failed setup has already aborted the process.
  done = true;
  answering = answer;
}

void BM_WriteValue600(benchmark::State& state) {
  connected_headset(false);
  const std::vector<std::uint8_t> frame(600, 0x5a);
  for (auto _ : state) {
    run(kx_ble_core::write::write_value(kHeadset, frame, true));
    // Clearing happens inside the timed loop here and in BM_DirectChunks600, so both figures
    // include its cost and stay comparable.
    sim::clear_writes(headset_id());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
// Real time is the useful measure because the work runs on the runtime's threads while the
// benchmark thread mostly blocks in run, where its own CPU time would miss it.
BENCHMARK(BM_WriteValue600)->UseRealTime();

// Peer: the same three chunks written directly on the peripheral.
asio::awaitable<void> direct_chunks(std::shared_ptr<platform::Peripheral> p, const std::vector<std::uint8_t>* frame) {
  const platform::Characteristic c{sim::kHeadsetWrite, sim::kHeadsetService, platform::WRITE_WITHOUT_RESPONSE};
  // For the 600-byte frame, at takes the values 0, 244 and 488, giving pieces of 244, 244 and 112
  // bytes. An empty frame would write nothing.
  for (std::size_t at = 0; at < frame->size(); at += 244) {
    std::size_t n = std::min<std::size_t>(244, frame->size() - at);
    std::vector<std::uint8_t> piece(frame->begin() + at, frame->begin() + at + n);
    (void)co_await p->write(c, std::move(piece), platform::WriteType::WithoutResponse);
  }
}

void BM_DirectChunks600(benchmark::State& state) {
  connected_headset(false);
  auto central = kx_ble_core::adapter::get_platform_central();
  // The peripheral is resolved once before the loop, so its lookup is not part of the measured
  // time.
  auto p = run(central->adapter().peripheral(headset_id())).value();
  const std::vector<std::uint8_t> frame(600, 0x5a);
  for (auto _ : state) {
    // Passing the address of frame works because run does not return until the coroutine is done
    // with it.
    run(direct_chunks(p, &frame));
    sim::clear_writes(headset_id());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DirectChunks600)->UseRealTime();

void BM_DeviceInfoOverCentral(benchmark::State& state) {
  // The headset must answer here, since the request waits for a response. This differs from the
  // write benchmarks, so the headset is normally set up again.
  connected_headset(true);
  for (auto _ : state) {
    auto serial = run(orvik::model::request_device_info(kHeadset));
    if (!serial) state.SkipWithError("no answer");
    sim::clear_writes(headset_id());
  }
}
BENCHMARK(BM_DeviceInfoOverCentral)->UseRealTime();

// Peer: the same command over a callback transport answered inline.
void BM_DeviceInfoOverCallbackTransport(benchmark::State& state) {
  const std::string id = "bench-callback-headset";
  orvik::model::set_device_write_callback(id, [](const std::string& dev, std::vector<std::uint8_t> chunk) {
    std::uint32_t msg_id = 0;
    int shift = 0;
    // Decodes a base-128 varint that starts at byte 13: seven bits per byte, lowest group first,
    // ending at the first byte without the 0x80 bit. For example, AC 02 gives 0x2C + (2 << 7) =
    // 300. A chunk of 13 bytes or fewer leaves the id at 0.
    for (std::size_t i = 13; i < chunk.size(); ++i) {
      msg_id |= static_cast<std::uint32_t>(chunk[i] & 0x7F) << shift;
      if (!(chunk[i] & 0x80)) break;
      shift += 7;
    }
    ::orvik::OrvikResp resp;
    // The id is echoed so that the answer can be matched to the request that is waiting for it.
    resp.set_msg_id(msg_id);
    resp.mutable_device_info()->set_serial_number("SIM-000001");
    orvik::proto::feed_device_data(dev, orvik::proto::build_response_frame(resp).value());
  });
  for (auto _ : state) {
    auto serial = run(orvik::model::request_device_info(id));
    if (!serial) state.SkipWithError("no answer");
  }
  orvik::model::remove_device_write_callback(id);
}
BENCHMARK(BM_DeviceInfoOverCallbackTransport)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
