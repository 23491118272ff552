/*
 * A single thread sleeps one unit at a time on a condition variable and, after each full wait,
 * compares the last reported activity with the clock. The mutex guards the running flag, while the
 * activity time is atomic, so reporting it never waits for the lock.
 */
#include "core/watchdog.h"

#include <cstdlib>
#include <string>

#include "base/clocks.h"
#include "diag/environment.h"

namespace Core {

// The limit is widened to 64 bits before multiplying: 10 with a one-second unit gives
// 11,000,000,000 ns.
WatchDog::WatchDog(BaseBrain& brain, unsigned int timeoutSec, std::chrono::milliseconds unit,
                   std::shared_ptr<IDebugLog> log)
    : _brain(brain),
      _debugLog(log ? std::move(log) : Environment()->DebugLog()),
      _timeoutSec(timeoutSec),
      _unit(unit),
      _limitNs((static_cast<int64_t>(timeoutSec) + 1) * std::chrono::nanoseconds(unit).count()) {}

WatchDog::~WatchDog() { Stop(); }

int64_t WatchDog::_Now() { return static_cast<int64_t>(hrt::GetClock()); }

void WatchDog::Start() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_running) return;
  _running = true;
  // Set before the thread starts; the initial 0 could look like a long-expired activity.
  _lastActivityNs.store(_Now());
  _thread = std::thread([this] { _ThreadFunc(); });
}

void WatchDog::Stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_running) return;
    _running = false;
    _wake.notify_all();
  }
  // Joins after releasing the mutex, which the thread must retake to leave its wait.
  if (_thread.joinable()) _thread.join();
}

void WatchDog::OnMainThreadActivity() { _lastActivityNs.store(_Now()); }

void WatchDog::_OnActivityTimeout() {
  if (_debugLog) _debugLog->LogRecordDirect("CoreWatchDog: Main thread activity timeout detected. abort()");
  std::abort();
}

void WatchDog::_ThreadFunc() {
  if (_debugLog && _debugLog->GetLogLevel() > 0) {
    _debugLog->LogRecord("CoreWatchDog: Started. TimeoutSec = " + std::to_string(_timeoutSec));
  }
  std::unique_lock<std::mutex> lock(_mutex);
  while (_running) {
    const auto deadline = std::chrono::steady_clock::now() + _unit;
    if (_wake.wait_until(lock, deadline, [this] { return !_running; })) break;
    if (_lastActivityNs.load() + _limitNs < _Now()) _OnActivityTimeout();
  }
  if (_debugLog && _debugLog->GetLogLevel() > 0) _debugLog->LogRecord("CoreWatchDog: Stopped");
}

}  // namespace Core
