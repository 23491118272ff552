// lavx_codec_params.h
//
// Codec parameters kept as a private copy of FFmpeg's AVCodecParameters record: the holders,
// the two generic classes for codecs without a class of their own, and the JSON form of the
// record ("lavc-codecpars": {"common", "video" or "audio", "extradata"}).
//
//   media::LavxAudioCodecParameters pars;
//   pars.SetAvCodecParameters(*stream->codecpar);   // own copy; the stream may go
//   pars.GetToJson(json);                           // {"data":{"lavc-codecpars":{...}}}
//
// Keys are those of FFmpeg 4.4; numbers are the linked FFmpeg's. The channel layout is
// written from the native-order mask of the record's channel layout. No locks inside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/format/media_format.h"

struct AVCodecParameters;

namespace media {

namespace lavx {
// Writes the record into json["common"], and json["video"] or json["audio"] when asked, and
// json["extradata"] when the record has some.
void AVCodecParameters_GetToJson(JSON::Value& json, const AVCodecParameters& par, bool video,
                                 bool audio);
// Fills the record from the sections present; false when "extradata" is not a usable array.
bool AVCodecParameters_SetFromJson(AVCodecParameters& par, const JSON::Value& json);
}  // namespace lavx

// Owns at most one FFmpeg record; the cached values mirror it whenever one is set or read.
class LavxCodecParametersBlock {
 public:
  LavxCodecParametersBlock() = default;
  LavxCodecParametersBlock(const LavxCodecParametersBlock& other);
  LavxCodecParametersBlock& operator=(const LavxCodecParametersBlock& other);
  ~LavxCodecParametersBlock();

  // Copies src into a block of its own; no block when FFmpeg cannot allocate or copy.
  bool SetBlock(const AVCodecParameters& src);
  // A fresh block with FFmpeg's defaults, filled from json["lavc-codecpars"] when present.
  void SetBlockFromJson(const JSON::Value& json);
  void FreeBlock();
  const AVCodecParameters* Block() const { return _block; }
  // Writes {"lavc-codecpars": record}; without a block the value becomes {}.
  void WriteBlock(JSON::Value& json, bool video) const;
  std::wstring CodecName() const;

 private:
  AVCodecParameters* _block = nullptr;
};

struct LavxAudioCodecParametersData {
  LavxCodecParametersBlock av_codec_pars;
  int64_t bit_rate = 0;

  void SetAvCodecParameters(const AVCodecParameters& src);
  void SetCommonFieldsFromAvCodecPars();
  void FreeAvCodecParameters() { av_codec_pars.FreeBlock(); }
  void DefaultSetup() { FreeAvCodecParameters(); }
  void GetToJson(JSON::Value& json) const { av_codec_pars.WriteBlock(json, false); }
  bool SetFromJson(const JSON::Value& json);
  // "lavc:<codec>; bitrate=<n>"; empty without a block.
  std::wstring GetDecriptionString() const;
};

struct LavxVideoCodecParametersData {
  LavxCodecParametersBlock av_codec_pars;
  int64_t bit_rate = 0;
  int32_t profile = 0;
  int32_t level = 0;

  void SetAvCodecParameters(const AVCodecParameters& src);
  void SetCommonFieldsFromAvCodecPars();
  void FreeAvCodecParameters() { av_codec_pars.FreeBlock(); }
  void DefaultSetup() { FreeAvCodecParameters(); }
  void GetToJson(JSON::Value& json) const { av_codec_pars.WriteBlock(json, true); }
  bool SetFromJson(const JSON::Value& json);
  // "lavc:<codec>; bitrate=<n>; profile=<p>; level=<l>"; empty without a block.
  std::wstring GetDecriptionString() const;
};

// The generic classes wrap the record one level deeper: {"data": {"lavc-codecpars": ...}}.
class LavxAudioCodecParameters : public CodecParameters, public LavxAudioCodecParametersData {
 public:
  std::shared_ptr<CodecParameters> Clone() const override {
    return std::make_shared<LavxAudioCodecParameters>(*this);
  }
  void GetToJson(JSON::Value& json) const override {
    LavxAudioCodecParametersData::GetToJson(json[L"data"]);
  }
  bool SetFromJson(const JSON::Value& json) override;
  std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
  operator LavxAudioCodecParameters*() override { return this; }
};

class LavxVideoCodecParameters : public CodecParameters, public LavxVideoCodecParametersData {
 public:
  std::shared_ptr<CodecParameters> Clone() const override {
    return std::make_shared<LavxVideoCodecParameters>(*this);
  }
  void GetToJson(JSON::Value& json) const override {
    LavxVideoCodecParametersData::GetToJson(json[L"data"]);
  }
  bool SetFromJson(const JSON::Value& json) override;
  std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
  operator LavxVideoCodecParameters*() override { return this; }
};

}  // namespace media
