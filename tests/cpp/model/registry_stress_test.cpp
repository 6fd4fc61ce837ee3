/*
 * Hammers the process-wide device and parser registries from several threads, then checks that
 * they still agree. Six threads pick random operations on four shared ids until a flag stops them,
 * while commands run as coroutines on a runtime. After the threads have joined and the commands
 * have ended, each id must have both a state and a parser, or neither.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace model = orvik::model;
namespace proto = orvik::proto;

// Creation, removal, feeding, names, transports and commands racing on a few ids. Whatever
// the interleaving, a device has a parser exactly while it has a state, commands end, and
// nothing crashes (this runs under ASan and UBSan too).
TEST(RegistryStress, RacingUseAndRemovalKeepsStateAndParserTogether) {
  orvik::runtime::Runtime rt("stress", 4, 1);
  const std::vector<std::string> ids = {"s-a", "s-b", "s-c", "s-d"};
  ::orvik::OrvikResp resp;
  resp.set_msg_id(5);
  const auto frame = proto::build_response_frame(resp).value();
  std::atomic<bool> stop{false};
  std::atomic<int> commands_done{0}, commands_started{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Seeding by thread index repeats each thread's choices from run to run; only the
      // interleaving varies.
      std::mt19937 rng(t);
      while (!stop) {
        const std::string& id = ids[rng() % ids.size()];
        switch (rng() % 7) {
          case 0: model::get_or_create_device_state(id); break;
          case 1: model::remove_device(id); break;
          // Feeds a prefix of 1 byte up to the whole frame, so parsers meet cut-off frames as well
          // as complete ones.
          case 2: proto::feed_device_data(id, {frame.begin(), frame.begin() + (rng() % frame.size()) + 1}); break;
          case 3: model::store_device_name(id, "OV-" + std::to_string(rng() % 100)); break;
          case 4: (void)model::short_name_for_device(id); break;
          case 5:
            model::set_device_write_callback(id, [](const std::string& dev, std::vector<std::uint8_t>) {
              if (dev.back() == 'a') model::remove_device(dev);  // a write function removing its own device
            });
            break;
          case 6:
            // Counted before the spawn, so commands_done can never overtake commands_started.
            ++commands_started;
            // The id is passed by value and so lives in the coroutine's own frame; a capture would
            // belong to the temporary lambda, which is gone once the command suspends.
            rt.spawn([](std::string id, std::atomic<int>& done) -> asio::awaitable<void> {
              ::orvik::OrvikReq req;
              req.set_factory_reset(true);
              co_await model::send_and_wait(id, std::move(req), 20);
              ++done;
            }(id, commands_done));
            break;
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();
  // Commands may outlast the threads that spawned them, so allow up to 300 * 10 ms = 3 s before
  // comparing the counts.
  for (int i = 0; i < 300 && commands_done < commands_started; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(commands_done.load(), commands_started.load());
  for (const auto& id : ids) {
    EXPECT_EQ(model::find_device_state(id) != nullptr, proto::msg_parsers().find(id) != nullptr) << id;
    // The registries outlive the test, so both callback and device are taken out for whatever runs
    // next.
    model::remove_device_write_callback(id);
    model::remove_device(id);
  }
}

}  // namespace
