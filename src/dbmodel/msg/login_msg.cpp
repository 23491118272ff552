/*
 * Supplies the client type names and the field tables that drive reading and writing of the login
 * messages. Login uses ready-made field kinds, while the server state needs its own pair of
 * functions because it is nested one level deeper. The three notices have empty tables, so only
 * the common members and "client_id" travel.
 */
#include "dbmodel/msg/login_msg.h"

#include "base/enum_convert.h"

namespace VelmarDbServiceCommon {

const cmn::EnumConvert<ClientType> CLIENT_TYPE_CONV({
    {ClientType::None, L"None"},
    {ClientType::Vask, L"Vask"},
});

const std::wstring& ClientTypeToStr(ClientType value) { return CLIENT_TYPE_CONV.ToStr(value); }
ClientType StrToClientType(std::wstring_view name) { return CLIENT_TYPE_CONV.FromStr(name, ClientType::None); }

}  // namespace VelmarDbServiceCommon

namespace Network {
namespace {

using namespace VelmarDbServiceCommon::Fields;
using VelmarDbServiceCommon::ClientTypeString;

bool WriteServerState(const JsonMsgSuccessLoginResult& m, JSON::Value& out, const Field<JsonMsgSuccessLoginResult>&,
                      ErrInfo&) {
  // The node is emptied and made an object first, so nothing that out held under this key
  // survives.
  JSON::Value& node = out[L"server_state"];
  node.Clear();
  node.SetTypeObject();
  node[L"redundancy_mode"] = Redundancy::ServicesControl2Str(m.server_state);
  return true;
}

// Absent: the error; present in any form: the mode inside it, Inactive unless a known name.
bool ReadServerState(JsonMsgSuccessLoginResult& m, const JSON::Value& in, const Field<JsonMsgSuccessLoginResult>&,
                     ErrInfo& err) {
  const JSON::Value* node = in.Find(L"server_state");
  if (!node) {
    err.SetErrorDirect(L"Can`t find server state node");
    return false;
  }
  // A state that is not an object, such as 3, gives a null mode here and so ends as Inactive
  // without an error.
  const JSON::Value* mode = node->Type() == JSON::Object ? node->Find(L"redundancy_mode") : nullptr;
  m.server_state = mode && mode->Type() == JSON::String
                       ? Redundancy::Str2ServicesControl(static_cast<const std::wstring&>(*mode))
                       : Redundancy::ServicesControl::Inactive;
  return true;
}

constexpr Field<JsonMsgLogin> kLogin[] = {
    Enum<&JsonMsgLogin::client_type, &ClientTypeString>(L"client_type"),
    Member<&JsonMsgLogin::login>(L"login"),
    Member<&JsonMsgLogin::password>(L"password"),
};
constexpr Field<JsonMsgSuccessLoginResult> kLoginResult[] = {
    {L"server_state", &WriteServerState, &ReadServerState},
};

}  // namespace

constinit const MsgDescription<JsonMsgLogin> JsonMsgLogin::Description{true, kLogin};
constinit const MsgDescription<JsonMsgSuccessLoginResult> JsonMsgSuccessLoginResult::Description{true, kLoginResult};
constinit const MsgDescription<JsonMsgDbConnected> JsonMsgDbConnected::Description{true, {}};
constinit const MsgDescription<JsonMsgDbDisconnected> JsonMsgDbDisconnected::Description{true, {}};
constinit const MsgDescription<JsonMsgGetRedundancyMode> JsonMsgGetRedundancyMode::Description{true, {}};

void JsonMsgLogin::ToLogForm(JSON::Value& value) const {
  // Only the given log value changes; the member keeps the password, so Serialize still writes it.
  // An empty one is left visible as empty.
  if (!password.empty()) value[L"password"] = L"***";
}

}  // namespace Network
