// json_frame.h
//
// A message written once as its frame (the bytes Post would send: compact UTF-8 JSON text, one
// 0x00, the attachment), to be posted on any number of connections: a message that goes to
// several peers is serialised once and every connection queues the same buffer.
//
//   std::shared_ptr<const Network::JsonFrame> frame;
//   if (Network::JsonFrame::Make(msg, frame)) { first->PostFrame(frame); second->PostFrame(frame); }
//
// Made on any thread; never changed once made, so any threads may post it and the sockets
// read it while they hold it (a closed connection only drops its reference).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/err_info.h"
#include "jsonmsg/json_msg.h"
#include "net/sock_addr.h"

namespace Network {

class JsonFrame {
 public:
  // The message's frame, as a post (not a request) writes it; `out` null on failure.
  static ErrInfo Make(const JsonMsg& msg, std::shared_ptr<const JsonFrame>& out);
  // The frame of `msg` whose text was written apart: the very text Make would write for it. A
  // message with an attachment is refused.
  static ErrInfo FromText(const JsonMsg& msg, std::string_view text, std::shared_ptr<const JsonFrame>& out);

  // Bytes of the JSON text alone (no 0x00, no attachment): what a peer's text cap bounds.
  size_t TextBytes() const { return _textBytes; }
  size_t Size() const { return _packet->GetDataSize(); }
  const char* Data() const { return _packet->GetDataPtr(); }
  const std::wstring& Name() const { return _name; }
  uint32_t MsgId() const { return _msgId; }
  // For the sockets' queues, which only read it.
  const std::shared_ptr<Packet>& SharedPacket() const { return _packet; }

 private:
  JsonFrame() = default;
  static std::shared_ptr<const JsonFrame> _Wrap(const JsonMsg& msg, std::shared_ptr<Packet> packet,
                                                size_t textBytes);

  std::shared_ptr<Packet> _packet;
  size_t _textBytes = 0;
  std::wstring _name;
  uint32_t _msgId = 0;
};

}  // namespace Network
