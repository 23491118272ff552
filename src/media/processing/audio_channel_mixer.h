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

#include "media/processing/internal/stream_selector.h"
#include "media/library_init.h"
#include "media/media_interfaces.h"

namespace media {

enum ChannelMixerType : uint32_t { ChannelMixerUndefined = 0, ChannelMixerStandard = 1 };

// Empty for any type but ChannelMixerStandard.
std::shared_ptr<IAudioStreamChannelMixer> CreateAudioStreamChannelMixer(ChannelMixerType type);

class AudioStreamChannelMixerBase : public IAudioStreamChannelMixer, private impl::LibraryInitTerm {
 public:
  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID id) override;
  VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecUndefined; }
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
  void Reset() override;
  void ClearProcessingState() override {}
  void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
  std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
  void SelectStreamToProcess(MediaStreamID id, MediaType type) override;
  // Each non-zero argument replaces the stored value; true when output channels are set.
  bool SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels, uint32_t sampleRate) override;

 protected:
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
  bool _IsMyStream(const MediaStreamID& id) { return _stream.Matches(id); }
  bool _IsMyBuffer(const MediaBuffer& unit) { return _stream.MatchesUnit(unit); }

  std::shared_ptr<IMediaSource> _source;
  impl::StreamSelector _stream;
  bool _setupNeeded = true;
};

class AudioStreamChannelMixer : public AudioStreamChannelMixerBase {
 protected:
  AudioBufferPtr _PerformChannelMixing(const AudioBuffer& input) override;

 private:
  AudioBufferPtr _DownmixFiveOne(const AudioBuffer& input, SampleCounter frames);
};

}  // namespace media
