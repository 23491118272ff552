// event_queue.h
//
// The brain's event queue: one worker thread takes events in arrival order from a guarded FIFO
// and hands each one to its listeners, one event at a time. The brain owns one queue; its
// worker is the brain thread of the process.
//
//   std::unique_ptr<Sync::IEventQueue> q(Sync::EventQueueFactory::CreateEventQueue());
//   q->AddListener(&brain);
//   q->Start();
//   q->OnEvent(std::make_shared<Sync::Event>(110002));   // any thread
//   q->Stop(true);                                        // later pushes are dropped
//
// OnEvent may be called from any thread, listeners included. A listener must not add or
// remove listeners of its own queue. SetTimeout and SetThreadStartedCallback belong before
// Start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/brain_events.h"
#include "base/concurrent_queue.h"
#include "base/err_info.h"

namespace Sync {

class IEventQueue : public IEventListener {
 public:
  ~IEventQueue() override = default;
  virtual std::thread::id GetQueueThreadId() const = 0;
  virtual ErrInfo Start() = 0;
  virtual ErrInfo Stop(bool closeQueue) = 0;
  virtual void SetTimeout(unsigned int ms, const std::shared_ptr<Event>& event) = 0;
  virtual ErrInfo AddListener(IEventListener* listener) = 0;
  virtual ErrInfo DelListener(IEventListener* listener) = 0;
  virtual void SetThreadStartedCallback(std::function<void()> callback) = 0;
  // Drops every pending event; with close, later pushes are dropped too until Start.
  virtual void Discard(bool close) = 0;
};

class EventQueue : public IEventQueue {
 public:
  EventQueue() = default;
  ~EventQueue() override;

  void OnEvent(const std::shared_ptr<Event>& event) override;
  std::thread::id GetQueueThreadId() const override { return _threadId.load(); }
  ErrInfo Start() override;
  ErrInfo Stop(bool closeQueue) override;
  void SetTimeout(unsigned int ms, const std::shared_ptr<Event>& event) override;
  ErrInfo AddListener(IEventListener* listener) override;
  ErrInfo DelListener(IEventListener* listener) override;
  void SetThreadStartedCallback(std::function<void()> callback) override;
  void Discard(bool close) override;

 private:
  void _QueueWorker();
  void _CallListeners(const std::shared_ptr<Event>& event);

  std::atomic<bool> _running{false};
  std::atomic<bool> _workerAlive{false};
  std::thread _thread;
  std::atomic<std::thread::id> _threadId{};
  std::mutex _waitMutex;
  std::condition_variable _wake;
  std::atomic<bool> _workerSleeping{false};  // set before the emptiness check
  ConcurrentQueue<std::shared_ptr<Event>> _events;
  std::mutex _listenersMutex;
  std::vector<IEventListener*> _listeners;
  std::atomic<unsigned int> _timeoutMs{0};
  std::shared_ptr<Event> _timeoutEvent;
  std::function<void()> _threadStarted;
};

class EventQueueFactory {
 public:
  static IEventQueue* CreateEventQueue();  // owned by the caller
};

}  // namespace Sync
