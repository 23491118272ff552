// debug_mutex.h
//
// A named mutex and a scoped lock on it that measures how long the lock was waited for and
// held. When wait, hold and release together take at least the guard's threshold, a "LOCK:"
// record goes to the process debug log, whatever its level, after the mutex is released.
//
//   DebugMutex<std::recursive_mutex> _socketsMutex{L"NetManager::ServicedSocketsMutex"};
//   LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
//
// The mutex may be used from any thread; a guard belongs to the thread that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/clocks.h"

template <typename Mutex = std::mutex>
class DebugMutex {
 public:
  explicit DebugMutex(std::wstring name) : _name(std::move(name)) {}
  DebugMutex(const DebugMutex&) = delete;
  DebugMutex& operator=(const DebugMutex&) = delete;

  void lock() { _mutex.lock(); }
  bool try_lock() { return _mutex.try_lock(); }
  void unlock() { _mutex.unlock(); }
  const std::wstring& GetName() const { return _name; }

 private:
  Mutex _mutex;
  const std::wstring _name;
};

// The switch of the "LOCK:" records and their writer.
struct DbgLockGuardImpl {
  static std::atomic<bool> LoggingIsOn;  // initially true
  static bool IsLoggingOn() { return LoggingIsOn.load(std::memory_order_relaxed); }

  // The record text from the four clock readings of a guard.
  static std::wstring FormatRecord(const std::wstring& name, const wchar_t* label,
                                   uint64_t waitStart, uint64_t acquired, uint64_t unlockStart,
                                   uint64_t unlockEnd, const char* method, const char* file,
                                   int line);
  // Formats the record and writes it to the process debug log, if there is one.
  static void WriteRecord(const std::wstring& name, const wchar_t* label, uint64_t waitStart,
                          uint64_t acquired, uint64_t unlockStart, uint64_t unlockEnd,
                          const char* method, const char* file, int line);
};

// Clock: the tick source (nanoseconds); tests pass their own.
template <typename DbgMutex, uint64_t (*Clock)() = &hrt::GetClock>
class LockGuard {
 public:
  // label: a short tag ("" for none); method and file (UTF-8) and line name the caller, or
  // null, null and 0. A failure to lock throws std::system_error.
  LockGuard(DbgMutex& mutex, const wchar_t* label, uint32_t thresholdMs,
            const char* method = nullptr, const char* file = nullptr, int line = 0)
      : _mutex(mutex),
        _waitStart(Clock()),
        _thresholdMs(thresholdMs),
        _label(label),
        _method(method),
        _file(file),
        _line(line) {
    _mutex.lock();
    _acquired = Clock();
  }
  ~LockGuard() {
    const uint64_t unlockStart = Clock();
    _mutex.unlock();
    const uint64_t unlockEnd = Clock();
    // Logged after the unlock, so that writing never lengthens the hold.
    if (unlockEnd - _waitStart >= hrt::GetClockTicksByMillisecs(_thresholdMs) &&
        DbgLockGuardImpl::IsLoggingOn()) {
      DbgLockGuardImpl::WriteRecord(_mutex.GetName(), _label, _waitStart, _acquired,
                                    unlockStart, unlockEnd, _method, _file, _line);
    }
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  DbgMutex& _mutex;
  const uint64_t _waitStart;
  uint64_t _acquired = 0;
  const uint32_t _thresholdMs;
  const wchar_t* _label;
  const char* _method;
  const char* _file;
  const int _line;
};
