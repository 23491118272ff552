/*
 * Turns PCM units of one stream into MPEG layer II or III buffers. SetupAudioEncoder configures
 * the codec and settles its input type, so a type has to be suggested before it to count.
 * GetMediaData then pulls units until the output queue holds something: _Encode converts and feeds
 * them in steps, and _CollectOutput moves finished bytes into the queue. The base class owns the
 * queue and the running position, while the MPEG class owns the codec, one pending output buffer
 * and the frame counter that drives the position.
 */
#include "media/processing/audio_encoder.h"

#include <algorithm>

#include "media/format/mpeg1_codec_params.h"

namespace media {

// The first entry is the starting choice of _ChooseInputType, and the last one ends its loops. An
// added type also needs a branch in _AddSamplesToEncoder, which treats whatever is not 16-bit as
// double.
const AudioCodecType supported_encoder_formats[3] = {AudioCodecPCM64Float, AudioCodecPCM16Fixed,
                                                     AudioCodecUndefined};

// One class serves both types: the layer is taken from the target format at setup, not from the
// type given here.
std::shared_ptr<IAudioStreamEncoder> CreateAudioStreamEncoder(AudioCodecType type) {
  if (type != AudioCodecMP2 && type != AudioCodecMP3) return {};
  return std::make_shared<AudioEncoderMpeg1>();
}

namespace {

// Float types lose their exponent bits.
uint32_t Precision(AudioCodecType type) {
  const PcmFormatInfo& info = GetPcmFormatInfo(type);
  // A 32-bit float counts as 24 bits and a 64-bit float as 56, so a 24-bit integer and a 32-bit
  // float rank the same.
  return info.is_float ? info.bits_per_sample - 8 : info.bits_per_sample;
}

}  // namespace

// ---- Negotiation ---------------------------------------------------------------------------

AudioCodecType AudioEncoderBase::SuggestAudioFormat(AudioCodecType type, MediaStreamID id) {
  // While no stream is selected, any id may negotiate.
  if (!_stream.IsCleared() && !_stream.IsSelected(id)) return AudioCodecUndefined;
  if (type == AudioCodecUndefined) return _requestedType;
  if (!IsPcmAudioType(type) || IsPcmPlanarAudioType(type)) return AudioCodecUndefined;
  // Only stored here: a codec that is already set up keeps its input type until the next
  // SetupAudioEncoder.
  _requestedType = type;
  return type;
}

bool AudioEncoderBase::SetupAudioEncoder(std::shared_ptr<const AudioFormat> target) {
  // Dropped first and set again only after every check has passed, so a failed setup leaves the
  // stage unconfigured and GetMediaData returns empty units.
  _format.reset();
  _inputType = AudioCodecUndefined;
  if (!target || !_SetupEncoder(*target)) return false;
  _inputType = _ChooseInputType(_requestedType);
  if (_inputType == AudioCodecUndefined) return false;
  _format = std::move(target);
  _position = SampleCounter(0);
  _fed = false;
  return true;
}

// The requested type itself, else the least precise entry that holds it, else the most precise.
AudioCodecType AudioEncoderBase::_ChooseInputType(AudioCodecType requested) {
  const AudioCodecType* list = _GetSupportedSampleFormatList();
  AudioCodecType choice = list[0];
  if (choice == AudioCodecUndefined) return choice;
  if (requested == AudioCodecUndefined) {
    for (int i = 1; list[i] != AudioCodecUndefined; ++i)
      if (Precision(list[i]) > Precision(choice)) choice = list[i];
    return choice;
  }
  const uint32_t want = Precision(requested);
  for (int i = 0; list[i] != AudioCodecUndefined; ++i) {
    if (list[i] == requested) return requested;
    const uint32_t have = Precision(choice), p = Precision(list[i]);
    // While the choice is too small, any more precise entry replaces it; once it suffices, only a
    // smaller one that still suffices does. For 8-bit input the 64-bit float (56) gives way to
    // 16-bit, as 16 >= 8; for 24-bit input 16 is too small and the float stays.
    if (have < want ? p > have : (p < have && p >= want)) choice = list[i];
  }
  return choice;
}

std::shared_ptr<AudioFormat> AudioEncoderBase::QueryEncoderAudioFormat() {
  // A copy, so the caller cannot alter the format the stage works with.
  return _format ? _format->Clone() : nullptr;
}

// ---- State ---------------------------------------------------------------------------------

void AudioEncoderBase::_ResetStage() {
  // Unlike ClearProcessingState, this also drops the codec, the target and the requested type, so
  // encoding needs a new SetupAudioEncoder.
  _CleanupEncoder();
  _requestedType = _inputType = AudioCodecUndefined;
  _format.reset();
  _position = SampleCounter(0);
  _fed = false;
  _interim = AudioBufferPtr();
  _queue.clear();
}

void AudioEncoderBase::ClearProcessingState() {
  _ResetEncoderState();
  _position = SampleCounter(0);
  _fed = false;
  _queue.clear();
  _interim = AudioBufferPtr();
}

AudioBufferPtr AudioEncoderBase::_CreateOutputAudioBuffer(unsigned long bytes) {
  if (!_format) return AudioBufferPtr();
  AudioBufferPtr out = AudioBuffer::Allocate(_format, bytes);
  if (!out || !out->GetBufferPtr()) return AudioBufferPtr();
  // The buffer starts out empty with its memory as room to write; _Commit raises the size as bytes
  // arrive.
  out->GetBufferPtr()->SetDataSize(0);
  // Stamped at creation. This is right because the position moves only when a filled buffer is
  // taken out, after which the next one is made.
  out->SetAudioPositionCounter(_position);
  return out;
}

void AudioEncoderBase::_AdvanceOutputPosition(SampleCounter frames) {
  _position = SampleCounter(int64_t(_position) + int64_t(frames));
}

// ---- Encoding ------------------------------------------------------------------------------

MediaBuffer AudioEncoderBase::GetMediaData() {
  // Tested before the source is asked, so an unconfigured stage takes no unit away from it.
  if (!_source || !_format) return MediaBuffer();
  for (;;) {
    // The queue goes first, which keeps coded buffers ahead of the end unit and of whatever the
    // source delivers next.
    if (!_queue.empty()) {
      MediaBuffer out = std::move(_queue.front());
      _queue.pop_front();
      return out;
    }
    MediaBuffer in = _GetSourceMediaData();
    // Units of other streams pass through untouched. The empty unit of a dry source must leave
    // here too, since in.audio is dereferenced below.
    if (!_IsMyBuffer(in)) return in;
    if (IsStreamEndUnit(in)) {
      _EndOfStream();
      continue;
    }
    // Audio of this stream that is not PCM is handed on as it is.
    if (!in.audio->IsPcmAudioBuffer()) return in;
    _Encode(*in.audio);
  }
}

// A unit that cannot be encoded is dropped without output, and GetMediaData goes on to the next
// one.
void AudioEncoderBase::_Encode(const AudioBuffer& pcm) {
  // The codec reads as many channels as it was set up for: other input would be read past its
  // end (and another rate would come out at the wrong speed).
  if (pcm.GetNumChannels() != _format->GetNumberOfChannels() ||
      pcm.GetSampleFrequency() != _format->GetSampleFrequency())
    return;
  const AudioBuffer* from = &pcm;
  if (pcm.GetAudioCodecType() != _inputType) {
    if (!_interim || _interim->GetNumChannels() != pcm.GetNumChannels()) {
      auto format = std::make_shared<const AudioFormat>(_inputType, pcm.GetSampleFrequency(),
                                                        pcm.GetNumChannels(), nullptr);
      _interim = AudioBuffer::Allocate(format, pcm.GetNumPcmSamples());
      if (!_interim) return;
    }
    // A short copy drops the unit, as the rest of the interim buffer would hold samples that are
    // not from it.
    if (_interim->CopyAudioSamplesFrom(pcm) != pcm.GetNumPcmSamples()) return;
    from = _interim.get();
  }
  const SampleCounter total = from->GetNumPcmSamples();
  // A unit of zero frames does not count as fed, so it does not cause a flush at the end.
  _fed = _fed || total > SampleCounter(0);
  // With a codec frame of 1152, a unit of 2500 frames goes in as 1152, 1152 and 196.
  for (SampleCounter offset(0); offset < total;) {
    const SampleCounter used = _AddSamplesToEncoder(*from, offset);
    // Collected after each step, so that the next codec call starts a new buffer stamped with the
    // advanced position.
    _CollectOutput();
    // Without progress the loop would never end.
    if (used <= SampleCounter(0)) break;
    offset = SampleCounter(int64_t(offset) + int64_t(used));
  }
}

void AudioEncoderBase::_CollectOutput() {
  for (AudioBufferPtr coded = _GetDataFromEncoder(); coded; coded = _GetDataFromEncoder()) {
    MediaBuffer out;
    out.audio = std::move(coded);
    out.streamId = _stream.Id();
    _queue.push_back(std::move(out));
  }
}

// What the codec still holds goes out before the end unit; the next unit starts a new run. A
// codec given nothing since the last end is not flushed: LAME would make a silent frame of it.
void AudioEncoderBase::_EndOfStream() {
  if (_fed) {
    _FlushEncoder();
    _CollectOutput();
  }
  MediaBuffer end = MakeStreamEndUnit(_format, _stream.Id());
  if (end.audio) {
    // The end unit carries the total of coded frames in the run, so it must be stamped before the
    // position is zeroed below.
    end.audio->SetAudioPositionCounter(_position);
    _queue.push_back(std::move(end));
  }
  _ResetEncoderState();
  _position = SampleCounter(0);
  _fed = false;
  _interim = AudioBufferPtr();
}

// ---- MPEG ----------------------------------------------------------------------------------

void AudioEncoderMpeg1::_CleanupEncoder() {
  _frames.Reset();
  _codec.reset();
  _frameSize = 0;
  _pending = AudioBufferPtr();
}

const AudioCodecType* AudioEncoderMpeg1::_GetSupportedSampleFormatList() { return supported_encoder_formats; }

bool AudioEncoderMpeg1::_SetupEncoder(const AudioFormat& target) {
  // Whatever fails below, no codec of an earlier setup stays behind.
  _CleanupEncoder();
  MPEG::EncoderSettings s;
  s.SetDefaults(2);  // for both layers, so layer III runs at LAME quality 0
  // Equal rates keep the codec from resampling; output positions then count in the same rate as
  // the input.
  s.inputRate = s.outputRate = target.GetSampleFrequency();
  if (!s.CheckSampleFrequency()) return false;
  s.channels = target.GetNumberOfChannels();
  if (target.GetCodecType() == AudioCodecMP2)
    s.layer = 2;
  else if (target.GetCodecType() == AudioCodecMP3)
    s.layer = 3;
  else
    return false;

  const auto pars = target.GetCodecSpecificParameters();
  const Mpeg1AudioCodecParameters* mpeg = nullptr;
  // Each layer has its own parameter class, so the cast must follow the target's type. Without
  // parameters, 192 kbit/s and joint stereo apply.
  if (pars && s.layer == 2) mpeg = static_cast<Mp2AudioCodecParameters*>(*pars);
  if (pars && s.layer == 3) mpeg = static_cast<Mp3AudioCodecParameters*>(*pars);
  uint32_t requested = 192;
  Mpeg1AudioMode mode = Mpeg1JointStereo;
  s.flags = MPEG::kEncCbr;
  if (mpeg) {
    // Only the low four flag bits are taken from the caller, and kEncCbr is set in any case.
    s.flags = (mpeg->flags & 15u) | MPEG::kEncCbr;
    requested = mpeg->bit_rate;
    mode = mpeg->mode;
  }
  // The request is moved to a rate the layer and sample rate allow: 200 becomes 224 for MP3 at
  // 44100 Hz, and 192 becomes 160 at 22050 Hz.
  s.bitRate = s.CheckSelectBitRate(requested);
  s.maxBitRate = 0;
  // These are the mode values of the MPEG frame header: 0 stereo, 1 joint stereo, 2 dual channel,
  // 3 mono. One channel overrides the requested mode.
  s.mode = s.channels == 1 ? 3 : mode == Mpeg1DualChannel ? 2 : mode == Mpeg1Stereo ? 0 : 1;
  if (!s.CheckSelectEncodingParameters()) return false;
  _codec = MPEG::Encoder::Create(s);
  if (!_codec) return false;
  _frameSize = GetMpeg1AudioFrameSize(static_cast<Mpeg1AudioLayer>(s.layer), s.inputRate);
  return true;
}

void AudioEncoderMpeg1::_ResetEncoderState() {
  _frames.Reset();
  _pending = AudioBufferPtr();
  // A new codec with the same settings drops the samples and history the old one held, so a new
  // run does not begin with the tail of the last.
  if (_codec) _codec = MPEG::Encoder::Create(_codec->GetSettings());
}

std::pair<unsigned char*, unsigned> AudioEncoderMpeg1::_OutputSpace(unsigned bytesWanted) {
  // A buffer left empty by a call that released nothing is used again; its position still holds,
  // as no frame was counted since.
  if (!_pending) _pending = _CreateOutputAudioBuffer(bytesWanted);
  if (!_pending) return {nullptr, 0};
  const uint64_t used = _pending->GetDataSize();
  return {_pending->GetMemoryPtr() + used, static_cast<unsigned>(_pending->GetMemorySize() - used)};
}

void AudioEncoderMpeg1::_Commit(int code, unsigned written) {
  if (code != MPEG::kEncodeOk) {
    // After a codec error the pending bytes are discarded, so no damaged buffer is queued.
    _pending = AudioBufferPtr();
    return;
  }
  if (written != 0) _pending->GetBufferPtr()->SetDataSize(_pending->GetDataSize() + written);
}

SampleCounter AudioEncoderMpeg1::_AddSamplesToEncoder(const AudioBuffer& buffer, SampleCounter offset) {
  const SampleCounter total = buffer.GetNumPcmSamples();
  const SampleCounter rest(int64_t(total) - int64_t(offset));
  // Returning the whole rest tells _Encode that the unit is done. The same answer on later
  // failures ends its loop instead of repeating the call.
  if (!_codec || _frameSize == 0 || offset >= total) return rest;
  // At most one codec frame, matching the _frameSize for which the output space is requested.
  const unsigned frames = static_cast<unsigned>(std::min<int64_t>(int64_t(rest), int64_t(_frameSize)));
  const auto [out, space] = _OutputSpace(_codec->GetOutputBufferSize(static_cast<unsigned>(_frameSize)));
  const unsigned char* pcm = buffer.GetSampleMemoryPtrByOffset(offset);
  if (!out || !pcm) return rest;
  unsigned written = 0;
  const int code = GetEncoderInputType() == AudioCodecPCM16Fixed
                       ? _codec->Encode(reinterpret_cast<const short*>(pcm), frames, out, space, written)
                       : _codec->Encode(reinterpret_cast<const double*>(pcm), frames, out, space, written);
  _Commit(code, written);
  return code == MPEG::kEncodeOk ? SampleCounter(frames) : rest;
}

void AudioEncoderMpeg1::_FlushEncoder() {
  if (!_codec) return;
  const auto [out, space] = _OutputSpace(_codec->GetOutputBufferSize(static_cast<unsigned>(_frameSize)));
  if (!out) return;
  unsigned written = 0;
  const int code = _codec->Flush(out, space, written);
  _Commit(code, written);
}

// A codec call may release none, one or several frames, and LAME hands them over in pieces
// that need not start at a header: the position moves by the frames counted in the stream.
AudioBufferPtr AudioEncoderMpeg1::_GetDataFromEncoder() {
  // An empty pending buffer is kept for the next codec call, and the null result ends the loop in
  // _CollectOutput.
  if (!_pending || _pending->GetDataSize() == 0) return AudioBufferPtr();
  const uint64_t frames = _frames.Count(_pending->GetMemoryPtr(), _pending->GetDataSize());
  // The buffer keeps the position before its own frames: with two headers counted at 1152, the
  // next buffer starts 2304 later.
  _AdvanceOutputPosition(SampleCounter(static_cast<int64_t>(frames * _frameSize)));
  return std::exchange(_pending, AudioBufferPtr());
}

}  // namespace media
