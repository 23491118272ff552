// signal_safe_text.h
//
// Text for records written inside a fatal-signal handler, where the heap, locale and time-zone
// locks may be held by the faulting thread: fixed buffers, hand-made number formats, and the
// local time from clock_gettime plus a UTC offset that ordinary code caches beforehand.
//
//   cmn::RefreshLocalTimeOffset();            // ordinary code, now and then (each new log file)
//   cmn::FixedText text(buffer, sizeof buffer);
//   text.Add("PID:"); text.AddDecimal(getpid());
//
// Everything but RefreshLocalTimeOffset is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cmn {

// Appends to a caller's buffer and cuts what does not fit; the text stays NUL-terminated.
class FixedText {
 public:
  FixedText(char* out, size_t capacity) : _out(out), _capacity(capacity) {
    if (_capacity > 0) _out[0] = '\0';
  }
  void Add(const char* text);
  void Add(const char* text, size_t length);
  void AddDecimal(long long value);
  void AddUnsigned(unsigned long long value);
  void AddHex(unsigned long long value);  // lower case, no prefix
  void AddSpaces(size_t count);
  size_t Size() const { return _size; }

 private:
  char* _out;
  size_t _capacity;
  size_t _size = 0;
};

// Caches the offset of local time from UTC (localtime_r: not for signal handlers).
void RefreshLocalTimeOffset();
// Writes the current local time as "YYYY/MM/DD HH:MM:SS.mmm" (23 characters, no NUL).
void FormatLocalTimeNoLock(char* out);

}  // namespace cmn
