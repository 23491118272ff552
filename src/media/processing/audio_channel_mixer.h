// audio_channel_mixer.h
//
// The processing stage that changes the channel count of one PCM stream, unit by unit: each
// output buffer holds the input's frames at its position, mixed by fixed rules (average to
// mono, mono copied to every channel, extra channels silent or dropped, 5.1 folded to stereo).
// Mixing runs in a float type; the result is converted to the negotiated output type.
//
//   auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerStandard);
//   mixer->ConnectMediaSource(upstream);
//   mixer->SelectStreamToProcess(stream, media::MediaTypeAudio);
//   mixer->SetupChannelMixing(6, 2, 48000);
//
// Driven by one thread at a time; no locks.
#pragma once

#include <memory>

#include "media/media_interfaces.h"
#include "media/processing/internal/single_stream_stage.h"

namespace media {

enum ChannelMixerType : uint32_t { ChannelMixerUndefined = 0, ChannelMixerStandard = 1 };

// Empty for any type but ChannelMixerStandard.
std::shared_ptr<IAudioStreamChannelMixer> CreateAudioStreamChannelMixer(ChannelMixerType type);

class AudioStreamChannelMixerBase : public impl::SingleStreamStage<IAudioStreamChannelMixer> {
 public:
  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID id) override;
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
  // Each non-zero argument replaces the stored value; true when output channels are set.
  bool SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels, uint32_t sampleRate) override;

 protected:
  void _ResetStage() override;
  virtual AudioBufferPtr _PerformChannelMixing(const AudioBuffer& input) = 0;

  uint32_t _inputChannels = 0;
  uint32_t _outputChannels = 0;
  uint32_t _sampleRate = 0;
  AudioCodecType _mixingType = AudioCodecPCM32Float;
  AudioCodecType _outputType = AudioCodecPCM32Float;
  std::shared_ptr<const AudioFormat> _mixingFormat;
  std::shared_ptr<const AudioFormat> _monoFormat;
  std::shared_ptr<const AudioFormat> _outputFormat;

 private:
  bool _CompleteMixerSetup();

  bool _setupNeeded = true;
};

class AudioStreamChannelMixer : public AudioStreamChannelMixerBase {
 protected:
  AudioBufferPtr _PerformChannelMixing(const AudioBuffer& input) override;

 private:
  AudioBufferPtr _DownmixFiveOne(const AudioBuffer& input, SampleCounter frames);
};

}  // namespace media
