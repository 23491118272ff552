/*
 * Runs one-shot timers on one thread per manager. Starting a timer files it in a list ordered by
 * due time and wakes the thread if it came first; the thread moves what is due into the current
 * pass and calls Expired() with the mutex released. Timers may therefore be restarted, cancelled
 * or destroyed during a pass, and the firing mark and current-timer pointer tell both sides
 * whether a timer may still be touched.
 */
#include "base/simple_timer.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/clocks.h"
#include "base/thread.h"

namespace cmn {

SimpleTimerManager TimerManager;

namespace {
uint64_t MonotonicClock() { return hrt::GetClock(); }
}  // namespace

SimpleTimerManager::SimpleTimerManager(ClockFn clock, uint32_t minWaitMs, uint32_t maxWaitMs)
    : _clock(clock ? clock : &MonotonicClock), _minWaitMs(minWaitMs), _maxWaitMs(maxWaitMs) {}

SimpleTimerManager::~SimpleTimerManager() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Set under the mutex, so the thread cannot check the flag, miss the notification and then
    // sleep its full wait.
    _stopRequested = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

bool SimpleTimerManager::IsThreadStarted() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _threadStarted;
}

bool SimpleTimerManager::StartTimer(SimpleTimer& timer) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Uses the due time of the last start again; a timer never started has 0 and is due at once.
  return _StartAt(timer, timer._due);
}

bool SimpleTimerManager::_StartAt(SimpleTimer& timer, uint64_t due) {
  if (timer._state == SimpleTimer::Destroyed) return false;
  _RemoveTimer(timer);
  if (!_threadStarted) {
    try {
      _thread = std::thread(&SimpleTimerManager::_TimerThreadBody, this);
    } catch (const std::system_error&) {
      return false;
    }
    _threadStarted = true;
  }
  timer._due = due;
  if (timer._node.empty()) {
    timer._pos = _pending.emplace(due, &timer);  // after any equal due time
  } else {
    timer._node.key() = due;
    timer._pos = _pending.insert(std::move(timer._node));
  }
  timer._state = SimpleTimer::Pending;
  // A new first timer shortens the thread's wait; otherwise its wait is short enough.
  if (timer._pos == _pending.begin()) _wake.notify_one();
  return true;
}

bool SimpleTimerManager::CancelTimer(SimpleTimer& timer) {
  std::lock_guard<std::mutex> lock(_mutex);
  return _RemoveTimer(timer);
}

bool SimpleTimerManager::_RemoveTimer(SimpleTimer& timer) {
  if (timer._state != SimpleTimer::Pending) return false;
  timer._node = _pending.extract(timer._pos);
  timer._pos = _pending.end();
  timer._state = SimpleTimer::Idle;
  return true;
}

bool SimpleTimerManager::CheckDestroyTimer(SimpleTimer& timer) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (timer._firing) {
    // On the timer thread the expiry cannot be waited for: it is this very pass. Make
    // sure the thread no longer touches the timer instead.
    if (!_threadStarted || std::this_thread::get_id() != _thread.get_id()) return false;
    if (_current == &timer) {
      _current = nullptr;
    } else {
      std::replace(_expired.begin(), _expired.end(), &timer, static_cast<SimpleTimer*>(nullptr));
    }
    timer._firing = false;
  }
  // A timer that restarted itself inside its Expired() is pending as well as firing and must leave
  // the list too.
  _RemoveTimer(timer);
  timer._state = SimpleTimer::Destroyed;
  return true;
}

// With waits of 10 and 1000 ms, a timer due in 3 ms gives 10 ms, one in 400 ms gives 400 and one
// in 5000 ms gives 1000.
uint64_t SimpleTimerManager::_WaitTicks(uint64_t now) const {
  const uint64_t minWait = hrt::GetClockTicksByMillisecs(_minWaitMs);
  const uint64_t maxWait = hrt::GetClockTicksByMillisecs(_maxWaitMs);
  if (_pending.empty()) return maxWait;
  const uint64_t due = _pending.begin()->first;
  if (due <= now) return 0;
  // To the tick: a wait cut to whole milliseconds would end before the due time and cost
  // a further minimum wait.
  return std::clamp<uint64_t>(due - now, minWait, maxWait);
}

void SimpleTimerManager::_TimerThreadBody() {
  _expired.reserve(10);  // an ordinary pass allocates nothing
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopRequested) {
    const uint64_t wait = _WaitTicks(_clock());
    if (wait > 0) _wake.wait_for(lock, std::chrono::nanoseconds(wait));
    if (_stopRequested) break;
    const uint64_t now = _clock();
    // What is due is collected before anything fires, so a timer that restarts itself with 0 ms
    // waits for the next pass and cannot prolong this one.
    while (!_pending.empty() && _pending.begin()->first <= now) {
      SimpleTimer* timer = _pending.begin()->second;
      // Keeps other threads from destroying the timer until its expiry is over, though its state
      // already turns Idle in the next line.
      timer->_firing = true;
      _RemoveTimer(*timer);
      _expired.push_back(timer);
    }
    _FireExpired(lock);
  }
}

void SimpleTimerManager::_FireExpired(std::unique_lock<std::mutex>& lock) {
  // By index: an expiry may clear a later entry of the pass.
  for (size_t i = 0; i < _expired.size(); ++i) {
    SimpleTimer* timer = _expired[i];
    if (timer == nullptr) continue;
    _current = timer;
    lock.unlock();
    timer->Expired();
    lock.lock();
    // A cleared _current means the expiry destroyed its own timer, whose memory may be gone.
    if (_current != nullptr) timer->_firing = false;
    _current = nullptr;
  }
  _expired.clear();
}

SimpleTimer::~SimpleTimer() { SyncDestroy(); }

bool SimpleTimer::StartTimer(unsigned int ms) {
  if (_state == Destroyed) return false;
  const uint64_t due = _manager.Now() + hrt::GetClockTicksByMillisecs(ms);
  std::lock_guard<std::mutex> lock(_manager._mutex);
  return _manager._StartAt(*this, due);
}

bool SimpleTimer::CancelTimer() { return _manager.CancelTimer(*this); }

int SimpleTimer::TimerState() const { return _firing ? int{Firing} : int{_state.load()}; }

void SimpleTimer::SyncDestroy() {
  while (!_manager.CheckDestroyTimer(*this)) os::MyThread::Sleep(1);
}

SimpleTimerCb::~SimpleTimerCb() {
  SyncDestroy();  // before the callback is released
}

void SimpleTimerCb::Expired() {
  if (_callback) _callback();
}

BrainTimer::~BrainTimer() { SyncDestroy(); }

bool BrainTimer::StartTimer(unsigned int ms) {
  // Raised before the timer is filed: even an immediate expiry then carries the new serial.
  ++_serial;
  return SimpleTimer::StartTimer(ms);
}

bool BrainTimer::CancelTimer() {
  // Raised even when nothing is pending, since an expiry's event may already be queued.
  ++_serial;
  return SimpleTimer::CancelTimer();
}

// A first start makes the serial 1 and its event carries 1; a restart makes it 2 and that event no
// longer matches. Firing is accepted, because the event can be handled before Expired() returns.
bool BrainTimer::IsCurrent(const BrainTimerEvent& event) const {
  return event.serial == _serial.load() && TimerState() != Pending;
}

void BrainTimer::Expired() {
  _sender.FireAsyncEvent(std::make_shared<BrainTimerEvent>(_eventId, _timerId, _serial.load()));
}

}  // namespace cmn
