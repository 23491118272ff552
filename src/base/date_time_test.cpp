#include "base/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/testing/zone_fixture.h"

namespace {

using DateTime::Time;

constexpr int64_t kNs = 1'000'000'000;
constexpr int64_t kHour = 3600;
constexpr int64_t k20240621_140713 = 1'718'978'833;  // 2024-06-21 14:07:13 UTC

// Runs a test in the zone it picks: mostly POSIX TZ rules, which need no zone database.
class ZoneTest : public testing_time::ZoneFixture {};

constexpr const char* kPlus3 = "UTC-3";                        // UTC+3, no daylight saving
constexpr const char* kCentral = "CET-1CEST,M3.5.0,M10.5.0/3";  // UTC+1, +2 in summer

TEST(TimeTest, UtcConversions) {
  const Time t = Time::FromUtcMillisec(1'718'978'833'123);
  EXPECT_EQ(t.Utc(), 1'718'978'833'123'000'000);
  EXPECT_EQ(t.UtcTimeT(), k20240621_140713);
  EXPECT_EQ(Time::FromUtcTimeT(k20240621_140713).Utc(), k20240621_140713 * kNs);
  EXPECT_EQ(Time(-1).UtcTimeT(), 0);  // truncates toward zero

  EXPECT_EQ(Time(-1).DayStartUtc(), 0);
  const int64_t midnight = 19'895 * 86'400 * kNs;  // 2024-06-21 00:00 UTC
  EXPECT_EQ(Time(midnight).DayStartUtc(), midnight);
  EXPECT_EQ(Time(midnight).NextDayStartUtc(), midnight + 86'400 * kNs);
  EXPECT_EQ(t.DayStartUtc(), midnight);
}

TEST(TimeTest, FileTimes) {
  EXPECT_EQ(Time().UtcFileTime(), 0);
  EXPECT_EQ(Time().LocalFileTime(), 0);
  EXPECT_EQ(Time::FromUtcFileTime(0).Utc(), 0);
  EXPECT_EQ(Time::FromLocalFileTime(0).Utc(), 0);
  EXPECT_EQ(Time(1).UtcFileTime(), 116'444'736'000'000'000);

  const Time t(1'718'978'833'123'456'789);
  EXPECT_EQ(t.UtcFileTime(), 1'718'978'833'123'456'7 + 116'444'736'000'000'000);
  // The round trip clears the nanoseconds below 100.
  EXPECT_EQ(Time::FromUtcFileTime(t.UtcFileTime()).Utc(), 1'718'978'833'123'456'700);
}

TEST(TimeTest, ParsesOnlyCompleteText) {
  struct Case { const wchar_t* text; const wchar_t* format; int64_t seconds; };
  const Case cases[] = {
      {L"2024-06-21 14:07:13", L"%Y-%m-%d %H:%M:%S", k20240621_140713},
      {L"2024-06-21", L"%Y-%m-%d", k20240621_140713 - 14 * kHour - 7 * 60 - 13},
      {L"1972-02-29 00:00:00", L"%Y-%m-%d %H:%M:%S", 68'169'600},
      // Text that does not match the format completely gives the unset time 0, not 1899-12-31.
      {L"", L"%Y", 0},
      {L"2024-06", L"%Y-%m-%d", 0},
      {L"2024-06-21 14:07", L"%Y-%m-%d %H:%M:%S", 0},
      {L"21.06.2024", L"%Y-%m-%d", 0},
      {L"2024-06-21 14:07:13 junk", L"%Y-%m-%d %H:%M:%S", 0},
      {L"2024-13-21", L"%Y-%m-%d", 0},
      {nullptr, L"%Y", 0},
      {L"2024", nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::FromUtcStringW(c.text, c.format).Utc(), c.seconds * kNs)
        << (c.text ? c.text : L"(null)");
  }
}

TEST_F(ZoneTest, LocalValuesAtUtcPlus3) {
  UseZone(kPlus3);
  EXPECT_EQ(Time().Local(), 3 * kHour * kNs);  // unset is not special-cased
  EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(0), 3 * kHour);
  EXPECT_EQ(DateTime::TimeZoneOffset(k20240621_140713), 3 * kHour * kNs);
  EXPECT_EQ(DateTime::TimeZoneOffsetNowTimeT(), 3 * kHour);
  EXPECT_EQ(DateTime::TimeZoneOffsetNow(), 3 * kHour * kNs);

  const Time t = Time::FromUtcTimeT(k20240621_140713);
  EXPECT_EQ(t.LocalTimeT(), k20240621_140713 + 3 * kHour);
  EXPECT_EQ(t.Local(), (k20240621_140713 + 3 * kHour) * kNs);
  EXPECT_EQ(t.LocalFileTime(), t.UtcFileTime() + 3 * kHour * 10'000'000);
  EXPECT_EQ(Time::FromLocalTimeT(k20240621_140713 + 3 * kHour).Utc(), t.Utc());
  EXPECT_EQ(Time::FromLocalFileTime(t.LocalFileTime()).Utc(), t.Utc());
  EXPECT_EQ(Time::FromLocalStringW(L"2024-06-21 17:07:13", L"%Y-%m-%d %H:%M:%S").Utc(), t.Utc());
  EXPECT_EQ(Time::FromLocalStringW(L"2024-06-21 17:07", L"%Y-%m-%d %H:%M:%S").Utc(), 0);

  // 2024-06-21 01:00 local is 2024-06-20 22:00 UTC; its local day began 2024-06-20 21:00 UTC.
  const int64_t june20_2100 = (19'894 * 86'400 + 21 * kHour) * kNs;
  const Time lateUtc(june20_2100 + kHour * kNs);
  EXPECT_EQ(lateUtc.DayStartLocal(), june20_2100);
  EXPECT_EQ(lateUtc.NextDayStartLocal(), june20_2100 + 86'400 * kNs);
}

TEST_F(ZoneTest, DaylightSavingDays) {
  UseZone(kCentral);
  const int64_t winter = 1'704'110'400;  // 2024-01-01 12:00 UTC
  EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(winter), kHour);
  EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(k20240621_140713), 2 * kHour);

  // 2024-03-31 has 23 local hours: it starts 2024-03-30 23:00 UTC and ends 22:00 UTC.
  const int64_t march31Noon = 1'711'886'400;  // 2024-03-31 12:00 UTC
  const Time spring = Time::FromUtcTimeT(march31Noon);
  EXPECT_EQ(spring.DayStartLocal(), (march31Noon - 13 * kHour) * kNs);
  EXPECT_EQ(spring.NextDayStartLocal(), (march31Noon + 10 * kHour) * kNs);

  // 2024-10-27 has 25: from 2024-10-26 22:00 UTC to 2024-10-27 23:00 UTC.
  const int64_t october27Noon = 1'730'030'400;  // 2024-10-27 12:00 UTC
  const Time autumn = Time::FromUtcTimeT(october27Noon);
  EXPECT_EQ(autumn.NextDayStartLocal() - autumn.DayStartLocal(), 25 * kHour * kNs);

  // Local milliseconds read back to the same instant outside the repeated hour.
  for (int64_t s : {winter, k20240621_140713, march31Noon, october27Noon}) {
    const Time t(s * kNs + 123'000'000);
    EXPECT_EQ(Time::FromLocalMillisec(static_cast<uint64_t>(t.Local() / 1'000'000)).Utc(), t.Utc()) << s;
    EXPECT_EQ(DateTime::LocalToUtcTimeT(DateTime::UtcToLocalTimeT(s)), s);
  }
}

// The repeated hour reads as its earlier instant and the skipped hour with the offset from
// before the change, whatever conversion ran before (mktime remembers the last one).
TEST_F(ZoneTest, LocalMillisecondsAroundChanges) {
  struct Case { const char* zone; int64_t wallMs; int64_t utcMs; };
  const Case cases[] = {
      {kCentral, 1'729'996'200'000, 1'729'989'000'000},        // 2024-10-27 02:30 repeated
      {kCentral, 1'711'852'200'000, 1'711'848'600'000},        // 2024-03-31 02:30 skipped
      {"Europe/Berlin", 1'729'996'200'000, 1'729'989'000'000},
      {"Europe/Berlin", 1'711'852'200'000, 1'711'848'600'000},
      {"Europe/Berlin", 1'729'999'800'000, 1'729'996'200'000},  // 03:30, after the repeat
      {"Europe/Berlin", 1'711'855'800'123, 1'711'848'600'123},  // 03:30, after the gap
      {"America/New_York", 1'730'597'400'000, 1'730'611'800'000},  // 2024-11-03 01:30 repeated
      {"Australia/Lord_Howe", 1'712'453'400'000, 1'712'413'800'000},  // 01:30, half-hour shift
  };
  for (const auto& c : cases) {
    UseZone(c.zone);
    for (int64_t earlier : {1'720'000'000, 1'734'000'000}) {  // July, then December
      tm fields = DateTime::LocalTime(earlier);
      DateTime::MkTime(&fields);
      EXPECT_EQ(Time::FromLocalMillisec(c.wallMs).Utc(), c.utcMs * 1'000'000) << c.zone << " " << c.wallMs;
    }
  }
}

TEST_F(ZoneTest, BrokenDownTimes) {
  UseZone(kPlus3);
  tm fields{};
  ASSERT_EQ(DateTime::GmTime(&fields, k20240621_140713), &fields);
  EXPECT_EQ(fields.tm_hour, 14);
  EXPECT_EQ(DateTime::MkGmTime(&fields), k20240621_140713);
  const tm local = DateTime::LocalTime(k20240621_140713);
  EXPECT_EQ(local.tm_hour, 17);
  tm copy = local;
  EXPECT_EQ(DateTime::MkTime(&copy), k20240621_140713);
  EXPECT_EQ(DateTime::GmTime(k20240621_140713).tm_mday, 21);
  tm out{};
  EXPECT_EQ(DateTime::LocalTime(&out, 0), &out);
  EXPECT_EQ(out.tm_hour, 3);
}

TEST(TimeTest, NowIsTheWallClock) {
  const int64_t before = time(nullptr);
  const int64_t now = DateTime::Now().UtcTimeT();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

TEST(PutTimeTest, PrintsMillisecondsFromInit) {
  DateTime::PutTime<char, true, true> p;
  EXPECT_FALSE(p.IsSet());
  EXPECT_EQ(p.ToString(), "");
  p._Init(std::chrono::milliseconds(1'718'978'833'123), "%Y-%m-%d %H:%M:%S");
  EXPECT_TRUE(p.IsSet());
  EXPECT_EQ(p.ToString(), "2024-06-21 14:07:13.123");

  DateTime::PutTime<wchar_t, true, false> w;
  w._Init(std::chrono::milliseconds(1'718'978'833'007), L"%H:%M:%S");
  EXPECT_EQ(w.ToString(), L"14:07:13.007");  // _Init is UTC whatever the flag says

  DateTime::PutTime<char, false, true> noMs;
  noMs._Init(std::chrono::milliseconds(1'718'978'833'999), "%T");
  std::ostringstream os;
  os << "at " << noMs;
  EXPECT_EQ(os.str(), "at 14:07:13");
}

TEST_F(ZoneTest, PrintsTimePoints) {
  UseZone(kPlus3);
  using std::chrono::system_clock;
  using std::chrono::steady_clock;
  const auto wall = system_clock::time_point(std::chrono::milliseconds(1'718'978'833'250));
  EXPECT_EQ((DateTime::PutTime<char, true, true>(wall, "%H:%M:%S").ToString()), "14:07:13.250");
  EXPECT_EQ((DateTime::PutTime<char, false, false>(wall, "%H:%M:%S").ToString()), "17:07:13");
  EXPECT_EQ((DateTime::PutTime<wchar_t, true, false>(wall, L"%d %H").ToString()), L"21 17.250");

  // Less than a second from the epoch means not set.
  const auto early = system_clock::time_point(std::chrono::milliseconds(999));
  DateTime::PutTime<char, true, true> none(early, "%T");
  EXPECT_FALSE(none.IsSet());
  EXPECT_EQ(none.ToString(), "");

  // A monotonic reading prints as elapsed time in UTC fields, whatever the flag.
  const auto mono = steady_clock::time_point(std::chrono::milliseconds((kHour + 2 * 60 + 3) * 1000 + 500));
  EXPECT_EQ((DateTime::PutTime<char, true, false>(mono, "%T").ToString()), "01:02:03.500");
  EXPECT_FALSE((DateTime::PutTime<char, true, true>(steady_clock::time_point(), "%T").IsSet()));
}

}  // namespace
