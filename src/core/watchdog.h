// watchdog.h
//
// Ends the process when the brain thread stops making progress, so that a supervisor can
// restart the service instead of leaving a hung brain. The brain thread proves it is alive by
// handling each new-second event (OnMainThreadActivity); the watchdog thread checks once a
// second how long ago that last happened and aborts past time-out + 1 seconds.
//
//   Core::WatchDog dog(brain, 10);
//   dog.Start();  ...  dog.OnMainThreadActivity();  ...  dog.Stop();
//
// OnMainThreadActivity from the brain thread; Start and Stop from the controlling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/debug_log.h"

namespace Core {

class BaseBrain;

class WatchDog {
 public:
  // unit: the length of the watchdog's second (tests shorten it); log: null for the process log.
  WatchDog(BaseBrain& brain, unsigned int timeoutSec, std::chrono::milliseconds unit = std::chrono::seconds(1),
           std::shared_ptr<IDebugLog> log = nullptr);
  virtual ~WatchDog();
  WatchDog(const WatchDog&) = delete;
  WatchDog& operator=(const WatchDog&) = delete;

  void Start();
  void Stop();
  void OnMainThreadActivity();
  unsigned int GetTimeoutSec() const { return _timeoutSec; }

 private:
  void _ThreadFunc();
  [[noreturn]] void _OnActivityTimeout();
  static int64_t _Now();

  bool _running = false;
  BaseBrain& _brain;
  std::shared_ptr<IDebugLog> _debugLog;
  unsigned int _timeoutSec;
  std::chrono::milliseconds _unit;
  int64_t _limitNs;
  std::atomic<int64_t> _lastActivityNs{0};
  std::mutex _mutex;
  std::condition_variable _wake;
  std::thread _thread;
};

}  // namespace Core
