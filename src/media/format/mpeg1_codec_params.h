// mpeg1_codec_params.h
//
// What the frame headers of an MPEG audio stream (layers I to III) say beyond rate and
// channels: bit rate, padding, version, layer, channel mode, emphasis and header flags, with
// their names, JSON form ("CodecPars" of an MP2/MP3 audio format) and one-line description.
//
//   auto pars = std::make_shared<media::Mp3AudioCodecParameters>();
//   pars->bit_rate = 128;   // kbit/s
//   pars->GetToJson(json);  // {"BitRate":128,"Emphasis":"None","Layer":"MP3",...}
//
// Plain values; the name tables are read-only between library start-up and end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/format/media_format.h"

namespace media {

enum Mpeg1AudioVersion : uint8_t { Mpeg1VersionUndefined = 0, Mpeg1V1 = 1, Mpeg1V2 = 2, Mpeg1V25 = 3 };
enum Mpeg1AudioLayer : uint8_t { Mpeg1LayerUndefined = 0, Mpeg1Layer1 = 1, Mpeg1Layer2 = 2, Mpeg1Layer3 = 3 };
enum Mpeg1AudioMode : uint8_t {
  Mpeg1Stereo = 0,
  Mpeg1JointStereo = 1,
  Mpeg1DualChannel = 2,
  Mpeg1SingleChannel = 3,
};
enum Mpeg1AudioEmphasis : uint8_t {
  Mpeg1EmphasisNone = 0,
  Mpeg1Emphasis50_15 = 1,
  Mpeg1EmphasisReserved = 2,
  Mpeg1EmphasisCCITT = 3,
};
// Header flag bits.
enum : uint16_t {
  Mpeg1FlagCopyright = 1,
  Mpeg1FlagOriginal = 2,
  Mpeg1FlagCrcProtected = 4,
  Mpeg1FlagPrivate = 8,
};

extern constinit cmn::EnumConvert<Mpeg1AudioVersion>* Mpeg1AudioVersionEnumConvertor;
extern constinit cmn::EnumConvert<Mpeg1AudioLayer>* Mpeg1AudioLayerEnumConvertor;
extern constinit cmn::EnumConvert<Mpeg1AudioMode>* Mpeg1AudioModeEnumConvertor;
extern constinit cmn::EnumConvert<uint16_t>* Mpeg1AudioFmtFlagsEnumConvertor;
extern constinit cmn::EnumConvert<Mpeg1AudioEmphasis>* Mpeg1AudioEmphasisEnumConvertor;

// Names; before start-up "Undefined" (version, layer), "Stereo", "None", "" (flag).
const std::wstring& Mpeg1AudioVersionToName(Mpeg1AudioVersion v);
const std::wstring& Mpeg1AudioLayerToName(Mpeg1AudioLayer v);
const std::wstring& Mpeg1AudioModeToName(Mpeg1AudioMode v);
const std::wstring& Mpeg1AudioEmphasisToName(Mpeg1AudioEmphasis v);
const std::wstring& Mpeg1AudioFmtFlagToName(uint16_t flag);
// Exact, case-sensitive; 0 when unknown.
Mpeg1AudioVersion Mpeg1AudioVersionNameToValue(const std::wstring& name);
Mpeg1AudioLayer Mpeg1AudioLayerNameToValue(const std::wstring& name);
Mpeg1AudioMode Mpeg1AudioModeNameToValue(const std::wstring& name);
Mpeg1AudioEmphasis Mpeg1AudioEmphasisNameToValue(const std::wstring& name);
uint16_t Mpeg1AudioFmtFlagNameToValue(const std::wstring& name);

// Samples per channel in one frame; 0 for an unknown layer.
unsigned int GetMpeg1AudioFrameSize(Mpeg1AudioLayer layer, unsigned int sampleRate);

struct Mpeg1AudioCodecParameters {
  uint32_t bit_rate = 0;       // kbit/s
  uint16_t padding_bytes = 0;  // 0 when the frames are not padded
  uint16_t flags = 0;
  Mpeg1AudioVersion version = Mpeg1VersionUndefined;
  Mpeg1AudioLayer layer = Mpeg1LayerUndefined;
  Mpeg1AudioMode mode = Mpeg1Stereo;
  Mpeg1AudioEmphasis emphasis = Mpeg1EmphasisNone;

  // Every field zero, the layer included.
  void DefaultSetup() { *this = Mpeg1AudioCodecParameters(); }
  void GetToJson(JSON::Value& json) const;
  // True when "Layer" names this object's layer and every flag is known; the layer is kept.
  bool SetFromJson(const JSON::Value& json);
  std::wstring GetDecriptionString() const;
};

class Mp2AudioCodecParameters : public CodecParameters, public Mpeg1AudioCodecParameters {
 public:
  Mp2AudioCodecParameters() { layer = Mpeg1Layer2; }
  std::shared_ptr<CodecParameters> Clone() const override {
    return std::make_shared<Mp2AudioCodecParameters>(*this);
  }
  void GetToJson(JSON::Value& json) const override { Mpeg1AudioCodecParameters::GetToJson(json); }
  bool SetFromJson(const JSON::Value& json) override {
    return Mpeg1AudioCodecParameters::SetFromJson(json);
  }
  std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
  operator Mp2AudioCodecParameters*() override { return this; }
};

class Mp3AudioCodecParameters : public CodecParameters, public Mpeg1AudioCodecParameters {
 public:
  Mp3AudioCodecParameters() { layer = Mpeg1Layer3; }
  std::shared_ptr<CodecParameters> Clone() const override {
    return std::make_shared<Mp3AudioCodecParameters>(*this);
  }
  void GetToJson(JSON::Value& json) const override { Mpeg1AudioCodecParameters::GetToJson(json); }
  bool SetFromJson(const JSON::Value& json) override {
    return Mpeg1AudioCodecParameters::SetFromJson(json);
  }
  std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
  operator Mp3AudioCodecParameters*() override { return this; }
};

}  // namespace media
