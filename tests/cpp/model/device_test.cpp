/*
 * Tests the device layer: the registry of device states, short names, the send path, and the
 * matching of responses to waiting commands. Frames leave through a write callback or a central
 * adapter, and answers come back through feed_device_data to the waiter registered for their
 * msg_id. Callbacks, MTU, central and registry are process-wide, so a test works on device ids of
 * its own and the fixture resets the MTU around each case. Callbacks that capture locals must be
 * removed before those locals go out of scope.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ble/lib.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "kx-ble-core/src/state.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "model/unicode.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvik/msg_builder.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::runtime::Runtime;
namespace model = orvik::model;
namespace proto = orvik::proto;

constexpr std::string_view kDeviceTarget = "orvik_sdk::model::device";

using orvik::testing::run;
using orvik::testing::test_runtime;

// Counts records whose whole text equals the message. Tests use it where something must happen
// exactly once, which a yes-or-no check could not show.
int count_logged(std::string_view message, std::string_view target = {}) {
  auto msgs = orvik::testing::captured_messages(target);
  return static_cast<int>(std::count(msgs.begin(), msgs.end(), std::string(message)));
}

// Collects frames out of the chunks a write callback receives.
struct FrameCollector {
  // Guards the buffer, since concurrent commands may call the write callback from several threads.
  std::mutex mu;
  std::vector<std::uint8_t> buf;
  std::vector<std::size_t> chunk_sizes;
  // Returns every request completed by this chunk.
  std::vector<::orvik::OrvikReq> add(const std::vector<std::uint8_t>& chunk) {
    std::lock_guard lock(mu);
    chunk_sizes.push_back(chunk.size());
    buf.insert(buf.end(), chunk.begin(), chunk.end());
    std::vector<::orvik::OrvikReq> out;
    while (buf.size() >= 12) {
      // Little-endian payload length; together with the 12-byte header and the 2-byte CRC it gives
      // the size of the whole frame.
      const std::size_t len = buf[7] | (buf[8] << 8);
      if (buf.size() < 12 + len + 2) break;
      ::orvik::OrvikReq req;
      EXPECT_TRUE(req.ParseFromArray(buf.data() + 12, static_cast<int>(len)));
      out.push_back(req);
      // Removes the whole frame so that the loop finds the next header at index 0.
      buf.erase(buf.begin(), buf.begin() + 12 + len + 2);
    }
    return out;
  }
};

std::vector<std::uint8_t> response_frame(const ::orvik::OrvikResp& resp) {
  auto f = proto::build_response_frame(resp);
  EXPECT_TRUE(f.ok());
  return f.value();
}

// A headset on the other end of a callback transport: answers every request from another
// thread after a short delay, echoing its msg_id.
struct AnsweringHeadset {
  // The callback keeps this object's address, so the headset must stay where it was built until
  // its destructor has removed the callback.
  explicit AnsweringHeadset(std::string id) : device_id(std::move(id)) {
    model::set_device_write_callback(device_id, [this](const std::string& dev, std::vector<std::uint8_t> chunk) {
      for (auto& req : frames.add(chunk)) {
        {
          // Recorded before the answering thread starts, so whoever holds an answer can rely on
          // its request being in seen.
          std::lock_guard lock(mu);
          seen.push_back(req);
        }
        ::orvik::OrvikResp resp;
        resp.set_msg_id(req.msg_id());
        // An error code on every answer lets the tests show that send_and_wait hands back a
        // response whatever its code.
        resp.set_err_code(::orvik::ErrCode_ParamError);
        // The detached thread owns copies of the device id and the frame and does not touch the
        // headset, which may be gone by the time the thread runs.
        std::thread([dev, frame = response_frame(resp)] {
          std::this_thread::sleep_for(2ms);
          proto::feed_device_data(dev, frame);
        }).detach();
      }
    });
  }
  ~AnsweringHeadset() {
    model::remove_device_write_callback(device_id);
    model::remove_device(device_id);
  }
  std::string device_id;
  FrameCollector frames;
  std::mutex mu;
  std::vector<::orvik::OrvikReq> seen;
};

// Gives every test captured logs, an installed central transport and the default MTU. The MTU is
// process-wide, so it is reset before and after each test: a test that changes it, or fails
// halfway, does not affect the next.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::testing::capture_logs();
    // The transport-order case hands a central of its own to the send path.
    orvik::ble::install_central_transport();
    kx_ble_core::connect::set_mtu(kx_ble_core::DEFAULT_MTU);
  }
  void TearDown() override { kx_ble_core::connect::set_mtu(kx_ble_core::DEFAULT_MTU); }
};

// ---- registry --------------------------------------------------------------------------------

TEST_F(DeviceTest, ConcurrentFirstUseCreatesOneStateOneParserAndOneListener) {
  const std::string id = "concurrent-dev";
  std::vector<std::shared_ptr<model::DeviceState>> got(8);
  std::vector<std::thread> threads;
  // Holds all threads back until every one has been created, so that their first calls for the id
  // overlap as much as possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = model::get_or_create_device_state(id);
    });
  go = true;
  for (auto& t : threads) t.join();
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_NE(proto::msg_parsers().find(id), nullptr);
  EXPECT_EQ(count_logged("Created new device state and parser for: concurrent-dev", kDeviceTarget), 1);
  // Off the runtime threads the listener starts asynchronously. The pause lets it log, and would
  // also give a wrongly started second one time to be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count_logged("Message listener started for device: concurrent-dev", kDeviceTarget), 1);
  model::remove_device(id);
}

// On a runtime thread the listener starts at once on the creating thread and logs; that must
// happen after the registry lock is released (the lock check aborts otherwise).
TEST_F(DeviceTest, CreationOnARuntimeThreadStartsTheListenerOutsideTheRegistryLock) {
  const std::string id = "runtime-created-dev";
  // The id is passed as a parameter and not captured: parameters are kept in the coroutine frame,
  // while captures live in the lambda object, a temporary that dies at the end of this statement.
  auto st = orvik::testing::run([](std::string id) -> asio::awaitable<std::shared_ptr<model::DeviceState>> {
    co_return model::get_or_create_device_state(id);
  }(id));
  ASSERT_NE(st, nullptr);
  // No pause is needed here, since the listener has logged by the time the creating call returns.
  EXPECT_EQ(count_logged("Message listener started for device: runtime-created-dev", kDeviceTarget), 1);
  model::remove_device(id);
}

// A removal between publishing a state and storing its listener must not leave that listener
// running: creation and removal race, and every created state's listener ends.
TEST_F(DeviceTest, ListenersOfDevicesRemovedDuringCreationEnd) {
  const std::string id = "racing-remove-dev";
  // One round hits the narrow window only by chance, so the race is repeated many times.
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> go{false};
    std::thread remover([&] {
      while (!go) std::this_thread::yield();
      model::remove_device(id);
    });
    go = true;
    auto st = model::get_or_create_device_state(id);
    remover.join();
    // If the remover ran before the creation, the device still exists at this point. This second
    // removal makes every round end with the device removed.
    model::remove_device(id);
    // The slot is reached through st, which still holds the state after the registry has dropped
    // it.
    auto slot = st->listener_task;
    std::lock_guard lock(slot->mu);
    EXPECT_TRUE(slot->removed);
    EXPECT_FALSE(slot->handle.has_value());  // taken by the removal, or aborted by the creator
  }
}

TEST_F(DeviceTest, RemoveDeviceDropsStateAndParserAbortsTheListenerAndLogs) {
  const std::string id = "removed-dev";
  auto st = model::get_or_create_device_state(id);
  model::store_device_name(id, "OV1B-ABCDE");
  // A non-zero count marks the old state, so that the fresh one further down can be told apart
  // from it.
  st->eeg_loss->received = 5;
  std::this_thread::sleep_for(20ms);
  auto listener = st->listener_task;
  model::remove_device(id);
  EXPECT_EQ(model::find_device_state(id), nullptr);
  EXPECT_EQ(proto::msg_parsers().find(id), nullptr);
  EXPECT_FALSE(model::stored_device_name(id).has_value());
  EXPECT_TRUE(orvik::testing::logged("Removing device: removed-dev", kDeviceTarget));
  EXPECT_TRUE(orvik::testing::logged("Aborted message listener for device: removed-dev", kDeviceTarget));
  EXPECT_TRUE(orvik::testing::logged("Device removed (state + parser): removed-dev", kDeviceTarget));
  // A later use starts afresh.
  auto again = model::get_or_create_device_state(id);
  // st still owns the old state, so its address cannot have been reused and different pointers
  // really mean different states.
  EXPECT_NE(again, st);
  EXPECT_EQ(again->eeg_loss->received, 0u);
  EXPECT_EQ(again->eeg_loss->step, 32u);
  EXPECT_EQ(again->imu_loss->step, 1u);
  model::remove_device(id);
  // Removing an id that does not exist only logs.
  orvik::testing::clear_logs();
  model::remove_device("never-there");
  EXPECT_TRUE(orvik::testing::logged("Device removed (state + parser): never-there", kDeviceTarget));
  EXPECT_FALSE(orvik::testing::logged("Aborted message listener for device: never-there", kDeviceTarget));
}

TEST_F(DeviceTest, AnEmptyNameNeitherCreatesTheDeviceNorClearsAStoredName) {
  model::store_device_name("empty-name-dev", "");
  EXPECT_EQ(model::find_device_state("empty-name-dev"), nullptr);
  model::store_device_name("named-dev", "First");
  model::store_device_name("named-dev", "");
  EXPECT_EQ(model::stored_device_name("named-dev"), "First");
  model::remove_device("named-dev");
}

struct ShortNameCase {
  const char* id;
  const char* name;  // nullptr: no stored name
  const char* want;
};

// Combines the fixture's set-up with a table parameter; TestWithParam cannot be used because
// DeviceTest already derives from Test.
class ShortName : public DeviceTest, public ::testing::WithParamInterface<ShortNameCase> {};

// A stored name loses its recognised prefix, and the rest is upper-cased: "le-ov1b-3a5f8" gives
// "3A5F8". A name without such a prefix stays as it is. With no stored name the last five bytes of
// the id are used, so "a1b2c3d4e5f6" gives "4E5F6" and a shorter id is used whole.
TEST_P(ShortName, FollowsThePrefixRuleOrTheIdTail) {
  const auto& c = GetParam();
  if (c.name != nullptr) model::store_device_name(c.id, c.name);
  EXPECT_EQ(model::short_name_for_device(c.id), c.want);
  if (c.name == nullptr) {
    EXPECT_EQ(model::find_device_state(c.id), nullptr) << "must not create the device";
  }
  model::remove_device(c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortName,
    ::testing::Values(ShortNameCase{"s1", "OV1B-3A5F8", "3A5F8"}, ShortNameCase{"s2", "le-ov1b-3a5f8", "3A5F8"},
                      ShortNameCase{"s3", "OV-12", "12"}, ShortNameCase{"s4", "My Headset", "My Headset"},
                      ShortNameCase{"s5", "ov", "OV"}, ShortNameCase{"s6", "ov1b-x", "X"},
                      ShortNameCase{"s7", "OVX", "OVX"}, ShortNameCase{"s8", "ov-straße", "STRASSE"},
                      ShortNameCase{"a1b2c3d4e5f6", nullptr, "4E5F6"}, ShortNameCase{"ab", nullptr, "AB"},
                      ShortNameCase{"abcd", nullptr, "ABCD"}, ShortNameCase{"abcde", nullptr, "ABCDE"},
                      // the last five bytes start inside "é": the cut moves to the next character
                      ShortNameCase{"xxxxxé1234", nullptr, "1234"}));

// In a full mapping one character can become several: "ß" turns into "SS" and the ligature "ﬁ"
// into "FI". The output can therefore be longer than the input, which a character-by-character
// conversion could not deliver.
TEST(Unicode, UpperCasingMatchesFullMappings) {
  EXPECT_EQ(model::to_upper_full("straße"), "STRASSE");
  EXPECT_EQ(model::to_upper_full("ǆemal"), "ǄEMAL");
  EXPECT_EQ(model::to_upper_full("ﬁx ὒ"), "FIX Υ̓̀");
  EXPECT_EQ(model::to_upper_full("ab\xff"), "AB\xff");  // invalid bytes pass through
}

// ---- send path -------------------------------------------------------------------------------

struct ChunkCase {
  std::size_t mtu;
  std::size_t frame_len;
  std::vector<std::size_t> chunks;
};

class Chunking : public DeviceTest, public ::testing::WithParamInterface<ChunkCase> {};

// The chunk size is the MTU less 3 bytes. With an MTU of 247 a 300-byte frame goes out as 244 and
// 56 bytes.
TEST_P(Chunking, PerDeviceWriteCallbackGetsMtuSizedChunksInOrder) {
  const auto& c = GetParam();
  kx_ble_core::connect::set_mtu(c.mtu);
  std::vector<std::vector<std::uint8_t>> calls;
  model::set_device_write_callback("chunk-dev", [&](const std::string& id, std::vector<std::uint8_t> b) {
    EXPECT_EQ(id, "chunk-dev");
    calls.push_back(std::move(b));
  });
  std::vector<std::uint8_t> frame(c.frame_len);
  // Neighbouring bytes differ, so chunks that were swapped, repeated or lost would make the joined
  // bytes differ from the frame.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  auto r = run(model::send_to_device("chunk-dev", frame));
  EXPECT_TRUE(r.ok());
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> joined;
  for (auto& b : calls) {
    sizes.push_back(b.size());
    joined.insert(joined.end(), b.begin(), b.end());
  }
  EXPECT_EQ(sizes, c.chunks);
  EXPECT_EQ(joined, frame);
  // The callback refers to the local calls vector and must be gone before the test returns.
  model::remove_device_write_callback("chunk-dev");
}

// The 244-byte frame fills its chunk exactly and must not be followed by an empty one. At MTU 23,
// 45 bytes split into 20, 20 and 5.
INSTANTIATE_TEST_SUITE_P(Table, Chunking,
                         ::testing::Values(ChunkCase{247, 300, {244, 56}}, ChunkCase{247, 30, {30}},
                                           ChunkCase{247, 244, {244}}, ChunkCase{23, 45, {20, 20, 5}},
                                           ChunkCase{517, 600, {514, 86}}));

TEST(ChunkSize, NeverBelowTwenty) {
  // 22 - 3 would be 19, which is raised to the floor of 20. From 23 upwards the subtraction alone
  // decides, so 24 gives 21.
  EXPECT_EQ(model::chunk_size_for_mtu(22), 20u);
  EXPECT_EQ(model::chunk_size_for_mtu(23), 20u);
  EXPECT_EQ(model::chunk_size_for_mtu(24), 21u);
  EXPECT_EQ(model::chunk_size_for_mtu(247), 244u);
}

TEST_F(DeviceTest, MtuOutsideTheRangeOnlyWarns) {
  kx_ble_core::connect::set_mtu(517);
  EXPECT_EQ(kx_ble_core::connect::get_mtu(), 517u);
  // 518 and 22 lie just outside the accepted range, so each is dropped with a warning and the 517
  // set before stays in force.
  kx_ble_core::connect::set_mtu(518);
  kx_ble_core::connect::set_mtu(22);
  EXPECT_EQ(kx_ble_core::connect::get_mtu(), 517u);
  EXPECT_TRUE(orvik::testing::logged("MTU value too large, ignoring.", "kx_ble_core::connect"));
  EXPECT_TRUE(orvik::testing::logged("MTU value too small, ignoring.", "kx_ble_core::connect"));
}

// Stands in for the central adapter and keeps each frame it is given, so that tests can see
// whether it arrived whole.
class RecordingCentral final : public kx_ble_core::adapter::CentralAdapter {
 public:
  asio::awaitable<void> write_value(const std::string& id, std::vector<std::uint8_t> frame) override {
    std::lock_guard lock(mu);
    writes.emplace_back(id, std::move(frame));
    co_return;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> writes;
};

// Adds the transports from the lowest priority to the highest. After each step the new one must
// receive the frame, and the counts of the earlier ones must stay as they were.
TEST_F(DeviceTest, TransportOrderPerDeviceThenProcessWideThenCentralElseError) {
  const std::vector<std::uint8_t> frame(50, 0xAB);
  // Nothing registered, no adapter.
  auto none = run(model::send_to_device("order-dev", frame));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No write callback and no central adapter — cannot send to order-dev");

  auto central = std::make_shared<RecordingCentral>();
  kx_ble_core::adapter::set_central(central);
  EXPECT_TRUE(run(model::send_to_device("order-dev", frame)).ok());
  ASSERT_EQ(central->writes.size(), 1u);
  EXPECT_EQ(central->writes[0].second, frame);

  std::vector<std::size_t> global_calls;
  model::set_write_callback([&](const std::string&, std::vector<std::uint8_t> b) { global_calls.push_back(b.size()); });
  EXPECT_TRUE(run(model::send_to_device("order-dev", frame)).ok());
  EXPECT_EQ(global_calls, std::vector<std::size_t>{50});  // the whole frame, once
  EXPECT_EQ(central->writes.size(), 1u);

  int per_device = 0;
  model::set_device_write_callback("order-dev", [&](const std::string&, std::vector<std::uint8_t>) { ++per_device; });
  EXPECT_TRUE(run(model::send_to_device("order-dev", frame)).ok());
  // One call is enough because 50 bytes fit into a single chunk here.
  EXPECT_EQ(per_device, 1);
  EXPECT_EQ(global_calls.size(), 1u);

  // The callbacks capture locals of this test, so they are all unregistered before it ends. The
  // last send must then fail as the first one did.
  model::remove_device_write_callback("order-dev");
  model::set_write_callback(nullptr);
  kx_ble_core::adapter::set_central(nullptr);
  EXPECT_FALSE(run(model::send_to_device("order-dev", frame)).ok());
}

TEST_F(DeviceTest, ACallbackRemovedMidFrameGetsNoFurtherChunks) {
  // An MTU of 23 gives 20-byte chunks, so the 100 bytes would take five calls if the callback
  // stayed registered.
  kx_ble_core::connect::set_mtu(23);
  int calls = 0;
  model::set_device_write_callback("mid-dev", [&](const std::string& id, std::vector<std::uint8_t>) {
    if (++calls == 2) model::remove_device_write_callback(id);  // a write function may call back in
  });
  // The send still reports success, although the callback was removed after the second chunk.
  EXPECT_TRUE(run(model::send_to_device("mid-dev", std::vector<std::uint8_t>(100))).ok());
  EXPECT_EQ(calls, 2);
}

// ---- request-response ------------------------------------------------------------------------

TEST_F(DeviceTest, ConcurrentCommandsOnOneDeviceGetDistinctIdsAndTheirOwnAnswers) {
  AnsweringHeadset headset("rr-dev");
  constexpr int kCommands = 20;
  std::vector<std::future<proto::Response>> futs;
  // Sized once and never resized, because each coroutine holds a reference to its promise.
  std::vector<std::promise<proto::Response>> proms(kCommands);
  for (int i = 0; i < kCommands; ++i) {
    futs.push_back(proms[i].get_future());
    // The promise goes in as a parameter, since the lambda object itself is a temporary that does
    // not outlive this statement.
    test_runtime().spawn([](std::promise<proto::Response>& p) -> asio::awaitable<void> {
      ::orvik::OrvikReq req;
      req.set_get_product_id(true);
      p.set_value(co_await model::send_and_wait("rr-dev", std::move(req), 2000));
    }(proms[i]));
  }
  std::set<std::uint32_t> ids;
  for (auto& f : futs) {
    auto r = f.get();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->err_code(), ::orvik::ErrCode_ParamError);  // returned whatever its err_code
    ids.insert(r->msg_id());
  }
  // A set drops duplicates, so 20 entries mean 20 different ids.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCommands));
  std::set<std::uint32_t> sent;
  // Every future has resolved by now, and a request is recorded before its answer is sent, so the
  // list is complete.
  for (auto& req : headset.seen) sent.insert(req.msg_id());
  EXPECT_EQ(sent, ids);  // each resolved with the answer to its own id
  // A waiter must leave the pending table once it is answered.
  EXPECT_EQ(model::find_response_router("rr-dev")->pending()->size(), 0u);
}

TEST_F(DeviceTest, ADeviceThatNeverAnswersTimesOutAndLeavesNoPendingEntry) {
  int writes = 0;
  // Accepts every chunk without answering, so the send succeeds and only the time-out can end the
  // wait.
  model::set_device_write_callback("silent-dev", [&](const std::string&, std::vector<std::uint8_t>) { ++writes; });
  ::orvik::OrvikReq req;
  req.set_factory_reset(true);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(model::send_and_wait("silent-dev", req, 150));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(r, nullptr);
  EXPECT_GE(writes, 1);
  EXPECT_EQ(model::find_response_router("silent-dev")->pending()->size(), 0u);
  // The msg_id in the warning comes from the shared counter and cannot be known here, so only the
  // text before and after it is checked.
  bool warned = false;
  for (auto& m : orvik::testing::captured_messages(kDeviceTarget))
    warned |= m.starts_with("⏰ send_and_wait timeout: device_id=silent-dev, msg_id=") && m.ends_with(", timeout=150ms");
  EXPECT_TRUE(warned);
  model::remove_device_write_callback("silent-dev");
  model::remove_device("silent-dev");
}

TEST_F(DeviceTest, NoTransportLogsTheSendErrorAndStillCreatesTheDevice) {
  ::orvik::OrvikReq req;
  req.set_get_runtime_info(true);
  auto r = run(model::send_and_wait("no-transport-dev", req, 2000));
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(orvik::testing::logged(
      "Failed to send command: No write callback and no central adapter — cannot send to no-transport-dev", kDeviceTarget));
  // The failed send still leaves the device registered, but its pending entry has been taken out
  // again.
  ASSERT_NE(model::find_device_state("no-transport-dev"), nullptr);
  EXPECT_EQ(model::find_response_router("no-transport-dev")->pending()->size(), 0u);
  model::remove_device("no-transport-dev");
}

TEST_F(DeviceTest, ReplacingAPendingSenderClosesTheOldWaiter) {
  proto::PendingRequests pending;
  auto [tx1, rx1] = orvik::runtime::oneshot<proto::Response>();
  auto [tx2, rx2] = orvik::runtime::oneshot<proto::Response>();
  // The key joins the device id and the msg_id with an underscore, so "AA" and 7 give "AA_7".
  model::register_pending_request(pending, "AA", 7, std::move(tx1));
  EXPECT_EQ(pending.keys(), std::vector<std::string>{"AA_7"});
  // The same key again replaces the first sender. Dropping that sender closes its channel, so the
  // old waiter wakes at once with Closed instead of running into its time-out.
  model::register_pending_request(pending, "AA", 7, std::move(tx2));
  EXPECT_EQ(rx1.receive_blocking(1s).status, orvik::runtime::RecvStatus::Closed);
  model::remove_pending_request(pending, "AA", 7);
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_EQ(rx2.receive_blocking(1s).status, orvik::runtime::RecvStatus::Closed);
}

TEST_F(DeviceTest, MatcherIgnoresRequestsAndLogsUnmatchedResponsesWithTheWaitingKeys) {
  proto::RequestResponseHandler rr;
  auto [tx, rx] = orvik::runtime::oneshot<proto::Response>();
  model::register_pending_request(*rr.pending(), "dev", 5, std::move(tx));

  auto req = std::make_unique<::orvik::OrvikReq>();
  // The same id as the waiter has: a request must be ignored even when its number matches, and the
  // waiter must stay in place.
  req->set_msg_id(5);
  EXPECT_FALSE(rr.handle("dev", proto::ProtoMessage(std::move(req))));
  EXPECT_EQ(rr.pending()->size(), 1u);

  auto other = std::make_unique<::orvik::OrvikResp>();
  other->set_msg_id(6);
  EXPECT_FALSE(rr.handle("dev", proto::ProtoMessage(std::move(other))));
  EXPECT_TRUE(orvik::testing::logged(
      "⚠ RR: received response msg_id=6 but no waiter found. Waiting keys: [\"dev_5\"], device_id=dev",
      "orvik_sdk::proto::request_response_handler"));

  auto match = std::make_unique<::orvik::OrvikResp>();
  match->set_msg_id(5);
  match->set_err_code(::orvik::ErrCode_Busy);
  // handle returns false for a match as well, so the return value does not tell whether a waiter
  // was found; the log and the channel do.
  EXPECT_FALSE(rr.handle("dev", proto::ProtoMessage(std::move(match))));
  EXPECT_TRUE(orvik::testing::logged("✓ RR: matched response msg_id=5 for device=dev",
                                     "orvik_sdk::proto::request_response_handler"));
  auto got = rx.receive_blocking(1s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got.value)->err_code(), ::orvik::ErrCode_Busy);
  EXPECT_EQ(rr.pending()->size(), 0u);
}

TEST_F(DeviceTest, BroadcastHandlerWarnsWithoutAListenerAndALaggingListenerGoesOn) {
  {
    // The only receiver is moved into an inner scope and destroyed there, which leaves a sender
    // that nobody listens to.
    auto [tx, rx] = orvik::runtime::broadcast<proto::DeviceMessage>(proto::BROADCAST_CAPACITY);
    { auto gone = std::move(rx); }
    proto::BroadcastHandler bh(std::move(tx));
    auto resp = std::make_unique<::orvik::OrvikResp>();
    resp->set_msg_id(3);
    EXPECT_FALSE(bh.handle("lonely", proto::ProtoMessage(std::move(resp))));
    bool warned = false;
    for (auto& m : orvik::testing::captured_messages("orvik_sdk::proto::broadcast_handler"))
      warned |= m.starts_with("Failed to broadcast message: SendError(DeviceMessage { device_id: \"lonely\", message: OrvikResp(");
    EXPECT_TRUE(warned);
  }
  auto [tx, rx] = orvik::runtime::broadcast<proto::DeviceMessage>(proto::BROADCAST_CAPACITY);
  proto::BroadcastHandler bh(std::move(tx));
  // Ten more than the channel can hold, so the ten oldest messages, ids 0 to 9, are overwritten
  // before the receiver reads anything.
  const std::uint32_t total = proto::BROADCAST_CAPACITY + 10;
  for (std::uint32_t i = 0; i < total; ++i) {
    auto resp = std::make_unique<::orvik::OrvikResp>();
    resp->set_msg_id(i);
    bh.handle("busy", proto::ProtoMessage(std::move(resp)));
  }
  // The first read reports the gap of 10 instead of a message. The receiver stays usable, and the
  // next read gives the oldest message still held, id 10.
  auto lag = rx.receive_blocking(1s);
  EXPECT_EQ(lag.status, orvik::runtime::RecvStatus::Lagged);
  EXPECT_EQ(lag.missed, 10u);
  auto next = rx.receive_blocking(1s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value->message.response().msg_id(), 10u);
  EXPECT_EQ(next.value->device_id, "busy");
}

TEST_F(DeviceTest, FedBytesForANewIdCreateTheDeviceAndReachTheWaiter) {
  // The answer arrives over fed bytes while no transport exists for the id.
  auto st = model::get_or_create_device_state("fed-dev");
  auto [tx, rx] = orvik::runtime::oneshot<proto::Response>();
  // Registered by hand, as no command is sent here; the fed response with id 41 must find this
  // entry.
  model::register_pending_request(*st->response_router->pending(), "fed-dev", 41, std::move(tx));
  ::orvik::OrvikResp resp;
  resp.set_msg_id(41);
  auto frame = response_frame(resp);
  // Split across three chunks.
  proto::feed_device_data("fed-dev", {frame.begin(), frame.begin() + 5});
  proto::feed_device_data("fed-dev", {frame.begin() + 5, frame.begin() + 13});
  proto::feed_device_data("fed-dev", {frame.begin() + 13, frame.end()});
  EXPECT_TRUE(rx.receive_blocking(1s).ok());
  model::remove_device("fed-dev");

  // The same frame for an id never used before. No one waits for it, so only the creation of the
  // state and the parser is checked.
  proto::feed_device_data("fresh-fed-dev", frame);
  EXPECT_NE(model::find_device_state("fresh-fed-dev"), nullptr);
  EXPECT_NE(proto::msg_parsers().find("fresh-fed-dev"), nullptr);
  model::remove_device("fresh-fed-dev");
}

TEST(MsgIds, AreConsecutiveFromTheProcessWideCounter) {
  auto a = model::next_msg_id();
  auto b = model::next_msg_id();
  // Holds as long as no other thread draws an id between the two calls.
  EXPECT_EQ(b, a + 1);
}

}  // namespace
