// db_service_event.h
//
// The change events the service pushes to subscribed clients: a block created, changed or
// deleted, a play-log record applied, a settings record changed. The event sender sets
// "subscriber_id" for each subscription in turn and the session posts GetJsonMsg().
//
//   event->subscriber_id = handle;
//   connection->Post(event->GetJsonMsg());   // a copy: later changes do not reach it
//
// An event is converted by one thread at a time (the event sender).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/err_info.h"
#include "base/json_fields.h"
#include "base/json_value.h"
#include "dbmodel/play_log.h"
#include "dbmodel/schedule_block.h"
#include "jsonmsg/json_msg.h"

namespace VelmarDbServiceCommon {

class DbServiceEvent {
 public:
  virtual ~DbServiceEvent() = default;
  virtual ErrInfo Serialize(JSON::Value& out) const;
  // Absent or not an integer: "subscriber_id" keeps its value.
  virtual ErrInfo Deserialize(const JSON::Value& in);
  // The message that carries a copy of this event, with a fresh "msg_id".
  virtual std::shared_ptr<Network::JsonMsg> GetJsonMsg() const = 0;

  uint64_t subscriber_id = 0;
};

class ChangedBlockEvent : public DbServiceEvent {
 public:
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;  // "Block not found" without "block"
  std::shared_ptr<Network::JsonMsg> GetJsonMsg() const override;

  ScheduleBlock block;
  ChangeType change_type = ChangeType::Undefined;
};

// Flat: "subscriber_id" beside the record's keys.
class ElemPlayLogInfoEvent : public DbServiceEvent {
 public:
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;
  std::shared_ptr<Network::JsonMsg> GetJsonMsg() const override;

  ElemPlayLogInfo info;
};

class SettingsEvent : public DbServiceEvent {
 public:
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;
  std::shared_ptr<Network::JsonMsg> GetJsonMsg() const override;

  std::wstring key;
  std::optional<std::wstring> text;  // sent only when the client asked for the data
  std::optional<Bytes> binary;
  uint64_t time_stamp = 0;
};

}  // namespace VelmarDbServiceCommon
