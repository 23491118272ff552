// media_format.h
//
// The media type of a stream (audio or video), the common base of the audio and video formats
// with its JSON member "MediaType", and the common base of every codec-specific parameter set.
//
//   media::MediaType t = media::MediaFormat::TypeFromJson(stored);   // 1 audio, 2 video, 0 else
//   if (media::AudioFormat* audio = *format) ...                     // safe down-cast
//
// Formats are shared as pointers to const and only read once shared; no locks inside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/enum_convert.h"
#include "base/json_value.h"
#include "media/library_init.h"

namespace media {

enum MediaType : uint32_t {
  MediaTypeUndefined = 0,
  MediaTypeAudio = 1,
  MediaTypeVideo = 2,
};

// Built by the library start-up; null before it and after the end.
extern constinit cmn::EnumConvert<MediaType>* MediaTypeStringConvertor;

// The name; "" for a value without one; "Undefined" while the library is not started.
const std::wstring& MediaTypeToName(MediaType type);
// Exact, case-sensitive; 0 for an unknown name or before start-up.
MediaType MediaTypeByName(const std::wstring& name);

class AudioFormat;
class VideoFormat;
class Mp2AudioCodecParameters;
class Mp3AudioCodecParameters;
class LavxAudioCodecParameters;
class AacAudioCodecParameters;
class AC3AudioCodecParameters;
class LavxVideoCodecParameters;
class Mpeg2VideoCodecParameters;
class Mpeg4VideoCodecParameters;
class H264VideoCodecParameters;
class H265VideoCodecParameters;

class MediaFormat : public impl::LibraryInitTerm {
 public:
  virtual ~MediaFormat() = default;
  // Sets "MediaType"; other members stay.
  virtual void GetToJson(JSON::Value& json) const;
  // True when the JSON declares this format's media type; changes nothing.
  virtual bool SetFromJson(const JSON::Value& json);
  virtual operator AudioFormat*() { return nullptr; }
  virtual operator VideoFormat*() { return nullptr; }

  MediaType GetMediaType() const { return _mediaType; }
  // The type named by "MediaType"; 0 when it is missing or not a text.
  static MediaType TypeFromJson(const JSON::Value& json);
  bool operator==(const MediaFormat& other) const { return _mediaType == other._mediaType; }

 protected:
  explicit MediaFormat(MediaType type) : _mediaType(type) {}
  MediaFormat(const MediaFormat&) = default;
  MediaFormat& operator=(const MediaFormat&) = default;

 private:
  MediaType _mediaType;
};

// Codec-specific parameters attached to a format; each concrete class overrides its own cast.
class CodecParameters {
 public:
  virtual ~CodecParameters() = default;
  // Same most-derived class; the values are not compared.
  virtual bool IsEqualTo(const CodecParameters& other) const;
  virtual bool IsValid(const AudioFormat&) const { return true; }
  virtual std::shared_ptr<CodecParameters> Clone() const = 0;
  virtual void GetToJson(JSON::Value&) const {}
  virtual bool SetFromJson(const JSON::Value&) { return true; }
  virtual std::wstring GetCodecParamsDecriptionString() const { return std::wstring(); }
  virtual operator Mp2AudioCodecParameters*() { return nullptr; }
  virtual operator Mp3AudioCodecParameters*() { return nullptr; }
  virtual operator LavxAudioCodecParameters*() { return nullptr; }
  virtual operator AacAudioCodecParameters*() { return nullptr; }
  virtual operator AC3AudioCodecParameters*() { return nullptr; }
  virtual operator LavxVideoCodecParameters*() { return nullptr; }
  virtual operator Mpeg2VideoCodecParameters*() { return nullptr; }
  virtual operator Mpeg4VideoCodecParameters*() { return nullptr; }
  virtual operator H264VideoCodecParameters*() { return nullptr; }
  virtual operator H265VideoCodecParameters*() { return nullptr; }
};

// Both without parameters, or both with parameters of one class.
bool SameCodecParameters(const std::shared_ptr<CodecParameters>& a,
                         const std::shared_ptr<CodecParameters>& b);

}  // namespace media
