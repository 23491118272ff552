/*
 * Builds text and time stamps in memory the caller supplies, taking no lock and no heap block on
 * the way. The number methods fill a small local array from its end backwards and pass the used
 * part to Add, the one place where text is cut to fit. The time stamp adds a cached offset to the
 * UTC clock and splits the sum by arithmetic, so RefreshLocalTimeOffset must have run earlier;
 * until then the offset is 0 and the stamp shows UTC.
 */
#include "diag/internal/signal_safe_text.h"

#include <time.h>

#include <atomic>
#include <cstring>

namespace cmn {
namespace {

std::atomic<long> g_localOffsetSeconds{0};

// Days since 1970-01-01 to the civil date (proleptic Gregorian), without the C library.
void CivilFromDays(long long days, int& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01, so that a leap day falls at the end of its year. Day 0 becomes 719468:
  // era 4, year 369 of the era, day 306 of the year, which gives 1970-01-01.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the added one.
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2));
}

char* Digits(char* out, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + count;
}

}  // namespace

void FixedText::Add(const char* text) { Add(text, std::strlen(text)); }

void FixedText::Add(const char* text, size_t length) {
  if (_capacity == 0) return;
  // _size stays at or below _capacity - 1, so this cannot wrap, and one byte is kept for the NUL.
  const size_t room = _capacity - 1 - _size;
  const size_t n = length < room ? length : room;
  std::memcpy(_out + _size, text, n);
  _size += n;
  _out[_size] = '\0';
}

void FixedText::AddDecimal(long long value) {
  if (value < 0) {
    Add("-", 1);
    // Negated as unsigned, because LLONG_MIN has no positive counterpart in long long.
    AddUnsigned(0ull - static_cast<unsigned long long>(value));
  } else {
    AddUnsigned(static_cast<unsigned long long>(value));
  }
}

void FixedText::AddUnsigned(unsigned long long value) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  Add(digits + at, sizeof digits - at);
}

void FixedText::AddHex(unsigned long long value) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = "0123456789abcdef"[value % 16];
    value /= 16;
  } while (value != 0);
  Add(digits + at, sizeof digits - at);
}

void FixedText::AddSpaces(size_t count) {
  for (size_t i = 0; i < count; ++i) Add(" ", 1);
}

void RefreshLocalTimeOffset() {
  const time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return;
  g_localOffsetSeconds.store(local.tm_gmtoff);
}

void FormatLocalTimeNoLock(char* out) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + g_localOffsetSeconds.load();
  long long days = local / 86400;
  long long seconds = local % 86400;
  // Division rounds toward zero: -1 gives day 0 and second -1, which becomes day -1 and second
  // 86399.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char* p = Digits(out, static_cast<unsigned>(year), 4);
  *p++ = '/';
  p = Digits(p, month, 2);
  *p++ = '/';
  p = Digits(p, day, 2);
  *p++ = ' ';
  p = Digits(p, static_cast<unsigned>(seconds / 3600), 2);
  *p++ = ':';
  p = Digits(p, static_cast<unsigned>(seconds / 60 % 60), 2);
  *p++ = ':';
  p = Digits(p, static_cast<unsigned>(seconds % 60), 2);
  *p++ = '.';
  Digits(p, static_cast<unsigned>(now.tv_nsec / 1000000), 3);
}

}  // namespace cmn
