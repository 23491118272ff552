// login_msg.h
//
// The opening of a client conversation and the service notices: "login" with its answer
// "success_login_result", the database connection notices and the redundancy-mode question.
//
//   Network::JsonMsgLogin login;
//   login.ClientId = L"player-1"; login.login = L"editor"; login.password = pw;
//   log(login.ToString());        // the password shows as "***"
//
// Plain messages: one thread at a time; the name table is read-only after static start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/redundancy_config.h"
#include "dbmodel/msg/json_msg_base.h"

namespace VelmarDbServiceCommon {

enum class ClientType : uint32_t { None = 0, Vask = 1 };

const std::wstring& ClientTypeToStr(ClientType value);  // "" for a value without a name
ClientType StrToClientType(std::wstring_view name);     // exact; None for any other text

inline constexpr EnumBinding<ClientType> ClientTypeString{ClientType::None, &ClientTypeToStr,
                                                          &StrToClientType};

}  // namespace VelmarDbServiceCommon

namespace Network {

class JsonMsgLogin : public DescribedMsg<JsonMsgLogin> {
 public:
  static constexpr wchar_t NameString[] = L"login";
  static const MsgDescription<JsonMsgLogin> Description;

  VelmarDbServiceCommon::ClientType client_type = VelmarDbServiceCommon::ClientType::None;
  std::wstring login;
  std::wstring password;

 protected:
  void ToLogForm(JSON::Value& value) const override;  // a non-empty password shows as "***"
};

class JsonMsgSuccessLoginResult : public DescribedMsg<JsonMsgSuccessLoginResult> {
 public:
  static constexpr wchar_t NameString[] = L"success_login_result";
  static const MsgDescription<JsonMsgSuccessLoginResult> Description;

  // Travels as "server_state":{"redundancy_mode":name}.
  Redundancy::ServicesControl server_state = Redundancy::ServicesControl::Inactive;
};

class JsonMsgDbConnected : public DescribedMsg<JsonMsgDbConnected> {
 public:
  static constexpr wchar_t NameString[] = L"connected_db_msg";
  static const MsgDescription<JsonMsgDbConnected> Description;
};

class JsonMsgDbDisconnected : public DescribedMsg<JsonMsgDbDisconnected> {
 public:
  static constexpr wchar_t NameString[] = L"disconnected_db_msg";
  static const MsgDescription<JsonMsgDbDisconnected> Description;
};

class JsonMsgGetRedundancyMode : public DescribedMsg<JsonMsgGetRedundancyMode> {
 public:
  static constexpr wchar_t NameString[] = L"get_redundancy_mode_request";
  static const MsgDescription<JsonMsgGetRedundancyMode> Description;
};

}  // namespace Network
