// The device-management core's request-response round trip, without the Python bridge: the
// C++ command API's factory_reset (send_and_wait) over a per-device write callback whose headset
// answers inline by feeding a response frame back, so one iteration is frame build, send,
// parse, match and resume.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "log/log.hpp"
#include "model/commands.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "runtime/runtime.hpp"

namespace {

orvik::runtime::Runtime& rt() {
  static orvik::runtime::Runtime r("bench", 4, 1);
  return r;
}

std::uint32_t read_msg_id(const std::vector<std::uint8_t>& f) {
  std::uint32_t v = 0;
  int shift = 0;
  for (std::size_t i = 13; i < f.size(); ++i) {
    v |= static_cast<std::uint32_t>(f[i] & 0x7F) << shift;
    if (!(f[i] & 0x80)) break;
    shift += 7;
  }
  return v;
}

// Response frames are built on first need and then reused, as a headset's firmware would.
std::vector<std::uint8_t> answer_for(std::uint32_t msg_id) {
  ::orvik::OrvikResp resp;
  resp.set_msg_id(msg_id);
  return orvik::proto::build_response_frame(resp).value();
}

void install_headset(const std::string& id) {
  orvik::model::set_device_write_callback(id, [](const std::string& dev, std::vector<std::uint8_t> chunk) {
    orvik::proto::feed_device_data(dev, answer_for(read_msg_id(chunk)));
  });
}

void BM_SendAndWaitRoundTrip(benchmark::State& state) {
  orvik::log::set_max_level(orvik::log::Level::Debug);  // records are formatted as in the module, then dropped (no logger)
  const std::string id = "bench-core";
  install_headset(id);
  for (auto _ : state) {
    std::promise<bool> done;
    rt().spawn([](std::string id, std::promise<bool>& done) -> asio::awaitable<void> {
      const bool answered = co_await orvik::model::factory_reset(id);
      done.set_value(answered);
    }(id, done));
    if (!done.get_future().get()) state.SkipWithError("no answer");
  }
  orvik::model::remove_device_write_callback(id);
  orvik::model::remove_device(id);
}
BENCHMARK(BM_SendAndWaitRoundTrip)->UseRealTime();

// Commands issued back to back inside one task: the round trip without the spawn and the
// handoff to the benchmark thread.
void BM_SendAndWaitInsideOneTask(benchmark::State& state) {
  orvik::log::set_max_level(orvik::log::Level::Debug);  // records are formatted as in the module, then dropped (no logger)
  const std::string id = "bench-core-task";
  install_headset(id);
  const int batch = 1000;
  for (auto _ : state) {
    std::promise<int> done;
    rt().spawn([](std::string id, int batch, std::promise<int>& done) -> asio::awaitable<void> {
      int ok = 0;
      for (int i = 0; i < batch; ++i) {
        ok += (co_await orvik::model::factory_reset(id)) ? 1 : 0;
      }
      done.set_value(ok);
    }(id, batch, done));
    if (done.get_future().get() != batch) state.SkipWithError("lost answers");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  orvik::model::remove_device_write_callback(id);
  orvik::model::remove_device(id);
}
BENCHMARK(BM_SendAndWaitInsideOneTask)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 concurrent commands over 10 devices; all must resolve.
void BM_ConcurrentCommandsTenDevices(benchmark::State& state) {
  orvik::log::set_max_level(orvik::log::Level::Debug);  // records are formatted as in the module, then dropped (no logger)
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back("bench-multi-" + std::to_string(i));
    install_headset(ids.back());
  }
  constexpr int kCommands = 10000;
  for (auto _ : state) {
    std::atomic<int> answered{0}, finished{0};
    std::promise<void> all;
    for (int i = 0; i < kCommands; ++i) {
      rt().spawn([](std::string id, std::atomic<int>& answered, std::atomic<int>& finished,
                    std::promise<void>& all) -> asio::awaitable<void> {
        if (co_await orvik::model::factory_reset(id)) ++answered;
        if (++finished == kCommands) all.set_value();
      }(ids[i % 10], answered, finished, all));
    }
    all.get_future().get();
    if (answered != kCommands) state.SkipWithError("lost commands");
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
  for (auto& id : ids) {
    orvik::model::remove_device_write_callback(id);
    orvik::model::remove_device(id);
  }
}
BENCHMARK(BM_ConcurrentCommandsTenDevices)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
