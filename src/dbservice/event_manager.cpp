/*
 * Queues posted events and lets one sender thread match each against the subscriptions and post it
 * to the clients whose filters take it. An event goes from PostEvent through _queue to
 * _OnSendEventsThread, and _Deliver then walks a copy of the entries, rebuilt when _version has
 * moved. Subscribe and the two unsubscribing methods change _subscriptions and _clients together
 * under _subscriptionsMutex, so both maps hold the same entries. That mutex and a client's gate
 * are never held at once: leaving first takes the entries out of the maps, then waits at the gate.
 */
#include "dbservice/event_manager.h"

#include <string>
#include <utility>

#include "base/thread.h"
#include "diag/environment.h"

namespace VelmarDbService {

using VelmarDbServiceCommon::ChangedBlockEvent;
using VelmarDbServiceCommon::ElemPlayLogInfoEvent;
using VelmarDbServiceCommon::ScheduleBlock;
using VelmarDbServiceCommon::SettingsEvent;

namespace {

void LogRecord(const std::wstring& text) {
  if (auto log = Environment()->DebugLog()) log->LogRecord(text);
}

void LogThreadRecord(const wchar_t* what) {
  LogRecord(std::wstring(what) + L"; service thread ID=" + std::to_wstring(os::MyThread::GetCurId()));
}

}  // namespace

BlockSubscribeInfo::BlockSubscribeInfo(const VelmarDbServiceCommon::BlockFilter& filter)
    : schedule_id(filter.schedule_id),
      plist_type(filter.plist_type),
      datetime_from(filter.datetime_from),
      datetime_to(filter.datetime_to) {}

bool BlockSubscribeInfo::IsBlockAvailable(const ScheduleBlock& block) const {
  const bool window = datetime_from != 0 || datetime_to != 0;
  // An unset filter returns before the type test below, which would compare the block's type with
  // Undefined.
  if (schedule_id == 0 && plist_type == VelmarDbServiceCommon::PlistBlockType::Undefined && !window) return true;
  if (block.plist_type != plist_type) return false;
  if (schedule_id != 0 && block.schedule_id != schedule_id) return false;
  return !window || (datetime_from <= block.block_date_time && block.block_date_time < datetime_to);
}

bool BlockSubscribeInfo::IsEventAvailable(const EventPtr& event) const {
  // The cast of a null event yields null, so it is refused like an event of another kind.
  const auto* changed = dynamic_cast<const ChangedBlockEvent*>(event.get());
  return client != nullptr && changed != nullptr && IsBlockAvailable(changed->block);
}

// Client and id are not compared: Subscribe looks only among one client's entries and gives the id
// itself.
bool BlockSubscribeInfo::SameAs(const BaseSubscribeInfo& other) const {
  const auto* block = dynamic_cast<const BlockSubscribeInfo*>(&other);
  return block != nullptr && block->schedule_id == schedule_id && block->plist_type == plist_type &&
         block->datetime_from == datetime_from && block->datetime_to == datetime_to;
}

bool ElemPlayLogSubscribeInfo::IsEventAvailable(const EventPtr& event) const {
  return client != nullptr && dynamic_cast<const ElemPlayLogInfoEvent*>(event.get()) != nullptr;
}

bool SettingsSubscribeInfo::IsEventAvailable(const EventPtr& event) const {
  return client != nullptr && dynamic_cast<const SettingsEvent*>(event.get()) != nullptr;
}

// _sender is declared last, so the mutexes, maps and queue exist before its thread uses them.
EventManager::EventManager() : _sender([this] { _OnSendEventsThread(); }) {}

EventManager::~EventManager() {
  {
    // Changed under the mutex, or the sender could miss the wake-up between testing its condition
    // and going to sleep.
    std::lock_guard<std::mutex> lock(_wakeMutex);
    _running = false;
  }
  _wake.notify_all();
  // The sender tests _running before it pops, so this waits at most for a delivery already begun,
  // not for the backlog.
  _sender.join();
  _queue.Clear();
}

void EventManager::SetMaxPerClient(size_t most) {
  // Looked at only in Subscribe: a lower bound drops nothing already held.
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  _maxPerClient = most;
}

void EventManager::SetMaxSubscriptions(size_t most) {
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  _maxSubscriptions = most;
}

uint64_t EventManager::Subscribe(const Subscription& info) {
  if (!info) return 0;
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  auto [client, added] = _clients.try_emplace(info->client);
  Held& held = client->second;
  // Searched before the bounds are tested, so a repeat succeeds even when the client or the
  // service is full.
  for (const EntryPtr& entry : held.entries) {
    if (!entry->info->SameAs(*info)) continue;
    ++entry->holders;
    info->id = entry->info->id;
    return info->id;
  }
  // Every subscription costs each delivery a look: one client must not slow the others down,
  // nor all of them the service.
  const bool clientFull = _maxPerClient != 0 && held.entries.size() >= _maxPerClient;
  const bool serviceFull = _maxSubscriptions != 0 && _subscriptions.size() >= _maxSubscriptions;
  if (clientFull || serviceFull) {
    // Only a record made just above can be empty; without this, refused clients would pile up in
    // _clients.
    if (held.entries.empty()) _clients.erase(client);
    if (serviceFull && !std::exchange(_fullLogged, true))
      LogRecord(L"Subscription refused: " + std::to_wstring(_subscriptions.size()) +
                L" subscriptions are held (MaxSubscriptions)");
    return 0;
  }
  auto entry = std::make_shared<Entry>();
  entry->info = info;
  entry->gate = held.gate;
  info->id = _nextId++;
  held.entries.push_back(entry);
  _subscriptions.emplace(info->id, std::move(entry));
  ++_version;
  return info->id;
}

void EventManager::Unsubscribe(uint64_t id, const IEventReceiver* client) {
  EntryPtr gone;
  {
    std::lock_guard<std::mutex> lock(_subscriptionsMutex);
    auto it = _subscriptions.find(id);
    // The order of the tests matters: holders drops only for a known id and its own client. From 2
    // holders the first call leaves 1 and returns, the second reaches 0 and goes on.
    if (it == _subscriptions.end() || it->second->info->client != client || --it->second->holders > 0) return;
    gone = std::move(it->second);
    _subscriptions.erase(it);
    if (auto held = _clients.find(client); held != _clients.end()) {
      std::erase(held->second.entries, gone);
      if (held->second.entries.empty()) _clients.erase(held);
    }
    ++_version;
    _fullLogged = false;
  }
  // Waits for a post of an event to this client in progress, and marks it for the sender's copy.
  std::lock_guard<std::mutex> gate(gone->gate->mutex);
  // Marks the entry alone: the client's other subscriptions share the gate, which must stay open.
  gone->removed = true;
}

void EventManager::UnsubscribeAll(const IEventReceiver* client) {
  Held held;
  {
    std::lock_guard<std::mutex> lock(_subscriptionsMutex);
    auto it = _clients.find(client);
    if (it == _clients.end()) return;
    held = std::move(it->second);
    _clients.erase(it);
    for (const EntryPtr& entry : held.entries) _subscriptions.erase(entry->info->id);
    ++_version;
    _fullLogged = false;
  }
  std::lock_guard<std::mutex> gate(held.gate->mutex);
  // Closes for every entry of the old record at once. If the client subscribes again, it gets a
  // new record with a gate of its own.
  held.gate->open = false;
}

bool EventManager::SubscriberExist(const std::function<bool(const BaseSubscribeInfo&)>& check) {
  if (!check) return true;
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  for (const auto& [id, entry] : _subscriptions) {
    if (!check(*entry->info)) return false;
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
  std::vector<EntryPtr> copy;
  // Differs from the initial _version of 0, so the first delivery builds the copy.
  uint64_t copied = ~uint64_t{0};
  for (;;) {
    EventPtr event;
    {
      std::unique_lock<std::mutex> lock(_wakeMutex);
      _wake.wait(lock, [this] { return !_running || !_queue.Empty(); });
      if (!_running) break;
      _queue.TryPop(event);
    }
    if (event) _Deliver(event, copy, copied);
  }
  LogThreadRecord(L"EventManager died");
}

void EventManager::_Deliver(const EventPtr& event, std::vector<EntryPtr>& copy, uint64_t& copied) {
  {
    std::lock_guard<std::mutex> lock(_subscriptionsMutex);
    if (copied != _version) {
      copy.clear();
      copy.reserve(_subscriptions.size());
      for (const auto& [id, entry] : _subscriptions) copy.push_back(entry);
      copied = _version;
    }
  }
  // Without the subscription mutex: a slow post holds up nobody's subscribing or leaving, only
  // the end of the client it goes to.
  for (const EntryPtr& entry : copy) {
    if (!entry->info->IsEventAvailable(event)) continue;
    std::lock_guard<std::mutex> gate(entry->gate->mutex);
    // The client pointer is not owned and may dangle once its unsubscribing has returned, so it is
    // followed only after this test, under the gate.
    if (!entry->gate->open || entry->removed) continue;
    // One event object serves all its deliveries: the id holds only during this PostMessage, then
    // the next subscription overwrites it.
    event->subscriber_id = entry->info->id;
    entry->info->client->PostMessage(event);
  }
}

}  // namespace VelmarDbService
