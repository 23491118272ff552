// audio_stream_resampler.h
//
// The processing stage that changes the sample rate of one PCM stream through the soxr
// resampler. Input units of the stream are fed as they come; output leaves in buffers of a
// fixed frame count at a continuous position anchored on the first input unit after a set-up.
// On the stream's end unit the resampler is flushed, the rest goes out in buffers of at most
// the buffer size, and the end unit follows; the next input starts a fresh set-up.
//
//   auto rs = media::CreateAudioStreamResampler();
//   rs->ConnectMediaSource(upstream);
//   rs->SelectStreamToProcess(stream, media::MediaTypeAudio);
//   rs->SuggestAudioFormat(media::AudioCodecPCM32Float, stream);
//   rs->SetupResampling(2, 44100, 48000);
//
// Driven by one thread at a time; no locks.
#pragma once

#include <memory>
#include <vector>

#include "dsp/audio_resampler.h"
#include "media/media_interfaces.h"
#include "media/processing/internal/single_stream_stage.h"

namespace media {

std::shared_ptr<IAudioStreamResampler> CreateAudioStreamResampler();

class AudioStreamResamplerBySoXr : public impl::SingleStreamStage<IAudioStreamResampler> {
 public:
  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID id) override;
  // Sizes of 0, below 0 or above 2^20 frames are refused: the size stays.
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
  void ClearProcessingState() override;
  bool SetupResampling(uint32_t channels, uint32_t inputRate, uint32_t outputRate) override;

 private:
  void _ResetStage() override;
  void _SourceChanged() override {
    if (_source) _setupNeeded = true;
  }
  bool _ImplementResamplerSetup();
  bool _Feed(const AudioBuffer& input);
  MediaBuffer _Emit(unsigned long frames);

  uint32_t _inputRate = 0;
  uint32_t _outputRate = 0;
  uint32_t _channels = 0;
  AudioCodecType _codecType = AudioCodecPCM32Float;
  SampleCounter _bufferSize{1024};
  std::shared_ptr<AudioFormat> _outputFormat;
  SampleCounter _outputPosition{0};
  std::shared_ptr<dsp::IAudioResampler> _resampler;
  uint32_t _workingBits = 32;
  bool _workingIsFloat = true;
  bool _setupNeeded = true;
  bool _anchorNeeded = true;
  bool _draining = false;  // the end unit arrived: emitting what the flush gave
  std::vector<unsigned char> _scratch;  // input converted to the working type
};

}  // namespace media
