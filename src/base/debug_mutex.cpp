/*
 * Turns the clock readings of a lock guard into a "LOCK:" line and sends it to the process debug
 * log. The guard decides whether a record is due and calls WriteRecord after unlocking;
 * FormatRecord builds the text without touching the log.
 */
#include "base/debug_mutex.h"

#include <stdexcept>

#include "base/debug_log.h"
#include "base/string_format.h"
#include "base/utfconv.h"

std::atomic<bool> DbgLockGuardImpl::LoggingIsOn{true};

namespace {

// Durations are converted one by one, so the three parts need not add up exactly to Total.
int WholeMs(uint64_t ticks) { return static_cast<int>(hrt::GetMillisecsByClockTicks(ticks)); }

// Source names are UTF-8; a stray byte must not throw out of a guard's destructor.
std::wstring Widen(const char* text) {
  try {
    return text::UTF8_UTF16(text);
  } catch (const std::range_error&) {
    std::wstring out;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
    // U+00E9.
    for (const char* p = text; *p != '\0'; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
  }
}

}  // namespace

std::wstring DbgLockGuardImpl::FormatRecord(const std::wstring& name, const wchar_t* label,
                                            uint64_t waitStart, uint64_t acquired,
                                            uint64_t unlockStart, uint64_t unlockEnd,
                                            const char* method, const char* file, int line) {
  // The readings must be in time order, since unsigned differences would wrap. Readings at 0, 2, 9
  // and 10 ms give Total=10 Waiting=2 Owning=7 Release=1.
  std::wstring record = wstring_format(
      L"LOCK: %ls %ls: Total=%d Waiting=%d Owning=%d Release=%d", name.c_str(),
      label ? label : L"", WholeMs(unlockEnd - waitStart), WholeMs(acquired - waitStart),
      WholeMs(unlockStart - acquired), WholeMs(unlockEnd - unlockStart));
  // The caller's place is added when method, file and line are all given.
  if (method != nullptr && file != nullptr && line > 0) {
    record += wstring_format(L" Method=%ls File=%ls Line=%d", Widen(method).c_str(),
                             Widen(file).c_str(), line);
  }
  return record;
}

void DbgLockGuardImpl::WriteRecord(const std::wstring& name, const wchar_t* label,
                                   uint64_t waitStart, uint64_t acquired, uint64_t unlockStart,
                                   uint64_t unlockEnd, const char* method, const char* file,
                                   int line) {
  const auto log = cmn::ProcessDebugLog();
  if (!log) return;
  log->LogRecord(FormatRecord(name, label, waitStart, acquired, unlockStart, unlockEnd, method,
                              file, line));
}
