/*
 * Decides whether a file is a WAVE file with a usable header and derives audio kind, frame size
 * and length from it. Setup copies the first 60 bytes into _header and the getters decode that
 * buffer on demand, so their answers hold only after Setup returned true. It compares the RIFF
 * size with the file size, then checks the format chunk's shape and fields, and last walks the
 * chunks to set the data offset and size. The rest builds a 44-byte header and maps an accepted
 * one to a codec type.
 */
#include "media/file/riff_wave_header.h"

#include <algorithm>
#include <cstring>

namespace RIFF {
namespace {

constexpr unsigned kTagPcm = 1;
constexpr unsigned kTagFloat = 3;
constexpr unsigned kTagMpeg = 80;
constexpr unsigned kTagMpegLayer3 = 85;
constexpr unsigned kTagExtensible = 0xFFFE;
constexpr uint8_t kStandardGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                           0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

bool AudioFileInfo::_Tag(unsigned at, const char* tag) const {
  return std::memcmp(_header + at, tag, 4) == 0;
}

bool AudioFileInfo::Setup(fs::IFile*& file) {
  // Clearing first lets one object be set up again: a refused file leaves the data offset at 0,
  // and bytes beyond a short read are zero.
  std::memset(_header, 0, sizeof(_header));
  _dataOffset = _dataSize = _fileSize = 0;
  if (file == nullptr) return false;
  unsigned long size = 0;
  if (!file->GetSize(size) || size == 0) return false;
  if (!file->SetPointer(0, 0)) return false;
  unsigned n = 0;
  if (!file->Read(_header, kHeaderSize, n)) return false;
  n = std::min(n, kHeaderSize);
  _fileSize = size;

  if (n < 12 || !_Tag(0, "RIFF") || !_Tag(8, "WAVE")) return false;
  uint64_t riffSize = _U32(4);
  // The file may exceed the declared size by 0 to 16 bytes. An odd size in an even file is rounded
  // up first: 975 becomes 976, and 1000 - 8 = 992 is then just within the limit. 64 bits keep
  // these additions from wrapping.
  if ((riffSize & 1) && !(_fileSize & 1)) ++riffSize;
  if (_fileSize < 8 || _fileSize - 8 < riffSize || _fileSize - 8 > riffSize + 16) return false;
  if (n < 20 || !_Tag(12, "fmt ") || n < 36) return false;
  if (!_HeaderShapeOk(n) || !_FieldsOk()) return false;
  return _FindData(*file, 20 + uint64_t{_U32(16)});
}

// The limits on n are where the format chunk ends (20 + 30 = 50, 20 + 40 = 60), so the sub-format
// and GUID tail are real file bytes before they are decoded.
bool AudioFileInfo::_HeaderShapeOk(unsigned n) const {
  const uint32_t f = _U32(16);
  switch (GetFormatTag()) {
    case kTagPcm:
    case kTagFloat: return f == 16 || (f == 18 && _U16(36) == 0);
    case kTagMpeg: return f == 40 && n >= 60;
    case kTagMpegLayer3: return n >= 50 && f == 30;
    case kTagExtensible: return f == 40 && n >= 60;
    default: return false;
  }
}

bool AudioFileInfo::_FieldsOk() const {
  if (GetNumChannels() == 0 || GetSampleRate() == 0) return false;
  // MPEG headers carry no sample size (0 is what encoders write); PCM needs one.
  return GetBitsPerSample() != 0 || !(isFixedPcm() || isFloatPcm());
}

bool AudioFileInfo::_FindData(fs::IFile& file, uint64_t offset) {
  for (unsigned chunk = 0; chunk < kMaxChunks; ++chunk) {
    offset += offset & 1;  // chunks start at even offsets
    // Equality passes, so an empty data chunk at the very end counts. Each step advances at least
    // 8 bytes in 64 bits, so the walk can't turn back.
    if (offset + 8 > _fileSize) return false;
    if (!file.SetPointer(offset, 0)) return false;
    uint8_t head[8];
    unsigned got = 0;
    if (!file.Read(head, sizeof(head), got) || got < sizeof(head)) return false;
    const uint32_t chunkSize = head[4] | (head[5] << 8) | (head[6] << 16) | (uint32_t{head[7]} << 24);
    if (std::memcmp(head, "data", 4) == 0) {
      _dataOffset = offset + 8;
      _dataSize = chunkSize;
      return true;
    }
    offset += 8 + uint64_t{chunkSize};
  }
  return false;
}

AudioType AudioFileInfo::GetAudioType() const {
  switch (GetFormatTag()) {
    case kTagPcm:
    case kTagFloat: return AudioTypePcm;
    case kTagMpeg: return _U16(38) == 4 ? AudioTypeMpegLayer3 : AudioTypeMpegLayer12;
    case kTagMpegLayer3: return AudioTypeMpegLayer3;
    case kTagExtensible:
      // isFixedPcm and isFloatPcm look at the sub-format alone, so an extensible header with
      // another tail is unsupported here though its frames are still counted.
      if (std::memcmp(_header + 48, kStandardGuidTail, sizeof(kStandardGuidTail)) == 0 &&
          (_SubFormat() == kTagPcm || _SubFormat() == kTagFloat))
        return AudioTypePcm;
      return AudioTypeUnsupported;
    default: return AudioTypeUnsupported;
  }
}

bool AudioFileInfo::isFixedPcm() const {
  return GetFormatTag() == kTagPcm || (GetFormatTag() == kTagExtensible && _SubFormat() == kTagPcm);
}

bool AudioFileInfo::isFloatPcm() const {
  return GetFormatTag() == kTagFloat ||
         (GetFormatTag() == kTagExtensible && _SubFormat() == kTagFloat);
}

uint32_t AudioFileInfo::GetSampleUnitAlignBytes() const {
  return ((GetBitsPerSample() + 7) / 8) * GetNumChannels();
}

uint64_t AudioFileInfo::GetAudioSizeInSamples() const {
  if (!isFixedPcm() && !isFloatPcm()) return 0;
  const uint64_t frameBytes = GetSampleUnitAlignBytes();
  if (frameBytes == 0) return 0;
  // A chunk may claim more than the file holds: count only what a reader can get.
  const uint64_t present = _fileSize > _dataOffset ? _fileSize - _dataOffset : 0;
  return std::min(_dataSize, present) / frameBytes;
}

SimpleWaveFileHeaderPcm::SimpleWaveFileHeaderPcm(unsigned fileSize, unsigned channels,
                                                 unsigned sampleRate, unsigned bytesPerSample,
                                                 unsigned formatTag) {
  std::memcpy(riff, "RIFF", 4);
  riff_size = fileSize - 8;
  std::memcpy(wave, "WAVE", 4);
  std::memcpy(fmt, "fmt ", 4);
  fmt_size = 16;
  format_tag = static_cast<uint16_t>(formatTag);
  this->channels = static_cast<uint16_t>(channels);
  sample_rate = sampleRate;
  // Must be set before byte_rate, which is computed from it: 2 channels of 2 bytes give 4, and
  // 44100 * 4 = 176400.
  block_align = static_cast<uint16_t>(channels * bytesPerSample);
  byte_rate = sampleRate * block_align;
  bits_per_sample = static_cast<uint16_t>(bytesPerSample * 8);
  std::memcpy(data, "data", 4);
  data_size = fileSize - 44;
}

}  // namespace RIFF

namespace media {

AudioCodecType GetCodecTypeForRiff(const RIFF::AudioFileInfo& info) {
  switch (info.GetAudioType()) {
    case RIFF::AudioTypeMpegLayer12: return AudioCodecMP2;
    case RIFF::AudioTypeMpegLayer3: return AudioCodecMP3;
    case RIFF::AudioTypePcm: {
      const uint32_t bits = info.GetBitsPerSample();
      // 12 bits round up to 2 bytes, and no table row has that pair, so the result is
      // AudioCodecUndefined.
      return GetPcmCodecType(PcmFormatInfo{bits, (bits + 7) / 8, uint8_t(info.isFloatPcm()), 0, 0});
    }
    default: return AudioCodecUndefined;
  }
}

}  // namespace media
