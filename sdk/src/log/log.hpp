// Logging facade: every module logs through it with its module path as target.
// One process-wide logger receives the records; a cheap level check guards formatting.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/lock_check.hpp"

namespace orvik::log {

// Off disables everything; Trace is the most verbose.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;   // module path, e.g. "orvik_sdk::proto::msg_parser"
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(const Record& record) = 0;
  // Whether a record of `level` for `target` would be kept; false lets its formatting be
  // skipped. Must not block; when unsure, true.
  virtual bool would_log(Level /*level*/, std::string_view /*target*/) { return true; }
};

namespace detail {
extern std::atomic<int> g_max_level;
}

// Installs the process-wide logger. Only the first call succeeds; later calls return false.
bool set_logger(std::unique_ptr<Logger> logger);
bool has_logger();

void set_max_level(Level level);
Level max_level();

inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// The level check, then the installed logger's own view of `target` (false without a logger):
// the guard for records whose arguments cost something to build.
bool enabled_for(Level level, std::string_view target);

// Hands a finished record to the installed logger (no-op without one).
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
inline void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  expect_no_registry_lock("a log record was written");  // checked whether or not the level is on
  if (!enabled_for(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
inline void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
inline void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
inline void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
inline void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
inline void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace orvik::log
