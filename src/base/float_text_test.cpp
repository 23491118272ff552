/*
 * Checks the text of doubles in three ways: a table of exact strings, a random round trip through
 * strtod, and infinities and NaNs, for which only the length is bounded. The table sends each
 * value through the narrow, wide and both string forms, so all four must agree character for
 * character.
 */
#include "base/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

TEST(FloatTextTest, WritesTheFixedAndExponentForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {9007199254740992.0, "9007199254740992.0"},
      {12345678901234567.0, "12345678901234568.0"},   // 17 digits, K = 0
      {123456789012345678.0, "1.2345678901234568e17"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {0.001234, "0.001234"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    // Just the promised minimum: 25 characters and the terminator.
    char narrow[26];
    EXPECT_STREQ(cmn::float2ch(c.value, narrow), c.text) << c.text;
    wchar_t wide[26];
    std::wstring expected(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(std::wstring(cmn::float2ch(c.value, wide)), expected);
    EXPECT_EQ(cmn::float2str(c.value), c.text);
    EXPECT_EQ(cmn::float2wstr(c.value), expected);
  }
}

TEST(FloatTextTest, EveryDoubleReadsBackAndFitsTheBuffer) {
  // The fixed seed gives the same 200000 patterns on each run, so a failure can be repeated.
  std::mt19937_64 random(42);
  for (int i = 0; i < 200000; ++i) {
    // Random bits instead of random numbers spread the samples over the whole exponent range.
    uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    // A NaN compares unequal to itself, so the round trip below would fail on it.
    if (!std::isfinite(value)) continue;
    char text[32];
    cmn::float2ch(value, text);
    ASSERT_LE(std::strlen(text), 25u) << text;
    ASSERT_TRUE(std::strchr(text, '.') || std::strchr(text, 'e')) << text;  // never read as integer
    EXPECT_EQ(std::strtod(text, nullptr), value) << text;
  }
}

TEST(FloatTextTest, NonFiniteValuesDoNotOverrunTheBuffer) {
  const double values[] = {std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::signaling_NaN()};
  for (double value : values) {
    char text[64];
    // Without the fill, a zero already in the buffer could pass for the terminator.
    std::memset(text, 'x', sizeof(text));
    cmn::float2ch(value, text);
    EXPECT_LE(std::strlen(text), 25u) << text;
  }
}

}  // namespace
