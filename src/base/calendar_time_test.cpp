/*
 * Checks UnpackedValue, a calendar time held as separate fields, against day numbers counted from
 * 1972-01-01, text forms, parsers, comparisons and platform times. Make builds the expected values
 * from plain integers. Equality skips the day of the week, so dayOfWeek needs checks of its own.
 * Parser cases begin from a filled value, because a failed parse has to leave the fields as they
 * were. The tests share no state and can run in any order.
 */
#include "base/calendar_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using DateTime::UnpackedValue;

// Narrows each argument to 16 bits without a range check, so a month of 0, 13 or 99 reaches the
// value unchanged. Leaving out the time gives midnight.
UnpackedValue Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  UnpackedValue v;
  v.year = static_cast<uint16_t>(y);
  v.month = static_cast<uint16_t>(mo);
  v.day = static_cast<uint16_t>(d);
  v.hour = static_cast<uint16_t>(h);
  v.minute = static_cast<uint16_t>(mi);
  v.second = static_cast<uint16_t>(s);
  v.milliseconds = static_cast<uint16_t>(ms);
  return v;
}

TEST(UnpackedValueTest, DayNumbers) {
  struct Case {
    uint32_t n;
    int y, m, d;
  };
  const Case cases[] = {
      {0, 1972, 1, 1},       {59, 1972, 2, 29},     {60, 1972, 3, 1},       {365, 1972, 12, 31},
      {366, 1973, 1, 1},     {1460, 1975, 12, 31},  {1461, 1976, 1, 1},     {1520, 1976, 2, 29},
      {19'165, 2024, 6, 21}, {10'286, 2000, 2, 29}, {46'751, 2099, 12, 31},
  };
  for (const auto& c : cases) {
    UnpackedValue v;
    // The preset hour must survive, since SetDateFromInteger may change only the date. For 19'165,
    // thirteen four-year cycles of 1461 days give 18'993 for 2024-01-01, and 172 more days reach
    // June 21.
    v.hour = 5;
    v.SetDateFromInteger(c.n);
    EXPECT_EQ(v, Make(c.y, c.m, c.d, 5)) << c.n;
    EXPECT_EQ(Make(c.y, c.m, c.d).GetDateAsInteger(), c.n) << c.n;
  }
}

TEST(UnpackedValueTest, TotalMillisecondsRoundTrip) {
  // Every day from 1972 to 2100-02-28, each with a different time of day.
  const uint32_t last = Make(2100, 2, 28).GetDateAsInteger();
  for (uint32_t n = 0; n <= last; ++n) {
    // Day 1 gets 7919 ms, which is 00:00:07.919, and later days drift on until the remainder wraps
    // at midnight. The day count is widened first because the product soon passes 32 bits.
    const uint64_t ms = uint64_t{n} * 86'400'000 + (uint64_t{n} * 7919 % 86'400'000);
    UnpackedValue v;
    v.SetTotalMillisecondsFromInteger(ms);
    // ASSERT stops at the first bad day instead of reporting thousands of them.
    ASSERT_EQ(v.GetTotalMillisecondsAsInteger(), ms) << n;
    ASSERT_EQ(v.GetDateAsInteger(), n);
  }
  const UnpackedValue edge = Make(2100, 2, 28, 23, 59, 59, 999);
  UnpackedValue back;
  back.SetTotalMillisecondsFromInteger(edge.GetTotalMillisecondsAsInteger());
  EXPECT_EQ(back, edge);

  // January 2 is day 1, so the total is 24 + 3 = 27 hours. Each smaller unit builds on the one
  // before: 1624 minutes, 97'445 seconds, 97'445'006 ms.
  const UnpackedValue v = Make(1972, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(v.GetTotalHoursAsInteger(), 27u);
  EXPECT_EQ(v.GetTotalMinutesAsInteger(), 27u * 60 + 4);
  EXPECT_EQ(v.GetTotalSecondsAsInteger(), (27u * 60 + 4) * 60 + 5);
  EXPECT_EQ(v.GetTotalMillisecondsAsInteger(), ((27u * 60 + 4) * 60 + 5) * 1000 + 6);
}

TEST(UnpackedValueTest, MonthsOutsideTheTableDoNotReadPastIt) {
  // The parsers accept any two digits as a month; the day number must stay defined.
  EXPECT_EQ(Make(1972, 0, 1).GetDateAsInteger(), Make(1972, 1, 1).GetDateAsInteger());
  // A month above 12 counts as December and month 0 as January, so only the day number is clamped.
  EXPECT_EQ(Make(2024, 13, 1).GetDateAsInteger(), Make(2024, 12, 1).GetDateAsInteger());
  EXPECT_EQ(Make(2024, 99, 1).GetDateAsInteger(), Make(2024, 12, 1).GetDateAsInteger());
}

TEST(UnpackedValueTest, TextForms) {
  const UnpackedValue v = Make(2024, 6, 21, 9, 5, 3, 7);
  struct Case {
    std::string text;
    size_t length;
  };
  char buf[32];
  // The formatter call is the argument, so buf is already filled when the body runs. The text is
  // copied into a string because the next call overwrites buf.
  auto fmt = [&](char* end) { return Case{buf, static_cast<size_t>(end - buf)}; };
  const auto check = [](const Case& c, const char* expected) {
    EXPECT_EQ(c.text, expected);
    EXPECT_EQ(c.length, std::strlen(expected));  // returns the terminator's position
  };
  check(fmt(v.FormatDate(buf, '-')), "2024-06-21");
  check(fmt(v.FormatDate(buf, 0)), "20240621");
  check(fmt(v.FormatTime(buf, ':')), "09:05:03.007");
  // A separator of 0 drops the milliseconds as well as the colons.
  check(fmt(v.FormatTime(buf, 0)), "090503");
  check(fmt(v.FormatDateTimeCompact(buf)), "20240621-090503");
  check(fmt(v.FormatDateTime(buf, '/', ':', ' ')), "2024/06/21 09:05:03.007");
  check(fmt(v.FormatDateTime(buf, '-', '_', ' ')), "2024-06-21 09_05_03.007");
  // With 0 between date and time, the output ends after the date.
  check(fmt(v.FormatDateTime(buf, '-', ':', 0)), "2024-06-21");

  wchar_t wbuf[32];
  // 10 characters of date, 1 space and 12 of time make 23, not counting the terminator.
  EXPECT_EQ(v.FormatDateTime(wbuf, L'/', L':', L' ') - wbuf, 23);
  EXPECT_EQ(std::wstring(wbuf), L"2024/06/21 09:05:03.007");
  v.FormatDateTimeCompact(wbuf);
  EXPECT_EQ(std::wstring(wbuf), L"20240621-090503");
  v.FormatTime(wbuf, 0);
  EXPECT_EQ(std::wstring(wbuf), L"090503");
  v.FormatDate(wbuf, L'.');
  EXPECT_EQ(std::wstring(wbuf), L"2024.06.21");
}

TEST(UnpackedValueTest, Parsers) {
  struct Case {
    const wchar_t* text;
    bool ok;
    UnpackedValue expected;
  };
  // Every field set here is nonzero and differs from those in the texts that must fail, so a
  // parser that stored part of its result before failing would be caught.
  const UnpackedValue start = Make(2000, 1, 2, 3, 4, 5, 6);

  const Case dates[] = {
      {L"2024-06-21", true, Make(2024, 6, 21, 3, 4, 5, 6)},
      {L"2024-06-21 trailing", true, Make(2024, 6, 21, 3, 4, 5, 6)},
      {L"2024-13-45", true, Make(2024, 13, 45, 3, 4, 5, 6)},  // ranges are not checked
      {L"2024-6-21", false, start},
      {L"2024/06/21", false, start},
      {L"2024-06-2", false, start},
      {L"", false, start},
      {nullptr, false, start},
  };
  for (const auto& c : dates) {
    UnpackedValue v = start;
    EXPECT_EQ(v.SetDateFromString(c.text, L'-'), c.ok) << (c.text ? c.text : L"(null)");
    EXPECT_EQ(v, c.expected) << (c.text ? c.text : L"(null)");
  }

  const Case times[] = {
      {L"14:07:13.123", true, Make(2000, 1, 2, 14, 7, 13, 123)},
      {L"14:07:13", false, start},  // milliseconds are required
      {L"14:07:13,123", false, start},
      {L"14-07-13.123", false, start},
  };
  for (const auto& c : times) {
    UnpackedValue v = start;
    EXPECT_EQ(v.SetTimeFromString(c.text, L':'), c.ok) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
  }

  const Case dateTimes[] = {
      {L"2024/06/21 14:07:13.123", true, Make(2024, 6, 21, 14, 7, 13, 123)},
      {L"2024/06/21 14:07:13", false, start},  // a good date alone changes nothing
      {L"2024/06/21T14:07:13.123", false, start},
      {L"2024/06/21", false, start},
  };
  for (const auto& c : dateTimes) {
    UnpackedValue v = start;
    EXPECT_EQ(v.SetDateTimeFromString(c.text, L'/', L':'), c.ok) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
  }

  UnpackedValue v = start;
  EXPECT_TRUE(v.SetDateFromCompactString(L"20240621"));
  EXPECT_EQ(v, Make(2024, 6, 21, 3, 4, 5, 6));
  // From here v still holds the parsed date, so the last check shows that both failures left it
  // alone. The first text is one digit short, and the second has a dash where a digit belongs.
  EXPECT_FALSE(v.SetDateFromCompactString(L"2024062"));
  EXPECT_FALSE(v.SetDateFromCompactString(L"2024-06-21"));
  EXPECT_EQ(v, Make(2024, 6, 21, 3, 4, 5, 6));
}

TEST(UnpackedValueTest, ParsersNeverReadPastTheTerminator) {
  // A separator of 0 would otherwise match the terminator and read on.
  const wchar_t text[] = {L'2', L'0', L'2', L'4', 0, L'0', L'6', 0, L'2', L'1', 0};
  UnpackedValue v;
  EXPECT_FALSE(v.SetDateFromString(text, 0));
  EXPECT_FALSE(v.SetTimeFromString(L"14", 0));
  EXPECT_FALSE(v.SetDateTimeFromString(L"2024", 0, 0));
}

TEST(UnpackedValueTest, FormattedTextReadsBack) {
  const UnpackedValue v = Make(2024, 6, 21, 14, 7, 13, 123);
  // Room for the 23 characters and the terminator, with nothing to spare.
  wchar_t buf[24];
  v.FormatDateTime(buf, L'-', L'_', L' ');
  UnpackedValue back;
  // The parser takes no separator for the gap between date and time: it expects a space there, so
  // only text formatted with a space reads back.
  ASSERT_TRUE(back.SetDateTimeFromString(buf, L'-', L'_'));
  EXPECT_EQ(back, v);
}

TEST(UnpackedValueTest, ComparisonIgnoresDayOfWeek) {
  UnpackedValue a = Make(2024, 6, 21, 14, 7, 13, 123), b = a;
  a.dayOfWeek = 5;
  b.dayOfWeek = 2;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a <= b && a >= b);
  b.milliseconds = 124;
  EXPECT_TRUE(a < b && b > a && a != b);
  // The year decides first, so larger months, days and times in 2023 cannot outweigh it.
  EXPECT_TRUE(Make(2023, 12, 31, 23, 59, 59, 999) < Make(2024, 1, 1));
}

TEST(UnpackedValueTest, FromPlatformTimes) {
  tm t{};
  // tm counts years from 1900 and months from 0, so 124 and 5 mean June 2024.
  t.tm_year = 124;
  t.tm_mon = 5;
  t.tm_mday = 21;
  t.tm_wday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 13;
  const UnpackedValue v(t);
  EXPECT_EQ(v, Make(2024, 6, 21, 14, 7, 13, 0));
  EXPECT_EQ(v.dayOfWeek, 5);
  const tm back = v.GetAsStdTm();
  EXPECT_EQ(back.tm_year, 124);
  EXPECT_EQ(back.tm_mon, 5);
  EXPECT_EQ(back.tm_wday, 5);
  EXPECT_EQ(back.tm_sec, 13);

  UnpackedValue m = Make(1999, 1, 1, 0, 0, 0, 456);
  m._SetFromSystemStruc(&t);
  EXPECT_EQ(m, Make(2024, 6, 21, 14, 7, 13, 456));  // milliseconds stay
  m._ClearTime();
  EXPECT_EQ(m, UnpackedValue());

  UnpackedValue fromTv;
  // The seconds are 19'895 whole days plus 50'833 s, which is 14:07:13. The nanoseconds are cut to
  // 123 ms, not rounded up to 124.
  ASSERT_TRUE(fromTv.SetFromTimeVal(TimeVal{1'718'978'833, 123'999'999}));
  EXPECT_EQ(fromTv, Make(2024, 6, 21, 14, 7, 13, 123));
  EXPECT_EQ(fromTv.dayOfWeek, 5);  // a Friday
  // Seconds beyond 32 bits: 2100-01-01.
  ASSERT_TRUE(fromTv.SetFromTimeVal(TimeVal{4'102'444'800, 0}));
  EXPECT_EQ(fromTv, Make(2100, 1, 1));
}

TEST(UnpackedValueTest, CurrentTimeIsNow) {
  // The three readings must be taken in this order for the bounds to hold. Equal values are
  // allowed because the fields stop at milliseconds.
  UnpackedValue before;
  before.SetCurrentUtcTime();
  TimeVal tv;
  ASSERT_TRUE(os::GetSystemTime(tv));
  UnpackedValue now;
  now.SetFromTimeVal(tv);
  UnpackedValue after;
  after.SetCurrentUtcTime();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GE(before.year, 2024);

  UnpackedValue local;
  local.SetCurrentLocalTime();
  EXPECT_GE(local.year, 2024);
}

}  // namespace
