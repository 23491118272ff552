// service_msg.h
//
// The service-settings question with its answer, and the redundancy state: the mode question's
// answer, the request to become active, the state subscription and the pushed state change.
//
//   auto msg = std::make_shared<Network::JsonMsgRedundancyStateChangedEvent>();
//   msg->redundancy_state = event.current;
//
// The settings answer never carries the database password: "DbPassword" is written as "".
// Plain messages: one thread at a time.
#pragma once

#include <cstdint>

#include "core/redundancy_config.h"
#include "dbmodel/msg/json_msg_base.h"
#include "dbmodel/service_settings.h"

namespace Network {

class JsonMsgServiceSettings : public DescribedMsg<JsonMsgServiceSettings> {
 public:
  static constexpr wchar_t NameString[] = L"service_settings_msg";
  static const MsgDescription<JsonMsgServiceSettings> Description;
};

class JsonMsgServiceSettingsResult : public DescribedMsg<JsonMsgServiceSettingsResult> {
 public:
  static constexpr wchar_t NameString[] = L"service_settings_result_msg";
  static const MsgDescription<JsonMsgServiceSettingsResult> Description;
  VelmarDbServiceCommon::ServiceSettings settings;  // inline; read in full, written without the password
};

class JsonMsgGetRedundancyModeResult : public DescribedMsg<JsonMsgGetRedundancyModeResult> {
 public:
  static constexpr wchar_t NameString[] = L"get_redundancy_mode_result";
  static const MsgDescription<JsonMsgGetRedundancyModeResult> Description;
  Redundancy::ServicesControl services_control = Redundancy::ServicesControl::Inactive;
};

// The service asks to become active whatever "services_control" holds.
class JsonMsgRedundancyMode : public DescribedMsg<JsonMsgRedundancyMode> {
 public:
  static constexpr wchar_t NameString[] = L"change_redundancy_mode_request";
  static const MsgDescription<JsonMsgRedundancyMode> Description;
  Redundancy::ServicesControl services_control = Redundancy::ServicesControl::Inactive;
};

class JsonMsgRedundancyStateSubscribe : public DescribedMsg<JsonMsgRedundancyStateSubscribe> {
 public:
  static constexpr wchar_t NameString[] = L"subscribe_redundancy_state_request";
  static const MsgDescription<JsonMsgRedundancyStateSubscribe> Description;
};

// Neither built by the factory nor sent.
class JsonMsgRedundancyStateSubscribeResult : public DescribedMsg<JsonMsgRedundancyStateSubscribeResult> {
 public:
  static constexpr wchar_t NameString[] = L"subscribe_redundancy_state_result";
  static const MsgDescription<JsonMsgRedundancyStateSubscribeResult> Description;
  uint64_t handle_id = 0;
};

class JsonMsgRedundancyStateUnSubscribe : public DescribedMsg<JsonMsgRedundancyStateUnSubscribe> {
 public:
  static constexpr wchar_t NameString[] = L"unsubscribe_redundancy_state_request";
  static const MsgDescription<JsonMsgRedundancyStateUnSubscribe> Description;
  uint64_t handle_id = 0;
};

class JsonMsgRedundancyStateChangedEvent : public DescribedMsg<JsonMsgRedundancyStateChangedEvent> {
 public:
  static constexpr wchar_t NameString[] = L"redundancy_state_changed_event";
  static const MsgDescription<JsonMsgRedundancyStateChangedEvent> Description;
  Redundancy::RedundancyStateInfo redundancy_state;  // nested object
};

}  // namespace Network
