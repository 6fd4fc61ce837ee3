// One connection to the D-Bus system bus with a thread of our own that does all of its work:
// method calls, replies and signals. Callers on asio threads hand work to that thread and
// await the result through a one-shot, with a deadline, so no asio thread ever blocks on D-Bus.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "common/result.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"

namespace kx_ble_core::platform::bluez {

inline constexpr const char* kService = "org.bluez";

// D-Bus error text as "name: message".
std::string error_text(const sdbus::Error& e);

class Bus {
 public:
  using SignalHandler = std::function<void(Bus&, sdbus::Message&)>;

  // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Signals of org.bluez and changes of
  // its owner go to `on_signal` (which may call on the bus it is given), the loss of the
  // connection to `on_lost`; both on the bus thread.
  static orvik::Result<std::shared_ptr<Bus>> open_system(SignalHandler on_signal, std::function<void()> on_lost);

  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // False once the connection broke (the daemon went away); every call then fails at once.
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  bool on_bus_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Calls `method` of `interface` on org.bluez's object `path`. `fill` appends the arguments
  // and `decode` reads the reply; both run on the bus thread. The call fails after `timeout`
  // whatever the bus does.
  template <typename T>
  asio::awaitable<orvik::Result<T>> call(std::string path, std::string interface, std::string method,
                                         std::function<void(sdbus::MethodCall&)> fill,
                                         std::function<T(sdbus::MethodReply&)> decode,
                                         std::chrono::milliseconds timeout) {
    auto [tx, rx] = orvik::runtime::oneshot<orvik::Result<T>>();
    auto sender = std::make_shared<orvik::runtime::OneShotSender<orvik::Result<T>>>(std::move(tx));
    const std::string what = interface + "." + method;
    send_call(std::move(path), std::move(interface), std::move(method), std::move(fill),
              [sender, decode = std::move(decode)](sdbus::MethodReply* reply, std::optional<std::string> error) {
                if (error) {
                  sender->send(orvik::err(std::move(*error)));
                  return;
                }
                try {
                  sender->send(decode(*reply));
                } catch (const sdbus::Error& e) {
                  sender->send(orvik::err("Unexpected D-Bus reply: " + error_text(e)));
                }
              },
              timeout);
    // The bus enforces the time-out itself; this later deadline only guards against a bus
    // thread that has stopped answering altogether.
    auto r = co_await rx.receive(timeout + std::chrono::seconds(1));
    if (r.ok()) co_return std::move(*r.value);
    if (r.status == orvik::runtime::RecvStatus::TimedOut)
      co_return orvik::err(what + " got no answer from D-Bus in time");
    co_return orvik::err(what + " failed: the D-Bus connection is closed");
  }

  // Runs `fn` on the bus thread (at once when called there, or when the bus is lost).
  void post(std::function<void()> fn);

  // The call of `call` with a callback in place of the await: `done` runs on the bus thread
  // with the reply, or with nothing and the error's text.
  using ReplyFn = std::function<void(sdbus::MethodReply*, std::optional<std::string>)>;
  void send_call(std::string path, std::string interface, std::string method,
                 std::function<void(sdbus::MethodCall&)> fill, ReplyFn done, std::chrono::milliseconds timeout);

 private:
  Bus() = default;
  sdbus::IProxy& proxy(const std::string& path);  // bus thread only
  void loop();
  void wake();

  std::unique_ptr<sdbus::IConnection> conn_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;  // bus thread only
  SignalHandler on_signal_;
  std::function<void()> on_lost_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  int wake_fd_ = -1;
  std::atomic<bool> alive_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kx_ble_core::platform::bluez
