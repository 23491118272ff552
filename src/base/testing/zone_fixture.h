// zone_fixture.h
//
// Test helper: a fixture whose tests pick the process's time zone (a POSIX TZ rule or a zone
// database name) and get the previous setting back when they end.
//
//   class PlayLogTest : public testing_time::ZoneFixture {};
//   TEST_F(PlayLogTest, X) { UseZone("Europe/Berlin"); ... }
//
// TZ is process-wide: tests of one binary run one at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testing_time {

class ZoneFixture : public ::testing::Test {
 protected:
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    if (const char* old = getenv("TZ")) _saved = old;
  }
  void TearDown() override {
    if (_saved) setenv("TZ", _saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> _saved;
};

}  // namespace testing_time
