#include "core/event_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "diag/environment.h"

namespace Sync {

EventQueue::~EventQueue() { Stop(false); }

void EventQueue::OnEvent(const std::shared_ptr<Event>& event) {
  // The worker marks itself asleep before its emptiness check under the FIFO's mutex, so a push
  // after that check sees the mark; taking the wait mutex then waits until the worker really
  // waits. A worker that is awake finds the event in its drain: no wake-up, no second lock.
  if (!_events.Push(event) || !_workerSleeping.load()) return;
  std::lock_guard<std::mutex> lock(_waitMutex);
  _wake.notify_one();
}

ErrInfo EventQueue::Start() {
  ErrInfo err(__func__, __FILE__, __LINE__);
  _events.SetClosed(false);
  if (_running.exchange(true)) return err.StrError(L"EventQueue already started");
  // The id is known before the worker takes its first event: the worker begins by taking the
  // wait mutex held here.
  std::lock_guard<std::mutex> lock(_waitMutex);
  _thread = std::thread([this] { _QueueWorker(); });
  _threadId.store(_thread.get_id());
  return err;
}

ErrInfo EventQueue::Stop(bool closeQueue) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (!_running.load()) return err;
  _running.store(false);
  // Repeated wake-ups cover a notification that falls between the worker's check and its wait.
  while (_workerAlive.load()) {
    {
      std::lock_guard<std::mutex> lock(_waitMutex);
      _wake.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (_thread.joinable()) _thread.join();
  _threadId.store(std::thread::id());
  Discard(closeQueue);
  return err;
}

void EventQueue::Discard(bool close) {
  if (close) _events.SetClosed(true);
  _events.Clear();
}

void EventQueue::SetTimeout(unsigned int ms, const std::shared_ptr<Event>& event) {
  _timeoutEvent = event;
  _timeoutMs.store(ms);
  std::lock_guard<std::mutex> lock(_waitMutex);
  _wake.notify_all();
}

ErrInfo EventQueue::AddListener(IEventListener* listener) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  std::lock_guard<std::mutex> lock(_listenersMutex);
  _listeners.push_back(listener);
  return err;
}

ErrInfo EventQueue::DelListener(IEventListener* listener) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  std::lock_guard<std::mutex> lock(_listenersMutex);
  auto it = std::find(_listeners.begin(), _listeners.end(), listener);
  if (it == _listeners.end()) return err.StrError(L"Can`t find listener for delete");
  _listeners.erase(it);
  return err;
}

void EventQueue::SetThreadStartedCallback(std::function<void()> callback) {
  _threadStarted = std::move(callback);
}

void EventQueue::_QueueWorker() {
  { std::lock_guard<std::mutex> lock(_waitMutex); }  // Start has stored our id
  _workerAlive.store(true);
  if (_threadStarted) _threadStarted();
  while (_running.load()) {
    const unsigned int timeoutMs = _timeoutMs.load();
    bool timedOut = false;
    {
      std::unique_lock<std::mutex> lock(_waitMutex);
      _workerSleeping.store(true);
      if (_events.Empty() && _running.load()) {
        if (timeoutMs == 0) {
          _wake.wait(lock);
        } else {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
          timedOut = _wake.wait_until(lock, deadline) == std::cv_status::timeout;
        }
      }
      _workerSleeping.store(false);
    }
    if (timedOut && _timeoutEvent) _CallListeners(_timeoutEvent);
    // Oldest first until the FIFO is empty; a batch taken at once costs one lock.
    for (auto batch = _events.PopAll(); !batch.empty(); batch = _events.PopAll()) {
      for (auto& event : batch) {
        if (event) _CallListeners(event);
        event.reset();
      }
    }
  }
  _workerAlive.store(false);
}

void EventQueue::_CallListeners(const std::shared_ptr<Event>& event) {
  std::lock_guard<std::mutex> lock(_listenersMutex);
  for (IEventListener* listener : _listeners) {
    // One failing listener must not end the process or starve the others.
    try {
      listener->OnEvent(event);
    } catch (const std::exception& e) {
      DbgLogRecord(Environment()->DebugLog(), 0,
                   "EventQueue: listener exception on event " + std::to_string(event->eventId) + ": " + e.what());
    } catch (...) {
      DbgLogRecord(Environment()->DebugLog(), 0,
                   "EventQueue: listener exception on event " + std::to_string(event->eventId));
    }
  }
}

IEventQueue* EventQueueFactory::CreateEventQueue() { return new EventQueue(); }

}  // namespace Sync
