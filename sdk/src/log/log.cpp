/*
 * Keeps the process-wide level and logger pointer that the logging facade works on. The level
 * starts at Off, so records flow only after both set_max_level and set_logger have been called, in
 * either order.
 */
#include "log/log.hpp"

namespace orvik::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}

namespace {
// Never destroyed: records may be written from runtime threads during process exit.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// The exchange works only while the pointer is still null. Ownership is released after it has
// succeeded, so a rejected logger is destroyed by its own unique_ptr.
bool set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  Logger* raw = logger.get();
  if (!g_logger.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
  logger.release();
  return true;
}

bool has_logger() { return g_logger.load(std::memory_order_acquire) != nullptr; }

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

bool enabled_for(Level level, std::string_view target) {
  if (!enabled(level)) return false;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->would_log(level, target);
}

// Repeats the level check for callers that come here without logf, but does not ask would_log.
void write(Level level, std::string_view target, std::string_view message) {
  expect_no_registry_lock("a log record was written");
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !enabled(level)) return;
  logger->log(Record{level, target, message});
}

}  // namespace orvik::log
