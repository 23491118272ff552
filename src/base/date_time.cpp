#include "base/date_time.h"

#include <algorithm>
#include <locale>

namespace DateTime {

namespace {

// The local wall-clock fields of `s`, read back as UTC. A failed conversion leaves the
// fields zero, as every caller of the platform conversions here expects.
int64_t LocalWallSeconds(int64_t s) {
  tm fields{};
  LocalTime(&fields, s);
  return timegm(&fields);
}

// Wall-clock seconds to the UTC second they name; the platform decides whether daylight
// saving applies at that wall-clock time.
int64_t LocalWallToUtc(int64_t s) {
  tm fields{};
  GmTime(&fields, s);
  fields.tm_isdst = -1;
  return mktime(&fields);
}

// Wall-clock seconds to UTC without mktime, whose answer for the repeated hour depends on
// the previous conversion in the process. The offsets a day before and a day after bracket
// any ordinary change: a wall time both explain is repeated and gets the earlier instant;
// one neither explains was skipped and is read with the offset from before the change.
int64_t LocalWallToUtcEarlier(int64_t wall) {
  constexpr int64_t kWindow = 2 * kSecondsPerDay;  // zone offsets stay within a day
  const int64_t before = TimeZoneOffsetTimeT(wall - kWindow);
  const int64_t after = TimeZoneOffsetTimeT(wall + kWindow);
  const bool beforeFits = TimeZoneOffsetTimeT(wall - before) == before;
  const bool afterFits = TimeZoneOffsetTimeT(wall - after) == after;
  if (beforeFits && afterFits) return std::min(wall - before, wall - after);
  if (afterFits) return wall - after;
  return wall - before;
}

// Splits a nanosecond count of wall-clock time into seconds and the rest, converts the
// seconds to UTC and puts the rest back.
Time LocalNsToUtc(int64_t seconds, int64_t restNs) {
  return Time(LocalWallToUtc(seconds) * kNsPerSecond + restNs);
}

// Reads `text` in `format` into calendar fields; false unless the whole text matched the
// whole format. std::get_time reports no failure when the text ends before the format
// does, so both get the same closing mark: it only matches once every field was read.
bool ParseFields(const wchar_t* text, const wchar_t* format, tm& fields) {
  if (!text || !format) return false;
  constexpr wchar_t kEndMark = L'\x1F';
  std::wistringstream in(std::wstring(text) + kEndMark);
  in.imbue(std::locale::classic());
  const std::wstring fullFormat = std::wstring(format) + kEndMark;
  fields = tm{};
  in >> std::get_time(&fields, fullFormat.c_str());
  if (in.fail()) return false;
  return in.peek() == std::char_traits<wchar_t>::eof();
}

}  // namespace

int64_t Time::LocalTimeT() const { return UtcToLocalTimeT(UtcTimeT()); }

int64_t Time::Local() const { return (LocalTimeT() - UtcTimeT()) * kNsPerSecond + _value; }

int64_t Time::UtcFileTime() const {
  if (_value == 0) return 0;
  return _value / 100 + kFileTimeEpochTicks;
}

int64_t Time::LocalFileTime() const {
  if (_value == 0) return 0;
  return UtcFileTime() + TimeZoneOffsetTimeT(UtcTimeT()) * kFileTicksPerSecond;
}

int64_t Time::DayStartLocal() const {
  const int64_t midnight = (LocalTimeT() / kSecondsPerDay) * kSecondsPerDay;
  return LocalWallToUtc(midnight) * kNsPerSecond;
}

int64_t Time::NextDayStartLocal() const {
  const int64_t midnight = (LocalTimeT() / kSecondsPerDay) * kSecondsPerDay;
  return LocalWallToUtc(midnight + kSecondsPerDay) * kNsPerSecond;
}

Time Time::FromUtcTimeT(int64_t t) { return Time(t * kNsPerSecond); }

Time Time::FromUtcMillisec(uint64_t ms) {
  return Time(static_cast<int64_t>((ms / 1000) * kNsPerSecond + (ms % 1000) * 1'000'000));
}

Time Time::FromLocalMillisec(uint64_t ms) {
  return Time(LocalWallToUtcEarlier(static_cast<int64_t>(ms / 1000)) * kNsPerSecond +
              static_cast<int64_t>(ms % 1000) * 1'000'000);
}

Time Time::FromLocalTimeT(int64_t t) { return LocalNsToUtc(t, 0); }

Time Time::FromUtcFileTime(int64_t ticks) {
  if (ticks == 0) return Time();
  return Time((ticks / kFileTicksPerSecond - kFileTimeEpochSeconds) * kNsPerSecond +
              (ticks % kFileTicksPerSecond) * 100);
}

Time Time::FromLocalFileTime(int64_t ticks) {
  if (ticks == 0) return Time();
  return LocalNsToUtc(ticks / kFileTicksPerSecond - kFileTimeEpochSeconds,
                      (ticks % kFileTicksPerSecond) * 100);
}

Time Time::FromUtcStringW(const wchar_t* text, const wchar_t* format) {
  tm fields;
  if (!ParseFields(text, format, fields)) return Time();
  return FromUtcTimeT(timegm(&fields));
}

Time Time::FromLocalStringW(const wchar_t* text, const wchar_t* format) {
  tm fields;
  if (!ParseFields(text, format, fields)) return Time();
  fields.tm_isdst = -1;
  return FromUtcTimeT(mktime(&fields));
}

Time Now() {
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return Time();
  return Time(static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec);
}

int64_t UtcToLocalTimeT(int64_t t) { return LocalWallSeconds(t); }
int64_t LocalToUtcTimeT(int64_t t) { return LocalWallToUtc(t); }
int64_t TimeZoneOffsetTimeT(int64_t t) { return UtcToLocalTimeT(t) - t; }
int64_t TimeZoneOffset(int64_t t) { return TimeZoneOffsetTimeT(t) * kNsPerSecond; }
int64_t TimeZoneOffsetNowTimeT() { return TimeZoneOffsetTimeT(time(nullptr)); }
int64_t TimeZoneOffsetNow() { return TimeZoneOffsetNowTimeT() * kNsPerSecond; }

tm* GmTime(tm* out, int64_t t) {
  const time_t tt = t;
  tm fields;
  if (!gmtime_r(&tt, &fields)) return nullptr;
  *out = fields;
  return out;
}

tm* LocalTime(tm* out, int64_t t) {
  const time_t tt = t;
  tm fields;
  if (!localtime_r(&tt, &fields)) return nullptr;
  *out = fields;
  return out;
}

tm GmTime(int64_t t) {
  tm fields{};
  fields.tm_isdst = -1;
  GmTime(&fields, t);
  return fields;
}

tm LocalTime(int64_t t) {
  tm fields{};
  fields.tm_isdst = -1;
  LocalTime(&fields, t);
  return fields;
}

int64_t MkTime(tm* fields) { return mktime(fields); }
int64_t MkGmTime(tm* fields) { return timegm(fields); }

}  // namespace DateTime
