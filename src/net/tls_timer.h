// tls_timer.h
//
// The handshake time-out service each network manager owns: a socket arms a time-out when its
// TLS handshake starts; the manager's service loop runs CheckAndRunAll on every pass, which
// fires the due ones (the socket's OnTimerEvent) and returns the nearest remaining time, which
// bounds the loop's wait. Time runs on the steady clock, so setting the wall clock back delays
// nothing; tests pass their own clock.
//
//   timers.SetTimerEvent(sock, 3000);
//   int waitMs = timers.CheckAndRunAll();   // -1: nothing armed
//
// Set and Clear may come from any thread; CheckAndRunAll fires outside the map's mutex.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "net/net_interfaces.h"

namespace Network {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class Timeout {
 public:
  Timeout() = default;
  explicit Timeout(std::shared_ptr<BaseSock> socket, const SteadyClock* clock = nullptr);
  Timeout(std::shared_ptr<BaseSock> socket, unsigned int ms, const SteadyClock* clock = nullptr);

  void Set(unsigned int ms);
  bool Check();
  void Trigger();
  std::chrono::milliseconds TimeLeft() const;
  bool IsArmed() const { return _armed; }
  bool IsDue() const;
  const std::shared_ptr<BaseSock>& Socket() const { return _socket; }
  void Disarm();

 private:
  std::chrono::steady_clock::time_point _Now() const;

  bool _armed = false;
  std::chrono::steady_clock::time_point _start{};
  std::chrono::milliseconds _duration{0};
  std::shared_ptr<BaseSock> _socket;
  std::function<void(BaseSock&)> _action;
  const SteadyClock* _clock = nullptr;  // the owning service's clock; null: the steady clock
};

class TlsTimerManagerImpl : public ITLSTimerManager {
 public:
  explicit TlsTimerManagerImpl(SteadyClock clock = {}) : _clock(std::move(clock)) {}

  bool SetTimerEvent(BaseSock& socket, unsigned int ms) override;
  bool ClearTimerEvent(BaseSock& socket) override;
  // Fires what is due; the nearest remaining time in ms, or -1 when nothing is armed.
  int CheckAndRunAll();
  size_t Size() const;

 private:
  const SteadyClock* _ClockPtr() const { return _clock ? &_clock : nullptr; }

  SteadyClock _clock;
  std::unordered_map<int, Timeout> _entries;  // by descriptor
  mutable std::mutex _mutex;
};

}  // namespace Network
