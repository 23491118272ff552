// json_text.h
//
// Test helper: a JSON value from literal text, failing the test when the text does not parse.
//
//   JSON::Value v = media_testing::Parse(L"{\"pos\":1}");
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/json_value.h"

namespace media_testing {

inline JSON::Value Parse(const wchar_t* text) {
  JSON::Value v;
  EXPECT_TRUE(JSON::Value::Parse(std::wstring(text), v)) << text;
  return v;
}

}  // namespace media_testing
