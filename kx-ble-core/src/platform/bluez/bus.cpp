/*
 * Runs one D-Bus connection on a thread of its own and lets other threads use it through a locked
 * task queue. post() queues a function and signals an eventfd, which wakes loop() from poll;
 * loop() runs the queued work, lets sd-bus dispatch replies and signals, then sleeps until a
 * descriptor or call deadline is due. Replies to send_call() arrive through that same loop. Once
 * the connection breaks, the remaining tasks still run, but answer with an error.
 */
#include "kx-ble-core/src/platform/bluez/bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "runtime/runtime.hpp"

namespace kx_ble_core::platform::bluez {

std::string error_text(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return e.getName() + ": " + e.getMessage();
}

orvik::Result<std::shared_ptr<Bus>> Bus::open_system(SignalHandler on_signal, std::function<void()> on_lost) {
  std::shared_ptr<Bus> bus(new Bus());
  bus->on_signal_ = std::move(on_signal);
  bus->on_lost_ = std::move(on_lost);
  try {
    bus->conn_ = sdbus::createSystemBusConnection();
    // A raw pointer, because the Bus owns the connection and the connection owns this handler: a
    // shared_ptr here would be a cycle.
    auto* raw = bus.get();
    auto forward = [raw](sdbus::Message& m) {
      if (raw->on_signal_) raw->on_signal_(*raw, m);
    };
    // Matches are added before the bus thread starts, so no other thread touches the bus.
    bus->conn_->addMatch(std::string("type='signal',sender='") + kService + "'", forward, sdbus::floating_slot);
    // The bus daemon itself sends NameOwnerChanged, so the sender match above does not cover it.
    bus->conn_->addMatch(std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                     "member='NameOwnerChanged',arg0='") +
                             kService + "'",
                         forward, sdbus::floating_slot);
  } catch (const sdbus::Error& e) {
    return orvik::err("Cannot connect to the D-Bus system bus: " + error_text(e));
  }
  bus->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bus->wake_fd_ < 0) return orvik::err("Cannot create the D-Bus thread's wake-up descriptor");
  orvik::runtime::note_thread_started();
  bus->thread_ = std::thread([raw = bus.get()] { raw->loop(); });
  return bus;
}

Bus::~Bus() {
  stop_.store(true, std::memory_order_release);
  wake();
  if (thread_.joinable()) {
    if (on_bus_thread()) thread_.detach();
    else thread_.join();
  }
  // The proxies go before the connection they were created on.
  proxies_.clear();
  conn_.reset();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Bus::wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
}

void Bus::post(std::function<void()> fn) {
  if (on_bus_thread() || !alive()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  wake();
}

sdbus::IProxy& Bus::proxy(const std::string& path) {
  auto it = proxies_.find(path);
  if (it == proxies_.end())
    it = proxies_.emplace(path, sdbus::createProxy(*conn_, kService, path)).first;
  return *it->second;
}

void Bus::send_call(std::string path, std::string interface, std::string method,
                    std::function<void(sdbus::MethodCall&)> fill, ReplyFn done, std::chrono::milliseconds timeout) {
  if (!alive()) {
    done(nullptr, std::string("The D-Bus connection is lost"));
    return;
  }
  post([this, path = std::move(path), interface = std::move(interface), method = std::move(method),
        fill = std::move(fill), done = std::move(done), timeout]() mutable {
    // The connection may break while the task is queued. The check also keeps proxies_ to the bus
    // thread: once the bus is lost, post() runs the task on the caller's thread, and it stops
    // here.
    if (!alive()) {
      done(nullptr, std::string("The D-Bus connection is lost"));
      return;
    }
    try {
      auto& p = proxy(path);
      auto msg = p.createMethodCall(interface, method);
      if (fill) fill(msg);
      // Returns without waiting for the reply. The callback copies done, so the catch below can
      // still use it if sending throws.
      p.callMethod(
          msg,
          [done](sdbus::MethodReply& reply, const sdbus::Error* error) {
            if (error) done(nullptr, error_text(*error));
            else done(&reply, std::nullopt);
          },
          std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    } catch (const sdbus::Error& e) {
      done(nullptr, error_text(e));
    }
  });
}

namespace {
std::uint64_t now_usec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

void Bus::loop() {
  try {
    while (!stop_.load(std::memory_order_acquire)) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(tasks_);
      }
      for (auto& fn : batch) fn();
      // Messages sd-bus has already read into its own queue no longer make the descriptor
      // readable, so poll would sleep on them.
      while (conn_->processPendingRequest()) {
      }
      auto pd = conn_->getEventLoopPollData();
      int wait_ms = -1;
      if (pd.timeout_usec != UINT64_MAX) {
        const std::uint64_t now = now_usec();
        // The deadline is absolute monotonic time. Rounding up avoids waking too early and
        // spinning: 1500 µs left gives (1500 + 999) / 1000 = 2 ms.
        wait_ms = pd.timeout_usec <= now ? 0 : static_cast<int>((pd.timeout_usec - now + 999) / 1000);
      }
      {
        std::lock_guard lock(mu_);
        if (!tasks_.empty()) wait_ms = 0;
      }
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, wait_ms);
      if (r < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        // Resets the eventfd's counter; left set, it would make every later poll return at once.
        [[maybe_unused]] auto n = read(wake_fd_, &v, sizeof v);
      }
    }
  } catch (const sdbus::Error&) {
    // The connection broke (sd-bus refuses to process a closed bus).
  }
  if (stop_.load(std::memory_order_acquire)) return;
  // Cleared before on_lost_ runs, so calls made from there fail at once.
  alive_.store(false, std::memory_order_release);
  // Dropping the proxies drops their pending calls and with them the one-shots their
  // callers wait on, which then see a closed channel at once.
  proxies_.clear();
  if (on_lost_) on_lost_();
  // Work posted from now on fails at once (send_call checks alive()); drain what raced in.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(tasks_);
  }
  for (auto& fn : rest) fn();
}

}  // namespace kx_ble_core::platform::bluez
