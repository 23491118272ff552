/*
 * Checks the number formats at their extremes, the cut at the end of a buffer, and the lock-free
 * time against the C library's. The time test caches the offset first, then compares the stamp
 * with strftime for the same second.
 */
#include "diag/internal/signal_safe_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <string>

namespace {

TEST(FixedTextTest, FormatsNumbersAndCutsWhatDoesNotFit) {
  char buffer[64];
  cmn::FixedText text(buffer, sizeof buffer);
  // The two limits give the longest decimal texts, and negating LLONG_MIN must not overflow.
  text.AddDecimal(LLONG_MIN);
  text.Add(" ");
  text.AddUnsigned(ULLONG_MAX);
  text.Add(" ");
  text.AddHex(0x10e1);
  text.AddSpaces(2);
  text.AddDecimal(0);
  EXPECT_EQ(std::string(buffer), "-9223372036854775808 18446744073709551615 10e1  0");
  EXPECT_EQ(text.Size(), std::string(buffer).size());

  char small[6];
  cmn::FixedText cut(small, sizeof small);
  cut.Add("abc");
  // "abc" leaves room for two of the five digits.
  cut.AddDecimal(12345);
  EXPECT_EQ(std::string(small), "abc12");  // the NUL always fits
  EXPECT_EQ(cut.Size(), 5u);
}

// The handler's time must read as the ordinary records' local time does.
TEST(FixedTextTest, LocalTimeWithoutLocksMatchesLocaltime) {
  cmn::RefreshLocalTimeOffset();
  for (int attempt = 0; attempt < 5; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t before = now.tv_sec;
    char mine[24] = {};
    cmn::FormatLocalTimeNoLock(mine);
    clock_gettime(CLOCK_REALTIME, &now);
    // Equal seconds on both sides of the call prove that the stamp belongs to that second.
    if (now.tv_sec != before) continue;  // a second passed in between: try again
    struct tm local;
    ASSERT_NE(nullptr, localtime_r(&before, &local));
    char expected[32];
    strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S", &local);
    EXPECT_EQ(std::string(mine, 19), expected);
    EXPECT_EQ(mine[19], '.');
    return;
  }
  FAIL() << "the clock moved on in every attempt";
}

}  // namespace
