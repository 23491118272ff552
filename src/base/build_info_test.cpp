#include "base/build_info.h"

#include <gtest/gtest.h>

#include <string>

TEST(BuildInfoTest, WideSummaryMatchesTheNarrowParts) {
  const std::string narrow = std::string(build::binmod_string) + " " + build::release_string +
                             build::build_timestamp + " " + build::target_os + "-" + build::compiler;
  EXPECT_EQ(std::wstring(narrow.begin(), narrow.end()), build::wversion_string);
  EXPECT_EQ(' ', build::build_timestamp[0]);
}
