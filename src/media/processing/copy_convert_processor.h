// copy_convert_processor.h
//
// Two small processors. The transparent one hands every unit of its source on unchanged; the
// copy-convert one copies the audio of one stream into a new buffer of another PCM sample type
// (same rate, channels, layout and position). Rate and channel count are the resampler's and
// the channel mixer's business.
//
//   auto conv = media::CreateCopyConvertMediaProcessor();
//   conv->ConnectMediaSource(upstream);
//   conv->SuggestAudioFormat(media::AudioCodecPCM16Fixed, stream);
//   media::MediaBuffer out = conv->GetMediaData();
//
// Driven by one thread at a time; no locks.
#pragma once

#include <memory>

#include "media/library_init.h"
#include "media/media_interfaces.h"
#include "media/processing/internal/single_stream_stage.h"

namespace media {

std::shared_ptr<IMediaProcessor> CreateTransparentMediaProcessor();
std::shared_ptr<IMediaProcessor> CreateCopyConvertMediaProcessor();

class TransparentMediaProcessor : public IMediaProcessor, private impl::LibraryInitTerm {
 public:
  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID id) override;
  VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID id) override;
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
  void Reset() override { _source.reset(); }
  void ClearProcessingState() override {}
  void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
  std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
  void SelectStreamToProcess(MediaStreamID, MediaType) override {}

 private:
  std::shared_ptr<IMediaSource> _source;
};

class CopyConvertMediaProcessor : public impl::SingleStreamStage<IMediaProcessor> {
 public:
  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID id) override;
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
  // Shares the identity it is given rather than copying it.
  void SelectStreamToProcess(MediaStreamID id, MediaType type) override;

 private:
  void _ResetStage() override;
  AudioCodecType _codecType = AudioCodecPCM32Float;
  std::shared_ptr<AudioFormat> _outputFormat;
};

namespace impl {
// Copies src into dst converting the sample type; frames no copy could write become silence,
// so pooled memory never leaves a stage.
void CopySamplesOrSilence(AudioBuffer& dst, const AudioBuffer& src, SampleCounter frames);
}  // namespace impl

}  // namespace media
