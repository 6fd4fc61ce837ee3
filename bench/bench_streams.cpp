// Costs of the per-packet work of the receive side once a message is decoded:
//  - the loss counter update (lock-free atomics) against the same algorithm under a mutex;
//  - the message handler on an EEG packet (record, counter, engine feed before initialisation,
//    queueing), measured end to end until the callback has seen every packet, against calling
//    the same callback directly from the producer;
//  - the dispatcher hop alone (queue, consumer, blocking pool) against a direct call.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "model/msg_handler.hpp"
#include "model/packet_loss.hpp"
#include "utils/callback_dispatcher.hpp"

namespace {

namespace model = orvik::model;
namespace proto = orvik::proto;
namespace utils = orvik::utils;

// ---- loss counter ----------------------------------------------------------------------------

void BM_LossCounterAtomic(benchmark::State& state) {
  model::PacketLossCounter c(32);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    seq += (seq % 97 == 0) ? 64 : 32;  // an occasional gap
    model::record_packet_seq(c, seq);
  }
  benchmark::DoNotOptimize(c.lost.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LossCounterAtomic);

// Peer: the plain-field record with its mutex, as the counter was first laid out.
struct LockedCounter {
  std::mutex mu;
  std::uint64_t received = 0, lost = 0;
  std::uint32_t step = 32, last_seq = 0;
  bool started = false;
  void record(std::uint32_t seq) {
    std::lock_guard lock(mu);
    if (!started) {
      started = true;
      last_seq = seq;
      ++received;
      return;
    }
    const std::uint32_t expected = last_seq + step;
    if (seq == expected) {
      ++received;
    } else if (seq < expected) {
      received = 1;
      lost = 0;
    } else {
      lost += static_cast<std::uint32_t>(seq - last_seq - 1u) / step;
      ++received;
    }
    last_seq = seq;
  }
};

void BM_LossCounterMutexPeer(benchmark::State& state) {
  LockedCounter c;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    seq += (seq % 97 == 0) ? 64 : 32;
    c.record(seq);
  }
  benchmark::DoNotOptimize(c.lost);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LossCounterMutexPeer);

// ---- delivery --------------------------------------------------------------------------------

constexpr int kBatch = 512;  // below the queue capacity, so nothing is dropped

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long seen = 0;
  void add() {
    std::lock_guard lock(mu);
    ++seen;
    cv.notify_all();
  }
  void wait_for(long n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen >= n; });
  }
};

orvik::OrvikResp eeg_message(std::uint32_t seq) {
  orvik::OrvikResp r;
  auto* e = r.mutable_sensor_data()->mutable_eeg_data();
  e->set_seq_num(seq);
  e->set_sample_rate_hz(orvik::EegSampleRate_EegSampleRate256hz);
  for (int i = 0; i < 224; ++i) e->add_eeg_voltages(static_cast<float>(i));
  auto* s = e->mutable_electrode_status();
  for (auto* st : {s->mutable_m1(), s->mutable_t3(), s->mutable_a1(), s->mutable_m2(), s->mutable_t4(),
                   s->mutable_a2(), s->mutable_ref2()}) {
    st->set_aclq_state(orvik::EegContactState_EegContactGood);
    st->set_impedance(12.5f);
  }
  return r;
}

void BM_HandleEegThroughDispatcher(benchmark::State& state) {
  const std::string id = "bench-handler";
  Counter counter;
  utils::store_eeg_callback([&](const std::string&, model::EEGData d) {
    benchmark::DoNotOptimize(d.eeg_voltages.data());
    counter.add();
  });
  const orvik::OrvikResp msg = eeg_message(0);
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      proto::handle_device_message(id, proto::ProtoMessage(std::make_unique<orvik::OrvikResp>(msg)));
    }
    sent += kBatch;
    counter.wait_for(sent);
  }
  utils::store_eeg_callback({});
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HandleEegThroughDispatcher)->UseRealTime();

// Peer: the same decoded message turned into a record and handed to the callback inline.
void BM_HandleEegDirectCallPeer(benchmark::State& state) {
  Counter counter;
  auto callback = [&](const std::string&, model::EEGData d) {
    benchmark::DoNotOptimize(d.eeg_voltages.data());
    counter.add();
  };
  const orvik::OrvikResp msg = eeg_message(0);
  const std::string id = "bench-direct";
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto owned = std::make_unique<orvik::OrvikResp>(msg);
      callback(id, proto::eeg_record_from(std::move(*owned->mutable_sensor_data()->mutable_eeg_data())));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HandleEegDirectCallPeer)->UseRealTime();

void BM_DispatcherHop(benchmark::State& state) {
  Counter counter;
  utils::CallbackDispatcher<int> d("bench", [&](int) { counter.add(); });
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) d.dispatch(i);
    sent += kBatch;
    counter.wait_for(sent);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DispatcherHop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
