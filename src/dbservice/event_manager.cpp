#include "dbservice/event_manager.h"

#include <string>

#include "base/thread.h"
#include "diag/environment.h"

namespace VelmarDbService {

using VelmarDbServiceCommon::ChangedBlockEvent;
using VelmarDbServiceCommon::ElemPlayLogInfoEvent;
using VelmarDbServiceCommon::ScheduleBlock;
using VelmarDbServiceCommon::SettingsEvent;

namespace {

void LogThreadRecord(const wchar_t* what) {
  if (auto log = Environment()->DebugLog())
    log->LogRecord(std::wstring(what) + L"; service thread ID=" + std::to_wstring(os::MyThread::GetCurId()));
}

}  // namespace

BlockSubscribeInfo::BlockSubscribeInfo(const VelmarDbServiceCommon::BlockFilter& filter)
    : schedule_id(filter.schedule_id),
      plist_type(filter.plist_type),
      datetime_from(filter.datetime_from),
      datetime_to(filter.datetime_to) {}

bool BlockSubscribeInfo::IsBlockAvailable(const ScheduleBlock& block) const {
  const bool window = datetime_from != 0 || datetime_to != 0;
  if (schedule_id == 0 && plist_type == VelmarDbServiceCommon::PlistBlockType::Undefined && !window) return true;
  if (block.plist_type != plist_type) return false;
  if (schedule_id != 0 && block.schedule_id != schedule_id) return false;
  return !window || (datetime_from <= block.block_date_time && block.block_date_time < datetime_to);
}

bool BlockSubscribeInfo::IsEventAvailable(const EventPtr& event) const {
  const auto* changed = dynamic_cast<const ChangedBlockEvent*>(event.get());
  return client != nullptr && changed != nullptr && IsBlockAvailable(changed->block);
}

bool ElemPlayLogSubscribeInfo::IsEventAvailable(const EventPtr& event) const {
  return client != nullptr && dynamic_cast<const ElemPlayLogInfoEvent*>(event.get()) != nullptr;
}

bool SettingsSubscribeInfo::IsEventAvailable(const EventPtr& event) const {
  return client != nullptr && dynamic_cast<const SettingsEvent*>(event.get()) != nullptr;
}

EventManager::EventManager() : _sender([this] { _OnSendEventsThread(); }) {}

EventManager::~EventManager() {
  {
    std::lock_guard<std::mutex> lock(_wakeMutex);
    _running = false;
  }
  _wake.notify_all();
  _sender.join();
  _queue.Clear();
}

void EventManager::SetMaxPerClient(size_t most) {
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  _maxPerClient = most;
}

uint64_t EventManager::Subscribe(const Subscription& info) {
  if (!info) return 0;
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  // Every subscription costs each delivery a look: one client must not slow the others down.
  size_t& held = _perClient[info->client];
  if (_maxPerClient != 0 && held >= _maxPerClient) return 0;
  ++held;
  const uint64_t id = _nextId++;
  info->id = id;
  _subscriptions.emplace(id, info);
  return id;
}

void EventManager::Unsubscribe(uint64_t id, const IEventReceiver* client) {
  Subscription gone;  // released outside the lock
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  auto it = _subscriptions.find(id);
  if (it == _subscriptions.end() || it->second->client != client) return;
  gone = std::move(it->second);
  _subscriptions.erase(it);
  auto held = _perClient.find(client);
  if (held != _perClient.end() && --held->second == 0) _perClient.erase(held);
}

void EventManager::UnsubscribeAll(const IEventReceiver* client) {
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  std::erase_if(_subscriptions, [client](const auto& entry) { return entry.second->client == client; });
  _perClient.erase(client);
}

bool EventManager::SubscriberExist(const std::function<bool(const BaseSubscribeInfo&)>& check) {
  if (!check) return true;
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  for (const auto& [id, info] : _subscriptions) {
    if (!check(*info)) return false;
  }
  return true;
}

size_t EventManager::SubscriptionCount() {
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  return _subscriptions.size();
}

void EventManager::PostEvent(const EventPtr& event) {
  if (!event) return;
  // Not under the subscription mutex: a poster never waits for a delivery in progress.
  {
    std::lock_guard<std::mutex> lock(_wakeMutex);
    if (!_running) return;
    _queue.Push(event);
  }
  _wake.notify_one();
}

std::function<void(EventPtr)> EventManager::Sink() {
  return [this](EventPtr event) { PostEvent(event); };
}

void EventManager::_OnSendEventsThread() {
  LogThreadRecord(L"EventManager started");
  for (;;) {
    EventPtr event;
    {
      std::unique_lock<std::mutex> lock(_wakeMutex);
      _wake.wait(lock, [this] { return !_running || !_queue.Empty(); });
      if (!_running) break;
      _queue.TryPop(event);
    }
    if (event) _Deliver(event);
  }
  LogThreadRecord(L"EventManager died");
}

void EventManager::_Deliver(const EventPtr& event) {
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  for (const auto& [id, info] : _subscriptions) {
    if (!info->IsEventAvailable(event)) continue;
    event->subscriber_id = id;
    info->client->PostMessage(event);
  }
}

}  // namespace VelmarDbService
