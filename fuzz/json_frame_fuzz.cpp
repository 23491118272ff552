// The receive-side splitter fed random bytes in random chunks, before and after login: it must
// not crash, must hold at most its bound plus one chunk, and must deliver what one chunk delivers;
// read with flat texts taken straight into their message, it must deliver the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/utfconv.h"
#include "jsonmsg/json_msg.h"
#include "jsonmsg/json_msg_stream_parser.h"

namespace {

// The message a delivery makes, as the connection would see it.
std::string Describe(const Network::JsonMsg* msg) {
  if (!msg) return "no message";
  return text::UTF16_UTF8(msg->Name) + " " + std::to_string(msg->MsgId) + " " + std::to_string(msg->AckMsgId) +
         " " + std::to_string(msg->AttachmentSize);
}

// Each delivery as its text, or with `messages` as the message it makes; `flat` reads flat texts
// straight into their message.
std::vector<std::string> Run(const uint8_t* data, size_t size, bool loggedIn, uint8_t chunkSeed, bool messages = false,
                             bool flat = false) {
  const size_t maxText = loggedIn ? Network::kMaxJsonText : Network::kMaxJsonTextBeforeLogin;
  Network::JsonMsgStreamParser splitter(nullptr, maxText,
                                        loggedIn ? Network::kMaxAttachment : Network::kMaxAttachmentBeforeLogin);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < size) {
    const size_t chunk = chunkSeed == 0 ? size - at : std::min<size_t>(size - at, (at * 31 + chunkSeed) % 97 + 1);
    const char* p = reinterpret_cast<const char*>(data) + at;
    size_t left = chunk;
    at += chunk;
    while (left > 0) {
      ErrInfo err(__func__, __FILE__, __LINE__);
      err.Silent();
      const JSON::Value* value = nullptr;
      std::unique_ptr<Network::JsonMsg> message;
      std::vector<char> attachment;
      const size_t used = flat ? splitter.ConsumeUtf8Stream(p, left, err, value, message, attachment)
                               : splitter.ConsumeUtf8Stream(p, left, err, value, attachment);
      if (used == 0 && !value && !message && err.IsOk()) abort();  // no progress
      p += used;
      left -= used;
      if (splitter.BufferedBytes() > maxText + chunk) abort();
      if (!err.IsOk()) {
        out.push_back("error");
        if (splitter.IsFatal()) return out;
      }
      const std::string attached(attachment.begin(), attachment.end());
      if (message) out.push_back(Describe(message.get()) + ":" + attached);
      if (value && !messages) out.push_back(text::UTF16_UTF8(value->GetString()) + ":" + attached);
      if (value && messages) {
        std::unique_ptr<Network::JsonMsg> made(Network::JsonMsg::Create(*value, nullptr, nullptr));
        out.push_back(Describe(made.get()) + ":" + attached);
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool loggedIn = data[0] & 1;
  const uint8_t chunkSeed = data[1] | 1;
  if (Run(data + 2, size - 2, loggedIn, 0) != Run(data + 2, size - 2, loggedIn, chunkSeed)) abort();
  if (Run(data + 2, size - 2, loggedIn, 0, true) != Run(data + 2, size - 2, loggedIn, chunkSeed, true, true)) abort();
  return 0;
}
