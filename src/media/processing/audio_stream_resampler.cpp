/*
 * Resamples by pulling: each GetMediaData call returns a finished buffer if the resampler holds
 * enough frames, and otherwise reads source units and passes them to _Feed until it does. The
 * calls that choose rates, channels and sample type only store values and raise _setupNeeded; the
 * next GetMediaData applies them through _ImplementResamplerSetup. That set-up also asks for a new
 * position anchor, which _Feed takes from the first unit it accepts and _Emit then advances by the
 * frames it hands out. An end unit switches the loop to draining, which empties the resampler
 * before the end unit is passed on.
 */
#include "media/processing/audio_stream_resampler.h"

namespace media {

namespace {
}

std::shared_ptr<IAudioStreamResampler> CreateAudioStreamResampler() {
  auto resampler = std::make_shared<AudioStreamResamplerBySoXr>();
  resampler->Reset();
  return resampler;
}

bool AudioStreamResamplerBySoXr::SetupResampling(uint32_t channels, uint32_t inputRate,
                                                 uint32_t outputRate) {
  // A refused call leaves the earlier channels and rates in force.
  if (channels == 0 || inputRate == 0 || outputRate == 0) return false;
  _channels = channels;
  _inputRate = inputRate;
  _outputRate = outputRate;
  _setupNeeded = true;
  return true;
}

AudioCodecType AudioStreamResamplerBySoXr::SuggestAudioFormat(AudioCodecType type, MediaStreamID id) {
  // An undefined type is a query: it reports the type in use and changes nothing.
  if (type == AudioCodecUndefined) return _stream.IsSelected(id) ? _codecType : AudioCodecUndefined;
  if (!IsPcmAudioType(type)) return AudioCodecUndefined;
  const PcmFormatInfo& info = GetPcmFormatInfo(type);
  if (info.is_planar || info.is_msb_first) {
    _codecType = AudioCodecUndefined;
    return AudioCodecUndefined;
  }
  if (!_IsMyStream(id)) return AudioCodecUndefined;
  _codecType = type;
  // soxr takes 16/32-bit integers and 32/64-bit floats; 8- and 24-bit samples work in 32 bits.
  const bool native = info.bits_per_sample == 16 || info.bits_per_sample == 32 || info.is_float;
  // _codecType keeps the type that was asked for. With 24-bit samples the resampler runs on 32-bit
  // integers, and _Emit stores the result in a 24-bit buffer.
  _workingBits = native ? info.bits_per_sample : 32;
  _workingIsFloat = info.is_float != 0;
  _setupNeeded = true;
  return type;
}

SampleCounter AudioStreamResamplerBySoXr::SuggestAudioBufferSampleSize(SampleCounter frames,
                                                                       MediaStreamID id) {
  return _KeepBufferSize(frames, id, _bufferSize);
}

void AudioStreamResamplerBySoXr::_ResetStage() {
  // With zero channels _ImplementResamplerSetup fails, so nothing is delivered until
  // SetupResampling succeeds.
  _inputRate = _outputRate = _channels = 0;
  _codecType = AudioCodecPCM32Float;
  _bufferSize = SampleCounter(1024);
  _outputFormat.reset();
  _outputPosition = SampleCounter(0);
  _resampler = dsp::CreateAudioResamplerSoX();
  _workingBits = 32;
  _workingIsFloat = true;
  _setupNeeded = true;
  _draining = false;
}

// Rates, sample type and buffer size survive; only the run is restarted, with a new anchor taken
// after the next set-up.
void AudioStreamResamplerBySoXr::ClearProcessingState() {
  _outputPosition = SampleCounter(0);
  _setupNeeded = true;
  _draining = false;
}

// On failure _setupNeeded stays raised, so the next GetMediaData tries again. Both sides use the
// same channels and working type; only the rate differs.
bool AudioStreamResamplerBySoXr::_ImplementResamplerSetup() {
  _resampler->Clear();
  if (_channels == 0 || _workingBits == 0) return false;
  if (!_resampler->SetPcmInFormat(_inputRate, _channels, _workingBits, _workingIsFloat) ||
      !_resampler->SetPcmOutFormat(_outputRate, _channels, _workingBits, _workingIsFloat) ||
      !_resampler->Start(0, false, 2.0))
    return false;
  _setupNeeded = false;
  _draining = false;
  // A new object instead of a changed one, since buffers handed out earlier may still refer to the
  // old format.
  _outputFormat = std::make_shared<AudioFormat>();
  _outputFormat->Setup(_codecType, _outputRate, _channels, nullptr);
  _anchorNeeded = true;
  return true;
}

MediaBuffer AudioStreamResamplerBySoXr::GetMediaData() {
  if (!_source || !_resampler) return MediaBuffer();
  if (_setupNeeded && !_ImplementResamplerSetup()) return MediaBuffer();
  const unsigned long size = static_cast<unsigned long>(int64_t(_bufferSize));
  for (;;) {
    const unsigned long waiting = _resampler->GetAvailableOutputSamples();
    // With a size of 1024 and 2500 frames waiting, two buffers of 1024 go out and 452 stay. Those
    // wait for more input, or leave as a short buffer when draining.
    if (waiting >= size || (_draining && waiting > 0)) return _Emit(std::min(waiting, size));
    if (_draining) {
      // Everything of the stream is out: the end unit follows, the next input starts afresh.
      MediaBuffer end = MakeStreamEndUnit(_outputFormat, _stream.Id());
      if (end.audio) end.audio->SetAudioPositionCounter(_outputPosition);
      _draining = false;
      _setupNeeded = true;
      return end;
    }
    MediaBuffer in = _source->GetMediaData();
    // Units that are not for this stage go straight through, ahead of frames still waiting in the
    // resampler.
    if (!_IsMyBuffer(in)) return in;
    if (IsStreamEndUnit(in)) {
      _resampler->Flush();
      _draining = true;
      continue;
    }
    if (!_Feed(*in.audio)) return MediaBuffer();
  }
}

bool AudioStreamResamplerBySoXr::_Feed(const AudioBuffer& input) {
  const SampleCounter frames = input.GetNumPcmSamples();
  if (!input.GetBufferPtr() || frames <= 0) return false;
  const PcmFormatInfo& info = GetPcmFormatInfo(input.GetAudioCodecType());
  const void* data = input.GetMemoryPtr();
  // Input already in the working layout is fed from its own memory. Anything else is first
  // converted to interleaved samples in _scratch: 1024 stereo frames at 32 bits take 1024 * 2 * 4
  // = 8192 bytes.
  if (info.bits_per_sample != _workingBits || bool(info.is_float) != _workingIsFloat ||
      info.is_planar || input.GetNumChannels() != _channels) {
    _scratch.resize(size_t(int64_t(frames)) * _channels * (_workingBits / 8));
    if (input.GetAudioFromBuffer(_scratch.data(), _workingBits, _workingIsFloat, frames, _channels,
                                 false, SampleCounter(0), SampleCounter(0), SampleCounter(0)) != frames)
      return false;
    data = _scratch.data();
  }
  if (!_resampler->Put(data, static_cast<unsigned long>(int64_t(frames)))) return false;
  // Only the first unit after a set-up gives a position, converted to the output rate: 44100 at
  // 44100 Hz is one second, so 48000 at 48000 Hz. Later input positions are not consulted.
  if (_anchorNeeded) {
    AudioPosition anchor(SampleCounter(0), _outputRate);
    anchor.Set(input.GetAudioPosition());
    _outputPosition = anchor.GetSampleCounter();
    _anchorNeeded = false;
  }
  return true;
}

MediaBuffer AudioStreamResamplerBySoXr::_Emit(unsigned long frames) {
  const unsigned char* samples = _resampler->GetPtrToOutSamples(frames);
  if (samples == nullptr) return MediaBuffer();
  MediaBuffer out;
  out.audio = AudioBuffer::Allocate(std::shared_ptr<const AudioFormat>(_outputFormat),
                                    SampleCounter(static_cast<int64_t>(frames)));
  if (!out.audio) return MediaBuffer();
  const SampleCounter n = out.audio->PutAudioSamplesToBufferInterleaved(
      samples, _workingBits, _workingIsFloat, SampleCounter(0), SampleCounter(static_cast<int64_t>(frames)));
  if (n != SampleCounter(static_cast<int64_t>(frames))) return MediaBuffer();
  // Dropped only after the copy is complete: samples points into the resampler's own output, and a
  // failed copy leaves the frames there.
  _resampler->DropSamples(frames);
  out.audio->SetAudioPositionCounter(_outputPosition);
  _outputPosition = SampleCounter(int64_t(_outputPosition) + int64_t(n));
  out.streamId = _stream.Id();
  return out;
}

}  // namespace media
