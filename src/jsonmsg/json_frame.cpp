/*
 * Builds a frame either by serialising a message or from text already written. Both paths clear
 * the caller's pointer first, so a failure leaves it null, and both end in _Wrap, which takes over
 * the packet and copies the name and id, so the frame does not depend on the message afterwards.
 */
#include "jsonmsg/json_frame.h"

namespace Network {

ErrInfo JsonFrame::Make(const JsonMsg& msg, std::shared_ptr<const JsonFrame>& out) {
  out.reset();
  auto packet = std::make_shared<Packet>(0);
  ErrInfo err = msg.ToPacket(*packet, false);
  if (!err) return err;
  // One buffer for every connection: an attachment kept apart is copied in here.
  const auto& apart = msg.AttachmentPacket;
  if (apart) packet->Append(apart->GetDataPtr(), apart->GetDataSize());
  // The text's length is what remains after the 0x00 and the attachment: 14 bytes with a 3-byte
  // attachment give 14 - 1 - 3 = 10.
  const size_t textBytes = packet->GetDataSize() - 1 - (apart ? apart->GetDataSize() : msg.Attachment.size());
  out = _Wrap(msg, std::move(packet), textBytes);
  return err;
}

ErrInfo JsonFrame::FromText(const JsonMsg& msg, std::string_view text, std::shared_ptr<const JsonFrame>& out) {
  out.reset();
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (msg.AttachmentPacket || !msg.Attachment.empty()) return err.StrError(L"A frame from text carries no attachment");
  if (text.empty()) return err.StrError(L"Can not deserialize msg");
  auto packet = std::make_shared<Packet>(text.size() + 1);
  packet->Append(text.data(), text.size());
  packet->Append("", 1);
  out = _Wrap(msg, std::move(packet), text.size());
  return err;
}

std::shared_ptr<const JsonFrame> JsonFrame::_Wrap(const JsonMsg& msg, std::shared_ptr<Packet> packet,
                                                  size_t textBytes) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<JsonFrame> frame(new JsonFrame);
  frame->_textBytes = textBytes;
  frame->_packet = std::move(packet);
  frame->_name = msg.Name;
  frame->_msgId = msg.MsgId;
  return frame;
}

}  // namespace Network
