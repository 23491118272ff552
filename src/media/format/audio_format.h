// audio_format.h
//
// The description of an audio stream: its encoding (PCM variants with their sample layout, or a
// compressed type), sample rate, channel count and optional codec parameters, with the JSON form
// stored in the database and exchanged with clients, and a one-line description.
//
//   auto fmt = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, 48000, 2, nullptr);
//   fmt->GetToJson(json);   // {"CodecType":"PCM16Fixed","NumChans":2,"SampleFreq":48000}
//   size_t frame = fmt->GetPcmFrameSize();   // 4
//
// Formats are shared as std::shared_ptr<const AudioFormat> and only read once shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/format/media_format.h"

namespace media {

enum AudioCodecType : uint32_t {
  AudioCodecUndefined = 0,
  AudioCodecPCM8FixedU = 1,
  AudioCodecPCM8FixedUP = 2,
  AudioCodecPCM16Fixed = 3,
  AudioCodecPCM16FixedM = 4,
  AudioCodecPCM16FixedP = 5,
  AudioCodecPCM16FixedPM = 6,
  AudioCodecPCM24Fixed = 7,
  AudioCodecPCM24FixedM = 8,
  AudioCodecPCM24FixedP = 9,
  AudioCodecPCM24FixedPM = 10,
  AudioCodecPCM32Fixed = 11,
  AudioCodecPCM32FixedM = 12,
  AudioCodecPCM32FixedP = 13,
  AudioCodecPCM32FixedPM = 14,
  AudioCodecPCM32Float = 15,
  AudioCodecPCM32FloatM = 16,
  AudioCodecPCM32FloatP = 17,
  AudioCodecPCM32FloatPM = 18,
  AudioCodecPCM64Float = 19,
  AudioCodecPCM64FloatM = 20,
  AudioCodecPCM64FloatP = 21,
  AudioCodecPCM64FloatPM = 22,
  AudioCodecMP2 = 23,
  AudioCodecMP3 = 24,
  AudioCodecAAC = 25,
  AudioCodecAC3 = 26,
  AudioCodecUnnamed = 27,  // compressed, without a name
  AudioCodecOther = 28,
};

// The sample layout of one PCM codec type.
struct PcmFormatInfo {
  uint32_t bits_per_sample;
  uint32_t bytes_per_sample;
  uint8_t is_float;
  uint8_t is_planar;
  uint8_t is_msb_first;
  bool operator==(const PcmFormatInfo&) const = default;
};

// Indexed by codec type 0-22; filled by the library start-up and kept afterwards.
extern constinit PcmFormatInfo pcm_format_data[23];
extern constinit cmn::EnumConvert<AudioCodecType>* AudioCodecTypeConvertor;

// The audio format of an internet stream endpoint.
struct StreamAudioFormat {
  AudioCodecType codec_type = AudioCodecUndefined;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bit_rate = 0;

  void GetToJson(JSON::Value& json) const;
  bool SetFromJson(const JSON::Value& json);
};

const std::wstring& AudioCodecTypeToName(AudioCodecType type);
AudioCodecType AudioCodecNameToType(const std::wstring& name);
bool IsValidAudioType(AudioCodecType type);
bool IsPcmAudioType(AudioCodecType type);
bool IsPcmFixedAudioType(AudioCodecType type);
bool IsPcmFloatAudioType(AudioCodecType type);
bool IsPcmPlanarAudioType(AudioCodecType type);
bool IsPcmInterleavedAudioType(AudioCodecType type);
bool IsCompressedAudioType(AudioCodecType type);
// Record 0 (all zero) for types above 22.
const PcmFormatInfo& GetPcmFormatInfo(AudioCodecType type);
// The first PCM type with exactly this layout; 0 when none.
AudioCodecType GetPcmCodecType(const PcmFormatInfo& info);
// The float type that holds the samples of a PCM type without loss.
AudioCodecType SelectPcmFloatCodecType(AudioCodecType type);

class AudioFormat : public MediaFormat {
 public:
  AudioFormat() : MediaFormat(MediaTypeAudio) {}
  AudioFormat(AudioCodecType type, unsigned rate, unsigned channels,
              std::shared_ptr<CodecParameters> pars)
      : MediaFormat(MediaTypeAudio), _codecType(type), _sampleFreq(rate), _channels(channels),
        _codecPars(std::move(pars)) {}

  void Setup(AudioCodecType type, unsigned rate, unsigned channels,
             std::shared_ptr<CodecParameters> pars);

  AudioCodecType GetCodecType() const { return _codecType; }
  unsigned GetSampleFrequency() const { return _sampleFreq; }
  unsigned GetNumberOfChannels() const { return _channels; }
  std::shared_ptr<CodecParameters> GetCodecSpecificParameters() const { return _codecPars; }
  void SetCodecType(AudioCodecType type) { _codecType = type; }
  void SetSampleFrequency(unsigned rate) { _sampleFreq = rate; }
  void SetNumberOfChannels(unsigned channels) { _channels = channels; }
  void SetCodecSpecificPars(std::shared_ptr<CodecParameters> pars) { _codecPars = std::move(pars); }

  // Same fields; the codec parameters are shared, not copied.
  std::shared_ptr<AudioFormat> Clone() const { return std::make_shared<AudioFormat>(*this); }

  // Bytes of one frame (0 for compressed types), in 64 bits so no product wraps.
  uint64_t GetPcmFrameSize() const;
  // 0 for planar types, else the frame size.
  uint64_t GetPcmFrameAlignment() const;
  bool IsValidAudioFormat() const;
  bool IsPcmAudioFormat() const;
  bool IsPcmInterleavedAudioFormat() const;
  bool IsPcmPlanarAudioFormat() const;
  bool IsCompressedAudioFormat() const;

  bool operator==(const AudioFormat& other) const;
  bool operator!=(const AudioFormat& other) const { return !(*this == other); }

  // Default parameters of the type's class (MP2, MP3, AAC, AC3); empty for the others.
  static std::shared_ptr<CodecParameters> CreateCodecParameters(AudioCodecType type);

  void GetToJson(JSON::Value& json) const override;
  bool SetFromJson(const JSON::Value& json) override;
  operator AudioFormat*() override { return this; }

  std::wstring GetCodecDecriptionString() const;

 private:
  AudioCodecType _codecType = AudioCodecUndefined;
  uint32_t _sampleFreq = 0;
  uint32_t _channels = 0;
  std::shared_ptr<CodecParameters> _codecPars;
};

// Bytes of ms milliseconds of PCM, saturating; 0 for compressed types.
uint64_t ByteSizeFromMilliseconds(const AudioFormat& format, uint64_t ms);
// n modulo the frame size: 0 when n bytes are whole frames; n when the frame size is 0.
uint64_t CheckDataSizeForPcmFormat(const AudioFormat& format, uint64_t n);

std::shared_ptr<AudioFormat> GetAudioFormatPtrFromCommonStreamAudioFormat(
    const StreamAudioFormat& stream);

}  // namespace media
