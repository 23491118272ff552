// mpeg_encoder.h
//
// The MPEG audio encoder: layer II over twolame, layer III over LAME. A settings record
// describes the stream and rounds a requested bit rate to the standard table; Create opens
// the codec; the caller feeds interleaved or two-plane PCM and collects coded bytes.
//
//   MPEG::EncoderSettings s;
//   s.SetDefaults(3);
//   std::unique_ptr<MPEG::Encoder> enc = MPEG::Encoder::Create(s);
//   enc->Encode(pcm, frames, out, capacity, written);   // 3: `written` bytes in `out`
//   enc->Flush(out, capacity, written);                 // the rest, last frame padded
//
// An encoder is used by one thread at a time; different encoders are independent.
#pragma once

#include <cstdint>
#include <memory>

namespace MPEG {

// Flag bits of EncoderSettings::flags.
enum : uint32_t {
  kEncCopyright = 0x0001,
  kEncOriginal = 0x0002,
  kEncCrc = 0x0004,
  kEncPrivate = 0x0008,
  kEncCbr = 0x0010,
  kEncVbr = 0x0020,
  kEncAbr = 0x0040,
  kEncVbrMode2 = 0x0100,
  kEncVbrNoReservoir = 0x0200,
  kEncStrictIso = 0x0400,
  kEncVbrTag = 0x0800,
  kEncAutoId3 = 0x1000,
  kEncVbrHardMin = 0x2000,
};

// Result codes of the encoding calls.
enum : int { kEncodeNoMemory = 0, kEncodeError = 1, kEncodeNoSpace = 2, kEncodeOk = 3 };

struct EncoderSettings {
  double scale = 1.0;  // samples are multiplied by it; negative is refused
  uint32_t inputRate = 44100;
  uint32_t outputRate = 0;  // 0: the input rate
  uint32_t channels = 0;    // 0: as the mode implies
  uint16_t mode = 1;        // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  uint16_t layer = 2;
  uint32_t flags = kEncCbr | kEncCrc;
  uint32_t bitRate = 192;   // kbit/s; layer III: the mean with ABR, the minimum with VBR
  uint32_t maxBitRate = 0;  // VBR only; 0 none
  uint32_t quality = 0;     // layer II: quick-mode count; layer III: LAME quality 0-9
  uint32_t vbrQuality = 5;  // layer II: VBR level 0-20; layer III: LAME VBR quality 0-9

  EncoderSettings& SetDefaults(unsigned int layer);
  bool CheckSampleFrequency() const;
  // The first standard bit rate at least kbps, or the highest; 0 for an unknown layer.
  uint32_t CheckSelectBitRate(unsigned int kbps) const;
  // Adjusts the record; false when the layer cannot encode it.
  bool CheckSelectEncodingParameters();
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // An open encoder, or null when the settings or the codec library refuse them.
  static std::unique_ptr<Encoder> Create(const EncoderSettings& settings);

  // kEncodeOk, or kEncodeError with the stream closed.
  virtual int InitStream() = 0;
  virtual void CloseStream() = 0;
  // Output space an Encode call of that many frames needs.
  virtual unsigned int GetOutputBufferSize(unsigned int samples) const = 0;

  // Interleaved input: one channel, or left and right alternating. 32-bit integers at full
  // scale (2^31 = 1.0), float and double at nominal ±1.0.
  virtual int Encode(const short* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
                     unsigned int& written) = 0;
  virtual int Encode(const int* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
                     unsigned int& written) = 0;
  virtual int Encode(const float* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
                     unsigned int& written) = 0;
  virtual int Encode(const double* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
                     unsigned int& written) = 0;
  // Two channel planes.
  virtual int Encode2(const short* left, const short* right, unsigned int frames, unsigned char* out,
                      unsigned int capacity, unsigned int& written) = 0;
  virtual int Encode2(const int* left, const int* right, unsigned int frames, unsigned char* out,
                      unsigned int capacity, unsigned int& written) = 0;
  virtual int Encode2(const float* left, const float* right, unsigned int frames, unsigned char* out,
                      unsigned int capacity, unsigned int& written) = 0;
  virtual int Encode2(const double* left, const double* right, unsigned int frames, unsigned char* out,
                      unsigned int capacity, unsigned int& written) = 0;
  // What the codec still holds, the last frame padded.
  virtual int Flush(unsigned char* out, unsigned int capacity, unsigned int& written) = 0;

  const EncoderSettings& GetSettings() const { return _settings; }

 protected:
  explicit Encoder(const EncoderSettings& settings) : _settings(settings) {}
  EncoderSettings _settings;
};

// The layer III library's own version texts.
struct Layer3LibraryVersion {
  const char* full;
  const char* shortVersion;
  const char* veryShort;
  const char* bitness;
  const char* url;
};
Layer3LibraryVersion GetLayer3LibraryVersion();

}  // namespace MPEG
