// json_msg_base.h
//
// The base of every message of the client protocol and the one conversion they all share.
// A message class is a struct of public members with its wire name `NameString` and one
// description: whether "client_id" travels, and its fields in order (json_fields.h).
//
//   class JsonMsgSubscribeResult : public DescribedMsg<JsonMsgSubscribeResult> {
//    public:
//     static constexpr wchar_t NameString[] = L"subscribe_result";
//     static const MsgDescription<JsonMsgSubscribeResult> Description;   // in the .cpp
//     uint64_t handle_id = 0;
//   };
//
// Descriptions are constant-initialised tables; a message is used by one thread at a time.
#pragma once

#include <span>
#include <string>

#include "base/err_info.h"
#include "base/json_fields.h"
#include "base/json_value.h"
#include "jsonmsg/json_msg.h"

namespace VelmarDbServiceCommon {
// The field-table engine lives in base; the model keeps naming it as before.
namespace Fields = cmn::Fields;
using Fields::Bytes;
using Fields::EnumBinding;
}  // namespace VelmarDbServiceCommon

namespace Network {

// Adds the identity of the client that sends or receives the message.
class JsonMsgBase : public JsonMsg {
 public:
  explicit JsonMsgBase(const std::wstring& name) : JsonMsg(name) {}

  // The common members, then "client_id" (always, "" when unset).
  ErrInfo Serialize(JSON::Value& out) const override;
  // The common members, then "client_id" (absent or not a string: empty).
  ErrInfo Deserialize(const JSON::Value& in) override;

  std::wstring ClientId;
};

template <class R>
struct MsgDescription {
  bool clientId;  // false: "client_id" is neither written nor read
  std::span<const VelmarDbServiceCommon::Fields::Field<R>> fields;
};

// The common members with or without "client_id"; never throws (a non-object input fails).
ErrInfo WriteMsgBase(const JsonMsgBase& msg, JSON::Value& out, bool clientId);
ErrInfo ReadMsgBase(JsonMsgBase& msg, const JSON::Value& in, bool clientId);

template <class R>
ErrInfo WriteMsg(const R& msg, JSON::Value& out, const MsgDescription<R>& d) {
  ErrInfo err = WriteMsgBase(msg, out, d.clientId);
  if (!err.IsOk()) return err;
  return VelmarDbServiceCommon::Fields::Write(msg, out, d.fields);
}

template <class R>
ErrInfo ReadMsg(R& msg, const JSON::Value& in, const MsgDescription<R>& d) {
  ErrInfo err = ReadMsgBase(msg, in, d.clientId);
  if (!err.IsOk()) return err;
  return VelmarDbServiceCommon::Fields::Read(msg, in, d.fields);
}

// Serialize and Deserialize of Self through Self::Description.
template <class Self>
class DescribedMsg : public JsonMsgBase {
 public:
  DescribedMsg() : JsonMsgBase(Self::NameString) {}
  explicit DescribedMsg(const std::wstring& name) : JsonMsgBase(name) {}

  ErrInfo Serialize(JSON::Value& out) const override {
    return WriteMsg(static_cast<const Self&>(*this), out, Self::Description);
  }
  ErrInfo Deserialize(const JSON::Value& in) override {
    return ReadMsg(static_cast<Self&>(*this), in, Self::Description);
  }
};

}  // namespace Network
