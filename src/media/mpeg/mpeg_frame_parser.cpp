/*
 * Decodes MPEG audio framing from raw bytes. ParseFrameHeader comes first: it turns four bytes
 * into a FrameHeader, and the lengths it derives there steer the other functions. ParseSideInfo
 * and ParseVbrTag then read deeper into the same frame, so the caller must hold frameBytes bytes
 * before calling them. The tables are constants and nothing is kept between calls.
 */
#include "media/mpeg/mpeg_frame_parser.h"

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

// Three rates per version, indexed by (version - 1) * 3 + rate bits: MPEG-2 with rate bits 1 gives
// entry 4, 24000 Hz.
constexpr uint32_t kSampleRates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

// Frame length without padding by [version - 1][layer - 1][bit-rate index][rate bits]: the
// standard's formulas worked out once, as every header of a walk is looked up here.
struct FrameLengths {
  // Bit-rate indexes 0 and 15 stay zero; ParseFrameHeader rejects them before the lookup. The
  // largest entry, 2880 for layer II at 160 kbit/s and 8000 Hz, fits 16 bits.
  uint16_t bytes[3][3][16][3] = {};
};

constexpr FrameLengths MakeFrameLengths() {
  FrameLengths t;
  for (uint32_t version = 1; version <= 3; ++version)
    for (uint32_t layer = 1; layer <= 3; ++layer)
      for (uint32_t index = 1; index < 15; ++index)
        for (uint32_t rate = 0; rate < 3; ++rate) {
          const uint32_t bps = kBitRates[version == 1 ? 0 : 1][layer - 1][index] * 1000;
          const uint32_t hz = kSampleRates[(version - 1) * 3 + rate];
          t.bytes[version - 1][layer - 1][index][rate] = uint16_t(
              layer == 1 ? 12 * bps / hz * 4 : layer == 2 || version == 1 ? 144 * bps / hz : 72 * bps / hz);
        }
  return t;
}

constexpr FrameLengths kFrameLengths = MakeFrameLengths();

// Reads eight bytes from any alignment and puts the first in the top bits, so stream bit positions
// count down from bit 63.
uint64_t LoadBE64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// FF FB 90 00 reads as MPEG-1 layer III without CRC, 128 kbit/s, 44100 Hz, stereo, 417 bytes. A
// rejected field leaves h untouched, but the length check at the end fails with h already filled,
// so use h only after true.
bool ParseFrameHeader(const uint8_t* b, FrameHeader& h) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const uint32_t versionBits = (b[1] >> 3) & 3, layerBits = (b[1] >> 1) & 3;
  const uint32_t bitRateIndex = b[2] >> 4, rateBits = (b[2] >> 2) & 3;
  // These tests also keep the table lookups below in range: rate bits 3 would index past the three
  // rates of a version.
  if (versionBits == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || rateBits == 3)
    return false;
  h = FrameHeader();
  h.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 3;
  h.layer = 4 - layerBits;
  // The bit is inverted: 0 means that a CRC follows the header.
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
  h.samplesPerFrame = h.layer == 1 ? 384 : h.layer == 2 || h.version == 1 ? 1152 : 576;
  h.frameBytes = kFrameLengths.bytes[h.version - 1][h.layer - 1][bitRateIndex][rateBits] +
                 h.padding * (h.layer == 1 ? 4 : 1);
  if (h.layer == 3) h.sideInfoBytes = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
  // The shortest legal frames (8 kbit/s MPEG-2.5) still hold their side information.
  return h.frameBytes >= SideInfoOffset(h) + h.sideInfoBytes;
}

// The comparison keeps the unsigned subtraction from wrapping. A 417-byte MPEG-1 stereo frame
// without CRC leaves 417 - 36 = 381 bytes.
uint32_t MainDataBytes(const FrameHeader& h) {
  const uint32_t used = SideInfoOffset(h) + h.sideInfoBytes;
  return h.frameBytes > used ? h.frameBytes - used : 0;
}

namespace {

// Each granule and channel has a fixed-length record: part2_3_length and big_values (21 bits),
// global gain and scale-factor compression (12 or 17), window switching and block type (3),
// then 20 bits either way and 3 or 2 more. One 8-byte load reaches the checked fields of a
// record, and the last load ends inside the side information. The layout is a template
// argument so that the four records unroll.
template <bool kMpeg1, unsigned kChannels>
bool CheckSideInfoRecords(const uint8_t* side, SideInfo& info) {
  constexpr unsigned kRecords = (kMpeg1 ? 2 : 1) * kChannels;
  constexpr unsigned kLength = kMpeg1 ? 59 : 63, kSwitchingAt = kMpeg1 ? 33 : 38;
  // Bits before the first record: main_data_begin, private bits and, in MPEG-1, four scale-factor
  // sharing bits per channel. MPEG-1 stereo has 9 + 3 + 8 = 20.
  constexpr unsigned kFirst = kMpeg1 ? (kChannels == 1 ? 18 : 20) : (kChannels == 1 ? 9 : 10);
  for (unsigned k = 0; k < kRecords; ++k) {
    const unsigned bit = kFirst + k * kLength;
    // The shift drops at most 7 bits, so 57 remain and the checks need no more than 41. In MPEG-1
    // stereo the last record starts at bit 197, so the load covers bytes 24 to 31, the end of the
    // 32-byte side information.
    const uint64_t word = LoadBE64(side + bit / 8) << (bit % 8);
    const uint32_t lengthAndBigValues = uint32_t(word >> (64 - 21));
    const uint32_t switching = uint32_t(word >> (64 - kSwitchingAt - 3)) & 7;
    info.part23Bits += lengthAndBigValues >> 9;
    // Big values count pairs of spectral lines, and a granule has 576 lines.
    if ((lengthAndBigValues & 0x1FF) > 288) return false;
    // The block type bits mean something just when the switching bit is set; otherwise they belong
    // to other fields.
    if ((switching & 4) != 0 && (switching & 3) == 0) return false;
  }
  return true;
}

}  // namespace

// A frame's main data may begin in earlier frames, so the claimed bits are held against the
// reservoir plus this frame's own bytes. With 100 reservoir bytes and 381 of its own, a frame can
// claim up to 3848 bits.
bool ParseSideInfo(const uint8_t* frame, const FrameHeader& h, SideInfo& info) {
  info = SideInfo();
  if (h.sideInfoBytes == 0) return true;  // not layer III: nothing to check
  const bool mpeg1 = h.version == 1;
  const uint8_t* side = frame + SideInfoOffset(h);
  info.mainDataBegin = mpeg1 ? (uint32_t(side[0]) << 1) | (side[1] >> 7) : side[0];
  const bool mono = h.channels == 1;
  const bool fits = mpeg1 ? (mono ? CheckSideInfoRecords<true, 1>(side, info) : CheckSideInfoRecords<true, 2>(side, info))
                          : (mono ? CheckSideInfoRecords<false, 1>(side, info) : CheckSideInfoRecords<false, 2>(side, info));
  return fits && info.part23Bits <= (uint64_t(info.mainDataBegin) + MainDataBytes(h)) * 8;
}

bool ParseVbrTag(const uint8_t* frame, const FrameHeader& h, VbrTagData& tag) {
  if (h.layer != 3) return false;
  const uint32_t size = h.frameBytes;
  uint32_t at = 4 + h.sideInfoBytes;
  if (at + 8 > size) return false;
  if (std::memcmp(frame + at, "Xing", 4) != 0 && std::memcmp(frame + at, "Info", 4) != 0)
    return false;
  // Reset after the marker matched: without a marker the caller's tag is unchanged, while a field
  // cut off later returns false with the tag partly filled.
  tag = VbrTagData();
  tag.mpeg1 = h.version == 1;
  tag.sampleRate = static_cast<int32_t>(h.sampleRate);
  tag.flags = static_cast<int32_t>(ReadBE32(frame + at + 4));
  at += 8;
  // An absent field succeeds without moving the position; a flagged one that would pass the
  // frame's end fails.
  auto field = [&](int flag, unsigned bytes, auto read) {
    if ((tag.flags & flag) == 0) return true;
    if (at + bytes > size) return false;
    read(frame + at);
    at += bytes;
    return true;
  };
  // The fields are packed without gaps, so the calls must keep this order. In an MPEG-1 stereo
  // frame with the four flags set, they start at byte 44 and end at 156.
  if (!field(1, 4, [&](const uint8_t* p) { tag.frames = static_cast<int32_t>(ReadBE32(p)); }) ||
      !field(2, 4, [&](const uint8_t* p) { tag.bytes = static_cast<int32_t>(ReadBE32(p)); }) ||
      !field(4, 100, [&](const uint8_t* p) { std::memcpy(tag.toc, p, 100); }) ||
      !field(8, 4, [&](const uint8_t* p) { tag.vbrScale = static_cast<int32_t>(ReadBE32(p)); }))
    return false;
  tag.headerSize = static_cast<int32_t>(size);
  // The LAME extension: 21 bytes on, 12 bits of delay and 12 of padding.
  if (at + 24 <= size) {
    const uint8_t* p = frame + at + 21;
    // Two 12-bit numbers share three bytes: 24 05 00 gives delay 0x240 = 576 and padding 0x500 =
    // 1280. Values above 3000 are stored as -1, the same as not known.
    const int delay = (p[0] << 4) | (p[1] >> 4), padding = ((p[1] & 0x0F) << 8) | p[2];
    tag.encoderDelay = delay <= 3000 ? delay : -1;
    tag.encoderPadding = padding <= 3000 ? padding : -1;
  }
  return true;
}

}  // namespace MPEG
