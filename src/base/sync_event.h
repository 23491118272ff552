// sync_event.h
//
// Brain events: a 32-bit event number with an optional payload in a derived class, passed
// as a shared pointer and never changed once sent, and the interface through which a brain
// is given them. The event queue and the brain itself build on these.
//
//   sender.FireAsyncEvent(std::make_shared<cmn::BrainTimerEvent>(110015, 13));
//
// FireAsyncEvent may be called from any thread and returns at once; the queue keeps its own
// share of the event.
#pragma once

#include <cstdint>
#include <memory>

namespace Sync {

// Base of every event; handlers find the payload class by the event number.
class Event {
 public:
  explicit Event(uint32_t id) : eventId(id) {}
  virtual ~Event() = default;

  uint32_t eventId;
};

// Fires events into a brain.
class IEventSender {
 public:
  virtual ~IEventSender() = default;
  // Runs the handlers of the event on the brain thread and returns when they have run.
  virtual void FireSyncEvent(const std::shared_ptr<Event>& event) = 0;
  // Queues the event for the brain thread and returns at once.
  virtual void FireAsyncEvent(const std::shared_ptr<Event>& event) = 0;
};

}  // namespace Sync

namespace cmn {

// Posted by a cmn::BrainTimer: one event number per owner, a timer number per timer.
class BrainTimerEvent : public Sync::Event {
 public:
  BrainTimerEvent(uint32_t id, uint32_t timer) : Sync::Event(id), timerId(timer) {}

  uint32_t timerId;
};

}  // namespace cmn
