/*
 * Collects stream bytes in `_text` up to a 0x00, then hands the text to the gate, the flat reader
 * or the JSON parser, in that order. A parsed value that announces an attachment is parked in
 * `_waiting` and `_state` turns to 1 until `_expected` bytes have come; otherwise it goes out at
 * once. One call ends at most one message, so the caller feeds the unused bytes back in. The
 * returned value lives inside `_parser` and is gone at the next call.
 */
#include "jsonmsg/json_msg_stream_parser.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "jsonmsg/json_msg.h"

namespace Network {

namespace {
// Room for the next text a connection keeps; a larger buffer goes with its text.
constexpr size_t kKeptTextBytes = 64u << 10;
}  // namespace

// The stream parser gets one byte more than the text bound because `_EndOfText` appends the 0x00
// before parsing: a text of exactly `maxText` bytes arrives there as `maxText + 1`.
JsonMsgStreamParser::JsonMsgStreamParser(INetworkEncoder* encoder, size_t maxText,
                                         uint64_t maxAttachment)
    : _encoder(encoder),
      _parser(std::make_unique<JSON::StreamParser>(encoder, maxText + 1)),
      _maxText(maxText),
      _maxAttachment(maxAttachment) {}

void JsonMsgStreamParser::SetLimits(size_t maxText, uint64_t maxAttachment) {
  if (_state != 0 || !_text.empty()) return;  // only between messages: a waiting value lives in the parser
  const bool changed = maxText != _maxText;
  _maxText = maxText;
  _maxAttachment = maxAttachment;
  // The stream parser holds nothing between texts, so a new one loses nothing.
  if (changed) _NewParser();
}

void JsonMsgStreamParser::SetTreeBounds(uint64_t maxTreeBytes, std::shared_ptr<JSON::TreeAccount> account) {
  _maxTreeBytes = maxTreeBytes;
  _treeAccount = std::move(account);
  _parser->SetTreeBounds(_maxTreeBytes, _treeAccount);
}

// The tree bounds are set again from the members, as a new parser knows nothing of them. Pointers
// to values of the old parser are dead after this.
void JsonMsgStreamParser::_NewParser() {
  _parser = std::make_unique<JSON::StreamParser>(_encoder, _maxText + 1);
  _parser->SetTreeBounds(_maxTreeBytes, _treeAccount);
}

// `clear()` keeps the capacity, so one large text would pin its memory for the life of the
// connection; swapping with an empty string gives it back.
void JsonMsgStreamParser::_DoneWithText() {
  if (_text.capacity() > kKeptTextBytes) std::string().swap(_text);
  else _text.clear();
}

void JsonMsgStreamParser::ReleaseValue() {
  // A value waiting for its attachment is still to be returned.
  if (_state == 0 && _parser->TreeBytes() != 0) _parser->ReleaseValue();
}

void JsonMsgStreamParser::Reset() {
  _state = 0;
  // Only the pointer goes here. The tree stays in `_parser` until the next `ReleaseValue`, which
  // state 0 now permits.
  _waiting = nullptr;
  ClearPreviousMsgInfo();
}

void JsonMsgStreamParser::Release() {
  Reset();
  _NewParser();
}

void JsonMsgStreamParser::ClearPreviousMsgInfo() {
  _text.clear();
  _text.shrink_to_fit();
  _attachmentBuf.clear();
  _attachmentBuf.shrink_to_fit();
  _expected = 0;
}

// Returns `used` unchanged so that the caller skips the refused bytes. `_treeRefused` is left as
// the caller set it.
size_t JsonMsgStreamParser::_Fail(size_t used, ErrInfo& err, const wchar_t* text, bool fatal) {
  Reset();
  _fatal = fatal;
  err.StrError(text);
  return used;
}

size_t JsonMsgStreamParser::ConsumeUtf8Stream(const char* data, size_t size, ErrInfo& err,
                                              const JSON::Value*& value,
                                              std::vector<char>& attachment) {
  return _Consume(data, size, err, value, nullptr, attachment);
}

size_t JsonMsgStreamParser::ConsumeUtf8Stream(const char* data, size_t size, ErrInfo& err,
                                              const JSON::Value*& value, std::unique_ptr<JsonMsg>& message,
                                              std::vector<char>& attachment) {
  return _Consume(data, size, err, value, &message, attachment);
}

size_t JsonMsgStreamParser::_Consume(const char* data, size_t size, ErrInfo& err, const JSON::Value*& value,
                                     std::unique_ptr<JsonMsg>* message, std::vector<char>& attachment) {
  ReleaseValue();
  _fatal = false;
  _treeRefused = false;
  _taken = false;
  value = nullptr;
  if (message) message->reset();
  if (size == 0) return 0;
  if (_state == 0) {
    const char* zero = static_cast<const char*>(std::memchr(data, 0, size));
    const size_t part = zero ? static_cast<size_t>(zero - data) : size;
    // Counted as bytes arrive: a text never grows past its bound waiting for its zero byte.
    if (_text.size() + part > _maxText) {
      // Uses the bytes up to and including the first one past the bound: with a bound of 10 and 8
      // bytes held, that is 3. `_text` is at most `_maxText` long, so the subtraction cannot wrap.
      return _Fail(std::min(size, _maxText - _text.size() + 1), err, L"JSON text is too long", true);
    }
    _text.append(data, part);
    if (!zero) return size;
    // `value`, `message` and `err` stay untouched for a taken text, so only `TextTaken` tells it
    // from a text still incomplete.
    if (_gate && _gate(std::string_view(_text))) {
      _DoneWithText();
      _taken = true;
      return part + 1;
    }
    attachment.clear();
    return _EndOfText(part + 1, err, value, message);
  }
  // Takes no more than the attachment lacks, as the bytes after it start the next text: with 3
  // expected and 2 held, 10 new bytes give up 1.
  const size_t take = static_cast<size_t>(
      std::min<uint64_t>(size, _expected - _attachmentBuf.size()));
  _attachmentBuf.insert(_attachmentBuf.end(), data, data + take);
  if (_attachmentBuf.size() < _expected) return take;
  attachment = std::move(_attachmentBuf);
  _attachmentBuf = {};
  _DoneWithText();
  _expected = 0;
  value = _waiting;
  _waiting = nullptr;
  _state = 0;
  return take;
}

size_t JsonMsgStreamParser::_EndOfText(size_t used, ErrInfo& err, const JSON::Value*& value,
                                       std::unique_ptr<JsonMsg>* message) {
  // No value is built for a flat text; it never announces an attachment.
  if (message && !_encoder) {
    message->reset(JsonMsg::CreateFlat(_text));
    if (*message) {
      _DoneWithText();
      _attachmentBuf.clear();
      return used;
    }
  }
  _text.push_back('\0');
  const JSON::Value* parsed = nullptr;
  ErrInfo parseErr(__func__, __FILE__, __LINE__);
  try {
    _parser->SetUtf8Stream(_text.data(), _text.size());
    parsed = _parser->GetValue(parseErr);
  } catch (const std::exception&) {
    parsed = nullptr;  // bad UTF-8 is a text that does not parse
  }
  parseErr.Silent();
  // Asked before the plain parse error, so that a text refused for its tree size keeps the
  // parser's own wording and its flag.
  if (!parsed && _parser->LastTextRefused()) {
    _treeRefused = true;
    return _Fail(used, err, parseErr.GetErrorStr().c_str(), false);
  }
  if (!parsed) return _Fail(used, err, L"Parse error", false);
  const JSON::Value* att = parsed->Type() == JSON::Object ? parsed->Find(std::wstring_view(L"att", 3)) : nullptr;
  // A missing "att", or one that is not an integer, counts as 0 and the message is complete at its
  // 0x00.
  const int64_t size = att && att->Type() == JSON::Integer ? static_cast<long>(*att) : 0;
  // Announces nothing that could follow: only this message is dropped.
  if (size < 0) return _Fail(used, err, L"Attachment size is less than 0", false);
  // Fatal, because the announced bytes would follow and be read as the next text.
  if (static_cast<uint64_t>(size) > _maxAttachment) {
    return _Fail(used, err, L"Attachment size is too big", true);
  }
  _DoneWithText();
  if (size == 0) {
    _attachmentBuf.clear();
    value = parsed;
    return used;
  }
  // State 1 keeps `ReleaseValue` away from the parked tree until the attachment is whole.
  _waiting = parsed;
  _expected = static_cast<uint64_t>(size);
  _state = 1;
  return used;
}

}  // namespace Network
