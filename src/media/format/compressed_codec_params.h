// compressed_codec_params.h
//
// One codec-parameter class per compressed codec with FFmpeg parameters (AAC, AC-3, MPEG-2,
// MPEG-4 part 2, H.264, H.265), so that a format read back from JSON gets parameters of the
// right class. All behaviour is the FFmpeg holders'; the record is written straight into the
// value given: {"lavc-codecpars": record} ({} without a record).
//
//   auto pars = media::AudioFormat::CreateCodecParameters(media::AudioCodecAAC);
//   if (media::AacAudioCodecParameters* aac = *pars) aac->SetAvCodecParameters(*codecpar);
//
// No locks inside.
#pragma once

#include "media/format/lavx_codec_params.h"

namespace media {

#define VELMAR_MEDIA_LAVX_CLASS(Name, Holder)                                              \
  struct Name##Data : Holder {};                                                           \
  class Name : public CodecParameters, public Name##Data {                                 \
   public:                                                                                 \
    std::shared_ptr<CodecParameters> Clone() const override {                              \
      return std::make_shared<Name>(*this);                                                \
    }                                                                                      \
    void GetToJson(JSON::Value& json) const override { Name##Data::GetToJson(json); }      \
    bool SetFromJson(const JSON::Value& json) override { return Name##Data::SetFromJson(json); } \
    std::wstring GetCodecParamsDecriptionString() const override {                         \
      return Name##Data::GetDecriptionString();                                            \
    }                                                                                      \
    operator Name*() override { return this; }                                             \
  };

VELMAR_MEDIA_LAVX_CLASS(AC3AudioCodecParameters, LavxAudioCodecParametersData)
VELMAR_MEDIA_LAVX_CLASS(AacAudioCodecParameters, LavxAudioCodecParametersData)
VELMAR_MEDIA_LAVX_CLASS(Mpeg2VideoCodecParameters, LavxVideoCodecParametersData)
VELMAR_MEDIA_LAVX_CLASS(Mpeg4VideoCodecParameters, LavxVideoCodecParametersData)
VELMAR_MEDIA_LAVX_CLASS(H264VideoCodecParameters, LavxVideoCodecParametersData)
VELMAR_MEDIA_LAVX_CLASS(H265VideoCodecParameters, LavxVideoCodecParametersData)

#undef VELMAR_MEDIA_LAVX_CLASS

}  // namespace media
