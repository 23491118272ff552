/*
 * Writes and reads the members common to the client messages, with "client_id" switched by a flag.
 * JsonMsgBase passes true, while described messages pass the flag of their description.
 */
#include "dbmodel/msg/json_msg_base.h"

#include <exception>

namespace Network {

ErrInfo JsonMsgBase::Serialize(JSON::Value& out) const { return WriteMsgBase(*this, out, true); }
ErrInfo JsonMsgBase::Deserialize(const JSON::Value& in) { return ReadMsgBase(*this, in, true); }

ErrInfo WriteMsgBase(const JsonMsgBase& msg, JSON::Value& out, bool clientId) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  try {
    // The qualified call avoids virtual dispatch: a plain Serialize would enter the override that
    // called this function and recurse without end.
    ErrInfo base = msg.JsonMsg::Serialize(out);
    if (!base.IsOk()) return base;
    if (clientId) out[L"client_id"] = msg.ClientId;
  } catch (const std::exception& e) {
    err.SetErrorDirect(e.what());
  }
  return err;
}

ErrInfo ReadMsgBase(JsonMsgBase& msg, const JSON::Value& in, bool clientId) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (in.Type() != JSON::Object) return err.SetErrorDirect(L"Wrong or missing \"msg_id\"");
  ErrInfo base = msg.JsonMsg::Deserialize(in);
  if (!base.IsOk()) return base;
  if (clientId) {
    const JSON::Value* id = in.Find(L"client_id");
    msg.ClientId = id && id->Type() == JSON::String ? static_cast<const std::wstring&>(*id) : std::wstring();
  }
  return err;
}

}  // namespace Network
