/*
 * Gives each PCM unit of one selected stream a new channel count, keeping its frames and position.
 * SuggestAudioFormat and SetupChannelMixing may come in either order: each stores its values and
 * calls _CompleteMixerSetup, which builds the formats once both channel counts and the rate are
 * known. GetMediaData takes a missing rate or input count from the first unit, then
 * _PerformChannelMixing picks a rule from the two counts. Units of other streams and stream end
 * units pass through unchanged.
 */
#include "media/processing/audio_channel_mixer.h"

#include "media/processing/copy_convert_processor.h"

namespace media {

namespace {

// Channels 0..n-1.
unsigned LowChannels(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }

// A buffer of `frames` silent frames, so no pooled memory leaves the stage where an
// operation writes less than it covers.
AudioBufferPtr AllocateSilent(const std::shared_ptr<const AudioFormat>& format, SampleCounter frames) {
  AudioBufferPtr b = AudioBuffer::Allocate(format, frames);
  if (b) b->ClearAudioSamples(SampleCounter(0), frames);
  return b;
}

// A float output is mixed in its own type. Integers up to 24 bits fit exactly in the 24-bit
// significand of a 32-bit float; 32-bit integers need the 64-bit one.
AudioCodecType MixingTypeFor(AudioCodecType output) {
  if (output == AudioCodecPCM32Float || output == AudioCodecPCM64Float) return output;
  return GetPcmFormatInfo(output).bits_per_sample <= 24 ? AudioCodecPCM32Float : AudioCodecPCM64Float;
}

constexpr double kFoldGain = 0.707;  // -3 dB for a channel shared by, or moved to, a side

}  // namespace

std::shared_ptr<IAudioStreamChannelMixer> CreateAudioStreamChannelMixer(ChannelMixerType type) {
  if (type != ChannelMixerStandard) return {};
  auto mixer = std::make_shared<AudioStreamChannelMixer>();
  mixer->Reset();
  return mixer;
}

bool AudioStreamChannelMixerBase::SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels,
                                                     uint32_t sampleRate) {
  if (inputChannels != 0) _inputChannels = inputChannels;
  if (outputChannels != 0) _outputChannels = outputChannels;
  if (sampleRate != 0) _sampleRate = sampleRate;
  _CompleteMixerSetup();
  // True does not mean that the formats are built: on a fresh mixer SetupChannelMixing(0, 2, 0)
  // returns true, and the input count and rate wait for the first unit.
  return _outputChannels != 0;
}

AudioCodecType AudioStreamChannelMixerBase::SuggestAudioFormat(AudioCodecType type, MediaStreamID id) {
  // An undefined type is a question: the answer is the type mixing runs in, not the output type.
  if (type == AudioCodecUndefined) return _stream.IsSelected(id) ? _mixingType : AudioCodecUndefined;
  if (!IsPcmAudioType(type)) return AudioCodecUndefined;
  const PcmFormatInfo& info = GetPcmFormatInfo(type);
  if (info.is_planar || info.is_msb_first) {
    // Refusing such a type also drops the types agreed before, so a later query gives undefined
    // until a usable type is suggested.
    _mixingType = _outputType = AudioCodecUndefined;
    return AudioCodecUndefined;
  }
  if (!_IsMyStream(id)) return AudioCodecUndefined;
  _outputType = type;
  _mixingType = MixingTypeFor(type);
  // Formats already built hold the old types, so they are made again here.
  _CompleteMixerSetup();
  return type;
}

SampleCounter AudioStreamChannelMixerBase::SuggestAudioBufferSampleSize(SampleCounter frames,
                                                                        MediaStreamID id) {
  return _IsMyStream(id) ? _SourceBufferSize(frames, id) : SampleCounter(0);
}

void AudioStreamChannelMixerBase::_ResetStage() {
  _inputChannels = _outputChannels = _sampleRate = 0;
  _mixingType = _outputType = AudioCodecPCM32Float;
  _mixingFormat.reset();
  _monoFormat.reset();
  _outputFormat.reset();
  _setupNeeded = true;
}

bool AudioStreamChannelMixerBase::_CompleteMixerSetup() {
  // Zero stands for not known yet. Nothing is built until all three are there, and _setupNeeded
  // stays set on a fresh mixer.
  if (_inputChannels == 0 || _outputChannels == 0 || _sampleRate == 0) return false;
  _mixingFormat = std::make_shared<AudioFormat>(_mixingType, _sampleRate, _outputChannels, nullptr);
  _monoFormat = std::make_shared<AudioFormat>(_mixingType, _sampleRate, 1, nullptr);
  // With equal types both pointers share one format object. _DownmixFiveOne compares the pointers
  // to see whether a conversion is needed.
  _outputFormat = _outputType == _mixingType
                      ? _mixingFormat
                      : std::make_shared<AudioFormat>(_outputType, _sampleRate, _outputChannels, nullptr);
  _setupNeeded = false;
  return true;
}

MediaBuffer AudioStreamChannelMixerBase::GetMediaData() {
  if (!_source) return MediaBuffer();
  MediaBuffer in = _source->GetMediaData();
  if (!_IsMyBuffer(in) || IsStreamEndUnit(in)) return in;
  // Only values still at zero are taken from the unit; ones set by the caller, or by an earlier
  // unit, are kept.
  if (_sampleRate == 0) _sampleRate = in.audio->GetSampleFrequency();
  if (_inputChannels == 0) _inputChannels = in.audio->GetNumChannels();
  // Still incomplete only when no output count was ever given: the caller then gets an empty unit.
  if (_setupNeeded && !_CompleteMixerSetup()) return MediaBuffer();
  // The mixed audio goes into a new buffer, so the position has to be carried over by hand.
  const SampleCounter position = in.audio->GetAudioPositionCounter();
  MediaBuffer out;
  out.audio = _PerformChannelMixing(*in.audio);
  if (!out.audio) return MediaBuffer();
  out.audio->SetAudioPositionCounter(position);
  out.streamId = _stream.Id();
  return out;
}

AudioBufferPtr AudioStreamChannelMixer::_PerformChannelMixing(const AudioBuffer& input) {
  const unsigned in = _inputChannels, outCh = _outputChannels;
  const SampleCounter frames = input.GetNumPcmSamples();
  // Tested first, because the last branch below would also accept 6 to 2 and keep just the front
  // pair.
  if (in == 6 && outCh == 2) return _DownmixFiveOne(input, frames);
  AudioBufferPtr out = AllocateSilent(_outputFormat, frames);
  if (!out) return out;
  const SampleCounter zero(0);
  if (outCh == 1) {
    // The average can go straight into the output when that is the mixing type. Otherwise it is
    // made in a float mono buffer and converted afterwards.
    if (_outputType == _mixingType) {
      out->MixChannelsFromBufferPartAndPutToMonoBuffer(input, zero, zero, zero);
    } else if (AudioBufferPtr mono = AllocateSilent(_monoFormat, frames)) {
      mono->MixChannelsFromBufferPartAndPutToMonoBuffer(input, zero, zero, zero);
      impl::CopySamplesOrSilence(*out, *mono, frames);
    }
  } else if (in == 1) {
    // One call per output channel, each with a single mask bit. The limit of 32 keeps the shift
    // within the 32-bit mask.
    for (unsigned c = 0; c < outCh && c < 32; ++c) out->InsertAudioChannelsFrom(input, 1u << c);
  } else if (in == outCh) {
    impl::CopySamplesOrSilence(*out, input, frames);
  } else if (outCh > in) {
    out->InsertAudioChannelsFrom(input, LowChannels(in));  // the channels above stay silent
  } else {
    out->SelectAudioChannelsFrom(input, LowChannels(outCh));
  }
  return out;
}

// Channels in the order front left, front right, centre, LFE, surround left, surround right:
// left = FL + 0.707 C + 0.707 SL, right = FR + 0.707 C + 0.707 SR; the LFE is left out.
AudioBufferPtr AudioStreamChannelMixer::_DownmixFiveOne(const AudioBuffer& input, SampleCounter frames) {
  AudioBufferPtr front = AllocateSilent(_mixingFormat, frames);
  AudioBufferPtr surround = AllocateSilent(_mixingFormat, frames);
  AudioBufferPtr centre = AllocateSilent(_monoFormat, frames);
  if (!front || !surround || !centre) return AudioBufferPtr();
  const SampleCounter zero(0);
  // Mask bits are channel numbers: 0x03 takes channels 0 and 1, 0x30 takes 4 and 5, and 0x04 takes
  // 2. Channel 3, the LFE, is in none of them.
  front->SelectAudioChannelsFrom(input, 0x03);
  surround->SelectAudioChannelsFrom(input, 0x30);
  centre->SelectAudioChannelsFrom(input, 0x04);
  // What is already in `front` keeps gain 1.0 and the added part gets 0.707: front left 0.5 with
  // surround left 0.5 gives 0.5 + 0.3535 = 0.8535. The mono centre needs one call for each side.
  front->MixAudioSamplesByMaskFromBufferPartInterleaved(*surround, 0x3, zero, zero, zero, 1.0, kFoldGain);
  front->MixAudioSamplesByMaskFromBufferPartInterleaved(*centre, 0x1, zero, zero, zero, 1.0, kFoldGain);
  front->MixAudioSamplesByMaskFromBufferPartInterleaved(*centre, 0x2, zero, zero, zero, 1.0, kFoldGain);
  if (_outputFormat == _mixingFormat) return front;
  AudioBufferPtr out = AudioBuffer::Allocate(_outputFormat, frames);
  if (out) impl::CopySamplesOrSilence(*out, *front, frames);
  return out;
}

}  // namespace media
