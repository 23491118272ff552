// response_header.h
//
// Reads the response header with which an Icecast or Shoutcast server answers a stream
// request: judges the status for the server kind, collects the header text up to the empty
// line (in one piece or several), keeps the fields under lower-cased names and derives the
// audio coding, the ICY fields and the Icecast audio information from them.
//
//   media::ResponseHeader header;
//   int64_t rest = header.ReadHeader(media::Icecast, piece, size);   // bytes after the header
//   if (header.IsComplete() && header.IsValid()) interval = header.GetMetaAudioInfo().meta_interval;
//
// One thread at a time. Numbers that do not parse leave their field unchanged; nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "inet/stream_connect_info.h"
#include "media/format/audio_format.h"

namespace media {

struct MetaAudioInfo {
  int32_t channels = 0;
  int32_t bit_rate = 0;  // kbit/s
  int32_t sample_rate = 0;
  uint32_t meta_interval = 0;  // audio bytes between two metadata length bytes; 0 = none
  bool operator==(const MetaAudioInfo&) const = default;
};

class ResponseHeader {
 public:
  // A header that has not ended within this many bytes is refused.
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;

  // Takes the next piece of an answer; returns how many bytes of it follow the header once the
  // header is complete, else 0.
  int64_t ReadHeader(InternetServerType type, const char* data, unsigned long size);
  void Reset();

  bool IsComplete() const { return _complete; }
  bool IsValid() const { return _valid; }
  // True when the header ran past kMaxHeaderBytes without ending; nothing more is taken.
  bool IsOverflowed() const { return _overflowed; }
  int64_t GetStatusCode() const { return _statusCode; }
  const std::string& GetHeaderText() const { return _text; }
  const std::map<std::string, std::string>& GetFields() const { return _fields; }
  const std::string& GetIcyDescription() const { return _icyDescription; }
  const std::string& GetIcyGenre() const { return _icyGenre; }
  const std::string& GetIcyName() const { return _icyName; }
  bool GetIcyPub() const { return _icyPub; }
  const std::string& GetIcyUrl() const { return _icyUrl; }
  const std::string& GetServer() const { return _server; }
  const MetaAudioInfo& GetMetaAudioInfo() const { return _info; }
  AudioCodecType GetStreamType() const { return _streamType; }

 private:
  void _ParseFields();
  void _DeriveValues();

  bool _complete = false;
  bool _valid = false;
  bool _overflowed = false;
  uint64_t _taken = 0;
  std::map<std::string, std::string> _fields;
  std::string _text;
  int64_t _statusCode = 0;
  std::string _icyDescription, _icyGenre, _icyName;
  bool _icyPub = false;
  std::string _icyUrl, _server;
  MetaAudioInfo _info;
  AudioCodecType _streamType = AudioCodecUndefined;
};

// The status code by the stream status rule: the first number after "HTTP" and a blank.
std::optional<int32_t> FindHttpStatusCode(const std::string& text);
// A 2xx status; for Shoutcast also "OK2" or "ICY 200 OK" anywhere in the text.
bool IsHttpResponseValid(InternetServerType type, const std::string& text);
// Reads an int the way std::stoi does (blanks, sign, digits), without throwing.
std::optional<int32_t> ParseInt(const std::string& text);

std::string& TrimLeft(std::string& s, char ch);
std::string& TrimRight(std::string& s, char ch);
std::string& Trim(std::string& s, char ch);
std::string Substring(const std::string& s, char ch, unsigned long& pos);

}  // namespace media
