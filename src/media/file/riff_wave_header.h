// riff_wave_header.h
//
// The first check of a WAVE file, which comes from outside: reads the first 60 bytes, accepts
// only the known header shapes, walks the chunks after the format chunk to the "data" chunk and
// answers what the header says (audio kind, channels, sample size, rate, length in frames).
// Also the canonical 44-byte header of a plain PCM WAVE file.
//
//   RIFF::AudioFileInfo info;
//   if (info.Setup(file)) { read from info.GetDataOffset(), info.GetAudioSizeInSamples() frames }
//
// Plain values; one thread at a time per object.
#pragma once

#include <cstdint>

#include "base/fsapi.h"
#include "media/format/audio_format.h"

namespace RIFF {

// What GetAudioType answers.
enum AudioType : unsigned {
  AudioTypeUnsupported = 0,
  AudioTypePcm = 1,          // fixed or float
  AudioTypeMpegLayer12 = 2,
  AudioTypeMpegLayer3 = 3,
};

class AudioFileInfo {
 public:
  static constexpr unsigned kHeaderSize = 60;
  static constexpr unsigned kMaxChunks = 4096;  // a walk over more is not a WAVE file we read

  // True when the header is accepted and a "data" chunk starts inside the file; the file
  // pointer then stands at the data. A header without channels or rate, or PCM without a
  // sample size, is refused: nothing could be read from it.
  bool Setup(fs::IFile*& file);

  AudioType GetAudioType() const;
  bool isFixedPcm() const;
  bool isFloatPcm() const;
  unsigned GetNumChannels() const { return _U16(22); }
  unsigned GetBitsPerSample() const { return _U16(34); }
  unsigned GetSampleRate() const { return _U32(24); }
  unsigned GetFormatTag() const { return _U16(20); }
  // Bytes of one frame from bits and channels; the header's block align is not trusted.
  uint32_t GetSampleUnitAlignBytes() const;
  // Frames of PCM data actually present after the data offset; 0 for other kinds.
  uint64_t GetAudioSizeInSamples() const;
  uint64_t GetDataOffset() const { return _dataOffset; }
  uint64_t GetDataSize() const { return _dataSize; }  // as the chunk declares it

 private:
  unsigned _U16(unsigned at) const { return _header[at] | (_header[at + 1] << 8); }
  uint32_t _U32(unsigned at) const { return _U16(at) | (uint32_t{_U16(at + 2)} << 16); }
  bool _Tag(unsigned at, const char* tag) const;
  bool _HeaderShapeOk(unsigned bytesRead) const;
  bool _FieldsOk() const;
  bool _FindData(fs::IFile& file, uint64_t offset);
  uint32_t _SubFormat() const { return _U32(44); }

  uint8_t _header[kHeaderSize] = {};
  uint64_t _dataOffset = 0;
  uint64_t _dataSize = 0;
  uint64_t _fileSize = 0;
};

#pragma pack(push, 1)
// The canonical 44-byte header of a PCM WAVE file, little-endian as on this machine.
struct SimpleWaveFileHeaderPcmNotInit {
  char riff[4];
  uint32_t riff_size;
  char wave[4];
  char fmt[4];
  uint32_t fmt_size;
  uint16_t format_tag;
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t byte_rate;
  uint16_t block_align;
  uint16_t bits_per_sample;
  char data[4];
  uint32_t data_size;

  // Data size of n frames, and the RIFF size that goes with it.
  void SetNumDataBytes(unsigned n) {
    data_size = n * block_align;
    riff_size = data_size + 36;
  }
};

struct SimpleWaveFileHeaderPcm : SimpleWaveFileHeaderPcmNotInit {
  // fileSize counts the whole file, header included.
  SimpleWaveFileHeaderPcm(unsigned fileSize, unsigned channels, unsigned sampleRate,
                          unsigned bytesPerSample, unsigned formatTag);
};
#pragma pack(pop)
static_assert(sizeof(SimpleWaveFileHeaderPcm) == 44);

}  // namespace RIFF

namespace media {

// Interleaved native-order PCM or MPEG type of a WAVE header; 0 when none fits.
AudioCodecType GetCodecTypeForRiff(const RIFF::AudioFileInfo& info);

}  // namespace media
