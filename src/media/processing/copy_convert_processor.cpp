/*
 * Passes media units from a source to the caller, either untouched or with the audio of one stream
 * copied into a buffer of another PCM sample type. The converting stage pulls a unit, returns it
 * as it is when it is not for conversion, and otherwise allocates, copies and restores the
 * position. The output format is cached between units; choosing a new sample type or resetting the
 * stage discards it, and the next converted unit builds it again.
 */
#include "media/processing/copy_convert_processor.h"

namespace media {

std::shared_ptr<IMediaProcessor> CreateTransparentMediaProcessor() {
  return std::make_shared<TransparentMediaProcessor>();
}

std::shared_ptr<IMediaProcessor> CreateCopyConvertMediaProcessor() {
  return std::make_shared<CopyConvertMediaProcessor>();
}

namespace impl {
// A copy that reports any other number of frames is replaced as a whole: the length is set back to
// the full frame count and the buffer cleared from frame 0, so a partial copy does not survive.
void CopySamplesOrSilence(AudioBuffer& dst, const AudioBuffer& src, SampleCounter frames) {
  if (dst.CopyAudioSamplesFrom(src) == frames) return;
  dst.SetPcmSampleSize(frames, false);
  dst.ClearAudioSamples(SampleCounter(0), frames);
}
}  // namespace impl

// ---- Transparent ---------------------------------------------------------------------------

MediaBuffer TransparentMediaProcessor::GetMediaData() {
  // With no source connected, each call answers with an empty or undefined value instead of
  // failing.
  return _source ? _source->GetMediaData() : MediaBuffer();
}

AudioCodecType TransparentMediaProcessor::SuggestAudioFormat(AudioCodecType type, MediaStreamID id) {
  return _source ? _source->SuggestAudioFormat(type, id) : AudioCodecUndefined;
}

VideoCodecType TransparentMediaProcessor::SuggestVideoFormat(VideoCodecType type, MediaStreamID id) {
  return _source ? _source->SuggestVideoFormat(type, id) : VideoCodecUndefined;
}

SampleCounter TransparentMediaProcessor::SuggestAudioBufferSampleSize(SampleCounter frames,
                                                                      MediaStreamID id) {
  return _source ? _source->SuggestAudioBufferSampleSize(frames, id) : SampleCounter(0);
}

// ---- Copy-convert --------------------------------------------------------------------------

MediaBuffer CopyConvertMediaProcessor::GetMediaData() {
  if (!_source) return MediaBuffer();
  MediaBuffer in = _source->GetMediaData();
  // These units go on as the same objects, without a copy.
  if (!_IsMyBuffer(in) || IsStreamEndUnit(in)) return in;
  const auto inFormat = in.audio->GetAudioFormatPtr();
  if (!inFormat) return in;
  MediaBuffer out;
  out.streamId = in.streamId;
  out.video = in.video;
  // Built from the first converted unit, whose rate and channel count it takes over.
  if (!_outputFormat) {
    _outputFormat = std::make_shared<AudioFormat>(_codecType, inFormat->GetSampleFrequency(),
                                                  inFormat->GetNumberOfChannels(), nullptr);
  }
  const SampleCounter frames = in.audio->GetNumPcmSamples();
  out.audio = AudioBuffer::Allocate(std::shared_ptr<const AudioFormat>(_outputFormat), frames);
  // If allocation gives nothing, the unit still goes out with its identity and video but without
  // audio.
  if (out.audio) {
    impl::CopySamplesOrSilence(*out.audio, *in.audio, frames);
    // The counter can be copied as it stands because the rate is carried over: 777 in is 777 out.
    out.audio->SetAudioPositionCounter(in.audio->GetAudioPositionCounter());
  }
  return out;
}

AudioCodecType CopyConvertMediaProcessor::SuggestAudioFormat(AudioCodecType type, MediaStreamID id) {
  // An undefined type is a question, not a request: it reports the current target for the selected
  // stream and changes nothing. It must be handled before the PCM test, which would otherwise
  // refuse it.
  if (type == AudioCodecUndefined) return _stream.IsSelected(id) ? _codecType : AudioCodecUndefined;
  if (!IsPcmAudioType(type) || !_IsMyStream(id)) return AudioCodecUndefined;
  _codecType = type;
  // Without this the next unit would still be allocated in the previous sample type.
  _outputFormat.reset();
  return type;
}

SampleCounter CopyConvertMediaProcessor::SuggestAudioBufferSampleSize(SampleCounter frames,
                                                                      MediaStreamID id) {
  return _SourceBufferSize(frames, id);
}

void CopyConvertMediaProcessor::_ResetStage() {
  _outputFormat.reset();
  _codecType = AudioCodecPCM32Float;
}

void CopyConvertMediaProcessor::SelectStreamToProcess(MediaStreamID id, MediaType type) {
  // A selection for another media type leaves the audio stream as it was.
  if (type == MediaTypeAudio) _stream.SelectShared(id);
}

}  // namespace media
