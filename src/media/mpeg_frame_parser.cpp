#include "media/mpeg_frame_parser.h"

#include <bit>
#include <cstring>

namespace MPEG {

namespace {

// kbit/s by [MPEG-1 ? 0 : 1][layer - 1][index].
constexpr uint16_t kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};

constexpr uint32_t kSampleRates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

class BitReader {
 public:
  // The bytes are copied into a zeroed window, so bits past the end read as 0 and every read
  // is one 8-byte load: every frame's side information goes through here.
  BitReader(const uint8_t* bytes, size_t size) {
    std::memcpy(_window, bytes, size < kMaxBytes ? size : kMaxBytes);
  }
  // Up to 32 bits, most significant first.
  uint32_t Read(unsigned n) {
    const size_t byte = _pos >> 3;
    const unsigned shift = unsigned(_pos & 7);
    _pos += n;
    if (n == 0 || byte >= kMaxBytes) return 0;
    uint64_t word;
    std::memcpy(&word, _window + byte, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return uint32_t((word << shift) >> (64 - n));
  }
  void Skip(unsigned n) { _pos += n; }

 private:
  static constexpr size_t kMaxBytes = 32;  // the largest side information
  uint8_t _window[kMaxBytes + 8] = {};
  size_t _pos = 0;
};

uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

bool ParseFrameHeader(const uint8_t* b, FrameHeader& h) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const uint32_t versionBits = (b[1] >> 3) & 3, layerBits = (b[1] >> 1) & 3;
  const uint32_t bitRateIndex = b[2] >> 4, rateBits = (b[2] >> 2) & 3;
  if (versionBits == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || rateBits == 3)
    return false;
  h = FrameHeader();
  h.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 3;
  h.layer = 4 - layerBits;
  h.crc = (b[1] & 1) == 0;
  h.bitRateIndex = bitRateIndex;
  h.sampleRateIndex = (h.version - 1) * 3 + rateBits;
  h.padding = (b[2] >> 1) & 1;
  h.privateBit = b[2] & 1;
  h.mode = b[3] >> 6;
  h.modeExtension = (b[3] >> 4) & 3;
  h.copyright = (b[3] >> 3) & 1;
  h.original = (b[3] >> 2) & 1;
  h.emphasis = b[3] & 3;
  h.sampleRate = kSampleRates[h.sampleRateIndex];
  h.bitRate = kBitRates[h.version == 1 ? 0 : 1][h.layer - 1][bitRateIndex];
  h.channels = h.mode == 3 ? 1 : 2;
  const uint32_t bps = h.bitRate * 1000;
  if (h.layer == 1) {
    h.samplesPerFrame = 384;
    h.frameBytes = (12 * bps / h.sampleRate + h.padding) * 4;
  } else if (h.layer == 2 || h.version == 1) {
    h.samplesPerFrame = 1152;
    h.frameBytes = 144 * bps / h.sampleRate + h.padding;
  } else {
    h.samplesPerFrame = 576;
    h.frameBytes = 72 * bps / h.sampleRate + h.padding;
  }
  if (h.layer == 3) h.sideInfoBytes = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
  // The shortest legal frames (8 kbit/s MPEG-2.5) still hold their side information.
  return h.frameBytes >= SideInfoOffset(h) + h.sideInfoBytes;
}

uint32_t MainDataBytes(const FrameHeader& h) {
  const uint32_t used = SideInfoOffset(h) + h.sideInfoBytes;
  return h.frameBytes > used ? h.frameBytes - used : 0;
}

bool ParseSideInfo(const uint8_t* frame, const FrameHeader& h, SideInfo& info) {
  const bool mpeg1 = h.version == 1;
  BitReader r(frame + SideInfoOffset(h), h.sideInfoBytes);
  info = SideInfo();
  info.mainDataBegin = r.Read(mpeg1 ? 9 : 8);
  // Private bits and scale-factor sharing; then only what the checks need is read, the rest
  // of each granule skipped (every frame of a walk comes through here).
  r.Skip(mpeg1 ? (h.channels == 1 ? 5 : 3) + 4 * h.channels : (h.channels == 1 ? 1 : 2));
  const unsigned granules = mpeg1 ? 2 : 1;
  for (unsigned gr = 0; gr < granules; ++gr) {
    for (unsigned ch = 0; ch < h.channels; ++ch) {
      const uint32_t lengthAndBigValues = r.Read(12 + 9);
      info.part23Bits += lengthAndBigValues >> 9;
      if ((lengthAndBigValues & 0x1FF) > 288) return false;
      r.Skip(8 + (mpeg1 ? 4 : 9));  // global gain, scale-factor compression
      const uint32_t switching = r.Read(1 + 2);  // window switching, block type
      if ((switching & 4) != 0 && (switching & 3) == 0) return false;
      // Mixed flag, two tables, three gains and three shifts; or (two of whose bits were read
      // with the type) three tables and two region counts. Then pre-flag (MPEG-1 only), scale
      // and table choice.
      r.Skip(((switching & 4) != 0 ? 1 + 2 * 5 + 3 * 3 : 3 * 5 + 4 + 3 - 2) + (mpeg1 ? 3 : 2));
    }
  }
  return info.part23Bits <= (uint64_t(info.mainDataBegin) + MainDataBytes(h)) * 8;
}

bool ParseVbrTag(const uint8_t* frame, const FrameHeader& h, VbrTagData& tag) {
  if (h.layer != 3) return false;
  const uint32_t size = h.frameBytes;
  uint32_t at = 4 + h.sideInfoBytes;
  if (at + 8 > size) return false;
  if (std::memcmp(frame + at, "Xing", 4) != 0 && std::memcmp(frame + at, "Info", 4) != 0)
    return false;
  tag = VbrTagData();
  tag.mpeg1 = h.version == 1;
  tag.sampleRate = static_cast<int32_t>(h.sampleRate);
  tag.flags = static_cast<int32_t>(ReadBE32(frame + at + 4));
  at += 8;
  auto field = [&](int flag, unsigned bytes, auto read) {
    if ((tag.flags & flag) == 0) return true;
    if (at + bytes > size) return false;
    read(frame + at);
    at += bytes;
    return true;
  };
  if (!field(1, 4, [&](const uint8_t* p) { tag.frames = static_cast<int32_t>(ReadBE32(p)); }) ||
      !field(2, 4, [&](const uint8_t* p) { tag.bytes = static_cast<int32_t>(ReadBE32(p)); }) ||
      !field(4, 100, [&](const uint8_t* p) { std::memcpy(tag.toc, p, 100); }) ||
      !field(8, 4, [&](const uint8_t* p) { tag.vbrScale = static_cast<int32_t>(ReadBE32(p)); }))
    return false;
  tag.headerSize = static_cast<int32_t>(size);
  // The LAME extension: 21 bytes on, 12 bits of delay and 12 of padding.
  if (at + 24 <= size) {
    const uint8_t* p = frame + at + 21;
    const int delay = (p[0] << 4) | (p[1] >> 4), padding = ((p[1] & 0x0F) << 8) | p[2];
    tag.encoderDelay = delay <= 3000 ? delay : -1;
    tag.encoderPadding = padding <= 3000 ? padding : -1;
  }
  return true;
}

}  // namespace MPEG
