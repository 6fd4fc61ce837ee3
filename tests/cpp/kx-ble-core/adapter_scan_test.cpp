// The central adapter's initialisation, its event listener and scanning.
#include "support/ble_fixture.hpp"
#include "kx-ble-core/src/scan.hpp"

namespace ble_test {
namespace {

constexpr std::string_view kAdapter = "kx_ble_core::adapter";
constexpr const char* kOtherId = "a1b2c3d4-0000-4000-8000-000000000001";
constexpr const char* kNamelessId = "a1b2c3d4-0000-4000-8000-000000000002";

// One row of the failure table. The hook is a plain function pointer, so the lambdas that fill it
// must not capture anything.
struct InitFailure {
  const char* name;
  void (*inject)();
  const char* error;
};

class InitFailureTest : public BleTest, public ::testing::WithParamInterface<InitFailure> {};

// init() succeeds first, so the injected fault hits a second initialisation. A failed attempt must
// not swap out or clear the central that is already stored. The final count of 1 belongs to init()
// alone and shows that the failed call never reached its last log line.
TEST_P(InitFailureTest, FailsAndLeavesTheCentralAsItWas) {
  init();
  auto before = kx_ble_core::adapter::get_platform_central();
  GetParam().inject();
  auto r = run(kx_ble_core::adapter::init_central_adapter());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_EQ(kx_ble_core::adapter::get_platform_central(), before);
  EXPECT_EQ(count_logged("Central adapter initialized.", kAdapter), 1);
}

// The last argument turns each row's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailureTest,
    ::testing::Values(InitFailure{"no_adapter", [] { sim::set_adapter_count(0); }, "No Bluetooth adapters found."},
                      InitFailure{"listing", [] { sim::fail_adapter_listing("radio busy"); }, "radio busy"},
                      InitFailure{"description", [] { sim::fail_adapter_info("no description"); }, "no description"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the table above, there is no init() beforehand, so no earlier central exists for the scan
// to fall back on. The scan must fail before it claims the flag, otherwise a later start would be
// told that a scan is running.
TEST_F(BleTest, NoAdapterAtAllLeavesScanWithoutCentral) {
  sim::set_adapter_count(0);
  auto r = run(kx_ble_core::adapter::init_central_adapter());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No Bluetooth adapters found.");
  auto s = run(kx_ble_core::scan::start_scan_with_uuids({}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No central adapter available.");
  EXPECT_FALSE(kx_ble_core::scan::scan_flag_load());
}

TEST_F(BleTest, InitialisationLogsAdaptersAndStartsTheListener) {
  sim::set_adapter_count(2);
  init();
  auto msgs = orvik::testing::captured_messages(kAdapter);
  std::vector<std::string> expected_order = {
      "Initializing central adapter...", "Bluetooth manager: SimManager",
      "Bluetooth adapters: [SimAdapter { index: 0 }, SimAdapter { index: 1 }]", "Using adapter: Simulated adapter sim0",
      "Other adapter: Simulated adapter sim1", "Central adapter initialized."};
  // Each search resumes where the previous line was found, so the expected lines must appear in
  // this order, while other messages may stand between them. The iterator is not moved past a hit,
  // so two identical neighbours in the list would both match one message.
  auto at = msgs.begin();
  for (const auto& line : expected_order) {
    at = std::find(at, msgs.end(), line);
    // Stops at the first line that is absent or out of order and prints it. Going on would search
    // from the end and blame every later line too.
    ASSERT_NE(at, msgs.end()) << line;
  }
  // The listener's own lines are looked up separately because their place among the adapter lines
  // is not part of what is checked.
  EXPECT_TRUE(orvik::testing::logged("Starting central event listener...", kAdapter));
  EXPECT_TRUE(orvik::testing::logged("Initializing central event listener...", kAdapter));
  EXPECT_NE(kx_ble_core::adapter::get_platform_central(), nullptr);
}

// Initialisation still returns ok when the event stream can't be opened. The failure shows up only
// in the log, written by the listener, which is why the test polls for it instead of reading a
// result.
TEST_F(BleTest, EventStreamFailureEndsTheListenerWithAWarning) {
  sim::fail_event_stream("events unavailable");
  auto r = run(kx_ble_core::adapter::init_central_adapter());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(wait_until([] { return orvik::testing::logged("Failed to initialize event listener: events unavailable"); }));
  // Checked after the failure line has arrived, so the absence of the started line means that the
  // listener gave up and not that it was slow.
  EXPECT_FALSE(orvik::testing::logged("central.events listener started."));
}

TEST_F(BleTest, ListenerEndsWhenTheStreamEnds) {
  init();
  // Resetting the simulator ends the event stream under a running listener, which must then leave
  // its loop and log that it stopped.
  sim::reset();
  EXPECT_TRUE(wait_until([] { return orvik::testing::logged("central.events stopped.", "kx_ble_core::adapter"); }));
}

// ---- scanning --------------------------------------------------------------------------------

struct FilterCase {
  const char* name;
  std::vector<platform::Uuid> filter;
  // Must be in ascending order, because the test sorts the reported ids before it compares the two
  // lists.
  std::vector<std::string> expected_ids;
};

class ScanFilterTest : public BleTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ScanFilterTest, ReportsThePeripheralsThatPassTheFilter) {
  init();
  add_headset();
  // Advertises a different service from the headset, so a filter on the headset's service has
  // something to leave out. The closing true gives it readable properties; without them it would
  // be skipped whatever the filter.
  sim::add_peripheral({uuid(kOtherId), "Kettle", {platform::uuid_from_short(0x1810)}, -70, {}, {}, true});
  auto r = run(kx_ble_core::scan::start_scan_with_uuids(GetParam().filter));
  ASSERT_TRUE(r.ok()) << r.error();
  // The filter must reach the radio unchanged, including the empty one, which lets both
  // peripherals through.
  EXPECT_EQ(sim::last_scan_filter(), GetParam().filter);
  const auto want = GetParam().expected_ids.size();
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->discovered) >= want; }));
  // The wait above ends as soon as enough reports are in, and at once for the unmatched row, which
  // wants 0. This pause gives a wrongly passed peripheral time to show up before the exact
  // comparison.
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> ids;
  for (const auto& d : rec_->copy(rec_->discovered)) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, GetParam().expected_ids);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFilterTest,
    ::testing::Values(FilterCase{"headset_service", {sim::kHeadsetService}, {BleTest::kHeadsetId}},
                      FilterCase{"empty_filter", {}, {BleTest::kHeadsetId, kOtherId}},
                      FilterCase{"unmatched", {platform::uuid_from_short(0x180D)}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BleTest, ScanResultCarriesNameServicesAndRssiOrTheirDefaults) {
  init();
  add_headset();
  // Both optional fields are left out, name and signal strength, to force the defaults "N/A" and 0
  // checked below.
  sim::add_peripheral({uuid(kNamelessId), std::nullopt, {sim::kHeadsetService}, std::nullopt, {}, {}, true});
  ASSERT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({sim::kHeadsetService})).ok());
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->discovered) >= 2; }));
  // Keyed by id so that the checks don't depend on which peripheral is reported first.
  std::map<std::string, kx_ble_core::types::ScanResult> by_id;
  for (const auto& d : rec_->copy(rec_->discovered)) by_id[d.id] = d;
  const auto& headset = by_id.at(kHeadsetId);
  EXPECT_EQ(headset.name, "Orvik Sim Headset");
  EXPECT_EQ(headset.rssi, -58);
  EXPECT_EQ(headset.services, std::vector<std::string>{"4de5a20c-0001-ae20-bf63-0242ac130002"});
  const auto& nameless = by_id.at(kNamelessId);
  EXPECT_EQ(nameless.name, "N/A");
  EXPECT_EQ(nameless.rssi, 0);
}

TEST_F(BleTest, PeripheralWithoutPropertiesIsSkipped) {
  init();
  // The closing false makes this peripheral one whose properties are absent. It is added before
  // the headset, and the listener must pass over it and still report the headset.
  sim::add_peripheral({uuid(kOtherId), "Ghost", {}, -40, {}, {}, false});
  add_headset();
  ASSERT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({})).ok());
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->discovered) >= 1; }));
  // The headset alone satisfies the wait, so a late report of the other peripheral needs this time
  // to turn up and break the count of 1.
  std::this_thread::sleep_for(50ms);
  auto found = rec_->copy(rec_->discovered);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, kHeadsetId);
}

// The trace line counts events handled and the recorder counts events delivered. Comparing the two
// shows that an event was seen yet deliberately not reported.
TEST_F(BleTest, DiscoveriesOutsideAScanOrWithoutCallbackOnlyLogTrace) {
  init();
  add_headset();
  platform::CentralEvent e;
  e.kind = platform::CentralEvent::Kind::DeviceDiscovered;
  e.id = uuid(kHeadsetId);
  sim::emit(e);  // before any scan
  const std::string trace = std::string("DeviceDiscovered or DeviceUpdated: ") + kHeadsetId;
  // Must be seen before the scan starts. If the event were still queued then, it could be handled
  // with the scan flag set and be reported as a discovery.
  ASSERT_TRUE(wait_until([&] { return count_logged(trace, kAdapter) == 1; }));

  ASSERT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({})).ok());
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->discovered) == 1; }));
  // Clears the scan flag and also empties the discovery slot, which is what the last part of this
  // test depends on.
  run(kx_ble_core::scan::stop_scan());
  sim::emit(e);  // after stop scan
  // The count goes 1 for the event before the scan, 2 for the scan's own discovery and 3 for this
  // one, while the recorder stays at 1.
  ASSERT_TRUE(wait_until([&] { return count_logged(trace, kAdapter) == 3; }));

  // Scanning again without registering the callback again: still nothing.
  ASSERT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({})).ok());
  // The fourth trace is the second scan's discovery. The flag is set again by now, so the empty
  // callback slot is what holds the report back.
  ASSERT_TRUE(wait_until([&] { return count_logged(trace, kAdapter) == 4; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rec_->size(rec_->discovered), 1u);
}

TEST_F(BleTest, UpdatedAdvertisementIsReportedAgainWhileScanning) {
  init();
  add_headset();
  ASSERT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({sim::kHeadsetService})).ok());
  // Wait for the first report before advertising again, so that the second one is clearly caused
  // by the new advertisement.
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->discovered) == 1; }));
  sim::advertise(uuid(kHeadsetId));
  EXPECT_TRUE(wait_until([&] { return rec_->size(rec_->discovered) == 2; }));
}

TEST_F(BleTest, SecondStartFailsUntilStopScan) {
  init();
  ASSERT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({})).ok());
  EXPECT_TRUE(kx_ble_core::scan::scan_flag_load());
  auto again = run(kx_ble_core::scan::start_scan_with_uuids({}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Scan already running.");
  // Still 1, so the second start was turned away before it reached the radio.
  EXPECT_EQ(sim::scan_start_count(), 1u);
  run(kx_ble_core::scan::stop_scan());
  EXPECT_FALSE(kx_ble_core::scan::scan_flag_load());
  EXPECT_FALSE(sim::scan_running());
  // Succeeds although stop_scan emptied the callback slots: starting a scan does not require a
  // registered callback.
  EXPECT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({})).ok());
  EXPECT_TRUE(orvik::testing::logged("start_scan_with_uuids: []", "kx_ble_core::scan"));
}

// Eight threads race for the scan flag. Testing and setting it has to be one atomic step; with a
// separate check and set, two callers could both see it clear and both start the radio.
TEST_F(BleTest, ConcurrentStartsLetExactlyOneThrough) {
  init();
  std::vector<std::future<orvik::Result<void>>> starts;
  for (int i = 0; i < 8; ++i)
    starts.push_back(std::async(std::launch::async, [] { return run(kx_ble_core::scan::start_scan_with_uuids({})); }));
  int ok = 0;
  for (auto& f : starts) ok += f.get().ok() ? 1 : 0;
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(sim::scan_start_count(), 1u);
}

// The flag is claimed before the radio is asked to start and is not given back when the radio
// refuses. The next start is therefore told that a scan is running, unlike the case without a
// central, where the flag stays clear.
TEST_F(BleTest, RefusedStartLeavesTheFlagSet) {
  init();
  sim::fail_scan_start("scan refused");
  auto r = run(kx_ble_core::scan::start_scan_with_uuids({sim::kHeadsetService}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "scan refused");
  EXPECT_TRUE(kx_ble_core::scan::scan_flag_load());
  EXPECT_EQ(run(kx_ble_core::scan::start_scan_with_uuids({})).error(), "Scan already running.");
  EXPECT_TRUE(orvik::testing::logged("start_scan_with_uuids: [4de5a20c-0001-ae20-bf63-0242ac130002]"));
}

TEST_F(BleTest, StopScanWhileIdleEmptiesTheSlotsWithoutCallingTheRadio) {
  init();
  // Makes sure the slot is filled at the start, so that finding it empty later really is the work
  // of stop_scan.
  ASSERT_NE(kx_ble_core::callbacks::DEVICE_DISCOVERED_CALLBACK().load(), nullptr);
  kx_ble_core::callbacks::MANUFACTURER_DATA_CALLBACK().store([](const kx_ble_core::types::ScanResult&) {});
  run(kx_ble_core::scan::stop_scan());
  // The radio is told to stop only if a scan was running, yet both slots are emptied either way.
  EXPECT_EQ(sim::scan_stop_count(), 0u);
  EXPECT_EQ(kx_ble_core::callbacks::DEVICE_DISCOVERED_CALLBACK().load(), nullptr);
  EXPECT_EQ(kx_ble_core::callbacks::MANUFACTURER_DATA_CALLBACK().load(), nullptr);
  EXPECT_TRUE(orvik::testing::logged("stop_scan", "kx_ble_core::scan"));
}

// Each initialisation starts a listener of its own and does not end the earlier one. Both receive
// the headset's single discovery and both call the same slot, giving 2 reports.
TEST_F(BleTest, TwoInitialisationsDeliverEachDiscoveryTwice) {
  init();
  init();
  add_headset();
  ASSERT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({})).ok());
  EXPECT_TRUE(wait_until([&] { return rec_->size(rec_->discovered) == 2; }));
}

// ---- other central events --------------------------------------------------------------------

TEST_F(BleTest, PowerChangesReachTheAdapterStateCallback) {
  init();
  sim::set_powered(false);
  sim::set_powered(true);
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->adapter_states) == 2; }));
  // The order matters as well as the count. The extra parentheses keep the macro from splitting
  // the braced list at its comma.
  EXPECT_EQ(rec_->copy(rec_->adapter_states), (std::vector<CentralState>{CentralState::PoweredOff, CentralState::PoweredOn}));
  EXPECT_TRUE(orvik::testing::logged("Central StateUpdate: PoweredOff", kAdapter));
  EXPECT_TRUE(orvik::testing::logged("run_adapter_state_callback: PoweredOn", "kx_ble_core::callbacks"));
}

TEST_F(BleTest, PowerChangeWithoutAdapterCallbackLogsError) {
  init();
  kx_ble_core::callbacks::ADAPTER_STATE_CALLBACK().clear();
  sim::set_powered(false);
  EXPECT_TRUE(wait_until([] { return orvik::testing::logged("Adapter state callback is not set", "kx_ble_core::callbacks"); }));
}

TEST_F(BleTest, AdvertisementEventsAreLoggedOnly) {
  init();
  add_headset();
  platform::CentralEvent services;
  services.kind = platform::CentralEvent::Kind::ServicesAdvertisement;
  services.id = uuid(kHeadsetId);
  // Covers each way an id is printed: four hex digits for short values, padded as in 0x0001, eight
  // for a wider one, and the full hyphenated form for a 128-bit id.
  services.services = {platform::uuid_from_short(0x180F), platform::uuid_from_short(0x0001),
                       platform::uuid_from_short(0x12345678), sim::kHeadsetService};
  sim::emit(services);
  platform::CentralEvent manufacturer;
  manufacturer.kind = platform::CentralEvent::Kind::ManufacturerDataAdvertisement;
  manufacturer.id = uuid(kHeadsetId);
  manufacturer.manufacturer_data = {{0x1234, {1, 2, 255}}};
  sim::emit(manufacturer);
  platform::CentralEvent service_data;
  service_data.kind = platform::CentralEvent::Kind::ServiceDataAdvertisement;
  service_data.id = uuid(kHeadsetId);
  service_data.service_data = {{platform::uuid_from_short(0x180F), {7}}};
  sim::emit(service_data);
  const std::string id = kHeadsetId;
  // Waits only for the event sent last. The checks after it don't poll, since they count on the
  // listener handling events in the order they were sent.
  EXPECT_TRUE(wait_until([&] {
    return orvik::testing::logged("ServiceDataAdvertisement: " + id + ", {0000180f-0000-1000-8000-00805f9b34fb: [7]}", kAdapter);
  }));
  EXPECT_TRUE(orvik::testing::logged(
      "ServicesAdvertisement: " + id + ", [0x180f, 0x0001, 0x12345678, 4de5a20c-0001-ae20-bf63-0242ac130002]", kAdapter));
  // The company key is printed in decimal, so 0x1234 appears as 4660, and the bytes are decimal
  // too.
  EXPECT_TRUE(orvik::testing::logged("ManufacturerDataAdvertisement: " + id + ", {4660: [1, 2, 255]}", kAdapter));
  EXPECT_EQ(rec_->size(rec_->discovered), 0u);
}

TEST_F(BleTest, ManufacturerDataSlotGetsARecordWhileScanning) {
  init();
  add_headset();
  ASSERT_TRUE(run(kx_ble_core::scan::start_scan_with_uuids({})).ok());
  // Shared ownership lets the callback hold the counter for as long as the slot keeps it, even
  // past the end of this test. It is atomic because the callback can run on another thread.
  auto got = std::make_shared<std::atomic<int>>(0);
  kx_ble_core::callbacks::MANUFACTURER_DATA_CALLBACK().store([got](const kx_ble_core::types::ScanResult& r) {
    if (r.name == "Orvik Sim Headset") ++*got;
  });
  platform::CentralEvent manufacturer;
  manufacturer.kind = platform::CentralEvent::Kind::ManufacturerDataAdvertisement;
  manufacturer.id = uuid(kHeadsetId);
  // The event carries just an id, so the name, signal strength and services in the record must
  // have been looked up from the peripheral.
  sim::emit(manufacturer);
  ASSERT_TRUE(wait_until([&] { return got->load() == 1; }));
  EXPECT_TRUE(orvik::testing::logged(std::string("Device address: ") + kHeadsetId +
                                     ", name: Some(\"Orvik Sim Headset\"), RSSI: -58, services: "
                                     "[4de5a20c-0001-ae20-bf63-0242ac130002]"));
}

// No peripheral is added and nothing is connected, so the report has to be built from the event's
// id alone.
TEST_F(BleTest, LinkLossIsReportedAsDisconnected) {
  init();
  platform::CentralEvent e;
  e.kind = platform::CentralEvent::Kind::DeviceDisconnected;
  e.id = uuid(kHeadsetId);
  sim::emit(e);
  ASSERT_TRUE(wait_until([&] { return rec_->size(rec_->states) == 1; }));
  EXPECT_EQ(rec_->copy(rec_->states)[0], std::make_pair(std::string(kHeadsetId), ConnectionState::Disconnected));
  EXPECT_TRUE(orvik::testing::logged(std::string("DeviceDisconnected: ") + kHeadsetId, kAdapter));
}

}  // namespace
}  // namespace ble_test
