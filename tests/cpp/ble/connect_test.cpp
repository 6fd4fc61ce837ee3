// Connecting a headset, its notification task and disconnecting; the SDK side included
// (connect_peripheral, the received-data bridge and a device command end to end).
#include "ble/lib.hpp"
#include "support/ble_fixture.hpp"
#include "kx-ble-core/src/connect.hpp"
#include "model/device.hpp"

namespace ble_test {
namespace {

// Drives connecting, notifications and disconnecting against a simulated Bluetooth stack, then
// compares the returned result with the callbacks kept by the recorder `rec_` and the captured log
// lines. A typical test brings up the adapter, adds a peripheral, connects, and then injects
// notifications or faults through `sim`. Notifications and link loss are handled in the
// background, so those tests poll with wait_until, and some sleep briefly afterwards so that
// surplus events would show. The parameterised suites change the simulator through a `prepare`
// function that runs before the call under test.
constexpr std::string_view kConnect = "kx_ble_core::connect";
constexpr std::string_view kLib = "orvik_sdk::ble::lib";
// Used for the hand-built peripherals, and also as an unknown id in the cases that add no
// peripheral under it.
constexpr const char* kPlainId = "b0b0b0b0-1111-4222-8333-444455556666";

using States = std::vector<std::pair<std::string, ConnectionState>>;

// A peripheral with the headset's service but only the given characteristics in it.
sim::PeripheralConfig peripheral_with(std::vector<sim::CharacteristicConfig> in_service,
                                    std::vector<sim::ServiceConfig> extra = {}) {
  // Services in `extra` come after the headset service and are not advertised, so a test can place
  // a characteristic outside the service that connecting looks in.
  sim::PeripheralConfig p;
  p.id = uuid(kPlainId);
  p.local_name = "Plain";
  p.advertised_services = {sim::kHeadsetService};
  p.services = {sim::ServiceConfig{sim::kHeadsetService, std::move(in_service)}};
  for (auto& s : extra) p.services.push_back(std::move(s));
  return p;
}

// The trailing {} leaves the delay at zero; the late write characteristic test fills in that field
// with 500ms.
sim::CharacteristicConfig chr(platform::Uuid id, std::uint8_t props, platform::Bytes value = {}) {
  return sim::CharacteristicConfig{id, props, std::move(value), std::nullopt, {}};
}

TEST_F(BleTest, ConnectSubscribesReadsAndReportsConnected) {
  init();
  add_headset();
  auto r = run(orvik::ble::connect_peripheral(kHeadsetId));
  ASSERT_TRUE(r.ok()) << r.error();
  // The recorder is read without polling: both states and the battery level have to be reported by
  // the time connect returns.
  EXPECT_EQ(rec_->copy(rec_->states),
            (States{{kHeadsetId, ConnectionState::Connecting}, {kHeadsetId, ConnectionState::Connected}}));
  EXPECT_EQ(rec_->copy(rec_->batteries), (std::vector<std::pair<std::string, std::uint8_t>>{{kHeadsetId, 87}}));
  auto subs = sim::subscriptions(uuid(kHeadsetId));
  EXPECT_NE(std::find(subs.begin(), subs.end(), sim::kHeadsetNotify), subs.end());
  EXPECT_NE(std::find(subs.begin(), subs.end(), platform::uuid_from_short(0x2A19)), subs.end());
  EXPECT_TRUE(orvik::testing::logged("BLE Device info: BLEDeviceInfo { manufacturer: \"Orvik Simulated\", model: "
                                     "\"SIM-HS1\", serial: \"SIM-000001\", hardware: \"rev-A\", firmware: \"1.0.0\" }",
                                     kConnect));
  EXPECT_TRUE(orvik::testing::logged("Read battery level: 87", kConnect));
  EXPECT_TRUE(orvik::testing::logged("📐 macOS/iOS using default physical CoreBluetooth MTU limit: 247 bytes", kConnect));
  EXPECT_TRUE(orvik::testing::logged("Subscribed to RX characteristic.", kConnect));
  EXPECT_TRUE(orvik::testing::logged("✓ Write characteristic discovered and ready for use", kLib));
  EXPECT_TRUE(orvik::testing::logged(std::string("Successfully connected to peripheral: ") + kHeadsetId, kLib));
  EXPECT_EQ(orvik::model::stored_device_name(kHeadsetId), "Orvik Sim Headset");
}

TEST_F(BleTest, UpperCaseIdIsUsedInLowerCaseEverywhere) {
  init();
  add_headset();
  std::string upper = kHeadsetId;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(upper)).ok());
  EXPECT_EQ(orvik::model::stored_device_name(kHeadsetId), "Orvik Sim Headset");
  for (const auto& [id, s] : rec_->copy(rec_->states)) EXPECT_EQ(id, kHeadsetId);
  // The log line keeps the caller's spelling, while the callbacks and the stored name use the
  // lower-case id.
  EXPECT_TRUE(orvik::testing::logged("Successfully connected to peripheral: " + upper, kLib));
  sim::notify(uuid(kHeadsetId), sim::kHeadsetNotify, {1, 2, 3});
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->received) == 1; }));
  EXPECT_EQ(rec_->copy(rec_->received)[0].first, kHeadsetId);
}

TEST_F(BleTest, PeripheralWithoutNameKeepsTheStoredName) {
  init();
  sim::HeadsetConfig cfg;
  cfg.id = uuid(kHeadsetId);
  cfg.name = std::nullopt;
  add_headset(cfg);
  // Stored before connecting, so that a connect which overwrote the name with an empty one would
  // be noticed.
  orvik::model::store_device_name(kHeadsetId, "kept");
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  EXPECT_EQ(orvik::model::stored_device_name(kHeadsetId), "kept");
}

// Cases that fail before the attempt is announced: no Connecting state is reported, and the
// returned error is logged as it stands, without a prefix.
struct RefusedCase {
  const char* name;
  const char* id;
  bool with_central;
  const char* error;
};

class ConnectRefusedTest : public BleTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ConnectRefusedTest, FailsWithoutAnyStateCallback) {
  if (GetParam().with_central) init();
  auto r = run(orvik::ble::connect_peripheral(GetParam().id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_TRUE(orvik::testing::logged(GetParam().error, kLib));
  EXPECT_TRUE(rec_->copy(rec_->states).empty());
}

// The parser counts characters before it looks at them: "headset-1" has 9, which is the number in
// the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRefusedTest,
    ::testing::Values(RefusedCase{"no_central", BleTest::kHeadsetId, false, "No central adapter available."},
                      RefusedCase{"not_a_uuid", "headset-1", true,
                                  "invalid UUID length 9 in \"headset-1\": expected 32 hex digits, optionally hyphenated"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cases that fail once the attempt is under way, so Connecting has been reported and has to be
// followed by Disconnected. `prepare` is a plain function pointer, which means the lambdas below
// can't capture; `error` is a std::string because one text is joined with kPlainId at run time.
struct FailedCase {
  const char* name;
  void (*prepare)();
  std::string error;
};

class ConnectFailedTest : public BleTest, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(ConnectFailedTest, ReportsConnectingThenDisconnected) {
  init();
  // Runs after init, so the powered_off case switches the radio off with the adapter already
  // created.
  GetParam().prepare();
  auto r = run(orvik::ble::connect_peripheral(kPlainId));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error);
  // The prefix belongs to the log line; the caller gets the bare error text.
  EXPECT_TRUE(orvik::testing::logged("Failed to connect to peripheral: " + GetParam().error, kLib));
  EXPECT_EQ(rec_->copy(rec_->states),
            (States{{kPlainId, ConnectionState::Connecting}, {kPlainId, ConnectionState::Disconnected}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailedTest,
    ::testing::Values(
        FailedCase{"unknown_peripheral", [] {}, std::string("Peripheral ") + kPlainId + " not found"},
        FailedCase{"connect_refused",
                   [] {
                     sim::add_peripheral(peripheral_with({chr(sim::kHeadsetNotify, platform::NOTIFY)}));
                     sim::set_connect_error(uuid(kPlainId), "link refused");
                   },
                   "link refused"},
        FailedCase{"no_notify_characteristic",
                   [] {
                     // A NOTIFY characteristic outside the service does not count.
                     sim::add_peripheral(peripheral_with(
                         {chr(sim::kHeadsetWrite, platform::WRITE_WITHOUT_RESPONSE)},
                         {sim::ServiceConfig{platform::uuid_from_short(0x1810), {chr(sim::kHeadsetNotify, platform::NOTIFY)}}}));
                   },
                   "Notify characteristic not found"},
        FailedCase{"notify_subscription_refused",
                   [] {
                     // The characteristic is present, so the lookup succeeds and the failure comes
                     // from the subscription itself.
                     sim::add_peripheral(peripheral_with({chr(sim::kHeadsetNotify, platform::NOTIFY)}));
                     sim::set_subscribe_error(uuid(kPlainId), sim::kHeadsetNotify, "cccd write failed");
                   },
                   "cccd write failed"},
        FailedCase{"powered_off", [] {
                     // The peripheral is added so that a missing device can't be the reason for
                     // the failure.
                     sim::add_peripheral(peripheral_with({chr(sim::kHeadsetNotify, platform::NOTIFY)}));
                     sim::set_powered(false);
                   },
                   "Bluetooth adapter is powered off"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the two lookup functions directly on a hand-made set, with no adapter or connection.
TEST_F(BleTest, NotifyCharacteristicIsTheFirstWithNotifyInTheService) {
  const platform::Uuid other = uuid("4de5a20c-00ff-ae20-bf63-0242ac130002");
  // The first entry is in the service but lacks NOTIFY, and the second has NOTIFY but sits in
  // another service. The third meets both conditions and wins over the fourth, although the fourth
  // has the usual notify UUID: the choice goes by service, property and order, not by UUID.
  std::vector<platform::Characteristic> set = {
      {sim::kHeadsetWrite, sim::kHeadsetService, platform::WRITE},
      {platform::uuid_from_short(0x2A19), platform::uuid_from_short(0x180F), platform::NOTIFY},
      {other, sim::kHeadsetService, platform::READ | platform::NOTIFY},
      {sim::kHeadsetNotify, sim::kHeadsetService, platform::NOTIFY},
  };
  auto rx = kx_ble_core::connect::find_notify_characteristic(set, kx_ble_core::connect::service_list());
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->uuid, other);
  // The match has WRITE alone, so a characteristic that takes writes with response qualifies, as
  // does the WRITE_WITHOUT_RESPONSE one used in other tests.
  auto tx = kx_ble_core::connect::find_write_characteristic(set, kx_ble_core::connect::service_list());
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->uuid, sim::kHeadsetWrite);
}

// `reported` lists the battery callbacks expected during the connect; an empty list means that
// none may arrive.
struct BatteryCase {
  const char* name;
  void (*prepare)(const platform::Uuid& id);
  std::vector<std::uint8_t> reported;
  const char* logged;  // nullptr: none of the battery lines
};

class BatteryReadTest : public BleTest, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryReadTest, ConnectGoesOnWhateverTheBatteryDoes) {
  init();
  add_headset();
  // Has to follow add_headset, because it changes a characteristic of a peripheral that already
  // exists.
  GetParam().prepare(uuid(kHeadsetId));
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  std::vector<std::uint8_t> levels;
  for (const auto& [id, l] : rec_->copy(rec_->batteries)) levels.push_back(l);
  EXPECT_EQ(levels, GetParam().reported);
  if (GetParam().logged) {
    EXPECT_TRUE(orvik::testing::logged(GetParam().logged, kConnect));
  }
}

// At namespace scope, so the captureless lambdas below can name it.
const platform::Uuid kBattery = platform::uuid_from_short(0x2A19);

// A level read while connecting is passed on up to 100 inclusive: 100 reaches the callback, 101 is
// logged but not reported, and an empty value gives no level. A refused subscription doesn't stop
// the read, so the simulated 87 still arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatteryReadTest,
    ::testing::Values(
        BatteryCase{"full", [](const platform::Uuid& id) { sim::set_value(id, kBattery, {100}); }, {100}, "Read battery level: 100"},
        BatteryCase{"above_100", [](const platform::Uuid& id) { sim::set_value(id, kBattery, {101}); }, {}, "Read battery level: 101"},
        BatteryCase{"empty", [](const platform::Uuid& id) { sim::set_value(id, kBattery, {}); }, {}, nullptr},
        BatteryCase{"subscribe_fails",
                    [](const platform::Uuid& id) { sim::set_subscribe_error(id, kBattery, "no cccd"); },
                    {87},
                    "Failed to subscribe to battery: no cccd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BleTest, FailedBatteryReadIsLoggedAndDeviceInfoMayMissAText) {
  init();
  // The configuration is edited before the peripheral is added; going through every service avoids
  // having to know which one holds the battery level and which the serial number.
  auto cfg = sim::headset_peripheral({uuid(kHeadsetId)});
  for (auto& svc : cfg.services) {
    for (auto& c : svc.characteristics)
      if (c.uuid == kBattery) c.read_error = "read timed out";
    // With the serial number characteristic gone, the device info line has to show an empty text
    // in its place while the other fields stay filled.
    std::erase_if(svc.characteristics, [](const auto& c) { return c.uuid == platform::uuid_from_short(0x2A25); });
  }
  sim::add_peripheral(cfg);
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  EXPECT_TRUE(orvik::testing::logged("Failed to read battery level: read timed out", kConnect));
  EXPECT_TRUE(rec_->copy(rec_->batteries).empty());
  EXPECT_TRUE(orvik::testing::logged("BLE Device info: BLEDeviceInfo { manufacturer: \"Orvik Simulated\", model: "
                                     "\"SIM-HS1\", serial: \"\", hardware: \"rev-A\", firmware: \"1.0.0\" }",
                                     kConnect));
}

TEST_F(BleTest, DeviceInfoTextReplacesInvalidUtf8) {
  init();
  add_headset();
  // 0xFF can't occur in UTF-8 and becomes one replacement character. 0xE2 0x82 starts a three-byte
  // sequence that 'C' cuts short, so the two bytes together become one replacement and 'C' is
  // kept. 0xC3 0xA9 is valid and passes unchanged.
  sim::set_value(uuid(kHeadsetId), platform::uuid_from_short(0x2A24), {'A', 0xFF, 'B', 0xE2, 0x82, 'C', 0xC3, 0xA9});
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  // The literal is split after each \xBD because a hex escape takes in as many hex digits as
  // follow, and the letters B and C would count as such.
  EXPECT_TRUE(orvik::testing::logged("BLE Device info: BLEDeviceInfo { manufacturer: \"Orvik Simulated\", model: "
                                     "\"A\xEF\xBF\xBD" "B\xEF\xBF\xBD" "C\xC3\xA9\", serial: \"SIM-000001\", hardware: "
                                     "\"rev-A\", firmware: \"1.0.0\" }",
                                     kConnect));
}

TEST_F(BleTest, WriteCharacteristicThatShowsUpLateIsAwaited) {
  init();
  sim::add_peripheral(peripheral_with({chr(sim::kHeadsetNotify, platform::NOTIFY),
                                       sim::CharacteristicConfig{sim::kHeadsetWrite, platform::WRITE_WITHOUT_RESPONSE, {},
                                                               std::nullopt, 500ms}}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kPlainId)).ok());
  // A minimum only: connect has to hold back its result for longer than the 500 ms set on the
  // characteristic. The log line below tells a late find from the timeout, which also lets connect
  // succeed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_TRUE(orvik::testing::logged("✓ Write characteristic discovered and ready for use", kLib));
}

// Unlike a missing notify characteristic, which makes connect fail, a missing write characteristic
// costs the full wait of 3 seconds and a warning, and the device still ends up Connected.
TEST_F(BleTest, MissingWriteCharacteristicOnlyWarns) {
  init();
  sim::add_peripheral(peripheral_with({chr(sim::kHeadsetNotify, platform::NOTIFY)}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kPlainId)).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
  EXPECT_TRUE(orvik::testing::logged("⚠ Write characteristic not found after 3 seconds timeout", kLib));
  EXPECT_EQ(rec_->copy(rec_->states).back().second, ConnectionState::Connected);
}

// ---- notifications ---------------------------------------------------------------------------

TEST_F(BleTest, NotificationsAreRoutedByCharacteristic) {
  init();
  const platform::Uuid outside = uuid("0000aaaa-0000-1000-8000-00805f9b34fb");
  sim::add_peripheral(peripheral_with(
      {chr(sim::kHeadsetNotify, platform::NOTIFY), chr(sim::kHeadsetWrite, platform::WRITE_WITHOUT_RESPONSE)},
      {sim::ServiceConfig{platform::uuid_from_short(0x180F), {chr(kBattery, platform::NOTIFY)}},
       sim::ServiceConfig{platform::uuid_from_short(0x1810), {chr(outside, platform::NOTIFY)}}}));
  const auto id = uuid(kPlainId);
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kPlainId)).ok());
  // No read on this battery characteristic: nothing was reported by the connect.
  ASSERT_TRUE(rec_->copy(rec_->batteries).empty());
  sim::notify(id, sim::kHeadsetNotify, {0xAA, 0x01});
  // A notified level goes to the callback as received, even 101, whereas the read during connect
  // holds back values above 100.
  sim::notify(id, kBattery, {101});
  // An empty battery payload has no level byte, so it must not lead to a callback.
  sim::notify(id, kBattery, {});
  // Sent after the battery notifications, so waiting for this second message gives the earlier
  // ones time to be handled.
  sim::notify(id, sim::kHeadsetNotify, {0xBB});
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->received) == 2; }));
  // Leaves time for an unwanted extra message to arrive before the exact counts are checked.
  std::this_thread::sleep_for(30ms);
  auto received = rec_->copy(rec_->received);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], std::make_pair(std::string(kPlainId), std::vector<std::uint8_t>{0xAA, 0x01}));
  EXPECT_EQ(received[1].second, std::vector<std::uint8_t>{0xBB});
  EXPECT_EQ(rec_->copy(rec_->batteries), (std::vector<std::pair<std::string, std::uint8_t>>{{kPlainId, 101}}));
  EXPECT_TRUE(orvik::testing::logged("battery level: 101", kConnect));
  // The log prints payload bytes in decimal: 0xAA 0x01 appears as [170, 1].
  EXPECT_TRUE(orvik::testing::logged("Received uuid: 4de5a20c-0002-ae20-bf63-0242ac130002, value: [170, 1]", kConnect));
}

// If the second connect started another task, the 20 notifications would be delivered twice and 40
// entries recorded.
TEST_F(BleTest, SecondConnectKeepsOneNotificationTask) {
  init();
  add_headset();
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  for (std::uint8_t i = 0; i < 20; ++i) sim::notify(uuid(kHeadsetId), sim::kHeadsetNotify, {i});
  // Uses >= because duplicates could push the count past 20 between two polls; the sleep and the
  // exact comparison below then catch them.
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->received) >= 20; }));
  std::this_thread::sleep_for(50ms);
  auto received = rec_->copy(rec_->received);
  ASSERT_EQ(received.size(), 20u);
  // The payload is the send index, so this checks order as well as completeness.
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(received[i].second, std::vector<std::uint8_t>{i});
}

TEST_F(BleTest, UnavailableNotificationStreamIsLogged) {
  init();
  add_headset();
  sim::fail_notifications("no stream");
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  // Connect succeeds without the stream, and the failure is logged from the background, hence the
  // polling.
  EXPECT_TRUE(wait_until([] { return orvik::testing::logged("Failed to process notifications: no stream", kConnect); }));
}

TEST_F(BleTest, DeviceCommandRunsEndToEndAgainstTheVirtualHeadset) {
  // Called directly so that its result can be checked; it also sets up the received-data callback,
  // through which the headset's answers reach the waiting model requests.
  auto r = run(orvik::ble::initialize_central_adapter());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(orvik::testing::logged("Auto-configured received data callback for device parsing", kLib));
  sim::HeadsetConfig cfg;
  cfg.id = uuid(kHeadsetId);
  cfg.serial = "SN-E2E-42";
  add_headset(cfg);
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  auto serial = run(orvik::model::request_device_info(kHeadsetId));
  ASSERT_TRUE(serial.has_value());
  EXPECT_EQ(*serial, "SN-E2E-42");
  // Counted before the time sync is sent, so 1 means that the device info request went out once,
  // with no repeat.
  EXPECT_EQ(sim::headset_requests(uuid(kHeadsetId)), 1u);
  auto ack = run(orvik::model::request_time_sync(kHeadsetId));
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->err_code(), ::orvik::ErrCode_None);
}

TEST_F(BleTest, SmallestMtuSplitsRequestsAndAnswersIntoPieces) {
  ASSERT_TRUE(run(orvik::ble::initialize_central_adapter()).ok());
  sim::HeadsetConfig cfg;
  cfg.id = uuid(kHeadsetId);
  cfg.serial = "SERIAL-LONGER-THAN-ONE-PIECE-0123456789";
  add_headset(cfg);
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  // An ATT packet spends 3 bytes on its header, so an MTU of 23 leaves 20 bytes of payload per
  // piece.
  kx_ble_core::connect::set_mtu(23);
  // Drops whatever was written earlier, so that the sizes checked below belong to this request.
  sim::clear_writes(uuid(kHeadsetId));
  auto serial = run(orvik::model::request_device_info(kHeadsetId));
  // set_mtu takes no device id, so the value would carry over into other tests; it is restored
  // before the first assertion that could leave this one.
  kx_ble_core::connect::set_mtu(kx_ble_core::DEFAULT_MTU);
  ASSERT_TRUE(serial.has_value());
  EXPECT_EQ(*serial, cfg.serial);
  auto writes = sim::writes(uuid(kHeadsetId));
  ASSERT_FALSE(writes.empty());
  // The last piece may be shorter and is left out. Writing i + 1 < size rather than i < size - 1
  // avoids unsigned wrap-around on an empty list.
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].data.size(), 20u);
  // The answer (over 40 bytes) came back as several notifications of at most 20 bytes.
  auto traces = orvik::testing::captured_messages(kConnect);
  auto pieces = std::count_if(traces.begin(), traces.end(), [](const std::string& m) {
    return m.rfind("Received uuid: 4de5a20c-0002-ae20-bf63-0242ac130002", 0) == 0;
  });
  // The serial alone has 39 characters; with its framing the answer passes 40 bytes, and at 20
  // bytes a piece that takes at least 3.
  EXPECT_GE(pieces, 3);
}

TEST_F(BleTest, SilentHeadsetLetsTheCommandTimeOut) {
  ASSERT_TRUE(run(orvik::ble::initialize_central_adapter()).ok());
  sim::HeadsetConfig cfg;
  cfg.id = uuid(kHeadsetId);
  cfg.answer_requests = false;
  add_headset(cfg);
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  ::orvik::OrvikReq req;
  req.set_get_device_info(true);
  auto reply = run(orvik::model::send_and_wait(kHeadsetId, req, 200));
  // No answer shows up as a null reply, not as an error value; the count below proves that the
  // request did reach the headset.
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(sim::headset_requests(uuid(kHeadsetId)), 1u);
}

// ---- disconnecting ---------------------------------------------------------------------------

TEST_F(BleTest, DisconnectReportsDisconnectingThenTheListenerDisconnected) {
  init();
  add_headset();
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  run(kx_ble_core::connect::disconnect_ble(kHeadsetId));
  // Two states come from connecting and two from disconnecting. The last is reported by the
  // listener, possibly after disconnect_ble has returned, so the test polls for it.
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->states) == 4; }));
  auto states = rec_->copy(rec_->states);
  EXPECT_EQ(states[2].second, ConnectionState::Disconnecting);
  EXPECT_EQ(states[3].second, ConnectionState::Disconnected);
  EXPECT_FALSE(sim::is_connected(uuid(kHeadsetId)));
  EXPECT_TRUE(orvik::testing::logged(std::string("disconnect_ble, peripheral_id: ") + kHeadsetId, kConnect));
}

TEST_F(BleTest, DroppedLinkIsReportedAndEndsNotifications) {
  init();
  add_headset();
  ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
  sim::drop_connection(uuid(kHeadsetId));
  // A lost link goes from Connected straight to Disconnected, with no Disconnecting between them,
  // which makes 3 states and not 4.
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->states) == 3; }));
  EXPECT_EQ(rec_->copy(rec_->states)[2].second, ConnectionState::Disconnected);
  // Sent over the dropped link; the pause gives a notification task that was still running time to
  // deliver it.
  sim::notify(uuid(kHeadsetId), sim::kHeadsetNotify, {1});
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(rec_->copy(rec_->received).empty());
}

// `states` is the number of state callbacks expected: 0 when the call fails before it gets to the
// device, 1 when the disconnect itself fails.
struct DisconnectCase {
  const char* name;
  bool with_central;
  const char* id;
  void (*prepare)();
  std::string logged;
  std::size_t states;
};

class DisconnectFailureTest : public BleTest, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectFailureTest, LogsAtError) {
  if (GetParam().with_central) init();
  GetParam().prepare();
  run(kx_ble_core::connect::disconnect_ble(GetParam().id));
  // A late state callback would otherwise be missed by the count below.
  std::this_thread::sleep_for(30ms);
  bool found = false;
  // Compares the level too, which the logged() helper isn't given, so the records are searched by
  // hand.
  for (const auto& r : orvik::testing::captured_logs())
    if (r.level == orvik::log::Level::Error && r.target == kConnect && r.message == GetParam().logged) found = true;
  EXPECT_TRUE(found) << GetParam().logged;
  EXPECT_EQ(rec_->size(rec_->states), GetParam().states);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisconnectFailureTest,
    ::testing::Values(
        DisconnectCase{"no_central", false, BleTest::kHeadsetId, [] {}, "No central adapter available.", 0},
        DisconnectCase{"not_a_uuid", true, "xyz", [] {},
                       "invalid UUID length 3 in \"xyz\": expected 32 hex digits, optionally hyphenated", 0},
        DisconnectCase{"unknown", true, kPlainId, [] {}, std::string("Failed to disconnect: Peripheral ") + kPlainId + " not found", 1},
        DisconnectCase{"refused", true, BleTest::kHeadsetId,
                       [] {
                         // The headset is added but not connected, so the one expected state comes
                         // from the disconnect attempt.
                         sim::add_virtual_headset({uuid(BleTest::kHeadsetId)});
                         sim::set_disconnect_error(uuid(BleTest::kHeadsetId), "busy");
                       },
                       "Failed to disconnect: busy", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ble_test
