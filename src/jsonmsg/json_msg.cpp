/*
 * Turns JSON messages into frames and back, a frame being the JSON text in UTF-8, one zero byte
 * and the raw attachment. Reading has two ways: CreateFlat scans a simple text without building a
 * JSON value, while Create parses it in full, and null from the first means only that the second
 * has to decide. ToPacket has the same split for writing, with built-in messages that have no
 * members of their own written straight from their fields. Short and full paths must agree, so a
 * change to the common members belongs in both.
 */
#include "jsonmsg/json_msg.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "base/intconvs.h"

namespace Network {

std::atomic<uint32_t> JsonMsg::NextMsgId{1};

const std::wstring JsonMsgIdle::NameString = L"idle";
const std::wstring JsonMsgPing::NameString = L"ping";
const std::wstring JsonMsgAck::NameString = L"ack";
const std::wstring JsonMsgAtt::NameString = L"attach";
const std::wstring JsonMsgError::NameString = L"error";
const std::wstring JsonMsgOk::NameString = L"ok";

namespace {

// Keys as views of known length: a received message is read without measuring them each time.
constexpr std::wstring_view kMsg = L"msg";
constexpr std::wstring_view kMsgId = L"msg_id";
constexpr std::wstring_view kAckMsgId = L"ack_msg_id";
constexpr std::wstring_view kAtt = L"att";
// The same keys as bytes for CreateFlat, which compares the raw text; both sets have to name the
// same members.
constexpr std::string_view kMsgU8 = "msg";
constexpr std::string_view kMsgIdU8 = "msg_id";
constexpr std::string_view kAckMsgIdU8 = "ack_msg_id";
constexpr std::string_view kAttU8 = "att";

// Takes integers from 0 to 4294967295 and leaves out untouched otherwise. 4294967296 is refused
// here, where a bare cast would have turned it into 0.
bool ReadUInt32(const JSON::Value& in, std::wstring_view key, uint32_t& out) {
  const JSON::Value* v = in.Find(key);
  if (!v || v->Type() != JSON::Integer) return false;
  const long n = static_cast<long>(*v);
  if (n < 0 || n > 0xFFFFFFFFl) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

// The method name is passed in because __func__ would give the name of this helper.
ErrInfo Failure(const char* method, const std::wstring& text) {
  ErrInfo err(method, __FILE__, __LINE__);
  err.StrError(std::wstring(text));
  return err;
}

}  // namespace

bool RequiredUInt32(const JSON::Value& in, const wchar_t* key, uint32_t& out) {
  return ReadUInt32(in, key, out);
}

// Zero in AckMsgId means that nothing is acknowledged, so no message may take 0 as its own id.
// When the counter wraps after 4294967295 and yields 0, a second step takes the next number.
JsonMsg::JsonMsg(const std::wstring& name) : Name(name) {
  MsgId = NextMsgId.fetch_add(1);
  if (MsgId == 0) MsgId = NextMsgId.fetch_add(1);
}

ErrInfo JsonMsg::Serialize(JSON::Value& out) const {
  out[L"msg"] = Name;
  out[L"msg_id"] = MsgId;
  if (Request) out[L"req"] = 1;
  if (AckMsgId != 0) out[L"ack_msg_id"] = AckMsgId;
  if (AttachmentSize != 0) out[L"att"] = static_cast<unsigned long>(AttachmentSize);
  return ErrInfo(__func__, __FILE__, __LINE__);
}

// Only msg_id is required. The other two fall back to 0 when absent or of a wrong type or range,
// so an ack_msg_id of -1 reads as no acknowledgement.
ErrInfo JsonMsg::Deserialize(const JSON::Value& in) {
  if (!ReadUInt32(in, kMsgId, MsgId)) return Failure(__func__, L"Wrong or missing \"msg_id\"");
  uint32_t value = 0;
  AckMsgId = ReadUInt32(in, kAckMsgId, value) ? value : 0;
  AttachmentSize = ReadUInt32(in, kAtt, value) ? value : 0;
  return ErrInfo(__func__, __FILE__, __LINE__);
}

ErrInfo JsonMsgAtt::Serialize(JSON::Value& out) const {
  ErrInfo err = JsonMsg::Serialize(out);
  if (!err) return err;
  out[L"leader_id"] = LeaderId;
  out[L"seg_count"] = SegCount;
  out[L"seg_number"] = SegNumber;
  return err;
}

// A failure can leave some fields already overwritten, so the object is fit only for discarding,
// as Create does.
ErrInfo JsonMsgAtt::Deserialize(const JSON::Value& in) {
  ErrInfo err = JsonMsg::Deserialize(in);
  if (!err) return err;
  if (!RequiredUInt32(in, L"leader_id", LeaderId) || !RequiredUInt32(in, L"seg_count", SegCount) ||
      !RequiredUInt32(in, L"seg_number", SegNumber)) {
    return Failure(__func__, L"Wrong or missing attach member");
  }
  return err;
}

ErrInfo JsonMsgError::Serialize(JSON::Value& out) const {
  ErrInfo err = JsonMsg::Serialize(out);
  if (!err) return err;
  out[L"code"] = Code;
  out[L"txt"] = Text;
  return err;
}

ErrInfo JsonMsgError::Deserialize(const JSON::Value& in) {
  ErrInfo err = JsonMsg::Deserialize(in);
  if (!err) return err;
  const JSON::Value* txt = in.Find(L"txt");
  // The type is checked before the value is viewed as a string further down.
  if (!RequiredUInt32(in, L"code", Code) || !txt || txt->Type() != JSON::String) {
    return Failure(__func__, L"Wrong or missing error member");
  }
  Text = static_cast<const std::wstring&>(*txt);
  return err;
}

namespace {

// Built-in names are compared first, so a factory cannot replace them. An unknown name without a
// factory gives null; the caller owns what is returned.
JsonMsg* NewByName(const std::wstring& name, IJsonMsgFactory* factory) {
  if (name == JsonMsgIdle::NameString) return new JsonMsgIdle;
  if (name == JsonMsgPing::NameString) return new JsonMsgPing;
  if (name == JsonMsgAck::NameString) return new JsonMsgAck;
  if (name == JsonMsgAtt::NameString) return new JsonMsgAtt;
  if (name == JsonMsgError::NameString) return new JsonMsgError;
  if (name == JsonMsgOk::NameString) return new JsonMsgOk;
  return factory ? factory->CreateJsonMsg(name) : nullptr;
}

}  // namespace

// The caller owns the result. Null stands for every refusal: not an object, no usable name, an
// unknown name or a failed Deserialize. The unique_ptr frees a half-read message on those paths.
JsonMsg* JsonMsg::Create(const JSON::Value& value, IJsonMsgFactory* factory, const SockAddr* sender) {
  if (value.Type() != JSON::Object) return nullptr;
  const JSON::Value* name = value.Find(kMsg);
  if (!name || name->Type() != JSON::String) return nullptr;
  const std::wstring& text = static_cast<const std::wstring&>(*name);
  if (text.empty()) return nullptr;
  std::unique_ptr<JsonMsg> msg(NewByName(text, factory));
  if (!msg) return nullptr;
  try {
    ErrInfo err = msg->Deserialize(value);
    if (!err) return nullptr;  // the record logs itself as it goes
  } catch (const std::exception& e) {
    ErrInfo err(__func__, __FILE__, __LINE__);
    err.StrError(e.what());
    return nullptr;
  }
  if (sender) msg->SenderAddr = *sender;
  return msg.release();
}

JsonMsg* JsonMsg::Create(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* sender) {
  const char* data = packet.GetDataPtr();
  const size_t size = packet.GetDataSize();
  // The shortest frame is one character and its zero byte; a leading zero would mean an empty
  // text. The search starts at the second byte, as the first is known not to be zero.
  if (size < 2 || data[0] == 0) return nullptr;
  const char* end = static_cast<const char*>(std::memchr(data + 1, 0, size - 1));
  if (!end) return nullptr;
  JSON::Value value;
  try {
    if (!JSON::Value::Parse(std::string(data, end), value)) return nullptr;
  } catch (const std::exception&) {
    return nullptr;  // bad UTF-8 or a broken text is ordinary input
  }
  std::unique_ptr<JsonMsg> msg(Create(value, factory, sender));
  if (!msg) return nullptr;
  if (msg->AttachmentSize != 0) {
    // Only the bytes present: a frame may announce more than it carries.
    const size_t present = size - static_cast<size_t>(end + 1 - data);
    // With 10 bytes announced and 4 present, 4 are copied and AttachmentSize becomes 4. With 4
    // announced and 10 present, the last 6 are ignored.
    const size_t copied = present < msg->AttachmentSize ? present : msg->AttachmentSize;
    msg->Attachment.assign(end + 1, end + 1 + copied);
    msg->AttachmentSize = copied;
  }
  return msg.release();
}

namespace {

// The flat texts: one object, members whose values are strings of printable ASCII without
// escapes or counts of up to 18 digits (what the parser stores as that very integer), JSON
// whitespace between the tokens. Anything else is left to the parser.
bool IsJsonSpace(char ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; }

void SkipJsonSpaces(const char*& p, const char* end) {
  while (p != end && IsJsonSpace(*p)) ++p;
}

// On success p stands behind the closing quote and out points into the input, so it is valid only
// as long as that text is.
bool ReadPlainString(const char*& p, const char* end, std::string_view& out) {
  if (p == end || *p != '"') return false;
  const char* begin = ++p;
  for (; p != end && *p != '"'; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch > 0x7E || ch == '\\') return false;
  }
  if (p == end) return false;
  out = std::string_view(begin, static_cast<size_t>(p - begin));
  ++p;
  return true;
}

// The sum may wrap on a long run of digits, but more than 18 are refused before it is used. "0" is
// accepted, "07" is not, and a minus sign or a letter gives no digits and so fails.
bool ReadCount(const char*& p, const char* end, uint64_t& out) {
  const char* begin = p;
  uint64_t n = 0;
  for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
  const size_t digits = static_cast<size_t>(p - begin);
  if (digits == 0 || digits > 18 || (digits > 1 && *begin == '0')) return false;
  out = n;
  return true;
}

// The built-in messages that carry only the common members: read flat and framed without a
// JSON value.
template <class... Msg>
struct CommonMessages {
  // Each step creates a message only while none has been found, so at most one is allocated, and
  // an unknown name gives null.
  static JsonMsg* New(std::string_view name) {
    JsonMsg* msg = nullptr;
    ((msg = msg ? msg : NamedAs<Msg>(name)), ...);
    return msg;
  }
  // Compares the exact type: a class derived from one of these may add members, so it takes the
  // full path.
  static bool Holds(const JsonMsg& msg) { return ((typeid(msg) == typeid(Msg)) || ...); }

 private:
  // The bytes are compared directly with wide characters, which works because the name was read as
  // plain ASCII.
  template <class M>
  static JsonMsg* NamedAs(std::string_view name) {
    return std::equal(name.begin(), name.end(), M::NameString.begin(), M::NameString.end()) ? new M : nullptr;
  }
};

using CommonOnly = CommonMessages<JsonMsgOk, JsonMsgAck, JsonMsgPing, JsonMsgIdle>;

}  // namespace

// For {"msg":"ok","msg_id":7} the loop runs twice and gives a JsonMsgOk with MsgId 7 and AckMsgId
// 0. Unknown keys with plain values are skipped. Sender and attachment are not set here.
JsonMsg* JsonMsg::CreateFlat(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end || *p++ != '{') return nullptr;
  std::string_view name;
  uint64_t msgId = 0;
  uint64_t ackMsgId = 0;
  bool hasName = false;
  bool hasMsgId = false;
  bool hasAckMsgId = false;
  SkipJsonSpaces(p, end);
  for (;;) {
    std::string_view key;
    if (!ReadPlainString(p, end, key)) return nullptr;
    SkipJsonSpaces(p, end);
    if (p == end || *p++ != ':') return nullptr;
    SkipJsonSpaces(p, end);
    // The counts that must be integers (an attachment's size among them) take the parser's way
    // when they are anything else. A repeated key keeps its first value, as the parsed value does.
    const bool counted = key == kMsgIdU8 || key == kAckMsgIdU8;
    if (key == kAttU8) return nullptr;
    if (p != end && *p == '"') {
      std::string_view string;
      // A quoted count, such as "msg_id":"7", goes to the parser, and so does a number given as
      // the name further down.
      if (!ReadPlainString(p, end, string) || counted) return nullptr;
      if (key == kMsgU8 && !hasName) {
        name = string;
        hasName = true;
      }
    } else {
      uint64_t count = 0;
      if (!ReadCount(p, end, count) || key == kMsgU8) return nullptr;
      if (key == kMsgIdU8 && !hasMsgId) {
        msgId = count;
        hasMsgId = true;
      } else if (key == kAckMsgIdU8 && !hasAckMsgId) {
        ackMsgId = count;
        hasAckMsgId = true;
      }
    }
    SkipJsonSpaces(p, end);
    if (p == end) return nullptr;
    const char separator = *p++;
    if (separator == '}') break;
    if (separator != ',') return nullptr;
    SkipJsonSpaces(p, end);
  }
  // Text behind the closing brace, a missing msg_id or a count above 32 bits is refused before
  // anything is allocated.
  if (p != end || !hasMsgId || msgId > 0xFFFFFFFFu || ackMsgId > 0xFFFFFFFFu) return nullptr;
  JsonMsg* msg = hasName ? CommonOnly::New(name) : nullptr;
  if (!msg) return nullptr;
  msg->MsgId = static_cast<uint32_t>(msgId);
  msg->AckMsgId = static_cast<uint32_t>(ackMsgId);
  return msg;
}

namespace {

// The longest name written directly, and also what sizes the buffer. With a name of 32, ids of 10
// digits and an attachment size of 19, the text takes 120 of the 128 characters.
constexpr size_t kShortName = 32;

// A character the writer passes on as it is: ASCII, no quote mark, backslash, solidus or control.
bool IsPlainAscii(wchar_t ch) { return ch >= 0x20 && ch < 0x80 && ch != L'"' && ch != L'\\' && ch != L'/'; }

char* PutText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The text JsonMsg::Serialize and the writer make of the common members, keys in their order,
// written straight from the fields; false (nothing written) for a name that needs escaping or
// conversion, or a count the value would store as a negative number.
bool PutCommonMembers(const JsonMsg& msg, bool request, char (&out)[kShortName + 96], size_t& size) {
  if (msg.Name.size() > kShortName || msg.AttachmentSize > static_cast<uint64_t>(INT64_MAX)) return false;
  if (!std::all_of(msg.Name.begin(), msg.Name.end(), IsPlainAscii)) return false;
  char* p = out;
  *p++ = '{';
  if (msg.AckMsgId != 0) p = cmn::uint2ch(msg.AckMsgId, PutText(p, "\"ack_msg_id\":"));
  if (msg.AttachmentSize != 0) {
    // Behind the opening brace p equals out + 1 until a member is written, so this test decides on
    // the comma. Later members need none, because "msg" is always there.
    if (p != out + 1) *p++ = ',';
    p = cmn::uint2ch(static_cast<unsigned long>(msg.AttachmentSize), PutText(p, "\"att\":"));
  }
  if (p != out + 1) *p++ = ',';
  p = PutText(p, "\"msg\":\"");
  for (wchar_t ch : msg.Name) *p++ = static_cast<char>(ch);
  p = cmn::uint2ch(msg.MsgId, PutText(p, "\",\"msg_id\":"));
  // The flag is written once, whether the caller or the message asks for it; the full path gets
  // the same by assigning one key.
  if (request || msg.Request) p = PutText(p, ",\"req\":1");
  *p++ = '}';
  size = static_cast<size_t>(p - out);
  return true;
}

// Replaces the packet's content. The pointer is fetched after the buffer is sized, since sizing
// may move it. A text of 23 bytes with 4 attached makes 23 + 1 + 4 = 28.
void FillFrame(Packet& packet, std::string_view text, const std::vector<char>& attachment) {
  const size_t frame = text.size() + 1 + attachment.size();
  packet.SetBufSize(frame);
  char* out = packet.GetDataPtr();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  if (!attachment.empty()) std::memcpy(out + text.size() + 1, attachment.data(), attachment.size());
  packet.SetFilledSize(frame);
}

}  // namespace

// The limit is checked before anything is written to the packet. An exception from building or
// writing comes back as an error, so callers have only the result to test.
ErrInfo JsonMsg::ToPacket(Packet& packet, bool request) const {
  ErrInfo err(__func__, __FILE__, __LINE__);
  const uint64_t attached = AttachmentPacket ? AttachmentPacket->GetDataSize() : Attachment.size();
  if (attached > kMaxFrameAttachment) return err.StrError(L"Attachment is too big");
  try {
    // Acks, pings and the like are most of the traffic: no value is built for them.
    char header[kShortName + 96];
    size_t size = 0;
    if (CommonOnly::Holds(*this) && PutCommonMembers(*this, request, header, size)) {
      FillFrame(packet, std::string_view(header, size), Attachment);
      return err;
    }
    JSON::Value value;
    ErrInfo ser = Serialize(value);
    if (!ser) return ser;
    if (request) value[L"req"] = 1;
    // Written as UTF-8 at once, without a wide text between.
    const std::string text = value.GetUtf8String();
    if (text.empty()) return err.StrError(L"Can not deserialize msg");
    FillFrame(packet, text, Attachment);
  } catch (const std::exception& e) {
    return err.StrError(e.what());
  }
  return err;
}

// The value passes through ToLogForm first, so this text may differ from what is sent and should
// not be used as a frame.
ErrInfo JsonMsg::ToString(std::wstring& out) const {
  ErrInfo err(__func__, __FILE__, __LINE__);
  try {
    JSON::Value value;
    ErrInfo ser = Serialize(value);
    if (!ser) return ser;
    ToLogForm(value);
    value.GetString(out);
  } catch (const std::exception& e) {
    return err.StrError(e.what());
  }
  return err;
}

// Meant for places that need a text in any case: a failure becomes part of the returned string,
// and its record is silenced because the text already carries it.
std::wstring JsonMsg::ToString() const {
  std::wstring out;
  ErrInfo err = ToString(out);
  if (!err) {
    std::wstring text = L"ERROR:" + err.GetErrorStr();
    err.Silent();
    return text;
  }
  return out;
}

}  // namespace Network
