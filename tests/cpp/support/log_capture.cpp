/*
 * Keeps every log record of the process in one mutex-guarded list that tests read back as copies.
 * The first capture_logs() call installs the logger, and later calls only reset the level and the
 * list.
 */
#include "support/log_capture.hpp"

#include <mutex>

namespace orvik::testing {

namespace {

class CaptureLogger final : public log::Logger {
 public:
  void log(const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::mutex mu;
  std::vector<CapturedRecord> records;
};

// Not an owner: set_logger takes the object, and this pointer stays for reading it. Null until the
// first capture_logs() call, when readers give empty results.
CaptureLogger* g_capture = nullptr;
std::once_flag g_once;

}  // namespace

void capture_logs() {
  std::call_once(g_once, [] {
    auto logger = std::make_unique<CaptureLogger>();
    g_capture = logger.get();
    log::set_logger(std::move(logger));
  });
  log::set_max_level(log::Level::Trace);
  clear_logs();
}

std::vector<CapturedRecord> captured_logs() {
  if (g_capture == nullptr) return {};
  std::lock_guard lock(g_capture->mu);
  return g_capture->records;
}

void clear_logs() {
  if (g_capture == nullptr) return;
  std::lock_guard lock(g_capture->mu);
  g_capture->records.clear();
}

std::vector<std::string> captured_messages(std::string_view target) {
  std::vector<std::string> out;
  // Filters a copy, so logging threads aren't held up meanwhile.
  for (auto& r : captured_logs()) {
    if (target.empty() || r.target == target) out.push_back(r.message);
  }
  return out;
}

bool logged(std::string_view message, std::string_view target) {
  for (auto& m : captured_messages(target)) {
    if (m == message) return true;
  }
  return false;
}

}  // namespace orvik::testing
