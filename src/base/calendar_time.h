// calendar_time.h
//
// A date and time broken into calendar fields: fixed-width text forms and their parsers,
// day numbers counted from 1972-01-01, and comparisons. The debug log stamps records and
// names files with it; log clean-up and backups age files by day number.
//
//   DateTime::UnpackedValue v;
//   v.SetCurrentLocalTime();
//   char stamp[24];
//   v.FormatDateTime(stamp, '/', ':', ' ');   // 2024/06/21 14:07:13.123
//
// A plain value: copy it freely between threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <tuple>

#include "base/clocks.h"

namespace DateTime {

// Days of a common year before each month.
extern const int32_t month_acc[12];

struct UnpackedValue {
  uint16_t year = 0;
  uint16_t month = 0;      // 1-12
  uint16_t dayOfWeek = 0;  // 0 = Sunday; set only from a platform tm
  uint16_t day = 0;        // 1-31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;  // 0-60
  uint16_t milliseconds = 0;

  UnpackedValue() = default;
  explicit UnpackedValue(const tm& fields);

  void _ClearTime() { *this = UnpackedValue(); }
  void _SetFromSystemStruc(const void* fields);  // a tm; milliseconds stay
  tm GetAsStdTm() const;

  // From the wall clock; unchanged when the clock cannot be read.
  void SetCurrentUtcTime();
  void SetCurrentLocalTime();
  // UTC fields of `tv`; false with every field 0 when the breakdown fails.
  bool SetFromTimeVal(TimeVal tv);

  // Text forms. Each writes a NUL-terminated text and returns a pointer to that NUL; a
  // separator of 0 writes none. Buffer sizes (NUL included): date 11, time 13, compact 16,
  // date-time 24.
  char* FormatDate(char* out, char sep) const;
  wchar_t* FormatDate(wchar_t* out, wchar_t sep) const;
  // HH:MM:SS.mmm; without a separator HHMMSS and no milliseconds.
  char* FormatTime(char* out, char sep) const;
  wchar_t* FormatTime(wchar_t* out, wchar_t sep) const;
  char* FormatDateTimeCompact(char* out) const;  // YYYYMMDD-HHMMSS
  wchar_t* FormatDateTimeCompact(wchar_t* out) const;
  // Date, `between`, time; a `between` of 0 ends the text after the date.
  char* FormatDateTime(char* out, char dateSep, char timeSep, char between) const;
  wchar_t* FormatDateTime(wchar_t* out, wchar_t dateSep, wchar_t timeSep, wchar_t between) const;

  // Day number: days since 1972-01-01 with a leap year every fourth year (right until
  // 2100-02-28). Years before 1972 give meaningless large numbers.
  uint32_t GetDateAsInteger() const;
  uint64_t GetTotalHoursAsInteger() const;
  uint64_t GetTotalMinutesAsInteger() const;
  uint64_t GetTotalSecondsAsInteger() const;
  uint64_t GetTotalMillisecondsAsInteger() const;
  void SetDateFromInteger(uint32_t n);                // year, month and day only
  void SetTotalMillisecondsFromInteger(uint64_t ms);  // all but dayOfWeek

  // Fixed-width parsers: true and the fields set, or false and nothing changed. Digits and
  // separators are checked, ranges are not; text after the form is not read.
  bool SetDateFromString(const wchar_t* text, wchar_t sep);  // YYYY-MM-DD
  bool SetDateFromCompactString(const wchar_t* text);        // YYYYMMDD
  bool SetTimeFromString(const wchar_t* text, wchar_t sep);  // HH:MM:SS.mmm
  bool SetDateTimeFromString(const wchar_t* text, wchar_t dateSep, wchar_t timeSep);

  // Ordered by date and time; dayOfWeek takes no part.
  bool operator==(const UnpackedValue& o) const;
  bool operator!=(const UnpackedValue& o) const { return !(*this == o); }
  bool operator<(const UnpackedValue& o) const;
  bool operator<=(const UnpackedValue& o) const { return !(o < *this); }
  bool operator>(const UnpackedValue& o) const { return o < *this; }
  bool operator>=(const UnpackedValue& o) const { return !(*this < o); }

 private:
  auto _Key() const { return std::tie(year, month, day, hour, minute, second, milliseconds); }
  void _SetFromClock(bool local);
};

inline bool UnpackedValue::operator==(const UnpackedValue& o) const { return _Key() == o._Key(); }
inline bool UnpackedValue::operator<(const UnpackedValue& o) const { return _Key() < o._Key(); }

}  // namespace DateTime
