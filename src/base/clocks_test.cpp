/*
 * Checks tick conversions, due times, the global HRT names, wall-clock conversions and sleeping.
 * Fixed inputs get exact results, while live readings are bracketed by earlier and later ones, so
 * the order of the reads matters.
 */
#include "base/clocks.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include "base/date_time.h"

namespace {

TEST(HrtTest, TickConversions) {
  EXPECT_EQ(hrt::GetClockFreq(), 1'000'000'000u);
  EXPECT_EQ(hrt::GetClockTicksByMillisecs(1), 1'000'000u);
  EXPECT_EQ(hrt::GetClockTicksBySeconds(2), 2'000'000'000u);
  EXPECT_EQ(hrt::GetClockTicksByMicrosecs(3), 3000u);
  EXPECT_EQ(hrt::GetMillisecsByClockTicks(1'999'999), 1u);  // truncates
  EXPECT_EQ(hrt::GetSecondsByClockTicks(2'999'999'999), 2u);
  EXPECT_EQ(hrt::GetMicrosecsByClockTicks(1999), 1u);
  EXPECT_EQ(hrt::GetClockTicksByResolution(3, 1000), 3'000'000u);
  // 10^9 / 48'000 is 20'833.33, and the fraction is dropped.
  EXPECT_EQ(hrt::GetClockTicksByResolution(1, 48000), 20833u);
  EXPECT_EQ(hrt::GetUnitsByClockTicks(1'000'000'000, 48000), 48000u);
  // The 64-bit form wraps once count * 10^9 passes 2^64 - 1.
  const uint64_t big = 20'000'000'000;
  // The expected value is computed in 64 bits too, so both sides wrap alike. This pins the
  // wrapping, not the true quotient.
  EXPECT_EQ(hrt::GetClockTicksByResolution(big, 1000), big * 1'000'000'000 / 1000);
  EXPECT_EQ(hrt::GetClockTicksByResolution(5, 0), 0u);
}

TEST(HrtTest, ThresholdsAreAheadOfTheClock) {
  const uint64_t before = hrt::GetClock();
  const uint64_t due = hrt::GetClockThreshold(3, 1000);
  const uint64_t after = hrt::GetClock();
  // The threshold reads the clock itself, somewhere between the two readings, so 3 ms added to
  // each gives its bounds.
  EXPECT_GE(due, before + 3'000'000);
  EXPECT_LE(due, after + 3'000'000);

  // The 128-bit product: 20e9 units of 1/1000 s would wrap a 64-bit product.
  const uint64_t big = 20'000'000'000;
  const uint64_t start = hrt::GetClock();
  const uint64_t far = hrt::GetClockThreshold(big, 1000);
  EXPECT_GE(far - start, big * 1'000'000);
  // The extra second allows for a delay between reading start and forming the threshold. A wrapped
  // product would miss the lower bound by far.
  EXPECT_LT(far - start, big * 1'000'000 + 1'000'000'000);

  const uint64_t s = hrt::GetClock();
  EXPECT_GE(hrt::GetClockThresholdBySeconds(2), s + 2'000'000'000);
  EXPECT_GE(hrt::GetClockThresholdByMillisecs(7), s + 7'000'000);
  EXPECT_GE(hrt::GetClockThreshold(0, 0), s);
}

TEST(HrtTest, GlobalNamesReadTheSameClock) {
  EXPECT_GT(HRT_Get(nullptr), 0u);
  // Starts at a wrong value so that the write through the pointer shows.
  unsigned int freq = 7;
  const uint64_t t = HRT_Get(&freq);
  EXPECT_EQ(freq, 1'000'000'000u);
  EXPECT_EQ(HRT_Freq(), 1'000'000'000u);
  EXPECT_GE(HRT_GetMillisec(), t / 1'000'000);
  EXPECT_GE(HRT_GetMicrosec(), t / 1000);
  EXPECT_GE(HRT_GetNs100(), t / 100);
  EXPECT_GE(HRT_GetSec(), static_cast<double>(t) * 1e-9 - 1e-6);
  EXPECT_EQ(HRT_GetInFreq(0), 0u);
  const uint64_t ms = HRT_GetInFreq(1000);
  // The + 1 tolerates a result one unit low from rounding. The upper bound holds because
  // HRT_GetMillisec reads the clock later.
  EXPECT_GE(ms + 1, t / 1'000'000);
  EXPECT_LE(ms, HRT_GetMillisec());
}

TEST(TimeValTest, FileTimeConversions) {
  FileTimeVal ft;
  ft = TimeVal{1, 999'999'999};
  EXPECT_EQ(ft.ticks, 19'999'999);  // the last 99 ns are dropped
  ft = TimeVal{1, 500'000'000};
  EXPECT_EQ(ft.ticks, 15'000'000);

  // Seconds past 2038 no longer wrap.
  const int64_t y2100 = 4'102'444'800;
  ft = TimeVal{y2100, 100};
  EXPECT_EQ(ft.ticks, y2100 * 10'000'000 + 1);
  TimeVal back;
  back = ft;
  EXPECT_EQ(back.seconds, y2100);
  EXPECT_EQ(back.nanoseconds, 100u);

  ft.ticks = -1;  // 100 ns before 1970
  back = ft;
  // The nanoseconds always count forward from the second, so 100 ns before 1970 is second -1 plus
  // 999'999'900 ns.
  EXPECT_EQ(back.seconds, -1);
  EXPECT_EQ(back.nanoseconds, 999'999'900u);
}

TEST(TimeValTest, SystemTimeMatchesTheWallClock) {
  TimeVal tv;
  ASSERT_TRUE(os::GetSystemTime(tv));
  // Read after tv, so it cannot be smaller unless the wall clock is set back. Two seconds of lag
  // are tolerated.
  const int64_t now = DateTime::Now().UtcTimeT();
  EXPECT_LE(tv.seconds, now);
  EXPECT_GE(tv.seconds, now - 2);
  EXPECT_LT(tv.nanoseconds, 1'000'000'000u);
  EXPECT_EQ(tv.nanoseconds % 1000, 0u);  // microsecond clock

  FileTimeVal ft;
  ASSERT_TRUE(os::GetSystemTime(ft));
  EXPECT_GE(ft.ticks / 10'000'000, tv.seconds);
  EXPECT_LE(ft.ticks / 10'000'000, tv.seconds + 2);
}

TEST(SleepTest, SleepsAtLeastTheTimeAsked) {
  const uint64_t start = hrt::GetClock();
  SleepMicrosec(2000);
  // Measured on the monotonic clock, so setting the wall clock cannot disturb it.
  EXPECT_GE(hrt::GetClock() - start, 2'000'000u);
  SleepMicrosec(0);
}

}  // namespace
