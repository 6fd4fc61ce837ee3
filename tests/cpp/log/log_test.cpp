/*
 * Exercises the logging facade through the capture helper: a record's level, target and formatted
 * text, the maximum-level filter, and the refusal of a second logger.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "log/log.hpp"

namespace {

using orvik::log::Level;

TEST(LogFacade, RecordsCarryLevelTargetAndFormattedText) {
  orvik::testing::capture_logs();
  orvik::log::info("orvik_sdk::model::device", "sent {} bytes to {}", 12, "dev");
  auto logs = orvik::testing::captured_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, Level::Info);
  EXPECT_EQ(logs[0].target, "orvik_sdk::model::device");
  EXPECT_EQ(logs[0].message, "sent 12 bytes to dev");
}

TEST(LogFacade, MaxLevelFiltersMoreVerboseRecordsWithoutFormatting) {
  orvik::testing::capture_logs();
  orvik::log::set_max_level(Level::Debug);
  EXPECT_TRUE(orvik::log::enabled(Level::Debug));
  EXPECT_FALSE(orvik::log::enabled(Level::Trace));
  orvik::log::trace("t", "dropped");
  orvik::log::debug("t", "kept");
  EXPECT_EQ(orvik::testing::captured_messages(), std::vector<std::string>{"kept"});
  // The level outlives this test, so it goes back to Trace for the tests that run later in the
  // process.
  orvik::log::set_max_level(Level::Trace);
}

TEST(LogFacade, OnlyTheFirstLoggerIsInstalled) {
  orvik::testing::capture_logs();
  struct Other : orvik::log::Logger {
    void log(const orvik::log::Record&) override {}
  };
  EXPECT_TRUE(orvik::log::has_logger());
  // capture_logs() has left a logger in place, so this one must be refused.
  EXPECT_FALSE(orvik::log::set_logger(std::make_unique<Other>()));
}

}  // namespace
