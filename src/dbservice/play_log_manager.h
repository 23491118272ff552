// play_log_manager.h
//
// The play log: the records of elements actually played, sent by the player stations, a thin
// layer over the database's schedule queries. Each stored record is announced to the play-log
// subscribers as an event.
//
//   ElemPlayLogManager playLog(dbSchedule, eventManager);
//   playLog.ApplyPlayLogInfo(record);     // stored, then posted with the database's id
//   uint64_t id = playLog.Subscribe(info);  // info->client receives each posted record
//
// Any number of worker threads at once: no state of its own, each query has its session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dbengine/db_schedule.h"
#include "dbmodel/msg/db_service_event.h"
#include "dbservice/event_manager.h"

namespace VelmarDbService {

class ElemPlayLogManager {
 public:
  using EventSink = std::function<void(std::shared_ptr<VelmarDbServiceCommon::ElemPlayLogInfoEvent>)>;

  // Posts to the event manager, whose play-log subscriptions these are.
  ElemPlayLogManager(std::shared_ptr<DbEngine::DbSchedule> db, std::shared_ptr<EventManager> events)
      : _db(std::move(db)), _events(std::move(events)), _postEvent(_events->Sink()) {}
  // Posts to postEvent only; there is nothing to subscribe to.
  ElemPlayLogManager(std::shared_ptr<DbEngine::DbSchedule> db, EventSink postEvent)
      : _db(std::move(db)), _postEvent(std::move(postEvent)) {}

  // Stores the record (its id becomes the database's) and posts a copy of all it holds,
  // fields the database does not keep included; a record not stored is not posted.
  bool ApplyPlayLogInfo(VelmarDbServiceCommon::ElemPlayLogInfo& info);

  // Forwards to the event manager; 0 (nothing registered) without one.
  uint64_t Subscribe(const std::shared_ptr<ElemPlayLogSubscribeInfo>& info) {
    return _events ? _events->Subscribe(info) : 0;
  }
  void Unsubscribe(uint64_t id, const IEventReceiver* client) { if (_events) _events->Unsubscribe(id, client); }
  void UnsubscribeAll(const IEventReceiver* client) { if (_events) _events->UnsubscribeAll(client); }

 private:
  std::shared_ptr<DbEngine::DbSchedule> _db;
  std::shared_ptr<EventManager> _events;
  EventSink _postEvent;
};

}  // namespace VelmarDbService
