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
// Any thread. Delivery runs under the subscription mutex, so once Unsubscribe or UnsubscribeAll
// returns the client gets nothing more of those subscriptions. PostEvent takes only the queue's
// lock. Nothing called from here may call back into the manager.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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

  // Ids start at 1 and are never given twice; 0 (nothing registered) when the info's client
  // holds the most subscriptions already.
  uint64_t Subscribe(const Subscription& info);
  // Subscriptions of every kind one client may hold; 0: no bound.
  void SetMaxPerClient(size_t most);
  // Only a subscription of that client goes.
  void Unsubscribe(uint64_t id, const IEventReceiver* client);
  void UnsubscribeAll(const IEventReceiver* client);
  // True when the check holds for every subscription (an empty check holds).
  bool SubscriberExist(const std::function<bool(const BaseSubscribeInfo&)>& check);
  void PostEvent(const EventPtr& event);
  // PostEvent as a plain function, for posters that know nothing of the manager; it refers to
  // the manager, which must outlive it.
  std::function<void(EventPtr)> Sink();

  size_t SubscriptionCount();

 private:
  void _OnSendEventsThread();
  void _Deliver(const EventPtr& event);

  std::mutex _subscriptionsMutex;
  uint64_t _nextId = 1;
  std::map<uint64_t, Subscription> _subscriptions;
  std::map<const IEventReceiver*, size_t> _perClient;  // how many each client holds
  size_t _maxPerClient = 0;
  std::mutex _wakeMutex;
  std::condition_variable _wake;
  bool _running = true;  // under _wakeMutex
  ConcurrentQueue<EventPtr> _queue;
  std::thread _sender;
};

}  // namespace VelmarDbService
