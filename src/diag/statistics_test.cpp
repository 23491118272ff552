/*
 * Checks the duration and value statistics and the two period detectors with ticks and clocks set
 * by hand, so that the expected figures can be worked out exactly. Only the time of the maximum
 * comes from the real clock; the tests take it from a snapshot and format it with AtText to build
 * the expected line. Taking text from a live statistic resets it, so a snapshot needed for
 * comparison is read first, without a reset. The log tests read back what was written through the
 * environment's in-memory log, which EnvironmentLog empties beforehand.
 */
#include "diag/statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/testing/recording_debug_log.h"
#include "diag/environment.h"

namespace {

constexpr int64_t kMs = 1'000'000;  // nanosecond ticks per millisecond
const double kMsFactor = 1000.0 / 1e9;

// The process environment's log, emptied; the diag tests give every environment an
// in-memory log.
std::shared_ptr<testing_log::RecordingDebugLog> EnvironmentLog() {
  // The cast gives null when the environment holds another kind of log, so callers assert the
  // result before use.
  auto log = std::dynamic_pointer_cast<testing_log::RecordingDebugLog>(Environment()->DebugLog());
  if (log) log->Clear();
  return log;
}

// " at HH:MM:SS" of a wall-clock time in local time, the way the statistics print it.
std::wstring AtText(stat_detail::WallTime t) {
  const time_t s = std::chrono::system_clock::to_time_t(t);
  tm fields{};
  localtime_r(&s, &fields);
  wchar_t buffer[32];
  std::wcsftime(buffer, 32, L" at %H:%M:%S", &fields);
  return buffer;
}

TEST(DurStatisticTest, EmptySnapshotPrintsStepsOnlyAndResetsNothing) {
  DurStatistic stat(L"NAME");
  stat.Init(1, 1.0);
  stat.Begin(100);
  // The reset is asked for but not carried out, because GetStatData returns early at 0 steps. The
  // first mark 100 therefore survives this call and the text call below.
  const DurStatData empty = stat.GetStatData(true);
  EXPECT_EQ(empty.steps, 0);
  EXPECT_EQ(empty.min, -1);
  EXPECT_EQ(empty.max, 0);
  EXPECT_EQ(empty.average, 0);
  EXPECT_EQ(empty.ratio, 0.0);
  EXPECT_EQ(empty.timeOfMax.time_since_epoch().count(), 0);
  EXPECT_EQ(empty.ToString(), L"NAME: steps=0");
  EXPECT_EQ(stat.StatDataToString(), L"NAME: steps=0");

  // The step opened before the empty snapshots is still measured, from its first mark.
  stat.End(300);
  const DurStatData d = stat.GetStatData(false);
  EXPECT_EQ(d.steps, 1);
  EXPECT_EQ(d.max, 200);
  // One step of 200 ticks over the span from 100 to 300.
  EXPECT_EQ(d.ratio, 1.0);
}

TEST(DurStatisticTest, ThreeKnownDurationsInMilliseconds) {
  DurStatistic stat(L"STATISTICS: BrainEvents (ms)");
  stat.Init(1, kMsFactor);
  const int64_t t0 = 1000 * kMs;
  stat.Begin(t0);
  stat.End(t0 + 10 * kMs);
  stat.Begin(t0 + 100 * kMs);
  stat.End(t0 + 100 * kMs + 41 * kMs + kMs / 2);  // 41.5 ms reports as 41
  stat.Begin(t0 + 200 * kMs);
  stat.End(t0 + 202 * kMs);

  const DurStatData d = stat.GetStatData(false);
  EXPECT_EQ(d.steps, 3);
  EXPECT_EQ(d.max, 41);
  EXPECT_EQ(d.min, 2);
  EXPECT_EQ(d.average, 17);  // 53.5 ms / 3, truncated in ticks, then scaled
  // The steps of 10, 41.5 and 2 ms add up to 53.5, and the span runs from the first Begin to the
  // last End, gaps included.
  EXPECT_DOUBLE_EQ(d.ratio, 53.5 / 202.0);
  EXPECT_NE(d.timeOfMax.time_since_epoch().count(), 0);

  // The snapshot above was taken without a reset, so the live statistic still holds the same
  // figures and the same time of the maximum.
  const std::wstring expected = L"STATISTICS: BrainEvents (ms): steps=3 max=41" + AtText(d.timeOfMax) +
                                L" avg=17 min=2 ratio=0.264851";
  std::wostringstream os;
  os << stat;  // takes the figures and starts a new period
  EXPECT_EQ(os.str(), expected);
  EXPECT_EQ(stat.GetStatData(false).steps, 0);
}

TEST(DurStatisticTest, StreamIsLeftFixedWithSixDigits) {
  DurStatistic stat(L"S");
  // Without Init the divisor and the factor are both 1, so ticks are reported as they are.
  stat.AddStep(10, 20);
  std::wostringstream os;
  stat.StatDataToStream(os);
  os << L"|" << 0.5;
  EXPECT_EQ(os.str().substr(os.str().find(L'|')), L"|0.500000");
}

TEST(DurStatisticTest, ScalingTable) {
  struct Case {
    const char* what;
    int divisor;
    double factor;
    // Begin and end ticks of the two steps. No begin is 0, since AddStep would then only mark and
    // not count.
    int64_t steps[2][2];
    int64_t max, min, average;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Scaled figures are truncated, not rounded: the nanosecond row has durations 999999 and
  // 1999999, which give 0 and 1 ms. In the divisor row, 2499 and 10000 average 6249 ticks, which
  // 1000 brings down to 6.
  const Case cases[] = {
      // The average is truncated before scaling: 5 / 2 = 2, then 2 x 1.5 = 3.
      {"factor 1.5", 1, 1.5, {{10, 12}, {20, 23}}, 4, 3, 3},
      {"milliseconds from ns", 1, kMsFactor, {{1, 1'000'000}, {10, 2'000'009}}, 1, 0, 1},
      {"divisor", 1000, 1.0, {{1, 2'500}, {10, 10'010}}, 10, 2, 6},
      {"factor then divisor", 10, 2.0, {{1, 26}, {100, 200}}, 20, 5, 12},
      // A NaN factor counts as not 1.0; the products become 0 instead of undefined values.
      {"NaN factor", 1, nan, {{1, 5}, {10, 20}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A new statistic for each row keeps marks and scaling from carrying over.
    DurStatistic stat(L"T");
    stat.Init(c.divisor, c.factor);
    for (const auto& s : c.steps) stat.AddStep(s[0], s[1]);
    const DurStatData d = stat.GetStatData(true);
    EXPECT_EQ(d.max, c.max) << c.what;
    EXPECT_EQ(d.min, c.min) << c.what;
    EXPECT_EQ(d.average, c.average) << c.what;
  }
}

TEST(DurStatisticTest, EndWithoutBeginMeasuresLaps) {
  DurStatistic stat(L"Laps");
  stat.Init(1, 1.0);
  // With no start known there is nothing to measure; the tick becomes both the first mark and the
  // start of the first lap.
  stat.End(1000);  // only marks
  EXPECT_EQ(stat.GetStatData(false).steps, 0);
  stat.End(1300);
  stat.End(1400);
  DurStatData d = stat.GetStatData(false);
  EXPECT_EQ(d.steps, 2);
  EXPECT_EQ(d.max, 300);
  EXPECT_EQ(d.min, 100);
  // Laps of 300 and 100 fill the whole span from 1000 to 1400.
  EXPECT_EQ(d.ratio, 1.0);

  // A Begin between laps moves the start, so the gap is not counted.
  stat.Begin(1900);
  stat.End(2000);
  d = stat.GetStatData(false);
  EXPECT_EQ(d.steps, 3);
  EXPECT_EQ(d.min, 100);
  // The gap from 1400 to 1900 is no step but still lies inside the span, so 500 ticks of steps
  // stand against 1000.
  EXPECT_DOUBLE_EQ(d.ratio, 500.0 / 1000.0);
}

TEST(DurStatisticTest, LapsAfterResetKeepAMeaningfulRatio) {
  DurStatistic stat(L"Laps");
  stat.Init(1, 1.0);
  stat.End(1'000'000);
  stat.End(1'000'400);
  stat.Log();
  // The lap open across the reset starts the new period's span; without that the span would
  // run from tick 0 and the share would be near 0.
  stat.End(1'000'800);
  stat.End(1'001'000);
  const DurStatData d = stat.GetStatData(false);
  EXPECT_EQ(d.steps, 2);
  // The start 1000400 outlives the reset and becomes the first mark: laps of 400 and 200 cover the
  // span of 600.
  EXPECT_EQ(d.ratio, 1.0);
}

TEST(DurStatisticTest, AddStepFromZeroOnlyMarks) {
  DurStatistic stat(L"Add");
  stat.Init(1, 1.0);
  // The end 500 becomes the first mark, which the ratio below is measured from.
  stat.AddStep(0, 500);
  EXPECT_EQ(stat.GetStatData(false).steps, 0);
  stat.AddStep(600, 700);
  stat.AddStep(0, 900);  // first mark set: again only the mark moves
  const DurStatData d = stat.GetStatData(false);
  EXPECT_EQ(d.steps, 1);
  EXPECT_EQ(d.max, 100);
  EXPECT_DOUBLE_EQ(d.ratio, 100.0 / 400.0);  // from the first mark 500 to the last 900
}

TEST(DurStatisticTest, StepInProgressSurvivesReset) {
  DurStatistic stat(L"Reset");
  stat.Init(1, 1.0);
  stat.AddStep(10, 20);
  stat.Begin(100);
  // Only the finished step of 10 ticks belongs to this period; the one begun at 100 is counted
  // after the reset.
  EXPECT_EQ(stat.GetStatData(true).steps, 1);
  stat.End(150);
  const DurStatData d = stat.GetStatData(false);
  EXPECT_EQ(d.steps, 1);
  EXPECT_EQ(d.max, 50);
  EXPECT_EQ(d.min, 50);
}

TEST(DurStatisticTest, ZeroLengthStepsPrintRatioZeroAndNoTimeWithoutInit) {
  DurStatistic stat(L"Z");
  stat.End(5);
  stat.End(5);
  // A duration of 0 does not exceed the initial max of 0, so the time of the maximum stays unset
  // and is not printed. The span is 0 as well, and the ratio is then given as 0 instead of being
  // divided.
  EXPECT_EQ(stat.StatDataToString(), L"Z: steps=1 max=0 avg=0 min=0 ratio=0.000000");
}

TEST(DurStatisticTest, MaxKeepsTheTimeOfItsFirstOccurrence) {
  DurStatistic stat(L"M");
  stat.Init(1, 1.0);
  stat.AddStep(10, 20);
  const auto first = stat.GetStatData(false).timeOfMax;
  stat.AddStep(30, 40);
  // The second step is also 10 ticks long, and an equal duration must not move the time.
  EXPECT_EQ(stat.GetStatData(false).timeOfMax, first);
}

TEST(DurStatisticTest, LogWritesOneRecordAndResets) {
  auto log = EnvironmentLog();
  ASSERT_TRUE(log);
  log->SetLogLevel(0);  // statistics are written at every level
  DurStatistic stat(L"STATISTICS: X (mks)");
  stat.Init(1, 1.0);
  // An empty period still writes its line.
  stat.Log();
  stat.AddStep(1, 3);
  stat.Log();
  const auto records = log->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], L"STATISTICS: X (mks): steps=0");
  // Only the start of the record is compared, because the time of the maximum follows it.
  EXPECT_EQ(records[1].rfind(L"STATISTICS: X (mks): steps=1 max=2", 0), 0u) << records[1];
  EXPECT_EQ(stat.GetStatData(false).steps, 0);
}

TEST(DurStatisticTest, SnapshotKeepsTheNameAlive) {
  DurStatData d;
  {
    DurStatistic stat(L"Gone");
    // The snapshot shares ownership of the name, so the text can still be built after the
    // statistic is destroyed.
    d = stat.GetStatData(false);
  }
  EXPECT_EQ(d.ToString(), L"Gone: steps=0");
}

TEST(ValStatisticTest, UnsignedLongWithPrecisionZero) {
  ValStatistic<unsigned long> stat(L"STATISTICS: KvsFiler: WriteQueueLen   ", 1.0, 0);
  EXPECT_TRUE(stat.IsEmpty());
  EXPECT_EQ(stat.GetLogStr(), L"STATISTICS: KvsFiler: WriteQueueLen   : steps=0");
  stat.AddVal(2);
  stat.AddVal(3);
  // The average is kept as a double whatever the precision, which matters only for printing.
  const ValStatData<unsigned long> d = stat.GetStatData(false);
  EXPECT_EQ(d.count, 2u);
  EXPECT_EQ(d.average, 2.5);
  // Fixed notation with no digits rounds 2.5 to even and prints no point.
  EXPECT_EQ(stat.StatDataToString(), L"STATISTICS: KvsFiler: WriteQueueLen   : steps=2 max=3" +
                                         AtText(d.timeOfMax) + L" avg=2 min=2");
  EXPECT_TRUE(stat.IsEmpty());
}

TEST(ValStatisticTest, ScaledMembers) {
  ValStatistic<double> d(L"D", 0.5, 2);
  d.AddVal(1.0);
  d.AddVal(3.0);
  auto dd = d.GetStatData(true);
  // The average is scaled as well: the sum 4 times 0.5, divided by 2 values, gives 1.
  EXPECT_EQ(dd.ToString(), L"D: steps=2 max=1.50" + AtText(dd.timeOfMax) + L" avg=1.00 min=0.50");

  ValStatistic<int> i(L"I", 1.5, 1);
  i.AddVal(-3);
  i.AddVal(5);
  auto id = i.GetStatData(true);
  EXPECT_EQ(id.min, -4);  // -4.5 truncated toward zero
  EXPECT_EQ(id.max, 7);
  // The precision shows only in the average, a double: the sum 2 times 1.5, divided by 2, is 1.5.
  // The integer min and max print without a point.
  EXPECT_EQ(id.ToString(), L"I: steps=2 max=7" + AtText(id.timeOfMax) + L" avg=1.5 min=-4");

  ValStatistic<float> f(L"F", 0.1, 3);
  f.AddVal(1.0f);
  auto fd = f.GetStatData(true);
  // The product is formed in double and only then narrowed, so the expected value must be computed
  // the same way.
  EXPECT_EQ(fd.max, static_cast<float>(1.0 * 0.1));

  ValStatistic<unsigned long> big(L"U", 2.0, 0);
  big.AddVal(1ul << 62);
  // Doubles at 2^63 are 2048 apart, so this value converts exactly; doubled, it passes the 64-bit
  // limit. The unscaled sum of both values still fits the type, as AddVal requires.
  big.AddVal((1ul << 63) + 2048);
  auto bd = big.GetStatData(true);
  EXPECT_EQ(bd.min, 1ul << 63);  // exact above 2^63
  EXPECT_EQ(bd.max, std::numeric_limits<unsigned long>::max());  // beyond range: the largest value
}

TEST(ValStatisticTest, ClearStartsANewSeries) {
  ValStatistic<long> stat(L"L", 1.0, 0);
  stat.AddVal(100);
  stat.AddVal(-5);
  stat.Clear();
  EXPECT_TRUE(stat.IsEmpty());
  // Clear only zeroes the count, so it is this first value that must overwrite the old sum, min
  // and max; otherwise 100 and -5 would leak into the new series.
  stat.AddVal(7);
  const auto d = stat.GetStatData(false);
  EXPECT_EQ(d.count, 1u);
  EXPECT_EQ(d.min, 7);
  EXPECT_EQ(d.max, 7);
  EXPECT_EQ(d.average, 7.0);
}

TEST(ValStatisticTest, EmptySnapshotIsZeroAndLogsStepsOnly) {
  auto log = EnvironmentLog();
  ASSERT_TRUE(log);
  ValStatistic<unsigned> stat(L"V", 3.0, 4);
  const auto d = stat.GetStatData(true);
  // The empty snapshot returns before the precision is copied, so it shows the default 0 and not
  // the 4 given above.
  EXPECT_EQ(d.precision, 0);
  EXPECT_EQ(d.min, 0u);
  stat.Log();
  ASSERT_EQ(log->Records().size(), 1u);
  EXPECT_EQ(log->Records()[0], L"V: steps=0");
}

// A wall clock the tests set by hand.
std::atomic<int64_t> g_seconds{0};
int64_t FakeSeconds() { return g_seconds.load(); }

TEST(MinuteDetectorTest, FiresOnceAtEachNewMinute) {
  g_seconds = 1000 * 60 + 5;
  // A period of 0 minutes is raised to 1, which also keeps the period calculation from dividing by
  // zero.
  MinuteDetector detector(0, &FakeSeconds);
  EXPECT_EQ(detector.GetMinuteNum(), 1u);
  EXPECT_FALSE(detector.CheckMinue());  // the very first call
  g_seconds = 1000 * 60 + 59;
  EXPECT_FALSE(detector.CheckMinue());
  // The first second of minute 1001 already belongs to the new period.
  g_seconds = 1001 * 60;
  EXPECT_TRUE(detector.CheckMinue());
  EXPECT_FALSE(detector.CheckMinue());
}

TEST(MinuteDetectorTest, PeriodsOfNMinutesFromTheEpoch) {
  g_seconds = 12 * 60;
  MinuteDetector detector(5, &FakeSeconds);
  // Minute 12 falls into the period that began at 10, as periods are aligned to the epoch and not
  // to the first call.
  EXPECT_FALSE(detector.CheckMinue());
  g_seconds = 14 * 60 + 59;  // still in the period that began at minute 10
  EXPECT_FALSE(detector.CheckMinue());
  g_seconds = 15 * 60;
  EXPECT_TRUE(detector.CheckMinue());
  detector.SetMinuteNum(0);
  EXPECT_EQ(detector.GetMinuteNum(), 1u);
}

TEST(MinuteDetectorTest, ResetTakesTheCurrentPeriodAsSeen) {
  g_seconds = 50 * 60;
  MinuteDetector detector(1, &FakeSeconds);
  detector.ResetMinue();
  // Without the reset this would be the first call, which only records the period; here the period
  // is already recorded, so the next change fires at once.
  EXPECT_FALSE(detector.CheckMinue());
  g_seconds = 51 * 60;
  EXPECT_TRUE(detector.CheckMinue());  // fires on the first check after a reset, too
}

TEST(MinuteDetectorTest, SystemClockAgreesWithTime) {
  const int64_t before = ::time(nullptr);
  const int64_t now = SystemWallSeconds();
  EXPECT_GE(now, before);
  // The margin allows for a pause between the two readings.
  EXPECT_LE(now, before + 5);
}

// Supplies the now() that the detector calls, in nanoseconds, so that both units can be derived
// from one reading. The reading is static: detectors of either unit see the same time.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::system_clock, duration>;
  static inline std::atomic<int64_t> ns{0};
  static time_point now() { return time_point(duration(ns.load())); }
};

TEST(TimeIntervalDetectorTest, SecondsAndMilliseconds) {
  using Seconds = TimeIntervalDetector<std::chrono::seconds, FakeClock>;
  using Millis = TimeIntervalDetector<std::chrono::milliseconds, FakeClock>;
  FakeClock::ns = 100'999'999'999;
  EXPECT_EQ(Seconds::Now(), 100);  // truncated
  EXPECT_EQ(Millis::Now(), 100'999);

  // The start is stored as whole second 100, although the clock is almost at 101. The detector
  // therefore fires as soon as the count reaches 105, about 4 real seconds later.
  Seconds s{std::chrono::seconds(5)};
  FakeClock::ns = 105'000'000'000 - 1;
  EXPECT_FALSE(s.CheckTimeInterval());
  FakeClock::ns = 105'000'000'000;
  EXPECT_TRUE(s.CheckTimeInterval());
  EXPECT_FALSE(s.CheckTimeInterval());

  Millis m;
  EXPECT_FALSE(m.CheckTimeInterval());  // never started
  // The unsigned argument picks the overload that takes a plain count. With interval 0 the elapsed
  // 0 is not less than the interval, so the check fires even while the clock stands still.
  m.Reset(uint64_t{0});
  EXPECT_TRUE(m.CheckTimeInterval());  // interval 0 fires at every check
  EXPECT_TRUE(m.CheckTimeInterval());
  m.Reset(std::chrono::milliseconds(250));
  FakeClock::ns += 249'000'000;
  // The reset stored 105000 ms; now 249 ms have passed, and one more reaches the interval.
  EXPECT_FALSE(m.CheckTimeInterval());
  FakeClock::ns += 1'000'000;
  EXPECT_TRUE(m.CheckTimeInterval());
}

TEST(TimeIntervalDetectorTest, SystemClockNow) {
  const int64_t ms = TimeIntervalDetector<std::chrono::milliseconds>::Now();
  const int64_t s = TimeIntervalDetector<std::chrono::seconds>::Now();
  // The two readings are taken one after the other and truncated differently, so they may differ
  // by a second or so.
  EXPECT_NEAR(static_cast<double>(ms / 1000), static_cast<double>(s), 2.0);
  EXPECT_NEAR(static_cast<double>(s), static_cast<double>(::time(nullptr)), 2.0);
}

}  // namespace
