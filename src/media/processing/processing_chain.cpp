#include "media/processing/processing_chain.h"

#include <vector>

#include "media/processing/audio_channel_mixer.h"
#include "media/processing/audio_decoder.h"
#include "media/processing/audio_encoder.h"
#include "media/processing/audio_stream_resampler.h"
#include "media/processing/copy_convert_processor.h"

namespace media {

namespace {

bool IsKnownType(AudioCodecType t) { return IsPcmAudioType(t) || IsCompressedAudioType(t); }

// The copier would hand out silence for a layout or byte order it cannot convert.
bool IsDeliverable(AudioCodecType t) {
  return IsCompressedAudioType(t) || (!IsPcmPlanarAudioType(t) && !GetPcmFormatInfo(t).is_msb_first);
}

const ProcessingChain kFailed{nullptr, false};

}  // namespace

ProcessingChain CreateAudioProcessingChain(std::shared_ptr<const AudioFormat> from,
                                           std::shared_ptr<const AudioFormat> to, MediaStreamID stream,
                                           std::shared_ptr<IMediaSource> source) {
  if (!from || !to) return kFailed;
  const AudioCodecType F = from->GetCodecType(), T = to->GetCodecType();
  const unsigned Rf = from->GetSampleFrequency(), Rt = to->GetSampleFrequency();
  const unsigned Cf = from->GetNumberOfChannels(), Ct = to->GetNumberOfChannels();
  if (!IsKnownType(F) || !IsKnownType(T) || !IsDeliverable(T) || Rf == 0 || Rt == 0 || Cf == 0 || Ct == 0)
    return kFailed;
  const bool compressedTarget = IsCompressedAudioType(T);
  std::vector<std::shared_ptr<IMediaProcessor>> stages;  // in connection order
  auto setUp = [&](const std::shared_ptr<IMediaProcessor>& stage) {
    stage->SelectStreamToProcess(stream, MediaTypeAudio);
    stages.push_back(stage);
  };

  AudioCodecType t2 = F;
  if (IsCompressedAudioType(F)) {
    auto decoder = CreateAudioStreamDecoder(F);
    if (!decoder) return kFailed;
    setUp(decoder);
    const AudioCodecType wanted = (T == AudioCodecPCM64Float || compressedTarget || Rf != Rt)
                                      ? AudioCodecPCM64Float
                                  : Cf == Ct ? T
                                             : AudioCodecPCM32Float;
    t2 = decoder->SuggestAudioFormat(wanted, stream);
    if (t2 == AudioCodecUndefined) return kFailed;
  }
  AudioCodecType t4 = t2;
  if (Cf > Ct) {
    auto mixer = CreateAudioStreamChannelMixer(ChannelMixerStandard);
    if (!mixer) return kFailed;
    setUp(mixer);
    const AudioCodecType wanted = Rf != Rt                       ? AudioCodecPCM64Float
                                  : GetPcmFormatInfo(T).is_float ? T
                                                                 : SelectPcmFloatCodecType(t2);
    t4 = mixer->SuggestAudioFormat(wanted, stream);
    if (!mixer->SetupChannelMixing(Cf, Ct, Rf)) return kFailed;
  }
  if (Rf != Rt) {
    auto resampler = CreateAudioStreamResampler();
    if (!resampler) return kFailed;
    setUp(resampler);
    t4 = resampler->SuggestAudioFormat(AudioCodecPCM64Float, stream);
    if (!resampler->SetupResampling(Cf > Ct ? Ct : Cf, Rf, Rt)) return kFailed;
  }
  AudioCodecType t5 = t4;
  if (Cf < Ct) {
    auto mixer = CreateAudioStreamChannelMixer(ChannelMixerStandard);
    if (!mixer) return kFailed;
    setUp(mixer);
    t5 = mixer->SuggestAudioFormat(SelectPcmFloatCodecType(t4), stream);
    if (!mixer->SetupChannelMixing(Cf, Ct, Rt)) return kFailed;
  }
  if (compressedTarget) {
    auto encoder = CreateAudioStreamEncoder(T);
    if (!encoder) return kFailed;
    const AudioCodecType accepted = encoder->SuggestAudioFormat(t5, stream);
    if (accepted == AudioCodecUndefined || accepted != t5 || !encoder->SetupAudioEncoder(to)) return kFailed;
    stages.push_back(encoder);
  }
  if (!IsPcmAudioType(t2) || !IsPcmAudioType(t4) || !IsPcmAudioType(t5)) return kFailed;

  std::shared_ptr<IMediaSource> head = std::move(source);
  for (const auto& stage : stages) {
    stage->ConnectMediaSource(head);
    head = stage;
  }
  if (!compressedTarget && t5 != T) {
    auto copier = CreateCopyConvertMediaProcessor();
    copier->SelectStreamToProcess(stream, MediaTypeAudio);
    copier->SuggestAudioFormat(T, stream);
    copier->ConnectMediaSource(head);
    head = copier;
  }
  return {head, true};
}

ProcessingChain CreateVideoProcessingChain(std::shared_ptr<const VideoFormat> from,
                                           std::shared_ptr<const VideoFormat> to, MediaStreamID stream,
                                           std::shared_ptr<IMediaSource> source) {
  if (!from || !to || stream.IsCleared() || from->GetCodecType() != to->GetCodecType() ||
      from->GetFrameRate() != to->GetFrameRate())
    return kFailed;
  return {std::move(source), true};
}

}  // namespace media
