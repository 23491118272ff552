/*
 * Converts the pushed change events to and from JSON and wraps them in messages. Each event type
 * has a table of its own fields; WriteEvent and ReadEvent run the base's table first and then that
 * one, into or from the same object, so the result is flat. GetJsonMsg copies the event into a new
 * message, which lets the sender change subscriber_id and ask again for the next subscription.
 */
#include "dbmodel/msg/db_service_event.h"

#include "dbmodel/msg/block_msg.h"
#include "dbmodel/msg/play_log_msg.h"
#include "dbmodel/msg/settings_msg.h"

namespace VelmarDbServiceCommon {
namespace {

using namespace Fields;

// Policy::Keep leaves the current value in place when the key is absent or not an integer.
constexpr Field<DbServiceEvent> kEventFields[] = {
    Member<&DbServiceEvent::subscriber_id>(L"subscriber_id", Policy::Keep),
};
constexpr Field<ChangedBlockEvent> kChangedBlockFields[] = {
    Nested<&ChangedBlockEvent::block>(L"block", L"Block not found"),
    Enum<&ChangedBlockEvent::change_type, &ChangeTypeString>(L"change_type"),
};
constexpr Field<ElemPlayLogInfoEvent> kPlayLogFields[] = {Inline<&ElemPlayLogInfoEvent::info>()};
constexpr Field<SettingsEvent> kSettingsFields[] = {
    Member<&SettingsEvent::key>(L"key"),
    Member<&SettingsEvent::text>(L"text_data"),
    Member<&SettingsEvent::binary>(L"binary_data"),
    Member<&SettingsEvent::time_stamp>(L"time_stamp"),
};

// The base's member first, then the kind's own.
template <class E>
ErrInfo WriteEvent(const E& e, JSON::Value& out, std::span<const Field<E>> fields) {
  // The qualified call bypasses virtual dispatch. A plain e.Serialize(out) would land in the
  // derived override, which calls this function again without end.
  ErrInfo err = e.DbServiceEvent::Serialize(out);
  if (!err.IsOk()) return err;
  return Write(e, out, fields);
}

template <class E>
ErrInfo ReadEvent(E& e, const JSON::Value& in, std::span<const Field<E>> fields) {
  // Qualified for the same reason as in WriteEvent. If the kind's own fields fail afterwards,
  // subscriber_id may already have been changed.
  ErrInfo err = e.DbServiceEvent::Deserialize(in);
  if (!err.IsOk()) return err;
  return Read(e, in, fields);
}

// The message of kind M holding a copy of the event.
template <class M, class E>
std::shared_ptr<Network::JsonMsg> MessageOf(const E& e) {
  auto msg = std::make_shared<M>();
  // Needs a message class with a member named event of the same type. The copy is complete because
  // E is the concrete event class.
  msg->event = e;
  return msg;
}

}  // namespace

ErrInfo DbServiceEvent::Serialize(JSON::Value& out) const { return Write(*this, out, kEventFields); }
ErrInfo DbServiceEvent::Deserialize(const JSON::Value& in) { return Read(*this, in, kEventFields); }

// The template argument is spelled out because it cannot be deduced from an array passed as a
// std::span.
ErrInfo ChangedBlockEvent::Serialize(JSON::Value& out) const { return WriteEvent<ChangedBlockEvent>(*this, out, kChangedBlockFields); }
ErrInfo ChangedBlockEvent::Deserialize(const JSON::Value& in) { return ReadEvent<ChangedBlockEvent>(*this, in, kChangedBlockFields); }
std::shared_ptr<Network::JsonMsg> ChangedBlockEvent::GetJsonMsg() const {
  return MessageOf<Network::JsonMsgBlockChange>(*this);
}

ErrInfo ElemPlayLogInfoEvent::Serialize(JSON::Value& out) const { return WriteEvent<ElemPlayLogInfoEvent>(*this, out, kPlayLogFields); }
ErrInfo ElemPlayLogInfoEvent::Deserialize(const JSON::Value& in) { return ReadEvent<ElemPlayLogInfoEvent>(*this, in, kPlayLogFields); }
std::shared_ptr<Network::JsonMsg> ElemPlayLogInfoEvent::GetJsonMsg() const {
  return MessageOf<Network::JsonMsgElemPlayInfoEvent>(*this);
}

ErrInfo SettingsEvent::Serialize(JSON::Value& out) const { return WriteEvent<SettingsEvent>(*this, out, kSettingsFields); }
ErrInfo SettingsEvent::Deserialize(const JSON::Value& in) { return ReadEvent<SettingsEvent>(*this, in, kSettingsFields); }
// The optional text and binary data are copied too, so each subscriber's message holds its own
// copy.
std::shared_ptr<Network::JsonMsg> SettingsEvent::GetJsonMsg() const {
  return MessageOf<Network::JsonMsgSettingsChangedEvent>(*this);
}

}  // namespace VelmarDbServiceCommon
