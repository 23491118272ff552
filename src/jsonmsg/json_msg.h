// json_msg.h
//
// The base of every protocol message, the built-in messages of the messaging layer ("idle",
// "ping", "ack", "attach", "error", "ok"), the message factory interface and the byte frame
// of a JSON connection: a compact UTF-8 JSON text, one 0x00, then "att" attachment bytes.
//
//   Network::JsonMsgOk ok;                     // fresh "msg_id"
//   Network::Packet packet(0);
//   ok.ToPacket(packet, false);                 // {"msg":"ok","msg_id":N} 00
//   std::unique_ptr<Network::JsonMsg> back(Network::JsonMsg::Create(value, factory, &from));
//
// Messages are built on any thread; once handed over they are read only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err_info.h"
#include "base/json_value.h"
#include "net/sock_addr.h"

namespace Network {

// The largest attachment a frame may carry.
constexpr uint64_t kMaxFrameAttachment = 2147483647;

class IJsonMsgFactory;

class JsonMsg {
 public:
  explicit JsonMsg(const std::wstring& name);
  virtual ~JsonMsg() = default;

  virtual ErrInfo Serialize(JSON::Value& out) const;
  virtual ErrInfo Deserialize(const JSON::Value& in);

  static JsonMsg* Create(const JSON::Value& value, IJsonMsgFactory* factory, const SockAddr* sender);
  static JsonMsg* Create(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* sender);
  // The built-in message of common members only ("ping", "ok", "ack", "idle") that a flat text of
  // plain ASCII strings and small counts holds, read without a JSON value; exactly what Create
  // makes of the parsed text. Null for any other text (Create on the parsed value decides it).
  static JsonMsg* CreateFlat(std::string_view text);

  // The text, the 0x00 and Attachment; an AttachmentPacket is not copied in: the connection
  // sends it right after this packet.
  ErrInfo ToPacket(Packet& packet, bool request) const;
  // The text for logs: the written form after ToLogForm.
  ErrInfo ToString(std::wstring& out) const;
  std::wstring ToString() const;

  static std::atomic<uint32_t> NextMsgId;

  std::wstring Name;
  uint32_t MsgId;
  SockAddr SenderAddr;
  bool Request = false;
  uint32_t AckMsgId = 0;
  uint64_t AttachmentSize = 0;
  std::vector<char> Attachment;
  // Attachment bytes already in a packet (a file range read straight into it), sent as they
  // are in place of Attachment; AttachmentSize still names their count.
  std::shared_ptr<Packet> AttachmentPacket;

 protected:
  // Hides what a log must not show (a password) in the written value; the wire form is untouched.
  virtual void ToLogForm(JSON::Value& value) const { (void)value; }
};

class IJsonMsgFactory {
 public:
  virtual ~IJsonMsgFactory() = default;
  // A new default-constructed message of that name, owned by the caller; null when unknown.
  virtual JsonMsg* CreateJsonMsg(const std::wstring& name) = 0;
};

class JsonMsgIdle : public JsonMsg {
 public:
  static const std::wstring NameString;
  JsonMsgIdle() : JsonMsg(NameString) {}
};

class JsonMsgPing : public JsonMsg {
 public:
  static const std::wstring NameString;
  JsonMsgPing() : JsonMsg(NameString) {}
};

class JsonMsgAck : public JsonMsg {
 public:
  static const std::wstring NameString;
  JsonMsgAck() : JsonMsg(NameString) {}
  explicit JsonMsgAck(uint32_t ackMsgId) : JsonMsg(NameString) { AckMsgId = ackMsgId; }
};

class JsonMsgAtt : public JsonMsg {
 public:
  static const std::wstring NameString;
  JsonMsgAtt() : JsonMsg(NameString) {}
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;
  uint32_t LeaderId = 0;
  uint32_t SegCount = 0;
  uint32_t SegNumber = 0;
};

class JsonMsgError : public JsonMsg {
 public:
  static const std::wstring NameString;
  JsonMsgError() : JsonMsg(NameString) {}
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;
  uint32_t Code = 0;
  std::wstring Text;
};

class JsonMsgOk : public JsonMsg {
 public:
  static const std::wstring NameString;
  JsonMsgOk() : JsonMsg(NameString) {}
};

// Reads a required unsigned 32-bit member; false when absent, not an integer or out of range.
bool RequiredUInt32(const JSON::Value& in, const wchar_t* key, uint32_t& out);

}  // namespace Network
