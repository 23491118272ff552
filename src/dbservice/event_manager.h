// event_manager.h
//
// Change events for subscribed clients: block changes within a filter, play-log records and
// settings changes. A change only queues its event (PostEvent); one sender thread offers each
// event to every subscription in ascending id order and hands it to the subscription's client.
//
//   auto events = std::make_shared<EventManager>();
//   auto sub = std::make_shared<BlockSubscribeInfo>(filter);
//   sub->client = session;                        // receives PostMessage(event)
//   uint64_t id = events->Subscribe(sub);
//   events->PostEvent(changedBlockEvent);         // from any thread, never waits for clients
//   events->UnsubscribeAll(session);              // when the session ends
//
// Any thread. The sender walks a copy of the subscriptions and posts without the subscription
// mutex, so subscribing and unsubscribing (the brain thread ends sessions) never wait for a
// delivery; each client's gate is held only while one event is posted to that client, so once
// Unsubscribe or UnsubscribeAll returns the client gets nothing more of those subscriptions.
// An identical subscription of one client is that one again: the same id, one message per
// event, held until unsubscribed as often. PostEvent takes only the queue's lock. Nothing
// called from here may call back into the manager.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrent_queue.h"
#include "dbmodel/msg/db_service_event.h"
#include "dbmodel/schedule_block.h"

namespace VelmarDbService {

// The receiving end of a subscription: a client session.
class IEventReceiver {
 public:
  virtual ~IEventReceiver() = default;
  // Builds the event's message and queues it on the client's connection; must not wait.
  virtual void PostMessage(const std::shared_ptr<VelmarDbServiceCommon::DbServiceEvent>& event) const = 0;
};

using EventPtr = std::shared_ptr<VelmarDbServiceCommon::DbServiceEvent>;

class BaseSubscribeInfo {
 public:
  virtual ~BaseSubscribeInfo() = default;
  virtual int32_t GetSubscribeType() const = 0;
  virtual bool IsEventAvailable(const EventPtr& event) const = 0;
  // True when both take the same events: one client holding both holds one.
  virtual bool SameAs(const BaseSubscribeInfo& other) const { return GetSubscribeType() == other.GetSubscribeType(); }

  uint64_t id = 0;                        // set by EventManager::Subscribe
  const IEventReceiver* client = nullptr;  // not owned; without one nothing is taken
};

class BlockSubscribeInfo : public BaseSubscribeInfo {
 public:
  BlockSubscribeInfo() = default;
  // The filter's pattern id takes no part.
  explicit BlockSubscribeInfo(const VelmarDbServiceCommon::BlockFilter& filter);
  int32_t GetSubscribeType() const override { return 1; }
  bool IsEventAvailable(const EventPtr& event) const override;
  bool SameAs(const BaseSubscribeInfo& other) const override;
  // Schedule 0 stands for every schedule, with or without a window; the window is [from, to).
  bool IsBlockAvailable(const VelmarDbServiceCommon::ScheduleBlock& block) const;

  uint32_t schedule_id = 0;
  VelmarDbServiceCommon::PlistBlockType plist_type = VelmarDbServiceCommon::PlistBlockType::Undefined;
  int64_t datetime_from = 0;
  int64_t datetime_to = 0;
};

class ElemPlayLogSubscribeInfo : public BaseSubscribeInfo {
 public:
  int32_t GetSubscribeType() const override { return 2; }
  bool IsEventAvailable(const EventPtr& event) const override;
};

class SettingsSubscribeInfo : public BaseSubscribeInfo {
 public:
  int32_t GetSubscribeType() const override { return 3; }
  bool IsEventAvailable(const EventPtr& event) const override;
};

class EventManager {
 public:
  using Subscription = std::shared_ptr<BaseSubscribeInfo>;

  EventManager();  // starts the sender thread
  ~EventManager();  // stops it; events still queued are dropped
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Ids start at 1 and are never given twice; one identical to a subscription the client holds
  // gets that one's id. 0 (nothing registered) when the client holds the most subscriptions
  // already, or all clients together do.
  uint64_t Subscribe(const Subscription& info);
  // Subscriptions of every kind one client may hold, and all clients together; 0: no bound.
  void SetMaxPerClient(size_t most);
  void SetMaxSubscriptions(size_t most);
  // Only a subscription of that client goes (one subscribed n times, at the n-th).
  void Unsubscribe(uint64_t id, const IEventReceiver* client);
  // Costs what the client holds, not what all hold: the brain thread ends sessions.
  void UnsubscribeAll(const IEventReceiver* client);
  // True when the check holds for every subscription (an empty check holds).
  bool SubscriberExist(const std::function<bool(const BaseSubscribeInfo&)>& check);
  void PostEvent(const EventPtr& event);
  // PostEvent as a plain function, for posters that know nothing of the manager; it refers to
  // the manager, which must outlive it.
  std::function<void(EventPtr)> Sink();

  size_t SubscriptionCount();

 private:
  // What delivery to one client and that client's end share: while it is held an event is
  // being posted to the client; once closed the client is not posted to again.
  struct Gate {
    std::mutex mutex;
    bool open = true;  // under mutex
  };
  struct Entry {
    Subscription info;
    std::shared_ptr<Gate> gate;
    size_t holders = 1;    // identical subscriptions it stands for; under _subscriptionsMutex
    bool removed = false;  // under gate->mutex
  };
  using EntryPtr = std::shared_ptr<Entry>;
  struct Held {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<EntryPtr> entries;
  };

  void _OnSendEventsThread();
  // `copy`: the sender's copy of the subscriptions, as of `copied` (a _version).
  void _Deliver(const EventPtr& event, std::vector<EntryPtr>& copy, uint64_t& copied);

  std::mutex _subscriptionsMutex;
  uint64_t _nextId = 1;
  std::map<uint64_t, EntryPtr> _subscriptions;
  std::map<const IEventReceiver*, Held> _clients;
  uint64_t _version = 0;  // changes with the subscriptions: the sender's copy is then renewed
  size_t _maxPerClient = 0;
  size_t _maxSubscriptions = 0;
  bool _fullLogged = false;  // the service-wide bound's refusal is logged once until there is room
  std::mutex _wakeMutex;
  std::condition_variable _wake;
  bool _running = true;  // under _wakeMutex
  ConcurrentQueue<EventPtr> _queue;
  std::thread _sender;
};

}  // namespace VelmarDbService
