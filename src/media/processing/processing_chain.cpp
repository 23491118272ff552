#include "media/processing/processing_chain.h"

#include <optional>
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

// What the chain converts between, read once from the two formats.
struct Ends {
  AudioCodecType fromType, toType;
  unsigned fromRate, toRate;
  unsigned fromChannels, toChannels;
  bool compressedTarget;
};

std::optional<Ends> ReadEnds(const AudioFormat* from, const AudioFormat* to) {
  if (!from || !to) return std::nullopt;
  const Ends e{from->GetCodecType(),       to->GetCodecType(),         from->GetSampleFrequency(),
               to->GetSampleFrequency(),   from->GetNumberOfChannels(), to->GetNumberOfChannels(),
               IsCompressedAudioType(to->GetCodecType())};
  if (!IsKnownType(e.fromType) || !IsKnownType(e.toType) || !IsDeliverable(e.toType) || e.fromRate == 0 ||
      e.toRate == 0 || e.fromChannels == 0 || e.toChannels == 0)
    return std::nullopt;
  return e;
}

// The stages made so far, in connection order, all on one stream.
class Stages {
 public:
  explicit Stages(const MediaStreamID& stream) : _stream(stream) {}
  const MediaStreamID& Stream() const { return _stream; }

  // The stage set to the stream and appended; empty when there is none.
  template <class Stage>
  std::shared_ptr<Stage> Add(std::shared_ptr<Stage> stage) {
    if (!stage) return stage;
    stage->SelectStreamToProcess(_stream, MediaTypeAudio);
    _list.push_back(stage);
    return stage;
  }
  // The encoder takes the first audio stream it sees.
  void AddUnselected(std::shared_ptr<IMediaProcessor> stage) { _list.push_back(std::move(stage)); }

  // Connects the stages one behind the other; the last is the head.
  std::shared_ptr<IMediaSource> ConnectBehind(std::shared_ptr<IMediaSource> source) {
    for (const auto& stage : _list) {
      stage->ConnectMediaSource(source);
      source = stage;
    }
    return source;
  }

 private:
  MediaStreamID _stream;
  std::vector<std::shared_ptr<IMediaProcessor>> _list;
};

// Each step adds its stage when the ends call for it and gives the PCM type it hands on;
// nothing when its stage cannot be made or set up.
using Step = std::optional<AudioCodecType>;

// Coded input is decoded to a type the later steps need no conversion for; PCM passes as it is.
Step Decode(const Ends& e, Stages& stages) {
  if (!IsCompressedAudioType(e.fromType)) return e.fromType;
  auto decoder = stages.Add(CreateAudioStreamDecoder(e.fromType));
  if (!decoder) return std::nullopt;
  const bool wide = e.toType == AudioCodecPCM64Float || e.compressedTarget || e.fromRate != e.toRate;
  const AudioCodecType wanted = wide                               ? AudioCodecPCM64Float
                                : e.fromChannels == e.toChannels ? e.toType
                                                                 : AudioCodecPCM32Float;
  const AudioCodecType decoded = decoder->SuggestAudioFormat(wanted, stages.Stream());
  if (decoded == AudioCodecUndefined) return std::nullopt;
  return decoded;
}

// Channels are dropped before resampling, so the resampler has fewer to work on.
Step Downmix(const Ends& e, AudioCodecType in, Stages& stages) {
  if (e.fromChannels <= e.toChannels) return in;
  auto mixer = stages.Add(CreateAudioStreamChannelMixer(ChannelMixerStandard));
  if (!mixer) return std::nullopt;
  const AudioCodecType wanted = e.fromRate != e.toRate               ? AudioCodecPCM64Float
                                : GetPcmFormatInfo(e.toType).is_float ? e.toType
                                                                      : SelectPcmFloatCodecType(in);
  const AudioCodecType mixed = mixer->SuggestAudioFormat(wanted, stages.Stream());
  if (!mixer->SetupChannelMixing(e.fromChannels, e.toChannels, e.fromRate)) return std::nullopt;
  return mixed;
}

Step Resample(const Ends& e, AudioCodecType in, Stages& stages) {
  if (e.fromRate == e.toRate) return in;
  auto resampler = stages.Add(CreateAudioStreamResampler());
  if (!resampler) return std::nullopt;
  const AudioCodecType resampled = resampler->SuggestAudioFormat(AudioCodecPCM64Float, stages.Stream());
  const unsigned channels = e.fromChannels > e.toChannels ? e.toChannels : e.fromChannels;
  if (!resampler->SetupResampling(channels, e.fromRate, e.toRate)) return std::nullopt;
  return resampled;
}

// Channels are added after resampling, so the resampler has fewer to work on.
Step Upmix(const Ends& e, AudioCodecType in, Stages& stages) {
  if (e.fromChannels >= e.toChannels) return in;
  auto mixer = stages.Add(CreateAudioStreamChannelMixer(ChannelMixerStandard));
  if (!mixer) return std::nullopt;
  const AudioCodecType mixed = mixer->SuggestAudioFormat(SelectPcmFloatCodecType(in), stages.Stream());
  if (!mixer->SetupChannelMixing(e.fromChannels, e.toChannels, e.toRate)) return std::nullopt;
  return mixed;
}

// The encoder must take the PCM type as it comes: nothing converts in front of it.
bool Encode(const Ends& e, std::shared_ptr<const AudioFormat> to, AudioCodecType in, Stages& stages) {
  auto encoder = CreateAudioStreamEncoder(e.toType);
  if (!encoder) return false;
  const AudioCodecType accepted = encoder->SuggestAudioFormat(in, stages.Stream());
  if (accepted == AudioCodecUndefined || accepted != in || !encoder->SetupAudioEncoder(std::move(to)))
    return false;
  stages.AddUnselected(std::move(encoder));
  return true;
}

// A PCM target of another sample type gets a copier at the head.
std::shared_ptr<IMediaSource> ConvertSampleType(std::shared_ptr<IMediaSource> head, AudioCodecType target,
                                                const MediaStreamID& stream) {
  auto copier = CreateCopyConvertMediaProcessor();
  copier->SelectStreamToProcess(stream, MediaTypeAudio);
  copier->SuggestAudioFormat(target, stream);
  copier->ConnectMediaSource(std::move(head));
  return copier;
}

}  // namespace

ProcessingChain CreateAudioProcessingChain(std::shared_ptr<const AudioFormat> from,
                                           std::shared_ptr<const AudioFormat> to, MediaStreamID stream,
                                           std::shared_ptr<IMediaSource> source) {
  const std::optional<Ends> ends = ReadEnds(from.get(), to.get());
  if (!ends) return kFailed;
  Stages stages(stream);
  const Step decodedType = Decode(*ends, stages);
  if (!decodedType) return kFailed;
  const Step downmixedType = Downmix(*ends, *decodedType, stages);
  if (!downmixedType) return kFailed;
  // At the target rate, with at most the target's channels.
  const Step resampledType = Resample(*ends, *downmixedType, stages);
  if (!resampledType) return kFailed;
  // The type the last PCM stage hands on.
  const Step pcmOutType = Upmix(*ends, *resampledType, stages);
  if (!pcmOutType) return kFailed;
  if (ends->compressedTarget && !Encode(*ends, to, *pcmOutType, stages)) return kFailed;
  if (!IsPcmAudioType(*decodedType) || !IsPcmAudioType(*resampledType) || !IsPcmAudioType(*pcmOutType))
    return kFailed;

  std::shared_ptr<IMediaSource> head = stages.ConnectBehind(std::move(source));
  if (!ends->compressedTarget && *pcmOutType != ends->toType)
    head = ConvertSampleType(std::move(head), ends->toType, stream);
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
