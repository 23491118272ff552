// stream_connect_info.h
//
// Descriptions of an internet audio stream and the servers it is sent to or received from:
// one InetAudioConnectInfo per stream (descriptive texts and a list of end points) and one
// StreamConnectInfo per end point, of the Icecast or Shoutcast kind. Both read and write
// JSON; the end points also build the source-client login and title-update requests.
//
//   media::InetAudioConnectInfo info;
//   info.SetFromJson(json);                       // "Streams": [{"ServerType": "Icecast", ...}]
//   std::string login = info.streams[0]->GetLoginRequest();   // empty: nothing to send
//
// Plain records without locks. An end point knows the record that read it (its owner) until
// that record goes away; after that its requests are empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "media/format/audio_format.h"

namespace media {

enum InternetProtocol : uint32_t { http = 0, https = 1 };
enum InternetServerType : uint32_t {
  InternetServerUndefined = 0,
  Icecast = 1,
  Shoutcast = 2,
};

const std::wstring& InternetProtocolTypeToName(InternetProtocol protocol);
InternetProtocol InternetProtocolNameToType(const std::wstring& name);
const std::wstring& InternetServerTypeToName(InternetServerType type);

class InetAudioConnectInfo;

class StreamConnectInfo {
 public:
  StreamConnectInfo();
  StreamConnectInfo(const StreamConnectInfo&) = default;
  StreamConnectInfo& operator=(const StreamConnectInfo&) = default;

  virtual void GetToJson(JSON::Value& json) const;
  virtual bool SetFromJson(const JSON::Value& json);
  virtual InternetServerType GetServerType() const { return InternetServerUndefined; }
  virtual std::string GetLoginRequest() const { return {}; }
  virtual std::string GetMetadataRequest(const std::string& artist,
                                         const std::string& title) const;

  const InetAudioConnectInfo* GetOwner() const { return _owner; }
  void SetOwner(const InetAudioConnectInfo* owner) { _owner = owner; }

  std::string stream_name;
  uint32_t port = 0;
  std::string address;
  std::string user;
  std::string password;
  std::string mount;
  uint32_t reserved = 0;
  InternetProtocol protocol = http;
  StreamAudioFormat audio_format;

 protected:
  ~StreamConnectInfo() = default;  // held by shared pointers made for the concrete class

 private:
  const InetAudioConnectInfo* _owner = nullptr;
};

class IcecastStreamConnectInfo final : public StreamConnectInfo {
 public:
  InternetServerType GetServerType() const override { return Icecast; }
  std::string GetLoginRequest() const override;
  std::string GetMetadataRequest(const std::string& artist,
                                 const std::string& title) const override;
};

class ShoutcastStreamConnectInfo final : public StreamConnectInfo {
 public:
  InternetServerType GetServerType() const override { return Shoutcast; }
  std::string GetLoginRequest() const override;
  std::string GetMetadataRequest(const std::string& artist,
                                 const std::string& title) const override;
};

class InetAudioConnectInfo {
 public:
  InetAudioConnectInfo() = default;
  // A copy shares the end points; they keep the original as their owner.
  InetAudioConnectInfo(const InetAudioConnectInfo&) = default;
  InetAudioConnectInfo& operator=(const InetAudioConnectInfo& other);
  // End points this record owns forget it, so their requests cannot reach freed memory.
  ~InetAudioConnectInfo();

  void GetToJson(JSON::Value& json) const;
  bool SetFromJson(const JSON::Value& json);  // throws JSON::Exception for ill-typed texts

  std::vector<std::shared_ptr<StreamConnectInfo>> streams;
  std::optional<std::string> source_name;
  std::optional<std::string> genre;
  std::optional<std::string> description;
  std::optional<std::string> user_agent;
  std::optional<std::string> server_url;
  std::optional<bool> is_public;

 private:
  void _DetachOwnStreams();
};

void AddOptionValueToJson(const std::wstring& key, JSON::Value& json,
                          const std::optional<std::string>& value);
void FillOptionValueFromJson(const std::wstring& key, const JSON::Value& json,
                             std::optional<std::string>& value);

// RFC 4648 Base64 with a line feed after every 72 characters.
std::string base64_encoder(const std::string& text);

}  // namespace media
