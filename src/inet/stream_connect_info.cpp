// stream_connect_info.cpp
#include "inet/stream_connect_info.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

#include "base/enum_convert.h"
#include "base/utfconv.h"

namespace media {
namespace {

// Converts stream descriptions to and from JSON and builds the text of login and title-update
// requests. InetAudioConnectInfo::SetFromJson reads the shared texts, creates one end point per
// usable "Streams" element and makes itself the owner of each. A request combines the end point's
// own mount and password with what the owner holds, so it needs a live owner and comes back empty
// without one. Values that go into a request unencoded are checked for line breaks first, and a
// single bad one empties the whole request. Ownership is a raw back pointer, which the owner
// clears when it is destroyed or assigned to.
const cmn::EnumConvert<InternetProtocol>& ProtocolNames() {
  static const cmn::EnumConvert<InternetProtocol> names({{http, L"http"}, {https, L"https"}});
  return names;
}

const cmn::EnumConvert<InternetServerType>& ServerTypeNames() {
  static const cmn::EnumConvert<InternetServerType> names(
      {{InternetServerUndefined, L"Undefined"}, {Icecast, L"Icecast"}, {Shoutcast, L"Shoutcast"}});
  return names;
}

// A missing key and a value of another type both read as an empty string, so the caller's old text
// is replaced, not kept.
std::string ReadUtf8(const JSON::Value& json, std::wstring_view key) {
  const JSON::Value* v = json.Find(key);
  if (v == nullptr || v->Type() != JSON::String) return {};
  return text::UTF16_UTF8(static_cast<const std::wstring&>(*v));
}

// A value that would end a request line early, or add lines of its own, makes no request.
bool IsHeaderSafe(std::string_view value) {
  // The length 3 is given explicitly because a plain literal would end at its NUL, and NUL would
  // then not be searched for.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool AllHeaderSafe(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!IsHeaderSafe(v)) return false;
  }
  return true;
}

bool OptionalSafe(const std::optional<std::string>& value) {
  return !value || IsHeaderSafe(*value);
}

// Query values go into an admin URL: the characters that would end or change it are encoded.
std::string EncodeQueryValue(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // An '&' (0x26) becomes "%26". Encoding '%' as well keeps text that already looks encoded from
    // being decoded into something else.
    if (c == '&' || c == '#' || c == '%' || c == '+' || c == ' ') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Escape(const std::string& text) {
  // curl takes length 0 as a request to call strlen, which still gives 0 for an empty std::string.
  // The buffer belongs to curl, so it is copied and handed back through curl_free; a failed call
  // yields an empty text.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string AuthorizationLine(const StreamConnectInfo& endPoint) {
  // Without a password the whole line is left out, even if a user is set.
  if (endPoint.password.empty()) return {};
  std::string encoded = base64_encoder(endPoint.user + ":" + endPoint.password);
  // The encoder breaks long output into lines; a header value must stay on one.
  std::erase(encoded, '\n');
  return "Authorization: Basic " + encoded + "\r\n";
}

// The mount text read as a Shoutcast stream number, as strtol reads it.
int32_t StreamNumber(const std::string& mount) {
  // Text that does not start with a number gives 0, which callers treat as no stream number:
  // "/live" gives 0, "3" gives 3.
  return static_cast<int32_t>(std::strtol(mount.c_str(), nullptr, 10));
}

std::string DefaultUserAgent() { return curl_version(); }

}  // namespace

const std::wstring& InternetProtocolTypeToName(InternetProtocol protocol) {
  return ProtocolNames().ToStr(protocol);
}

InternetProtocol InternetProtocolNameToType(const std::wstring& name) {
  return ProtocolNames().FromStr(name, http);
}

const std::wstring& InternetServerTypeToName(InternetServerType type) {
  return ServerTypeNames().ToStr(type);
}

// These values stay in force when the JSON has no "AudioFormat" object, and the login requests
// announce them.
StreamConnectInfo::StreamConnectInfo() {
  audio_format.codec_type = AudioCodecMP3;
  audio_format.sample_rate = 44100;
  audio_format.channels = 2;
  audio_format.bit_rate = 256;
}

void StreamConnectInfo::GetToJson(JSON::Value& json) const {
  json[L"Address"] = text::UTF8_UTF16(address);
  json[L"Port"] = port;
  json[L"Mount"] = text::UTF8_UTF16(mount);
  json[L"User"] = text::UTF8_UTF16(user);
  json[L"Password"] = text::UTF8_UTF16(password);
  json[L"Protocol"] = InternetProtocolTypeToName(protocol);
  json[L"ServerType"] = InternetServerTypeToName(GetServerType());
  audio_format.GetToJson(json[L"AudioFormat"]);
}

// "ServerType" is not read here: the caller has already used it to pick the class. Texts that are
// missing become empty and a missing port becomes 0.
bool StreamConnectInfo::SetFromJson(const JSON::Value& json) {
  address = ReadUtf8(json, L"Address");
  mount = ReadUtf8(json, L"Mount");
  user = ReadUtf8(json, L"User");
  password = ReadUtf8(json, L"Password");
  port = json.TryGet<unsigned int>(L"Port", 0);
  protocol = InternetProtocolNameToType(json.TryGet<std::wstring>(L"Protocol", L"http"));
  const JSON::Value* format = json.Find(L"AudioFormat");
  if (format != nullptr && format->Type() == JSON::Object) audio_format.SetFromJson(*format);
  return true;
}

std::string StreamConnectInfo::GetMetadataRequest(const std::string&, const std::string&) const {
  return {};
}

std::string IcecastStreamConnectInfo::GetLoginRequest() const {
  const InetAudioConnectInfo* owner = GetOwner();
  if (owner == nullptr) return {};
  const std::string agent = owner->user_agent.value_or(DefaultUserAgent());
  // The check covers the default agent too and runs before anything is built, so no partial
  // request can be returned.
  if (!AllHeaderSafe({mount, user, password, agent}) || !OptionalSafe(owner->source_name) ||
      !OptionalSafe(owner->genre) || !OptionalSafe(owner->server_url) ||
      !OptionalSafe(owner->description)) {
    return {};
  }
  std::string r = "SOURCE " + mount + " HTTP/1.0\r\n";
  r += "User-Agent: " + agent + "\r\n";
  r += AuthorizationLine(*this);
  r += "Content-Type: audio/mpeg\r\n";
  // An absent name writes no line, while a name that is present but empty is sent as "no name".
  if (owner->source_name) {
    r += "ice-name: " + (owner->source_name->empty() ? "no name" : *owner->source_name) + "\r\n";
  }
  if (owner->genre) r += "ice-genre: " + *owner->genre + "\r\n";
  if (owner->is_public) r += std::string("ice-public: ") + (*owner->is_public ? "1" : "0") + "\r\n";
  if (owner->server_url) r += "ice-url: " + *owner->server_url + "\r\n";
  r += "ice-audio-info: bitrate=" + std::to_string(audio_format.bit_rate) +
       ";channels=" + std::to_string(audio_format.channels) +
       ";samplerate=" + std::to_string(audio_format.sample_rate) + "\r\n";
  if (owner->description) r += "ice-description: " + *owner->description + "\r\n";
  r += "\r\n";
  return r;
}

std::string IcecastStreamConnectInfo::GetMetadataRequest(const std::string& artist,
                                                         const std::string& title) const {
  const InetAudioConnectInfo* owner = GetOwner();
  if (owner == nullptr) return {};
  // artist and title need no check because Escape percent-encodes line breaks and NUL. The user
  // agent is sent only if the owner sets one; unlike the login, there is no default here.
  if (!AllHeaderSafe({mount, user, password}) || !OptionalSafe(owner->user_agent)) return {};
  std::string r = "GET /admin/metadata?mode=updinfo&mount=" + EncodeQueryValue(mount) +
                  "&charset=UTF8&artist='" + Escape(artist) + "'&title='" + Escape(title) +
                  "' HTTP/1.0\r\n";
  if (owner->user_agent) r += "User-Agent: " + *owner->user_agent + "\r\n";
  r += AuthorizationLine(*this);
  r += "\r\n";
  return r;
}

std::string ShoutcastStreamConnectInfo::GetLoginRequest() const {
  const InetAudioConnectInfo* owner = GetOwner();
  if (owner == nullptr) return {};
  if (!AllHeaderSafe({mount, password}) || !OptionalSafe(owner->source_name) ||
      !OptionalSafe(owner->genre) || !OptionalSafe(owner->server_url)) {
    return {};
  }
  std::string r = password;
  // The first line is the password, with the stream number added only if it is positive: mount "2"
  // appends ":#2", mount "/live" appends nothing.
  const int32_t number = StreamNumber(mount);
  if (number > 0) r += ":#" + std::to_string(number);
  r += "\r\n";
  if (owner->source_name) {
    r += "icy-name: " + (owner->source_name->empty() ? "no name" : *owner->source_name) + "\r\n";
  }
  if (owner->genre) r += "icy-genre: " + *owner->genre + "\r\n";
  if (owner->is_public) r += std::string("icy-pub: ") + (*owner->is_public ? "1" : "0") + "\r\n";
  r += "icy-br: " + std::to_string(audio_format.bit_rate) + "\r\n";
  if (owner->server_url) r += "icy-url: " + *owner->server_url + "\r\n";
  r += "icy-reset:1\r\n";
  r += "content-Type: audio/mpeg\r\n";
  return r;
}

std::string ShoutcastStreamConnectInfo::GetMetadataRequest(const std::string& artist,
                                                           const std::string& title) const {
  if (GetOwner() == nullptr || !AllHeaderSafe({mount, password})) return {};
  std::string pass = EncodeQueryValue(password);
  if (StreamNumber(mount) > 0) pass += ":#" + EncodeQueryValue(mount);
  return "GET /admin.cgi?pass=" + pass + "&mode=updinfo&song='" + Escape(artist) + " - " +
         Escape(title) + "' HTTP/1.0\r\nUser-Agent: Mozilla\r\n\r\n";
}

InetAudioConnectInfo& InetAudioConnectInfo::operator=(const InetAudioConnectInfo& other) {
  // Assigning a record to itself must stop here, or the next step would clear the owner of its own
  // end points.
  if (&other == this) return *this;
  // This must come before streams is replaced: old end points may live on through other shared
  // pointers and would keep pointing at this record. The end points taken over keep the owner they
  // had.
  _DetachOwnStreams();
  streams = other.streams;
  source_name = other.source_name;
  genre = other.genre;
  description = other.description;
  user_agent = other.user_agent;
  server_url = other.server_url;
  is_public = other.is_public;
  return *this;
}

InetAudioConnectInfo::~InetAudioConnectInfo() { _DetachOwnStreams(); }

void InetAudioConnectInfo::_DetachOwnStreams() {
  for (const auto& s : streams) {
    // A copied record shares end points it does not own. The owner test lets such a copy go away
    // without cutting them off from the original.
    if (s && s->GetOwner() == this) s->SetOwner(nullptr);
  }
}

void InetAudioConnectInfo::GetToJson(JSON::Value& json) const {
  AddOptionValueToJson(L"SourceName", json, source_name);
  AddOptionValueToJson(L"Genre", json, genre);
  AddOptionValueToJson(L"Description", json, description);
  AddOptionValueToJson(L"UserAgent", json, user_agent);
  AddOptionValueToJson(L"ServerUrl", json, server_url);
  if (is_public) json[L"Public"] = *is_public;
  JSON::Value& list = json[L"Streams"];
  list.SetTypeArray();
  for (size_t i = 0; i < streams.size(); ++i) {
    list.SetArraySize(i + 1, JSON::Object);
    streams[i]->GetToJson(list[i]);
  }
}

// Texts are read in turn, so an exception leaves the earlier ones already changed. End points are
// appended to those already in streams, and a missing or non-array "Streams" still returns true.
bool InetAudioConnectInfo::SetFromJson(const JSON::Value& json) {
  FillOptionValueFromJson(L"SourceName", json, source_name);
  FillOptionValueFromJson(L"Genre", json, genre);
  FillOptionValueFromJson(L"Description", json, description);
  FillOptionValueFromJson(L"UserAgent", json, user_agent);
  FillOptionValueFromJson(L"ServerUrl", json, server_url);
  if (const JSON::Value* pub = json.Find(L"Public")) {
    const JSON::ObjectType_t type = pub->Type();
    if (type != JSON::Literal && type != JSON::Integer && type != JSON::Double) {
      throw JSON::Exception("\"Public\" is not a boolean");
    }
    is_public = static_cast<bool>(*pub);  // null reads as false, a number as non-zero
  }
  const JSON::Value* list = json.Find(L"Streams");
  if (list == nullptr || list->Type() != JSON::Array) return true;
  for (size_t i = 0; i < list->ArraySize(); ++i) {
    const JSON::Value& element = (*list)[i];
    if (element.Type() != JSON::Object) continue;  // only objects describe end points
    const std::wstring kind = element.TryGet<std::wstring>(L"ServerType", L"Undefined");
    // The base destructor is protected and not virtual. make_shared on the concrete class records
    // the right deleter, so the end point must not be created or deleted through a base pointer.
    std::shared_ptr<StreamConnectInfo> endPoint;
    if (kind == L"Icecast") {
      endPoint = std::make_shared<IcecastStreamConnectInfo>();
    } else if (kind == L"Shoutcast") {
      endPoint = std::make_shared<ShoutcastStreamConnectInfo>();
    } else {
      continue;
    }
    // The number is the position in the JSON list, skipped elements included: if the first is
    // skipped, the second is still "internet-stream-2".
    endPoint->stream_name = "internet-stream-" + std::to_string(i + 1);
    endPoint->SetOwner(this);
    endPoint->SetFromJson(element);
    streams.push_back(std::move(endPoint));
  }
  return true;
}

void AddOptionValueToJson(const std::wstring& key, JSON::Value& json,
                          const std::optional<std::string>& value) {
  // An empty text is written but an absent one is not, which keeps the two apart when the JSON is
  // read back.
  if (value) json[key] = text::UTF8_UTF16(*value);
}

void FillOptionValueFromJson(const std::wstring& key, const JSON::Value& json,
                             std::optional<std::string>& value) {
  const JSON::Value* v = json.Find(key);
  // A missing key keeps the present value, unlike ReadUtf8, which would empty it.
  if (v == nullptr) return;
  if (v->Type() != JSON::String) throw JSON::Exception("a stream text is not a string");
  value = text::UTF16_UTF8(static_cast<const std::wstring&>(*v));
}

std::string base64_encoder(const std::string& text) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() / 3 * 4 + text.size() / 54 + 4);
  size_t i = 0;
  for (size_t groups = 0; i + 3 <= text.size(); i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indexes from the top: "Man" gives "TWFu".
    // The uint8_t casts keep bytes above 127 from being sign-extended over their neighbours.
    const uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    // 18 groups make 72 characters from 54 bytes, so an input of exactly 54 bytes also ends in a
    // line feed.
    if (++groups % 18 == 0) out += '\n';
  }
  const size_t rest = text.size() - i;
  // One or two bytes left over are padded to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (rest > 0) {
    uint32_t v = uint8_t(text[i]) << 16;
    if (rest == 2) v |= uint8_t(text[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace media
