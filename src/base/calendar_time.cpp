/*
 * Converts one set of calendar fields to and from clock readings, fixed-width text and a day
 * number. Clock readings pass through the platform's tm; narrow and wide text share the same
 * templates, so both come out alike. The parsers fill a copy and assign it only after the whole
 * form has matched. Day numbers rest on four-year cycles that begin with the leap year 1972, and
 * the larger totals build on them, so both directions must keep the same cycle and month table.
 */
#include "base/calendar_time.h"

namespace DateTime {

const int32_t month_acc[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

namespace {

// 366 + 3 * 365, the leap year being the first of the four.
constexpr uint32_t kDaysPer4Years = 1461;

// Writes `width` decimal digits of v (leading zeros; higher digits dropped so the width
// stays fixed) and returns the position after them.
template <class Ch>
Ch* PutDigits(Ch* out, unsigned v, int width) {
  // Fills from the right: 7 in width 2 gives "07", and 12345 in width 4 gives "2345".
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<Ch>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

template <class Ch>
Ch* PutSep(Ch* out, Ch sep) {
  if (sep) *out++ = sep;
  return out;
}

template <class Ch>
Ch* FormatDateT(const UnpackedValue& v, Ch* out, Ch sep) {
  out = PutDigits(out, v.year, 4);
  out = PutSep(out, sep);
  out = PutDigits(out, v.month, 2);
  out = PutSep(out, sep);
  out = PutDigits(out, v.day, 2);
  *out = 0;
  return out;
}

template <class Ch>
Ch* FormatTimeT(const UnpackedValue& v, Ch* out, Ch sep) {
  out = PutDigits(out, v.hour, 2);
  out = PutSep(out, sep);
  out = PutDigits(out, v.minute, 2);
  out = PutSep(out, sep);
  out = PutDigits(out, v.second, 2);
  if (sep) {
    *out++ = '.';
    out = PutDigits(out, v.milliseconds, 3);
  }
  *out = 0;
  return out;
}

// Zero separators also drop the milliseconds, so the text is 8 + 1 + 6 = 15 characters and the
// NUL.
template <class Ch>
Ch* FormatDateTimeCompactT(const UnpackedValue& v, Ch* out) {
  out = FormatDateT(v, out, Ch(0));
  *out++ = '-';
  return FormatTimeT(v, out, Ch(0));
}

template <class Ch>
Ch* FormatDateTimeT(const UnpackedValue& v, Ch* out, Ch dateSep, Ch timeSep, Ch between) {
  out = FormatDateT(v, out, dateSep);
  // The date part has already written its NUL, so the text is complete here.
  if (!between) return out;
  *out++ = between;
  return FormatTimeT(v, out, timeSep);
}

// Reads exactly `width` digits at p. Checks stop at the first mismatch, so a short text is
// never read past its terminator.
bool ReadDigits(const wchar_t*& p, int width, uint16_t& value) {
  unsigned v = 0;
  for (int i = 0; i < width; ++i) {
    if (p[i] < L'0' || p[i] > L'9') return false;
    v = v * 10 + static_cast<unsigned>(p[i] - L'0');
  }
  // Reached only when all digits matched; on a mismatch neither the position nor the value has
  // changed.
  p += width;
  value = static_cast<uint16_t>(v);
  return true;
}

// A separator of 0 would match the terminator and let the parser run past it.
bool ReadSep(const wchar_t*& p, wchar_t sep) {
  if (sep == 0 || *p != sep) return false;
  ++p;
  return true;
}

// The && chain fixes the reading order and stops at the first mismatch. Fields read before that
// stay changed in v, which is why callers pass a copy.
bool ReadDate(const wchar_t*& p, wchar_t sep, UnpackedValue& v) {
  return ReadDigits(p, 4, v.year) && ReadSep(p, sep) && ReadDigits(p, 2, v.month) && ReadSep(p, sep) &&
         ReadDigits(p, 2, v.day);
}

bool ReadTime(const wchar_t*& p, wchar_t sep, UnpackedValue& v) {
  return ReadDigits(p, 2, v.hour) && ReadSep(p, sep) && ReadDigits(p, 2, v.minute) && ReadSep(p, sep) &&
         ReadDigits(p, 2, v.second) && ReadSep(p, L'.') && ReadDigits(p, 3, v.milliseconds);
}

}  // namespace

UnpackedValue::UnpackedValue(const tm& fields) { _SetFromSystemStruc(&fields); }

void UnpackedValue::_SetFromSystemStruc(const void* fields) {
  const tm& t = *static_cast<const tm*>(fields);
  // tm counts years from 1900 and months from 0: 124 and 5 become 2024 and 6.
  year = static_cast<uint16_t>(t.tm_year + 1900);
  month = static_cast<uint16_t>(t.tm_mon + 1);
  dayOfWeek = static_cast<uint16_t>(t.tm_wday);
  day = static_cast<uint16_t>(t.tm_mday);
  hour = static_cast<uint16_t>(t.tm_hour);
  minute = static_cast<uint16_t>(t.tm_min);
  second = static_cast<uint16_t>(t.tm_sec);
}

tm UnpackedValue::GetAsStdTm() const {
  // Zeroing leaves tm_yday and tm_isdst at 0, so mktime would take the fields as standard time.
  // Milliseconds have no place in a tm and are lost.
  tm t{};
  t.tm_sec = second;
  t.tm_min = minute;
  t.tm_hour = hour;
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = year - 1900;
  t.tm_wday = dayOfWeek;
  return t;
}

void UnpackedValue::_SetFromClock(bool local) {
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return;
  tm t;
  // Unlike an unreadable clock, a failed breakdown clears every field, so no old time passes for
  // the current one.
  if (!(local ? localtime_r(&ts.tv_sec, &t) : gmtime_r(&ts.tv_sec, &t))) {
    _ClearTime();
    return;
  }
  _SetFromSystemStruc(&t);
  milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1'000'000);
}

void UnpackedValue::SetCurrentUtcTime() { _SetFromClock(false); }
void UnpackedValue::SetCurrentLocalTime() { _SetFromClock(true); }

bool UnpackedValue::SetFromTimeVal(TimeVal tv) {
  const time_t s = tv.seconds;
  tm t;
  if (!gmtime_r(&s, &t)) {
    _ClearTime();
    return false;
  }
  _SetFromSystemStruc(&t);
  milliseconds = static_cast<uint16_t>(tv.nanoseconds / 1'000'000);
  return true;
}

char* UnpackedValue::FormatDate(char* out, char sep) const { return FormatDateT(*this, out, sep); }
wchar_t* UnpackedValue::FormatDate(wchar_t* out, wchar_t sep) const { return FormatDateT(*this, out, sep); }
char* UnpackedValue::FormatTime(char* out, char sep) const { return FormatTimeT(*this, out, sep); }
wchar_t* UnpackedValue::FormatTime(wchar_t* out, wchar_t sep) const { return FormatTimeT(*this, out, sep); }
char* UnpackedValue::FormatDateTimeCompact(char* out) const { return FormatDateTimeCompactT(*this, out); }
wchar_t* UnpackedValue::FormatDateTimeCompact(wchar_t* out) const { return FormatDateTimeCompactT(*this, out); }
char* UnpackedValue::FormatDateTime(char* out, char dateSep, char timeSep, char between) const {
  return FormatDateTimeT(*this, out, dateSep, timeSep, between);
}
wchar_t* UnpackedValue::FormatDateTime(wchar_t* out, wchar_t dateSep, wchar_t timeSep, wchar_t between) const {
  return FormatDateTimeT(*this, out, dateSep, timeSep, between);
}

uint32_t UnpackedValue::GetDateAsInteger() const {
  // The parsers accept any two digits as a month; clamp so the table is never indexed
  // outside its twelve entries.
  const unsigned m = month < 1 ? 1 : month > 12 ? 12 : month;
  // 2024-06-21: y is 52, so 13 * 1461 + 0 + 151 + 21 = 19165.
  const uint32_t y = static_cast<uint32_t>(year) - 1972u;
  uint32_t n = y / 4 * kDaysPer4Years + (y % 4) * 365 + static_cast<uint32_t>(month_acc[m - 1]) + day;
  // day counts from 1, which puts the sum one too high until the cycle's leap day has passed; from
  // March on, that extra one stands for 29 February. So 1972-01-01 gives 0 and 1973-01-01 gives
  // 366.
  if (y % 4 == 0 && m <= 2) --n;
  return n;
}

uint64_t UnpackedValue::GetTotalHoursAsInteger() const { return uint64_t{GetDateAsInteger()} * 24 + hour; }

uint64_t UnpackedValue::GetTotalMinutesAsInteger() const {
  return uint64_t{GetDateAsInteger()} * 1440 + hour * 60u + minute;
}

// Widening before the multiplication matters: from day 49711 on, the seconds no longer fit in 32
// bits.
uint64_t UnpackedValue::GetTotalSecondsAsInteger() const {
  return uint64_t{GetDateAsInteger()} * 86'400 + hour * 3600u + minute * 60u + second;
}

uint64_t UnpackedValue::GetTotalMillisecondsAsInteger() const {
  return GetTotalSecondsAsInteger() * 1000 + milliseconds;
}

void UnpackedValue::SetDateFromInteger(uint32_t n) {
  uint32_t r = n % kDaysPer4Years;  // day within a cycle that starts with a leap year
  uint32_t y = n / kDaysPer4Years * 4 + 1972;
  // Day 59 of a cycle is 29 February, which the common-year table cannot express. It is handled
  // first; later days then move down by one, leaving four equal years of 365 days.
  if (r == 59) {
    year = static_cast<uint16_t>(y);
    month = 2;
    day = 29;
    return;
  }
  if (r > 58) --r;
  y += r / 365;
  r %= 365;
  // Finds the last month that starts on or before r. For day 19165, r is 172, then 171 after the
  // shift; June starts at 151, so the day is 171 - 151 + 1 = 21.
  int m = 11;
  while (m > 0 && static_cast<uint32_t>(month_acc[m]) > r) --m;
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m + 1);
  day = static_cast<uint16_t>(r - static_cast<uint32_t>(month_acc[m]) + 1);
}

// Each unit is cut out by division and remainder: 90,061,001 ms becomes 1972-01-02 01:01:01.001.
// dayOfWeek keeps its earlier value.
void UnpackedValue::SetTotalMillisecondsFromInteger(uint64_t ms) {
  milliseconds = static_cast<uint16_t>(ms % 1000);
  second = static_cast<uint16_t>((ms / 1000) % 60);
  minute = static_cast<uint16_t>((ms / 60'000) % 60);
  hour = static_cast<uint16_t>((ms / 3'600'000) % 24);
  SetDateFromInteger(static_cast<uint32_t>(ms / 86'400'000));
}

bool UnpackedValue::SetDateFromString(const wchar_t* text, wchar_t sep) {
  if (!text) return false;
  // Starting from the current fields keeps the time of day and dayOfWeek when only the date is
  // replaced.
  UnpackedValue v = *this;
  if (!ReadDate(text, sep, v)) return false;
  *this = v;
  return true;
}

bool UnpackedValue::SetDateFromCompactString(const wchar_t* text) {
  if (!text) return false;
  UnpackedValue v = *this;
  // Reads the digits directly, since ReadDate insists on a nonzero separator.
  if (!(ReadDigits(text, 4, v.year) && ReadDigits(text, 2, v.month) && ReadDigits(text, 2, v.day))) return false;
  *this = v;
  return true;
}

bool UnpackedValue::SetTimeFromString(const wchar_t* text, wchar_t sep) {
  if (!text) return false;
  UnpackedValue v = *this;
  if (!ReadTime(text, sep, v)) return false;
  *this = v;
  return true;
}

bool UnpackedValue::SetDateTimeFromString(const wchar_t* text, wchar_t dateSep, wchar_t timeSep) {
  if (!text) return false;
  UnpackedValue v = *this;
  // Exactly one blank must stand between date and time, and a bad time also discards the date
  // already read.
  if (!(ReadDate(text, dateSep, v) && ReadSep(text, L' ') && ReadTime(text, timeSep, v))) return false;
  *this = v;
  return true;
}

}  // namespace DateTime
