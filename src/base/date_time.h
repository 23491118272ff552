// date_time.h
//
// The program's absolute time value `DateTime::Time` (signed nanoseconds since 1970-01-01 UTC,
// 0 = unset) and its conversions: time_t seconds, milliseconds, FILETIME ticks, local wall
// clock, day starts, zone offsets, parsing from text, and the `PutTime` stream formatters.
//
//   auto t = DateTime::Time::FromUtcMillisec(ms);       // protocol fields carry UTC ms
//   DateTime::PutTime<char, true, true> p;
//   p._Init(std::chrono::milliseconds(ms), "%Y-%m-%d %H:%M:%S");   // 2024-06-21 14:07:13.123
//
// Stateless, reentrant platform conversions only: any thread. Local conversions follow the
// process's TZ setting.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

namespace DateTime {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kNsPerDay = kSecondsPerDay * kNsPerSecond;
constexpr int64_t kFileTicksPerSecond = 10'000'000;
constexpr int64_t kFileTimeEpochSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01
constexpr int64_t kFileTimeEpochTicks = kFileTimeEpochSeconds * kFileTicksPerSecond;

class Time {
 public:
  constexpr Time() = default;
  constexpr explicit Time(int64_t utcNs) : _value(utcNs) {}
  auto operator<=>(const Time&) const = default;

  int64_t Utc() const { return _value; }
  int64_t UtcTimeT() const { return _value / kNsPerSecond; }
  int64_t LocalTimeT() const;
  // The local wall-clock time in nanoseconds; for an unset value the zone offset at 1970.
  int64_t Local() const;
  int64_t UtcFileTime() const;    // 0 for an unset value
  int64_t LocalFileTime() const;  // 0 for an unset value
  int64_t DayStartUtc() const { return (_value / kNsPerDay) * kNsPerDay; }
  int64_t NextDayStartUtc() const { return (_value / kNsPerDay + 1) * kNsPerDay; }
  // UTC instants at which the local calendar day of the value, and the next one, begin.
  int64_t DayStartLocal() const;
  int64_t NextDayStartLocal() const;

  static Time FromUtcTimeT(int64_t t);
  static Time FromUtcMillisec(uint64_t ms);
  static Time FromLocalMillisec(uint64_t ms);
  static Time FromLocalTimeT(int64_t t);
  static Time FromUtcFileTime(int64_t ticks);
  static Time FromLocalFileTime(int64_t ticks);
  // The time that `text` names in std::get_time `format` ("%Y-%m-%d %H:%M:%S"), read as UTC
  // or as local wall-clock time. Returns the unset time 0 unless the whole text matches.
  static Time FromUtcStringW(const wchar_t* text, const wchar_t* format);
  static Time FromLocalStringW(const wchar_t* text, const wchar_t* format);

 private:
  int64_t _value = 0;
};

Time Now();  // the wall clock
int64_t UtcToLocalTimeT(int64_t t);
int64_t LocalToUtcTimeT(int64_t t);
int64_t TimeZoneOffset(int64_t t);  // nanoseconds, positive east of Greenwich
int64_t TimeZoneOffsetNow();
int64_t TimeZoneOffsetTimeT(int64_t t);  // seconds
int64_t TimeZoneOffsetNowTimeT();
tm* GmTime(tm* out, int64_t t);  // null when the conversion fails
tm* LocalTime(tm* out, int64_t t);
tm GmTime(int64_t t);
tm LocalTime(int64_t t);
int64_t MkTime(tm* fields);    // local fields to seconds
int64_t MkGmTime(tm* fields);  // UTC fields to seconds

// Broken-down time, a format that is not copied (it must outlive the formatter; null = not
// set) and optional milliseconds, printed through std::put_time.
template <class Ch>
class PutTmTime {
 public:
  bool IsSet() const { return _format != nullptr; }

  std::basic_ostream<Ch>& ToStream(std::basic_ostream<Ch>& os) const {
    if (!_format) return os;
    os << std::put_time(&_tm, _format);
    if (_hasMilliseconds) os << Ch('.') << std::setw(3) << std::setfill(Ch('0')) << _milliseconds;
    return os;
  }

  std::basic_string<Ch> ToString() const {
    std::basic_ostringstream<Ch> os;
    ToStream(os);
    return os.str();
  }

 protected:
  tm _tm{};
  const Ch* _format = nullptr;
  int64_t _milliseconds = 0;
  bool _hasMilliseconds = false;
};

template <class Ch>
std::basic_ostream<Ch>& operator<<(std::basic_ostream<Ch>& os, const PutTmTime<Ch>& t) {
  return t.ToStream(os);
}

// A time point ready to print; WithMs adds ".mmm", Utc picks UTC over local time for
// wall-clock points. Monotonic points and _Init always print as UTC calendar fields.
template <class Ch, bool WithMs, bool Utc>
class PutTime : public PutTmTime<Ch> {
 public:
  PutTime() = default;

  PutTime(std::chrono::system_clock::time_point tp, const Ch* format) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    const int64_t s = ns / kNsPerSecond;
    if (s == 0) return;
    this->_format = format;
    if constexpr (Utc) GmTime(&this->_tm, s);
    else LocalTime(&this->_tm, s);
    _SetMilliseconds(ns / 1'000'000 - s * 1000);
  }

  PutTime(std::chrono::steady_clock::time_point tp, const Ch* format) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    if (ns == 0) return;
    const int64_t s = ns / kNsPerSecond;
    this->_format = format;
    GmTime(&this->_tm, s);
    _SetMilliseconds(ns / 1'000'000 - s * 1000);
  }

  // Fills a default-constructed formatter from milliseconds since 1970.
  void _Init(std::chrono::milliseconds d, const Ch* format) {
    this->_format = format;
    GmTime(&this->_tm, d.count() / 1000);
    _SetMilliseconds(d.count() % 1000);
  }

 private:
  void _SetMilliseconds(int64_t ms) {
    if constexpr (WithMs) {
      this->_milliseconds = ms;
      this->_hasMilliseconds = true;
    }
  }
};

}  // namespace DateTime
