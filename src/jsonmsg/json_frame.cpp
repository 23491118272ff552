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
  std::shared_ptr<JsonFrame> frame(new JsonFrame);
  frame->_textBytes = packet->GetDataSize() - 1 - (apart ? apart->GetDataSize() : msg.Attachment.size());
  frame->_packet = std::move(packet);
  frame->_name = msg.Name;
  frame->_msgId = msg.MsgId;
  out = std::move(frame);
  return err;
}

}  // namespace Network
