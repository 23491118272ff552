// simple_timer.h
//
// One-shot timers served by the single timer thread of the process. A timer started with a
// delay calls its Expired() once on that thread; starting it again, also from inside
// Expired(), makes it periodic. cmn::SimpleTimerCb runs a function, cmn::BrainTimer posts a
// cmn::BrainTimerEvent to a brain so that the work runs on the brain thread.
//
//   cmn::SimpleTimerCb tick;
//   tick.SetCallback([&] { OnSecond(); tick.StartTimer(1000); });
//   tick.StartTimer(1000);
//   ...
//   tick.SyncDestroy();   // also done by the destructor: waits for a running callback
//
// Start, cancel and destroy from any thread. Expired() runs on the timer thread without the
// manager's lock, one timer after another: it must not block. Due times are on the
// monotonic clock. A class derived from SimpleTimer calls SyncDestroy() first in its own
// destructor, so that no expiry runs while the object is being taken apart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/brain_events.h"

namespace cmn {

class SimpleTimer;

// Keeps the started timers by due time and runs the timer thread, started on the first
// start of any timer. It does not own the timers.
class SimpleTimerManager {
 public:
  using ClockFn = uint64_t (*)();  // nanosecond ticks of a monotonic clock

  // Other clocks and waits only for tests; the process manager uses hrt, 10 and 1000 ms.
  explicit SimpleTimerManager(ClockFn clock = nullptr, uint32_t minWaitMs = 10,
                              uint32_t maxWaitMs = 1000);
  ~SimpleTimerManager();
  SimpleTimerManager(const SimpleTimerManager&) = delete;
  SimpleTimerManager& operator=(const SimpleTimerManager&) = delete;

  // Puts the timer in the list at its due time (moving it when pending); false once the
  // timer is destroyed or when the timer thread cannot be started.
  bool StartTimer(SimpleTimer& timer);
  // A pending timer leaves the list and becomes idle (true); otherwise false.
  bool CancelTimer(SimpleTimer& timer);
  // One try of SyncDestroy without waiting; true when the timer is now destroyed.
  bool CheckDestroyTimer(SimpleTimer& timer);

  uint64_t Now() const { return _clock(); }
  bool IsThreadStarted() const;

 private:
  friend class SimpleTimer;
  using PendingList = std::multimap<uint64_t, SimpleTimer*>;

  bool _StartAt(SimpleTimer& timer, uint64_t due);
  // With the mutex held: takes a pending timer out of the list and makes it idle.
  bool _RemoveTimer(SimpleTimer& timer);
  void _TimerThreadBody();
  uint64_t _WaitTicks(uint64_t now) const;  // how long the thread sleeps
  void _FireExpired(std::unique_lock<std::mutex>& lock);

  const ClockFn _clock;
  const uint32_t _minWaitMs;
  const uint32_t _maxWaitMs;
  mutable std::mutex _mutex;  // guards the list and the state of every timer
  std::condition_variable _wake;
  // Ordered by due time; equal due times keep their start order.
  PendingList _pending;
  std::thread _thread;
  bool _threadStarted = false;
  bool _stopRequested = false;
  // The timers of the current pass; an entry is cleared when an earlier expiry of the
  // pass destroys it.
  std::vector<SimpleTimer*> _expired;
  // The timer whose Expired() runs; cleared when that Expired() destroys its own timer.
  SimpleTimer* _current = nullptr;
};

// The manager of the process.
extern SimpleTimerManager TimerManager;

class SimpleTimer {
 public:
  enum State : uint8_t { Destroyed = 0, Idle = 1, Pending = 2, Firing = 3 };

  explicit SimpleTimer(SimpleTimerManager& manager = TimerManager) : _manager(manager) {}
  virtual ~SimpleTimer();
  SimpleTimer(const SimpleTimer&) = delete;
  SimpleTimer& operator=(const SimpleTimer&) = delete;

  // Due in ms milliseconds; restarting a pending timer moves it. False once destroyed.
  bool StartTimer(unsigned int ms);
  // True when the timer was pending; an expiry already under way is not recalled.
  bool CancelTimer();
  // Firing while Expired() runs or is about to, else Destroyed, Idle or Pending.
  int TimerState() const;
  // Makes the timer destroyed, waiting (1 ms polls) while its Expired() runs. Called from
  // an Expired() on the timer thread it does not wait, so a timer may destroy itself or
  // another timer of the same pass there.
  void SyncDestroy();

 protected:
  virtual void Expired() = 0;

 private:
  friend class SimpleTimerManager;

  SimpleTimerManager& _manager;
  uint64_t _due = 0;  // written under the manager's mutex
  std::atomic<uint8_t> _state{Idle};
  std::atomic<bool> _firing{false};
  // While pending, the timer's place in the list; while not, its spare list node, kept so
  // that restarting a timer allocates nothing.
  SimpleTimerManager::PendingList::iterator _pos;
  SimpleTimerManager::PendingList::node_type _node;
};

// A timer whose expiry calls a function; none set means nothing happens.
class SimpleTimerCb : public SimpleTimer {
 public:
  explicit SimpleTimerCb(SimpleTimerManager& manager = TimerManager) : SimpleTimer(manager) {}
  ~SimpleTimerCb() override;
  // Set before the timer is started.
  void SetCallback(std::function<void()> callback) { _callback = std::move(callback); }

 protected:
  void Expired() override;

 private:
  std::function<void()> _callback;
};

// A timer whose expiry posts BrainTimerEvent(eventId, timerId, serial) to a brain. Every start
// and cancel through this class raises the arming serial, so an event already queued when the
// timer was restarted or cancelled is recognised by IsCurrent() and can be dropped.
class BrainTimer : public SimpleTimer {
 public:
  BrainTimer(Sync::IEventSender& sender, uint32_t eventId, uint32_t timerId,
             SimpleTimerManager& manager = TimerManager)
      : SimpleTimer(manager), _sender(sender), _eventId(eventId), _timerId(timerId) {}
  ~BrainTimer() override;

  uint32_t GetEventId() const { return _eventId; }
  uint32_t GetTimerId() const { return _timerId; }
  bool StartTimer(unsigned int ms);
  bool CancelTimer();
  uint64_t GetArmingSerial() const { return _serial.load(); }
  // True when the event comes from the latest arming and the timer has not been armed again
  // meanwhile (an expiry that raced a restart reads the new serial but finds the timer pending).
  bool IsCurrent(const BrainTimerEvent& event) const;

 protected:
  void Expired() override;

 private:
  Sync::IEventSender& _sender;
  const uint32_t _eventId;
  const uint32_t _timerId;
  std::atomic<uint64_t> _serial{0};
};

}  // namespace cmn
