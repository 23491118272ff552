// audio_encoder.h
//
// The processing stage at the end of a chain that turns PCM of one stream into coded audio:
// PCM units are pulled from the source, fed to a codec at most one codec frame at a time, and
// every codec call that produced bytes leaves as one buffer in the coded target format. Output
// positions count the coded frames. On the stream's end unit the codec is flushed into one
// more buffer, then the end unit follows.
//
//   auto enc = media::CreateAudioStreamEncoder(media::AudioCodecMP3);
//   enc->ConnectMediaSource(pcmSource);
//   enc->SetupAudioEncoder(target);               // MP3, 44100 Hz, 2 channels
//   media::MediaBuffer coded = enc->GetMediaData();
//
// Driven by one thread at a time; no locks.
#pragma once

#include <deque>
#include <memory>

#include "media/media_interfaces.h"
#include "media/mpeg/mpeg_encoder.h"
#include "media/mpeg/mpeg_frame_counter.h"
#include "media/processing/internal/single_stream_stage.h"

namespace media {

// An encoder for MP2 and MP3; empty for every other type.
std::shared_ptr<IAudioStreamEncoder> CreateAudioStreamEncoder(AudioCodecType type);

class AudioEncoderBase : public impl::SingleStreamStage<IAudioStreamEncoder> {
 public:
  MediaBuffer GetMediaData() override;
  // Interleaved PCM only: the conversion into the codec's type copies no planar layout.
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID id) override;
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) override {
    return SampleCounter(0);
  }
  void ClearProcessingState() override;
  bool SetupAudioEncoder(std::shared_ptr<const AudioFormat> target) override;
  std::shared_ptr<AudioFormat> QueryEncoderAudioFormat() override;

  // The PCM type the codec is fed with; 0 before a successful setup.
  AudioCodecType GetEncoderInputType() const { return _inputType; }

 protected:
  void _ResetStage() override;
  void _SourceChanged() override { ClearProcessingState(); }
  virtual void _CleanupEncoder() = 0;
  virtual bool _SetupEncoder(const AudioFormat& target) = 0;
  virtual void _ResetEncoderState() = 0;
  // PCM types the codec takes, ending with AudioCodecUndefined.
  virtual const AudioCodecType* _GetSupportedSampleFormatList() = 0;
  // Frames consumed from `offset` on; at least 1 while offset is inside the buffer.
  virtual SampleCounter _AddSamplesToEncoder(const AudioBuffer& buffer, SampleCounter offset) = 0;
  // What the codec still holds, as the next buffers of _GetDataFromEncoder.
  virtual void _FlushEncoder() = 0;
  virtual AudioBufferPtr _GetDataFromEncoder() = 0;

  AudioBufferPtr _CreateOutputAudioBuffer(unsigned long bytes);
  void _AdvanceOutputPosition(SampleCounter frames);

 private:
  AudioCodecType _ChooseInputType(AudioCodecType requested);
  void _Encode(const AudioBuffer& pcm);
  void _CollectOutput();
  void _EndOfStream();

  AudioCodecType _requestedType = AudioCodecUndefined;
  AudioCodecType _inputType = AudioCodecUndefined;
  std::shared_ptr<const AudioFormat> _format;
  SampleCounter _position{0};
  bool _fed = false;  // samples went to the codec since the last end or reset
  AudioBufferPtr _interim;
  std::deque<MediaBuffer> _queue;
};

class AudioEncoderMpeg1 : public AudioEncoderBase {
 public:
  ~AudioEncoderMpeg1() override = default;

  uint64_t GetFrameSize() const { return _frameSize; }
  const MPEG::Encoder* GetCodec() const { return _codec.get(); }

 protected:
  void _CleanupEncoder() override;
  bool _SetupEncoder(const AudioFormat& target) override;
  void _ResetEncoderState() override;
  const AudioCodecType* _GetSupportedSampleFormatList() override;
  SampleCounter _AddSamplesToEncoder(const AudioBuffer& buffer, SampleCounter offset) override;
  void _FlushEncoder() override;
  AudioBufferPtr _GetDataFromEncoder() override;

 private:
  // Space behind the pending buffer's data, making a pending buffer when there is none.
  std::pair<unsigned char*, unsigned> _OutputSpace(unsigned bytesWanted);
  void _Commit(int code, unsigned written);

  std::unique_ptr<MPEG::Encoder> _codec;
  uint64_t _frameSize = 0;
  AudioBufferPtr _pending;
  impl::MpegFrameCounter _frames;
};

extern const AudioCodecType supported_encoder_formats[3];

}  // namespace media
