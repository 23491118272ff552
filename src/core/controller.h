// controller.h
//
// Controllers: units of application logic that live on the brain thread. A controller sets
// itself up when the brain has started (its setup event) and tidies up when the brain stops
// (its cleanup event); the brain owns it and deletes it in Deinit.
//
//   class Mine : public Core::Controller<Core::BaseBrain, unsigned int> {
//    public:
//     explicit Mine(Core::BaseBrain& b) : Controller(b, 7, 110002, 110003) {}
//    protected:
//     void _Setup() override { _subscriptions.push_back(_brain.GetStorage()->Subscribe...); }
//   };
//   brain.AddController(new Mine(brain));
//
// _Setup runs on the brain thread; _Cleanup on the thread that stops the brain, after the
// queue has stopped. Deleting a controller removes its two handlers and its stored
// subscriptions, on the brain thread or on the controlling thread before Start or after Stop.
#pragma once

#include <cstdint>
#include <vector>

#include "base/brain_events.h"

namespace Core {

class BaseController {
 public:
  explicit BaseController(unsigned int id) : _controllerId(id) {}
  virtual ~BaseController() = default;
  BaseController(const BaseController&) = delete;
  BaseController& operator=(const BaseController&) = delete;

  unsigned int GetControllerId() const { return _controllerId; }

 private:
  unsigned int _controllerId;
};

template <class Brain, class ControllerId>
class Controller : public BaseController {
 public:
  Controller(Brain& brain, ControllerId id, uint32_t setupEvent, uint32_t cleanupEvent)
      : BaseController(static_cast<unsigned int>(id)), _brain(brain) {
    _handlers.push_back(_brain.AddEventHandler(setupEvent, [this](const Sync::Event&) { _Setup(); }));
    _handlers.push_back(_brain.AddEventHandler(cleanupEvent, [this](const Sync::Event&) { _Cleanup(); }));
  }
  // Its handlers and subscriptions go with it: a controller replaced under the same id must
  // never be called again.
  ~Controller() override {
    for (const auto& id : _handlers) _brain.RemoveEventHandler(id);
    for (uint64_t id : _subscriptions) _brain.GetStorage()->UnsubscribeValueChanged(id);
  }

 protected:
  virtual void _Setup() {}
  // Drops the stored subscriptions of the brain's direct store.
  virtual void _Cleanup() {
    for (uint64_t id : _subscriptions) _brain.GetStorage()->UnsubscribeValueChanged(id);
    _subscriptions.clear();
  }

  Brain& _brain;
  std::vector<uint64_t> _subscriptions;

 private:
  std::vector<Sync::EventHandlerId> _handlers;
};

}  // namespace Core
