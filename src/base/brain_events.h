// brain_events.h
//
// Brain events: a 32-bit event number with an optional payload in a derived class, passed
// as a shared pointer and never changed once sent, the payloads the brain itself creates,
// and the interfaces through which events are given, heard and subscribed to. The event
// queue and the brain itself build on these.
//
//   sender.FireAsyncEvent(std::make_shared<cmn::BrainTimerEvent>(110015, 13));
//
// FireAsyncEvent may be called from any thread and returns at once; the queue keeps its own
// share of the event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Sync {

// Base of every event; handlers find the payload class by the event number.
class Event {
 public:
  explicit Event(uint32_t id) : eventId(id) {}
  virtual ~Event() = default;

  uint32_t eventId;
};

// Brain event numbers of the brain's own range.
enum : uint32_t {
  EvDoVoidFunc = 110001,
  EvBrainStarted = 110002,
  EvBrainStopping = 110003,
  EvErrorDetected = 110004,
  EvErrorFixed = 110005,
  EvErrorNotify = 110006,
  EvNewSecond = 110007,
  EvNewMinute = 110008,
  EvNewHour = 110009,
  EvServiceStopping = 110010,
  EvRedundancyControl = 110011,
  EvRedundancyStateChanged = 110012,  // this server's or the peer's services state changed
  EvRedundancyLinkState = 110013,     // the first peer link came up or the last one went
  EvRedundancyMessage = 110014,       // one message from the peer, duplicates dropped
  EvRedundancyTimer = 110015,         // the state machine's timers T1, T2, T3
  EvRedundancyXchangeTimer = 110016,  // the peer exchange's idle tick
  EvRedundancyBeforeSendWhole = 110017,
  EvRedundancyBeforeSendChanges = 110018,
  EvRedundancyBeforeApplyWhole = 110019,
  EvRedundancyBeforeApplyChanges = 110020,
};

// Runs a function on the brain thread.
class DoVoidFuncEvent : public Event {
 public:
  explicit DoVoidFuncEvent(std::function<void()> f) : Event(EvDoVoidFunc), func(std::move(f)) {}

  std::function<void()> func;
};

class ErrorDetectedEvent : public Event {
 public:
  ErrorDetectedEvent(uint32_t code, std::wstring text)
      : Event(EvErrorDetected), errorCode(code), errorText(std::move(text)) {}

  uint32_t errorCode;
  std::wstring errorText;
};

class ErrorFixedEvent : public Event {
 public:
  explicit ErrorFixedEvent(uint32_t code) : Event(EvErrorFixed), errorCode(code) {}

  uint32_t errorCode;
};

class ErrorNotifyEvent : public Event {
 public:
  ErrorNotifyEvent(uint32_t code, std::wstring text) : Event(EvErrorNotify), errorCode(code), text(std::move(text)) {}

  uint32_t errorCode;
  std::wstring text;
};

// Clock events; all fields UTC.
class NewSecondEvent : public Event {
 public:
  NewSecondEvent(uint32_t min, uint32_t sec) : Event(EvNewSecond), minute(min), second(sec) {}

  uint32_t minute;  // of the hour
  uint32_t second;  // of the minute
};

class NewMinuteEvent : public Event {
 public:
  explicit NewMinuteEvent(uint32_t min) : Event(EvNewMinute), minute(min) {}

  uint32_t minute;
};

class NewHourEvent : public Event {
 public:
  explicit NewHourEvent(uint32_t h) : Event(EvNewHour), hour(h) {}

  uint32_t hour;  // of the day
};

// Hears events; the event queue calls it on its worker thread.
class IEventListener {
 public:
  virtual ~IEventListener() = default;
  virtual void OnEvent(const std::shared_ptr<Event>& event) = 0;
};

// Names one registered handler: event number and handler serial.
struct EventHandlerId {
  uint32_t eventId = 0;
  uint64_t serial = 0;
};

using EventHandler = std::function<void(const Event&)>;

// Registers handlers by event number; they run on the brain thread.
class IEventSubscribe {
 public:
  virtual ~IEventSubscribe() = default;
  virtual EventHandlerId AddEventHandler(uint32_t id, EventHandler&& handler) = 0;
  virtual void RemoveEventHandler(const EventHandlerId& id) = 0;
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

// Posted by a cmn::BrainTimer: one event number per owner, a timer number per timer, and the
// timer's arming serial, by which the owner tells an expiry that is still current from one
// that a later start or cancel made stale.
class BrainTimerEvent : public Sync::Event {
 public:
  BrainTimerEvent(uint32_t id, uint32_t timer, uint64_t armingSerial = 0)
      : Sync::Event(id), timerId(timer), serial(armingSerial) {}

  uint32_t timerId;
  uint64_t serial;
};

}  // namespace cmn
