// Reads arbitrary JSON text with the media readers (audio and video formats, positions, MPEG-1
// and FFmpeg codec parameters). Property: a reader answers true or false or throws
// JSON::Exception, nothing else; an accepted format writes as text that reads back equal.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/json_value.h"
#include "media/format/audio_format.h"
#include "media/format/lavx_codec_params.h"
#include "media/format/mpeg1_codec_params.h"
#include "media/format/video_format.h"
#include "media/format/video_position.h"

namespace {

template <class Reader>
bool Read(Reader& reader, const JSON::Value& json) {
  try {
    return reader.SetFromJson(json);
  } catch (const JSON::Exception&) {
    return false;
  }
}

// Written as text and parsed again, an accepted format must come back equal and write the
// same text.
template <class Format>
void RoundTrip(const Format& format) {
  JSON::Value out;
  format.GetToJson(out);
  const std::wstring text = out.GetString();
  JSON::Value parsed;
  if (!JSON::Value::Parse(text, parsed)) std::abort();
  Format back;
  if (!back.SetFromJson(parsed) || !(back == format)) std::abort();
  JSON::Value again;
  back.GetToJson(again);
  if (again.GetString() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JSON::Value json;
  try {
    if (!JSON::Value::Parse(std::string(reinterpret_cast<const char*>(data), size), json)) return 0;
  } catch (const std::range_error&) {
    return 0;  // not UTF-8
  }
  media::AudioFormat audio;
  if (Read(audio, json)) RoundTrip(audio);
  media::VideoFormat video;
  if (Read(video, json)) RoundTrip(video);
  media::AudioPosition audioPos;
  Read(audioPos, json);
  media::VideoPosition videoPos;
  Read(videoPos, json);
  media::Mp3AudioCodecParameters mp3;
  Read(mp3, json);
  media::LavxAudioCodecParameters lavcAudio;
  Read(lavcAudio, json);
  media::LavxVideoCodecParameters lavcVideo;
  Read(lavcVideo, json);
  return 0;
}
