// json_msg_stream_parser.h
//
// Cuts the JSON texts of a connection and their attachments out of the received byte stream.
// Texts and attachments are bounded: a peer that passes a bound gets an error that ends the
// connection (IsFatal); a text that does not parse, that announces a negative attachment, or
// whose tree would pass the tree bounds (IsTreeRefused), only an error for that text.
//
//   Network::JsonMsgStreamParser splitter(nullptr);
//   while (size > 0) {
//     ErrInfo err(__func__, __FILE__, __LINE__);
//     const JSON::Value* value = nullptr;
//     size_t used = splitter.ConsumeUtf8Stream(data, size, err, value, attachment);
//     data += used; size -= used;
//     if (value) Deliver(*value, attachment);
//     splitter.ReleaseValue();             // the tree goes as soon as it is read
//   }
//
// The overload with a message out reads the common flat texts straight into their message.
//
// Used by the one thread that reads the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err_info.h"
#include "base/json_stream_parser.h"

namespace Network {

class INetworkEncoder;
class JsonMsg;

constexpr size_t kMaxJsonText = 16u << 20;
constexpr size_t kMaxJsonTextBeforeLogin = 64u << 10;
constexpr uint64_t kMaxAttachment = 256u << 20;
constexpr uint64_t kMaxAttachmentBeforeLogin = 0;

// The bounds of one connection's texts and attachments, before and after login.
struct JsonTextLimits {
  size_t MaxText = kMaxJsonText;
  size_t MaxTextBeforeLogin = kMaxJsonTextBeforeLogin;
  uint64_t MaxAttachment = kMaxAttachment;
  uint64_t MaxAttachmentBeforeLogin = kMaxAttachmentBeforeLogin;
};

class JsonMsgStreamParser {
 public:
  explicit JsonMsgStreamParser(INetworkEncoder* encoder, size_t maxText = kMaxJsonText,
                               uint64_t maxAttachment = kMaxAttachment);

  // Stops after the first byte that completes a message or an error; returns the bytes used.
  size_t ConsumeUtf8Stream(const char* data, size_t size, ErrInfo& err, const JSON::Value*& value,
                           std::vector<char>& attachment);
  // As above; a text that JsonMsg::CreateFlat reads (most texts on the wire) comes as `message`,
  // without a value, unless the texts are encoded.
  size_t ConsumeUtf8Stream(const char* data, size_t size, ErrInfo& err, const JSON::Value*& value,
                           std::unique_ptr<JsonMsg>& message, std::vector<char>& attachment);
  void Reset();
  void ClearPreviousMsgInfo();
  // Frees every buffer, the parsed value waiting for its attachment included (a closed
  // connection keeps nothing of a half-received message).
  void Release();
  // Bounds for the next message; ignored while one is under way.
  void SetLimits(size_t maxText, uint64_t maxAttachment);
  // Bounds of the parsed tree of each later text and of all trees sharing the account (0 and
  // null: none).
  void SetTreeBounds(uint64_t maxTreeBytes, std::shared_ptr<JSON::TreeAccount> account);
  // Frees the value the last call returned (it is freed by the next call otherwise).
  void ReleaseValue();
  // The last error passed a bound: the connection must end.
  bool IsFatal() const { return _fatal; }
  // The last error refused a text whose tree would pass a tree bound; the connection goes on.
  bool IsTreeRefused() const { return _treeRefused; }
  // Offered each whole text (UTF-8, no 0x00) before it is parsed; a gate that returns true has
  // taken it: the text is neither parsed nor returned. The bytes after it start the next text, so
  // a gate takes only texts that announce no attachment.
  void SetTextGate(std::function<bool(std::string_view)> gate) { _gate = std::move(gate); }
  // The last call ended a text that the gate took.
  bool TextTaken() const { return _taken; }
  // Bytes held for the message under way.
  size_t BufferedBytes() const { return _text.size() + _attachmentBuf.size(); }
  // Bytes of the parsed tree held, being built, returned or waiting for its attachment.
  uint64_t TreeBytes() const { return _parser->TreeBytes(); }
  // Bytes of buffer memory held, used or not, the parsed tree included.
  size_t RetainedBytes() const { return _text.capacity() + _attachmentBuf.capacity() + TreeBytes(); }

 private:
  size_t _Consume(const char* data, size_t size, ErrInfo& err, const JSON::Value*& value,
                  std::unique_ptr<JsonMsg>* message, std::vector<char>& attachment);
  size_t _EndOfText(size_t used, ErrInfo& err, const JSON::Value*& value, std::unique_ptr<JsonMsg>* message);
  size_t _Fail(size_t used, ErrInfo& err, const wchar_t* text, bool fatal);
  void _NewParser();
  void _DoneWithText();

  uint32_t _state = 0;  // 0 reading a text, 1 reading an attachment
  INetworkEncoder* _encoder;
  std::unique_ptr<JSON::StreamParser> _parser;
  std::string _text;
  std::vector<char> _attachmentBuf;
  uint64_t _expected = 0;
  const JSON::Value* _waiting = nullptr;
  size_t _maxText;
  uint64_t _maxAttachment;
  bool _fatal = false;
  bool _treeRefused = false;
  uint64_t _maxTreeBytes = 0;
  std::shared_ptr<JSON::TreeAccount> _treeAccount;
  std::function<bool(std::string_view)> _gate;
  bool _taken = false;
};

}  // namespace Network
