/*
 * Describes audio formats: codec names, PCM sample layouts, size arithmetic, JSON and readable
 * text. kCodecs is the single source from which init_module_audio_format fills the name table and
 * pcm_format_data, so it has to run before names are looked up or PCM layouts are asked for.
 * AudioFormat joins a codec type, rate and channel count with optional codec parameters, whose
 * class follows from the type. StreamAudioFormat is a flat form that can be turned into an
 * AudioFormat.
 */
#include "media/format/audio_format.h"

#include <limits>

#include "media/format/compressed_codec_params.h"
#include "media/format/mpeg1_codec_params.h"
#include "media/internal/json_read.h"
#include "media/internal/modules.h"
#include "media/internal/names.h"

namespace media {

// Indexed by codec type, 1 to 22 for PCM. Slot 0 stays all zero and is the answer for types that
// are not PCM.
constinit PcmFormatInfo pcm_format_data[23] = {};
constinit cmn::EnumConvert<AudioCodecType>* AudioCodecTypeConvertor = nullptr;

namespace {

// The name is also the text that stands for the codec in JSON, so changing one makes stored
// formats unreadable.
struct CodecRow {
  AudioCodecType type;
  const wchar_t* name;
  PcmFormatInfo pcm;
};

// bits, bytes, float, planar, MSB-first
constexpr CodecRow kCodecs[] = {
    {AudioCodecUndefined, L"Undefined", {0, 0, 0, 0, 0}},
    {AudioCodecPCM8FixedU, L"PCM8FixedU", {8, 1, 0, 0, 0}},
    {AudioCodecPCM8FixedUP, L"PCM8FixedUP", {8, 1, 0, 1, 0}},
    {AudioCodecPCM16Fixed, L"PCM16Fixed", {16, 2, 0, 0, 0}},
    {AudioCodecPCM16FixedM, L"PCM16FixedM", {16, 2, 0, 0, 1}},
    {AudioCodecPCM16FixedP, L"PCM16FixedP", {16, 2, 0, 1, 0}},
    {AudioCodecPCM16FixedPM, L"PCM16FixedPM", {16, 2, 0, 1, 1}},
    {AudioCodecPCM24Fixed, L"PCM24Fixed", {24, 3, 0, 0, 0}},
    {AudioCodecPCM24FixedM, L"PCM24FixedM", {24, 3, 0, 0, 1}},
    {AudioCodecPCM24FixedP, L"PCM24FixedP", {24, 3, 0, 1, 0}},
    {AudioCodecPCM24FixedPM, L"PCM24FixedPM", {24, 3, 0, 1, 1}},
    {AudioCodecPCM32Fixed, L"PCM32Fixed", {32, 4, 0, 0, 0}},
    {AudioCodecPCM32FixedM, L"PCM32FixedM", {32, 4, 0, 0, 1}},
    {AudioCodecPCM32FixedP, L"PCM32FixedP", {32, 4, 0, 1, 0}},
    {AudioCodecPCM32FixedPM, L"PCM32FixedPM", {32, 4, 0, 1, 1}},
    {AudioCodecPCM32Float, L"PCM32Float", {32, 4, 1, 0, 0}},
    {AudioCodecPCM32FloatM, L"PCM32FloatM", {32, 4, 1, 0, 1}},
    {AudioCodecPCM32FloatP, L"PCM32FloatP", {32, 4, 1, 1, 0}},
    {AudioCodecPCM32FloatPM, L"PCM32FloatPM", {32, 4, 1, 1, 1}},
    {AudioCodecPCM64Float, L"PCM64Float", {64, 8, 1, 0, 0}},
    {AudioCodecPCM64FloatM, L"PCM64FloatM", {64, 8, 1, 0, 1}},
    {AudioCodecPCM64FloatP, L"PCM64FloatP", {64, 8, 1, 1, 0}},
    {AudioCodecPCM64FloatPM, L"PCM64FloatPM", {64, 8, 1, 1, 1}},
    {AudioCodecMP2, L"MP2", {}},
    {AudioCodecMP3, L"MP3", {}},
    {AudioCodecAAC, L"AAC", {}},
    {AudioCodecAC3, L"AC3", {}},
    {AudioCodecOther, L"AC_OTHER", {}},
};

// Stops at the largest 64-bit value, so an impossible size stays huge instead of wrapping to a
// small one.
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

const std::wstring& AudioCodecTypeToName(AudioCodecType type) {
  // Static because the function returns a reference, which has to outlive the call.
  static const std::wstring kUndefined = L"Undefined";
  return impl::NameOf(AudioCodecTypeConvertor, type, kUndefined);
}

AudioCodecType AudioCodecNameToType(const std::wstring& name) {
  return impl::ValueOf(AudioCodecTypeConvertor, name);
}

// These ranges rely on the numeric order of the codec types: 1 to 14 fixed, 15 to 22 float, 23 to
// 28 compressed. A new type in between means changing the ranges, the table size and the loops
// over it together.
bool IsValidAudioType(AudioCodecType t) { return t >= 1 && t <= 28; }
bool IsPcmAudioType(AudioCodecType t) { return t >= 1 && t <= 22; }
bool IsPcmFixedAudioType(AudioCodecType t) { return t >= 1 && t <= 14; }
bool IsPcmFloatAudioType(AudioCodecType t) { return t >= 15 && t <= 22; }
// Read from the table and not from a range. Compressed types fall on slot 0 and so count as not
// planar, which is why the interleaved test also asks for PCM.
bool IsPcmPlanarAudioType(AudioCodecType t) { return GetPcmFormatInfo(t).is_planar != 0; }
bool IsPcmInterleavedAudioType(AudioCodecType t) { return IsPcmAudioType(t) && !IsPcmPlanarAudioType(t); }
bool IsCompressedAudioType(AudioCodecType t) { return t >= 23 && t <= 28; }

const PcmFormatInfo& GetPcmFormatInfo(AudioCodecType type) {
  return pcm_format_data[type <= 22 ? static_cast<uint32_t>(type) : 0u];
}

// The rows differ from each other, so at most one type matches. {16, 2, 0, 0, 1} gives
// PCM16FixedM, while a layout without a row, such as 12 bits in 2 bytes, gives
// AudioCodecUndefined.
AudioCodecType GetPcmCodecType(const PcmFormatInfo& info) {
  for (uint32_t t = 1; t <= 22; ++t)
    if (pcm_format_data[t] == info) return static_cast<AudioCodecType>(t);
  return AudioCodecUndefined;
}

// A 32-bit float holds integers of up to 24 bits exactly, but not 32-bit ones, so PCM32Fixed goes
// to 64 bits. So does every type not listed, compressed ones included.
AudioCodecType SelectPcmFloatCodecType(AudioCodecType type) {
  switch (type) {
    case AudioCodecPCM8FixedU:
    case AudioCodecPCM16Fixed:
    case AudioCodecPCM24Fixed:
    case AudioCodecPCM32Float: return AudioCodecPCM32Float;
    default: return AudioCodecPCM64Float;
  }
}

// 48000 Hz stereo at 16 bits is 192000 bytes per second, so 1500 ms give 192000 + 96000 = 288000.
// The result is rounded down to bytes, not frames: 5 ms of 44100 Hz 16-bit mono are 441 bytes,
// half a frame too many.
uint64_t ByteSizeFromMilliseconds(const AudioFormat& format, uint64_t ms) {
  if (!IsPcmAudioType(format.GetCodecType())) return 0;
  const uint64_t perSecond = SaturatingMul(
      SaturatingMul(format.GetNumberOfChannels(), format.GetSampleFrequency()),
      GetPcmFormatInfo(format.GetCodecType()).bytes_per_sample);
  // Whole seconds apart from the rest, so only a result beyond 64 bits saturates.
  const uint64_t whole = SaturatingMul(ms / 1000, perSecond);
  // The product can exceed 64 bits when perSecond is very large. After the division it is below
  // perSecond, so the cast loses nothing.
  const uint64_t rest = static_cast<uint64_t>(
      static_cast<unsigned __int128>(ms % 1000) * perSecond / 1000);
  const uint64_t sum = whole + rest;
  // An unsigned sum smaller than one of its parts has wrapped.
  return sum < whole ? std::numeric_limits<uint64_t>::max() : sum;
}

// Returns the bytes left over after whole frames, so 0 means the size fits: 10 bytes in 4-byte
// frames leave 2. Without a frame size all of n is left over.
uint64_t CheckDataSizeForPcmFormat(const AudioFormat& format, uint64_t n) {
  const uint64_t frame = format.GetPcmFrameSize();
  return frame == 0 ? n : n % frame;
}

void StreamAudioFormat::GetToJson(JSON::Value& json) const {
  json[L"AudioCodecType"] = AudioCodecTypeToName(codec_type);
  json[L"SampleRate"] = sample_rate;
  json[L"Channels"] = channels;
  json[L"Bitrate"] = bit_rate;
}

bool StreamAudioFormat::SetFromJson(const JSON::Value& json) {
  // Only an absent member means MP3; one that is present is looked up by its name.
  codec_type = AudioCodecNameToType(
      json.Find(L"AudioCodecType") ? impl::ReadText(json, L"AudioCodecType", L"") : L"MP3");
  sample_rate = impl::ReadMember<unsigned int>(json, L"SampleRate");
  channels = impl::ReadMember<unsigned int>(json, L"Channels");
  bit_rate = impl::ReadMember<unsigned int>(json, L"Bitrate");
  return true;
}

// Stores the values unchecked; IsValidAudioFormat is the test for them. The parameters stay shared
// with anyone else who holds the pointer.
void AudioFormat::Setup(AudioCodecType type, unsigned rate, unsigned channels,
                        std::shared_ptr<CodecParameters> pars) {
  _codecType = type;
  _sampleFreq = rate;
  _channels = channels;
  _codecPars = std::move(pars);
}

uint64_t AudioFormat::GetPcmFrameSize() const {
  // Widened before multiplying, so a large channel count can't overflow. Types that are not PCM
  // have 0 bytes per sample and so give 0.
  return uint64_t{GetPcmFormatInfo(_codecType).bytes_per_sample} * _channels;
}

uint64_t AudioFormat::GetPcmFrameAlignment() const {
  // In planar data the samples of one frame are not next to each other, so there is no frame to
  // align to and the answer is 0.
  return IsPcmPlanarAudioType(_codecType) ? 0 : GetPcmFrameSize();
}

// Codec parameters are not looked at, so a compressed format without them still counts as valid.
bool AudioFormat::IsValidAudioFormat() const {
  return GetMediaType() == MediaTypeAudio && IsValidAudioType(_codecType) && _sampleFreq != 0 &&
         _channels != 0;
}
bool AudioFormat::IsPcmAudioFormat() const {
  return GetMediaType() == MediaTypeAudio && IsPcmAudioType(_codecType);
}
bool AudioFormat::IsPcmInterleavedAudioFormat() const {
  return GetMediaType() == MediaTypeAudio && IsPcmInterleavedAudioType(_codecType);
}
bool AudioFormat::IsPcmPlanarAudioFormat() const {
  return GetMediaType() == MediaTypeAudio && IsPcmPlanarAudioType(_codecType);
}
bool AudioFormat::IsCompressedAudioFormat() const {
  return GetMediaType() == MediaTypeAudio && IsCompressedAudioType(_codecType);
}

bool AudioFormat::operator==(const AudioFormat& other) const {
  if (!MediaFormat::operator==(other) || _codecType != other._codecType ||
      _sampleFreq != other._sampleFreq || _channels != other._channels)
    return false;
  // Reached only when type, rate and channels agree. Both pointers go to SameCodecParameters,
  // because formats built separately hold separate parameter objects.
  return SameCodecParameters(_codecPars, other._codecPars);
}

// Null means that the type has no parameter class, as with PCM and AudioCodecOther, and is not an
// error; callers have to test for it.
std::shared_ptr<CodecParameters> AudioFormat::CreateCodecParameters(AudioCodecType type) {
  switch (type) {
    case AudioCodecMP2: return std::make_shared<Mp2AudioCodecParameters>();
    case AudioCodecMP3: return std::make_shared<Mp3AudioCodecParameters>();
    case AudioCodecAAC: return std::make_shared<AacAudioCodecParameters>();
    case AudioCodecAC3: return std::make_shared<AC3AudioCodecParameters>();
    default: return nullptr;
  }
}

void AudioFormat::GetToJson(JSON::Value& json) const {
  json[L"CodecType"] = AudioCodecTypeToName(_codecType);
  json[L"SampleFreq"] = _sampleFreq;
  json[L"NumChans"] = _channels;
  // Written only when parameters exist; SetFromJson takes a missing member as a format without
  // them.
  if (_codecPars) _codecPars->GetToJson(json[L"CodecPars"]);
}

bool AudioFormat::SetFromJson(const JSON::Value& json) {
  // The type has to be read first, because it decides which parameter class is created below.
  _codecType = AudioCodecNameToType(
      impl::ReadText(json, L"CodecType", AudioCodecTypeToName(AudioCodecUndefined)));
  _sampleFreq = impl::ReadMember<unsigned int>(json, L"SampleFreq");
  _channels = impl::ReadMember<unsigned int>(json, L"NumChans");
  // Dropped before the early return, so parameters of an earlier codec don't stay with the new
  // type.
  _codecPars.reset();
  const JSON::Value* pars = json.Find(L"CodecPars");
  if (pars == nullptr) return true;
  _codecPars = CreateCodecParameters(_codecType);
  // Parameters given for a codec that has no class for them are ignored. False comes only from the
  // parameters' own reader, and by then the other fields have already changed.
  return _codecPars ? _codecPars->SetFromJson(*pars) : true;
}

// 16-bit stereo at 48000 Hz reads "PCM 16bit fixed LSB-first interleaved 48000Hz stereo". An
// invalid type gives an empty text, and parameters are added after a colon only if they have
// something to say.
std::wstring AudioFormat::GetCodecDecriptionString() const {
  if (!IsValidAudioType(_codecType)) return std::wstring();
  std::wstring text;
  if (IsPcmAudioType(_codecType)) {
    const PcmFormatInfo& p = GetPcmFormatInfo(_codecType);
    text = L"PCM " + std::to_wstring(p.bits_per_sample) + L"bit " + (p.is_float ? L"float" : L"fixed") +
           L" " + (p.is_msb_first ? L"MSB-first" : L"LSB-first") + L" " +
           (p.is_planar ? L"planar" : L"interleaved");
  } else {
    text = AudioCodecTypeToName(_codecType) + L" ";
  }
  text += L" " + std::to_wstring(_sampleFreq) + L"Hz ";
  if (_channels == 1) text += L"mono";
  else if (_channels == 2) text += L"stereo";
  else text += std::to_wstring(_channels) + L" chans";
  if (_codecPars) {
    const std::wstring pars = _codecPars->GetCodecParamsDecriptionString();
    if (!pars.empty()) text += L": " + pars;
  }
  return text;
}

std::shared_ptr<AudioFormat> GetAudioFormatPtrFromCommonStreamAudioFormat(
    const StreamAudioFormat& stream) {
  auto format = std::make_shared<AudioFormat>();
  std::shared_ptr<CodecParameters> pars;
  if (IsCompressedAudioType(stream.codec_type)) {
    pars = AudioFormat::CreateCodecParameters(stream.codec_type);
    if (pars) {
      // Converting the parameters to a class pointer gives null when they are of another class, so
      // the chain tries one class after the other. MP2 and MP3 share a base and are handled
      // together.
      Mpeg1AudioCodecParameters* mpeg = static_cast<Mp2AudioCodecParameters*>(*pars);
      if (mpeg == nullptr) mpeg = static_cast<Mp3AudioCodecParameters*>(*pars);
      if (mpeg) {
        mpeg->DefaultSetup();
        // Set after the defaults, which would otherwise replace it. The AAC and AC3 branches keep
        // the same order.
        mpeg->bit_rate = stream.bit_rate;
      } else if (AacAudioCodecParameters* aac = *pars) {
        aac->AacAudioCodecParametersData::DefaultSetup();
        aac->bit_rate = stream.bit_rate;
      } else if (AC3AudioCodecParameters* ac3 = *pars) {
        ac3->AC3AudioCodecParametersData::DefaultSetup();
        ac3->bit_rate = stream.bit_rate;
      }
    }
  }
  // PCM streams arrive here with null parameters, so their bit rate is not carried over.
  format->Setup(stream.codec_type, stream.sample_rate, stream.channels, std::move(pars));
  return format;
}

namespace impl {

void init_module_audio_format() {
  cmn::EnumConvert<AudioCodecType>::ForwardMap names;
  for (const CodecRow& row : kCodecs) names.emplace(row.type, row.name);
  BuildTable(AudioCodecTypeConvertor, std::move(names));
  // Cleared first, so a repeated start doesn't depend on what the table held before.
  for (auto& record : pcm_format_data) record = PcmFormatInfo{};
  for (const CodecRow& row : kCodecs)
    if (row.type <= 22) pcm_format_data[row.type] = row.pcm;
}

// Only the name table is released; pcm_format_data is static and keeps its contents.
void term_module_audio_format() { DeleteTable(AudioCodecTypeConvertor); }

}  // namespace impl
}  // namespace media
