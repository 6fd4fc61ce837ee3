// Test helper: a process-wide logger that keeps every record for inspection.
#pragma once

#include <string>
#include <vector>

#include "log/log.hpp"

namespace orvik::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Installs the capturing logger (once per process) at level Trace and clears what it holds.
void capture_logs();
// Every record since the last capture_logs() or clear_logs().
std::vector<CapturedRecord> captured_logs();
void clear_logs();
// Messages only, in order, optionally only those of one target.
std::vector<std::string> captured_messages(std::string_view target = {});
bool logged(std::string_view message, std::string_view target = {});

}  // namespace orvik::testing
