/*
 * Checks the histogram's binning, rounding, periods and printed lines by feeding it fixed ticks
 * and a settable wall clock. The fixture's tests read the output from the recording log that the
 * environment supplies; SetUp empties it and restores the level, because it outlives a single
 * test. Moving g_seconds to another minute does nothing by itself: the next CheckPrint, called
 * directly or through EndTime, notices the change.
 */
#include "diag/histogram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/testing/recording_debug_log.h"
#include "diag/environment.h"

namespace {

std::atomic<int64_t> g_seconds{0};
int64_t FakeSeconds() { return g_seconds.load(); }

// The time of the maximum does not come from the fake clock, so the expected line is built from
// the recorded value.
std::wstring TimeText(const DateTime::UnpackedValue& v) {
  wchar_t text[16];
  v.FormatTime(text, L':');
  return text;
}

class HistogramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten seconds into minute 700. The minute must not be 0, which the histogram takes as no
    // period yet.
    g_seconds = 700 * 60 + 10;
    _log = std::dynamic_pointer_cast<testing_log::RecordingDebugLog>(Environment()->DebugLog());
    ASSERT_TRUE(_log);
    _log->Clear();
    // Level 3 is the lowest at which Print writes.
    _log->SetLogLevel(3);
  }

  // Intervals of whole units: ticks and units per second are equal.
  void Record(Histogram& h, std::initializer_list<int64_t> values) {
    for (int64_t v : values) {
      // The start is well above 0, since a start of 0 means that no interval is open. A negative
      // value simply ends before it begins.
      h.BeginTime(1'000'000);
      h.EndTime(1'000'000 + v);
    }
  }

  std::shared_ptr<testing_log::RecordingDebugLog> _log;
  Histogram _h{L"T", &FakeSeconds};
};

TEST_F(HistogramTest, BinsAndFullLine) {
  // low 1 and high 5: seven bins, 0 and below, 1 to 5 one each, 6 and above.
  _h.Setup(HistogramMode::WithDeviations, 1, 1000, 1000, 1, 5);
  // Of eight values, 0 and -3 fall in the lowest bin and 9 and 6 in the highest, 25 percent each;
  // 2 comes twice, 4 and 5 once.
  Record(_h, {2, 2, 4, 0, 9, -3, 5, 6});
  _h.PrintReset();
  const Statistics s = _h.GetStat();
  EXPECT_EQ(s.count, 8u);
  EXPECT_EQ(s.min, -3.0);
  EXPECT_EQ(s.max, 9.0);
  EXPECT_EQ(s.unit, 1000u);
  // The outer bins count as 0 and 6: (2+2+4+0+6+0+5+6) / 8.
  EXPECT_DOUBLE_EQ(s.mean, 25.0 / 8);
  ASSERT_EQ(_log->Records().size(), 1u);
  // J is the sum of distances from 3.125, which is 17, divided by 8. S is the root of 42.875 / 8.
  EXPECT_EQ(_log->Records()[0], L"STATISTICS: T: N=8, E=3.125, J=2.125, S=2.31503, Min=-3, Max=9(" +
                                    TimeText(s.timeOfMax) +
                                    L"), Unit=1/1000 Histogram:  least:25 [2]:25 [4]:12.5 [5]:12.5 greatest:25");
}

TEST_F(HistogramTest, UnitsAreRoundedHalfUp) {
  struct Case {
    int64_t ticks;
    int units;
  };
  // One unit is 1,000,000 ticks here, so the cases lie on both sides of the half-unit steps.
  const Case cases[] = {{2'500'000, 3}, {2'499'999, 2}, {500'000, 1}, {499'999, 0}, {0, 0}};
  for (const Case& c : cases) {
    Histogram h(L"R", &FakeSeconds);
    h.Setup(HistogramMode::WithDeviations, 1, 1'000'000'000, 1000, -10, 10);
    h.BeginTime(5'000'000'000);
    h.EndTime(5'000'000'000 + c.ticks);
    h.CalculateStatistics();
    EXPECT_EQ(h.GetStat().max, c.units) << c.ticks;
  }
}

TEST_F(HistogramTest, SecondBeginClosesTheOpenInterval) {
  _h.Setup(HistogramMode::WithDeviations, 1, 1000, 1000, 0, 100);
  _h.BeginTime(100);
  // Records 130 - 100 = 30 and opens a new interval at 130, which the next line ends with 10.
  _h.BeginTime(130);
  _h.EndTime(140);
  // Nothing is open any more, so cancelling must not take back a counted interval.
  _h.CancelTime();
  _h.CalculateStatistics();
  const Statistics s = _h.GetStat();
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.max, 30.0);
  EXPECT_EQ(s.min, 10.0);
}

TEST_F(HistogramTest, OtherModesLeaveOutTheDeviations) {
  _h.Setup(HistogramMode::WithoutDeviations, 1, 1000, 1000, 1, 5);
  Record(_h, {3});
  _h.PrintReset();
  ASSERT_EQ(_log->Records().size(), 1u);
  const std::wstring line = _log->Records()[0];
  EXPECT_EQ(line.rfind(L"STATISTICS: T: N=1, E=3, Min=3, Max=3(", 0), 0u) << line;
  EXPECT_EQ(line.find(L"J="), std::wstring::npos);
  EXPECT_NE(line.find(L"Histogram:  [3]:100"), std::wstring::npos) << line;
}

TEST_F(HistogramTest, PeriodEndClearsEvenWhenTheLevelForbidsPrinting) {
  _log->SetLogLevel(2);
  _h.Setup(HistogramMode::WithDeviations, 1, 1000, 1000, 1, 5);
  Record(_h, {3, 4});  // the first check only notes the period
  // From minute 700 to 701 the one-minute period changes, but only the next EndTime looks at the
  // clock.
  g_seconds = 701 * 60;
  Record(_h, {1});  // counted, then the new minute prints (nothing at level 2) and clears
  EXPECT_TRUE(_log->Records().empty());
  _h.CalculateStatistics();
  // Without the clear the count would be 3.
  EXPECT_EQ(_h.GetStat().count, 0u);
}

TEST_F(HistogramTest, CountersSurviveTheClearAndPrintInKeyOrder) {
  // Periods of two minutes start at even minutes, so of the checks below those at 702 and 704
  // print and the one at 703 does not.
  _h.Setup(HistogramMode::WithDeviations, 2, 1000, 1000, 1, 5);
  _h.IncCounter(L"b");
  _h.IncCounter(L"b");
  _h.SetCounter(L"a", -7);
  _h.CheckPrint();  // first period: noted, not printed
  g_seconds = 702 * 60;
  _h.CheckPrint();
  g_seconds = 703 * 60 + 59;  // same two-minute period
  _h.CheckPrint();
  g_seconds = 704 * 60;
  _h.CheckPrint();
  const auto records = _log->Records();
  ASSERT_EQ(records.size(), 2u);
  // The map sorts by name, so a comes first although b was added first. No interval was counted,
  // so the line has no N or later figures.
  EXPECT_EQ(records[0], L"STATISTICS: T: a=-7 b=2");
  EXPECT_EQ(records[1], L"STATISTICS: T: a=0 b=0");
}

TEST_F(HistogramTest, NothingToPrintWritesNothing) {
  _h.Setup(HistogramMode::WithDeviations, 1, 1000, 1000, 1, 5);
  // With neither intervals nor counters, Print returns before building a line.
  _h.PrintReset();
  EXPECT_TRUE(_log->Records().empty());
}

TEST(HistogramSetupTest, RefusesBadParametersAndIgnoresIntervalsBeforeSetup) {
  Histogram h(L"S");
  h.BeginTime(10);
  h.EndTime(20);  // no bins yet: ignored
  // Must also cope with a count of 0, where a mean would divide by zero.
  h.CalculateStatistics();
  EXPECT_EQ(h.GetStat().count, 0u);
  EXPECT_THROW(h.Setup(HistogramMode::WithDeviations, 1, 1000, 0, 1, 5), std::invalid_argument);
  EXPECT_THROW(h.Setup(HistogramMode::WithDeviations, 1, 1000, 1000, 5, 5), std::invalid_argument);
  EXPECT_THROW(h.Setup(HistogramMode::WithDeviations, 1, 0, 1000, 1, 5), std::invalid_argument);
  // The underflow bin would lie at low - 1, one below the 32-bit range.
  EXPECT_THROW(h.Setup(HistogramMode::WithDeviations, 1, 1000, 1000, INT32_MIN, 5), std::invalid_argument);
}

TEST(StatisticsTest, ClearSetsTheLimits) {
  Statistics s;
  // A new object starts with plain zeros; the limits appear only after Clear.
  EXPECT_EQ(s.min, 0.0);
  s.count = 4;
  s.Clear();
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.min, 2147483647.0);
  EXPECT_EQ(s.max, -2147483648.0);
  EXPECT_NE(s.timeOfMax.year, 0);
}

}  // namespace
