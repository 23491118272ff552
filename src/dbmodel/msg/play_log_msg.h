// play_log_msg.h
//
// The play-log messages: a player reports a played element, a client subscribes to the
// records the service applies, and the service pushes each one.
//
//   auto msg = std::make_shared<Network::JsonMsgElemPlayInfoEvent>();
//   msg->event = event;   // "subscriber_id" and the record's keys side by side
//
// Plain messages: one thread at a time.
#pragma once

#include <cstdint>

#include "dbmodel/msg/db_service_event.h"
#include "dbmodel/msg/json_msg_base.h"
#include "dbmodel/play_log.h"

namespace Network {

class JsonMsgElemPlayInfoMsg : public DescribedMsg<JsonMsgElemPlayInfoMsg> {
 public:
  static constexpr wchar_t NameString[] = L"elem_play_log_msg";
  static const MsgDescription<JsonMsgElemPlayInfoMsg> Description;
  VelmarDbServiceCommon::ElemPlayLogInfo info;  // inline
};

class JsonMsgSubscribeElemPlayInfo : public DescribedMsg<JsonMsgSubscribeElemPlayInfo> {
 public:
  static constexpr wchar_t NameString[] = L"subscribe_elem_play_info_request";
  static const MsgDescription<JsonMsgSubscribeElemPlayInfo> Description;
};

class JsonMsgSubscribeElemPlayInfoResult : public DescribedMsg<JsonMsgSubscribeElemPlayInfoResult> {
 public:
  static constexpr wchar_t NameString[] = L"subscribe_elem_play_info_result";
  static const MsgDescription<JsonMsgSubscribeElemPlayInfoResult> Description;
  uint64_t handle_id = 0;
};

class JsonMsgUnSubscribeElemPlayInfo : public DescribedMsg<JsonMsgUnSubscribeElemPlayInfo> {
 public:
  static constexpr wchar_t NameString[] = L"unsubscribe_elem_play_info_request";
  static const MsgDescription<JsonMsgUnSubscribeElemPlayInfo> Description;
  uint64_t handle_id = 0;
};

class JsonMsgElemPlayInfoEvent : public DescribedMsg<JsonMsgElemPlayInfoEvent> {
 public:
  static constexpr wchar_t NameString[] = L"elem_play_info_event";
  static const MsgDescription<JsonMsgElemPlayInfoEvent> Description;
  VelmarDbServiceCommon::ElemPlayLogInfoEvent event;  // inline
};

}  // namespace Network
