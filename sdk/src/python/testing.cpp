/*
 * Lets Python stand in for the headset, either by taking over the write callback that receives
 * outgoing frames or by building response frames directly. The three installers set the same
 * process-wide callback, so the latest call wins. With either mock transport, a written frame goes
 * to a mock command handler and its answer comes back through proto::feed_device_data. The general
 * mock delivers it later from a spawned coroutine, while the firmware-update mock delivers it on
 * the writing thread before the callback returns. The remaining functions leave the callback alone
 * and only return values.
 */
#include "python/testing.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

#include "kx-ble-core/src/runtime.hpp"
#include "log/log.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "runtime/runtime.hpp"
#include "testing/mock_transport.hpp"

namespace orvik::python {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "orvik_sdk::python::testing";

// The Python callable sits behind a shared_ptr, so copies of the closure share one Ref. An
// exception from the callable ends in the log and does not reach the code that wrote the frame.
void set_write_callback(Ref callback) {
  auto fn = std::make_shared<Ref>(std::move(callback));
  model::set_write_callback([fn](const std::string& device_id, std::vector<std::uint8_t> frame) {
    call_callback_with("write_callback", [] { log::error(kTarget, "Error calling write_callback: {}", take_error_text()); }, *fn, device_id,
                       Bytes{std::move(frame)});
  });
}

// Both parameters are taken by value because the coroutine outlives the callback that spawned it;
// references would dangle once the timer suspends it. The delay lets the write finish before its
// answer arrives.
asio::awaitable<void> inject_later(std::string device_id, std::vector<std::uint8_t> answer) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
  co_await timer.async_wait(asio::use_awaitable);
  proto::feed_device_data(device_id, std::move(answer));
  log::debug(kTarget, "Mock transport: response injected");
}

void setup_mock_transport() {
  model::set_write_callback([](const std::string& device_id, std::vector<std::uint8_t> frame) {
    log::info(kTarget, "Mock transport: write callback triggered, device={}, data_len={}", device_id, frame.size());
    auto answer = testing::mock_handle_command(frame);
    // A frame the mock cannot answer is dropped with a warning; nothing is fed back, so the sender
    // sees no response.
    if (!answer) {
      log::warn(kTarget, "Mock transport: failed to generate response");
      return;
    }
    // The size is logged before the spawn below moves the answer away.
    log::info(kTarget, "Mock transport: injecting response for device={}, response_len={}", device_id, answer->size());
    // The send path always runs inside a runtime; a caller outside one gets the spawn rule's
    // fallback instead of losing the answer.
    if (auto* rt = runtime::Runtime::current())
      rt->spawn(inject_later(device_id, std::move(*answer)));
    else
      kx_ble_core::runtime::spawn(inject_later(device_id, std::move(*answer)));
  });
  log::info(kTarget, "✓ Mock transport installed");
}

void setup_mock_dfu_transport() {
  log::info(kTarget, "Setting up mock DFU transport...");
  // Owned by the closure, so the update state lives as long as the callback and carries over from
  // one command to the next. Calling the installer again starts with a fresh state.
  auto state = std::make_shared<testing::LockedMockDfuState>();
  model::set_write_callback([state](const std::string& device_id, std::vector<std::uint8_t> frame) {
    // Held through the sleep and the delivery, so concurrent writes are handled one at a time and
    // their answers are fed in the order the commands changed the state.
    std::lock_guard lock(state->mu);
    auto answer = testing::handle_mock_ota_command(state->state, frame);
    // An unanswered command returns at once, with neither a delay nor a log line.
    if (!answer) return;
    // Blocks the writing thread itself, so each answered frame adds at least 20 ms to an update.
    std::this_thread::sleep_for(20ms);
    proto::feed_device_data(device_id, std::move(*answer));
  });
  log::info(kTarget, "✓ Mock DFU transport installed");
}

PyResult<Ref> get_mock_dfu_state() {
  Ref dict = DictBuilder().put("firmware_size", 0L).put("received_size", 0L).put("state", std::string("Unknown")).take();
  if (!dict) return python_error();
  return dict;
}

// Calls the mock handler directly: no transport has to be installed and nothing is fed to a
// device. A request without an answer becomes None rather than an exception.
std::optional<Bytes> generate_mock_response(Bytes command_data) {
  // Released: a runtime thread may hold MOCK_DFU_STATE while it logs, which needs the GIL.
  auto answer = without_gil([&] { return testing::mock_handle_command(command_data.data); });
  if (!answer) return std::nullopt;
  return Bytes{std::move(*answer)};
}

// Shared last step of the three builders below; a frame that cannot be built is reported as a
// ValueError.
PyResult<Bytes> frame(const ::orvik::OrvikResp& resp) {
  auto framed = proto::build_response_frame(resp);
  if (!framed.ok()) return value_error(framed.error());
  return Bytes{std::move(framed).value()};
}

PyResult<Bytes> build_mock_generic_response(std::uint32_t msg_id) {
  ::orvik::OrvikResp resp;
  resp.set_msg_id(msg_id);
  return frame(resp);
}

PyResult<Bytes> build_mock_device_info_response(std::uint32_t msg_id, std::string serial_number) {
  ::orvik::OrvikResp resp;
  resp.set_msg_id(msg_id);
  auto* info = resp.mutable_device_info();
  info->set_serial_number(std::move(serial_number));
  info->set_eeg_electrode_topology(::orvik::EegElectrodeTopology_Unspecified);
  return frame(resp);
}

PyResult<Bytes> create_mock_device_event(std::uint32_t timestamp, std::int32_t event_type) {
  ::orvik::OrvikResp resp;
  resp.set_msg_id(0);
  auto* event = resp.mutable_device_event();
  event->set_timestamp(timestamp);
  // The number is cast without a range check, so the caller chooses which event type is sent.
  event->set_type(static_cast<::orvik::DeviceEventType>(event_type));
  return frame(resp);
}

}  // namespace

// Only the three frame builders are marked as working in a forked child; their code here uses
// neither the write callback nor a runtime.
FunctionTable testing_functions() {
  return {
      function<"set_write_callback(callback)", set_write_callback>(
          "Install callback(device_id, frame) as the write function for every device without a callback "
          "transport, replacing any mock transport; exceptions it raises are logged."),
      function<"setup_mock_transport()", setup_mock_transport>(
          "Install the mock transport: every request is answered by the in-process mock headset about 10 ms "
          "later."),
      function<"setup_mock_dfu_transport()", setup_mock_dfu_transport>(
          "Install the mock firmware-update transport with a fresh state: only OTA start, data and reboot "
          "requests are answered."),
      function<"get_mock_dfu_state()", get_mock_dfu_state>(
          "A fixed summary dict {\"firmware_size\": 0, \"received_size\": 0, \"state\": \"Unknown\"}."),
      function<"generate_mock_response(command_data)", generate_mock_response>(
          "The mock headset's response frame to a request frame, as bytes, or None."),
      function<"build_mock_generic_response(msg_id)", build_mock_generic_response>(
          "A response frame with the msg_id and no member.").works_in_forked_child(),
      function<"build_mock_device_info_response(msg_id, serial_number)", build_mock_device_info_response>(
          "A response frame with the msg_id and device information carrying the serial number.").works_in_forked_child(),
      function<"create_mock_device_event(timestamp, event_type)", create_mock_device_event>(
          "A device-event frame (msg_id 0) with the time stamp and event type.").works_in_forked_child(),
  };
}

}  // namespace orvik::python
