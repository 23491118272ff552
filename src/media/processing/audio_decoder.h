// audio_decoder.h
//
// The processing stage that turns coded audio of one stream into PCM: coded units are pulled
// from the source, their bytes fed to a codec, and PCM leaves in buffers of a fixed frame count
// whose positions continue from the first coded unit. The PCM type is negotiated before
// decoding starts. On the stream's end unit the partly filled buffer is emitted, then the end
// unit; the next unit starts a new run.
//
//   auto dec = media::CreateAudioStreamDecoder(media::AudioCodecMP3);
//   dec->ConnectMediaSource(file);
//   dec->SuggestAudioFormat(media::AudioCodecPCM16Fixed, stream);
//   media::MediaBuffer pcm = dec->GetMediaData();   // empty: nothing decoded now
//
// Driven by one thread at a time; no locks.
#pragma once

#include <memory>

#include "media/media_interfaces.h"
#include "media/mpeg/mpeg_decoder.h"
#include "media/processing/internal/single_stream_stage.h"

namespace media {

// A decoder for MP2 and MP3; empty for every other type.
std::shared_ptr<IAudioStreamDecoder> CreateAudioStreamDecoder(AudioCodecType type);

class AudioDecoderBase : public impl::SingleStreamStage<IAudioStreamDecoder> {
 public:
  MediaBuffer GetMediaData() override;
  // PCM interleaved native-order types only, before decoding starts.
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID id) override;
  // Sizes of 0, below 0 or above 2^20 frames are refused: the size stays.
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
  void ClearProcessingState() override;
  bool SetupAudioDecoder(std::shared_ptr<const AudioFormat>) override { return true; }

 protected:
  void _SourceChanged() override { ClearProcessingState(); }
  void _ResetStage() override;
  virtual void _ResetDecoder() = 0;
  // PCM types the codec writes, most precise first, ending with AudioCodecUndefined.
  virtual const AudioCodecType* _GetSupportedSampleFormatList() = 0;
  virtual void _AddBytesToDecoder(const AudioBuffer& coded) = 0;
  // Frames decoded into buffer at frame offset, at most count.
  virtual SampleCounter _AddSamplesToBuffer(AudioBuffer& buffer, const SampleCounter& offset,
                                            const SampleCounter& count, AudioCodecType type) = 0;

 private:
  void _SetupOutputFormat(unsigned rate, unsigned channels);
  AudioCodecType _ChooseDecoderType(AudioCodecType requested);
  MediaBuffer _Emit();
  MediaBuffer _EndOfStream();

  AudioCodecType _decoderType = AudioCodecPCM32Float;
  AudioCodecType _requestedType = AudioCodecPCM32Float;
  std::shared_ptr<AudioFormat> _decoderFormat;
  std::shared_ptr<AudioFormat> _outputFormat;
  SampleCounter _bufferSize{4608};
  AudioBufferPtr _current;
  SampleCounter _filled{0};
  SampleCounter _nextPosition{0};
  MediaBuffer _pendingEnd;  // the end unit, due after the partial buffer went out
};

class AudioDecoderMpeg1 : public AudioDecoderBase {
 public:
  AudioDecoderMpeg1() : _codec(MPEG::Decoder::Create(nullptr)) {}

 protected:
  void _ResetDecoder() override;
  const AudioCodecType* _GetSupportedSampleFormatList() override;
  void _AddBytesToDecoder(const AudioBuffer& coded) override;
  SampleCounter _AddSamplesToBuffer(AudioBuffer& buffer, const SampleCounter& offset,
                                    const SampleCounter& count, AudioCodecType type) override;

 private:
  std::unique_ptr<MPEG::Decoder> _codec;
};

extern const AudioCodecType supported_decoded_formats[5];

}  // namespace media
