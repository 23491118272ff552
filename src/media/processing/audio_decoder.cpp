/*
 * Decodes one MPEG audio stream into PCM buffers of a set size. GetMediaData feeds coded units to
 * the codec and fills _current until it holds _bufferSize frames, then _Emit sends it on,
 * converted if the codec cannot produce the requested type. The first coded unit of a run fixes
 * rate, channels and start position; an end unit flushes the partial buffer and clears the run, so
 * the next unit begins another. The base class keeps this flow and AudioDecoderMpeg1 supplies the
 * codec calls. The output type has to be agreed between runs, as it is refused during one.
 */
#include "media/processing/audio_decoder.h"

#include <stdexcept>

#include "media/processing/copy_convert_processor.h"

namespace media {

namespace {
}

// The undefined entry ends the list for the loop in _ChooseDecoderType. The first entry is the
// fallback there, and when several types fit the last one wins, so the order matters.
const AudioCodecType supported_decoded_formats[5] = {AudioCodecPCM64Float, AudioCodecPCM32Float,
                                                     AudioCodecPCM32Fixed, AudioCodecPCM16Fixed,
                                                     AudioCodecUndefined};

std::shared_ptr<IAudioStreamDecoder> CreateAudioStreamDecoder(AudioCodecType type) {
  if (type != AudioCodecMP2 && type != AudioCodecMP3) return {};
  return std::make_shared<AudioDecoderMpeg1>();
}

// ---- Negotiation ---------------------------------------------------------------------------

AudioCodecType AudioDecoderBase::SuggestAudioFormat(AudioCodecType type, MediaStreamID id) {
  // An undefined type asks for the output type now in force, which is answered during a run too.
  if (type == AudioCodecUndefined) return _stream.IsSelected(id) ? _requestedType : AudioCodecUndefined;
  // Planar and MSB-first output would need a layout or byte-order conversion no buffer
  // operation makes: refused rather than delivered wrong.
  if (!IsPcmAudioType(type) || IsPcmPlanarAudioType(type) || GetPcmFormatInfo(type).is_msb_first ||
      _decoderFormat || !_IsMyStream(id))
    return AudioCodecUndefined;
  // Two types are kept: the codec writes _decoderType, and _Emit converts to _requestedType when
  // they differ.
  _decoderType = _ChooseDecoderType(type);
  _requestedType = type;
  return type;
}

// The codec's own type when it has the requested one, else the least precise that still holds
// the requested samples.
AudioCodecType AudioDecoderBase::_ChooseDecoderType(AudioCodecType requested) {
  const AudioCodecType* list = _GetSupportedSampleFormatList();
  const PcmFormatInfo& want = GetPcmFormatInfo(requested);
  // Stays the choice when nothing further down the list can hold the requested samples.
  AudioCodecType choice = list[0];
  for (int i = 0; list[i] != AudioCodecUndefined; ++i) {
    if (list[i] == requested) return requested;
    const PcmFormatInfo& e = GetPcmFormatInfo(list[i]);
    if (i == 0 || e.is_planar != want.is_planar || e.is_msb_first != want.is_msb_first) continue;
    // An integer type never stands in for a float request.
    if (!e.is_float && want.is_float) continue;
    // A 32-bit float spends 8 bits on its exponent, which leaves 24 bits of precision.
    const uint32_t precision = e.is_float ? e.bits_per_sample - 8 : e.bits_per_sample;
    // Later fits replace earlier ones: for 24-bit integers the 32-bit float fits first, then the
    // 32-bit integer takes its place, and 16 bits are too few.
    if (want.bits_per_sample <= precision) choice = list[i];
  }
  return choice;
}

SampleCounter AudioDecoderBase::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
  return _KeepBufferSize(frames, id, _bufferSize);
}

// ---- State ---------------------------------------------------------------------------------

void AudioDecoderBase::_ResetStage() {
  _decoderType = _requestedType = AudioCodecPCM32Float;
  _bufferSize = SampleCounter(4608);
  // The codec too: its input belongs to the run being dropped.
  ClearProcessingState();
}

// Ends a run but keeps the agreed types and the buffer size, so the next run gives the same kind
// of output. An empty _decoderFormat is what marks that no run is active.
void AudioDecoderBase::ClearProcessingState() {
  _decoderFormat.reset();
  _outputFormat.reset();
  _current = AudioBufferPtr();
  _filled = SampleCounter(0);
  _nextPosition = SampleCounter(0);
  _pendingEnd = MediaBuffer();
  _ResetDecoder();
}

void AudioDecoderBase::_SetupOutputFormat(unsigned rate, unsigned channels) {
  _decoderFormat = std::make_shared<AudioFormat>(_decoderType, rate, channels, nullptr);
  // Left empty when no conversion is needed; _EndOfStream then labels its end unit with the
  // decoder's format.
  _outputFormat.reset();
  if (_requestedType != _decoderType)
    _outputFormat = std::make_shared<AudioFormat>(_requestedType, rate, channels, nullptr);
}

// ---- Decoding ------------------------------------------------------------------------------

MediaBuffer AudioDecoderBase::GetMediaData() {
  // An end unit held back by _EndOfStream goes out before the source is read again, and the
  // exchange empties the slot so it is sent once.
  if (!_pendingEnd.IsEmpty()) return std::exchange(_pendingEnd, MediaBuffer());
  if (!_source) return MediaBuffer();
  if (!_decoderFormat) {
    MediaBuffer in = _GetSourceMediaData();
    // Until a run starts, whatever is not coded audio of this stream is handed on as it came.
    if (!in.audio || !in.audio->GetAudioFormatPtr() || !_IsMyStream(in.streamId)) return in;
    const auto coded = in.audio->GetAudioFormatPtr();
    // A format needs a channel count and a rate. An end unit here has no run to close, so it
    // passes through.
    if (coded->GetNumberOfChannels() == 0 || coded->GetSampleFrequency() == 0 || IsStreamEndUnit(in))
      return in;
    _SetupOutputFormat(coded->GetSampleFrequency(), coded->GetNumberOfChannels());
    // Only the first unit's position is used; from here on positions come from counting decoded
    // frames, not from the labels of later units.
    _nextPosition = in.audio->GetAudioPositionCounter();
    _AddBytesToDecoder(*in.audio);
  }
  for (;;) {
    if (!_current) {
      _current = AudioBuffer::Allocate(std::shared_ptr<const AudioFormat>(_decoderFormat), _bufferSize);
      if (!_current) return MediaBuffer();
      _filled = SampleCounter(0);
      _current->SetAudioPositionCounter(_nextPosition);
    }
    // The codec is asked before the source is read, since it may still hold samples from earlier
    // bytes. It is offered just the room left: with 4608 frames per buffer and 3000 filled, 1608.
    _filled = SampleCounter(int64_t(_filled) +
                            int64_t(_AddSamplesToBuffer(*_current, _filled,
                                                        SampleCounter(int64_t(_bufferSize) - int64_t(_filled)),
                                                        _decoderType)));
    if (_filled >= _bufferSize) return _Emit();
    MediaBuffer in = _GetSourceMediaData();
    // An empty or foreign unit is returned at once. _current and _filled stay as they are, so the
    // next call goes on filling the same buffer.
    if (!_IsMyBuffer(in)) return in;
    if (IsStreamEndUnit(in)) return _EndOfStream();
    _AddBytesToDecoder(*in.audio);
  }
}

MediaBuffer AudioDecoderBase::_Emit() {
  const SampleCounter frames = _current->GetNumPcmSamples();
  const SampleCounter position = _current->GetAudioPositionCounter();
  // The next buffer starts where this one ends: 4608 frames at position 0 put it at 4608.
  _nextPosition = SampleCounter(int64_t(position) + int64_t(frames));
  MediaBuffer out;
  if (_requestedType == _decoderType) {
    // No copy is made here: the caller gets _current itself, so it is let go below and the next
    // round allocates a new one.
    out.audio = _current;
  } else {
    out.audio = AudioBuffer::Allocate(std::shared_ptr<const AudioFormat>(_outputFormat), frames);
    if (out.audio) {
      impl::CopySamplesOrSilence(*out.audio, *_current, frames);
      out.audio->SetAudioPositionCounter(position);
    }
  }
  _current = AudioBufferPtr();
  _filled = SampleCounter(0);
  if (!out.audio) return MediaBuffer();
  out.streamId = _stream.Id();
  return out;
}

// The codec has given all it can: the partial buffer goes out, then the end unit, and the next
// unit of the stream starts a new run.
MediaBuffer AudioDecoderBase::_EndOfStream() {
  MediaBuffer partial;
  if (_current && _filled > SampleCounter(0)) {
    // _Emit takes the frame count from the buffer, so the buffer is first cut to the frames really
    // decoded.
    _current->SetPcmSampleSize(_filled, false);
    partial = _Emit();
  }
  // Built before ClearProcessingState, which drops the formats and the position it needs. Its
  // position is the one just after the last decoded frame.
  MediaBuffer end = MakeStreamEndUnit(_outputFormat ? _outputFormat : _decoderFormat, _stream.Id());
  if (end.audio) end.audio->SetAudioPositionCounter(_nextPosition);
  ClearProcessingState();
  if (partial.IsEmpty()) return end;
  // Stored only after ClearProcessingState, which would otherwise wipe it. The caller gets the
  // partial buffer now and the end unit on the next call.
  _pendingEnd = end;
  return partial;
}

// ---- MPEG ----------------------------------------------------------------------------------

void AudioDecoderMpeg1::_ResetDecoder() { _codec->ResetDecoder(false); }

const AudioCodecType* AudioDecoderMpeg1::_GetSupportedSampleFormatList() { return supported_decoded_formats; }

void AudioDecoderMpeg1::_AddBytesToDecoder(const AudioBuffer& coded) {
  const auto memory = coded.GetBufferPtr();
  // A unit without bytes adds nothing, and GetMediaData simply goes on to the next one.
  if (!memory || memory->GetDataSize() == 0) return;
  _codec->Append(memory->GetMemoryPtr(), static_cast<unsigned>(memory->GetDataSize()));
}

SampleCounter AudioDecoderMpeg1::_AddSamplesToBuffer(AudioBuffer& buffer, const SampleCounter& offset,
                                                     const SampleCounter& count, AudioCodecType type) {
  const auto space = buffer.GetBufferSpaceForWriting(offset, count);
  const unsigned channels = buffer.GetNumChannels();
  if (!_codec || space.first == nullptr || space.second == 0 || channels == 0) return SampleCounter(0);
  const unsigned frames = static_cast<unsigned>(int64_t(count));
  unsigned written = 0, clipped = 0;
  // A stereo buffer takes the two-channel form, which also keeps a mono stretch of the stream
  // in step (doubled) instead of failing on the changed channel count.
  const bool two = channels == 2;
  // Decode2 counts in frames and Decode in single samples, so the room is given in the matching
  // unit and the result is divided back to frames at the end.
  const unsigned capacity = two ? frames : frames * channels;
  void* out = space.first;
  int code;
  switch (type) {
    case AudioCodecPCM16Fixed:
      // No input is passed with the call: the coded bytes are already in the codec through Append.
      code = two ? _codec->Decode2(nullptr, 0, static_cast<short*>(out), capacity, written, clipped)
                 : _codec->Decode(nullptr, 0, static_cast<short*>(out), capacity, written, clipped);
      break;
    case AudioCodecPCM32Fixed:
      code = two ? _codec->Decode2(nullptr, 0, static_cast<int*>(out), capacity, written, clipped)
                 : _codec->Decode(nullptr, 0, static_cast<int*>(out), capacity, written, clipped);
      break;
    case AudioCodecPCM32Float:
      code = two ? _codec->Decode2(nullptr, 0, static_cast<float*>(out), capacity, written)
                 : _codec->Decode(nullptr, 0, static_cast<float*>(out), capacity, written);
      break;
    case AudioCodecPCM64Float:
      code = two ? _codec->Decode2(nullptr, 0, static_cast<double*>(out), capacity, written)
                 : _codec->Decode(nullptr, 0, static_cast<double*>(out), capacity, written);
      break;
    default:
      // _decoderType is either the 32-bit float default or an entry of the supported list, so this
      // is reached only if the list gains a type that has no case here.
      throw std::logic_error("AudioDecoderMpeg1: sample type outside the supported list");
  }
  // Reported as no frames, so GetMediaData reads another coded unit and tries again.
  if (code <= MPEG::kBadFrame) return SampleCounter(0);
  return SampleCounter(static_cast<int64_t>(two ? written : written / channels));
}

}  // namespace media
