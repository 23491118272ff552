// mpeg_frame_parser.h
//
// The framing facts of MPEG-1, MPEG-2 and MPEG-2.5 audio (layers I-III) read straight from the
// bytes: the 4-byte frame header, the layer III side information (bit reservoir and the
// consistency of its lengths) and the Xing/Info tag with its LAME extension.
//
//   MPEG::FrameHeader h;
//   if (MPEG::ParseFrameHeader(bytes, h)) next = bytes + h.frameBytes;
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MPEG {

struct FrameHeader {
  uint32_t version = 0;  // 1 MPEG-1, 2 MPEG-2, 3 MPEG-2.5
  uint32_t layer = 0;    // 1-3
  bool crc = false;
  uint32_t bitRateIndex = 0;
  uint32_t sampleRateIndex = 0;  // 0-8 across the three versions
  uint32_t padding = 0;          // the padding bit
  uint32_t privateBit = 0;
  uint32_t mode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  uint32_t modeExtension = 0;
  uint32_t copyright = 0;
  uint32_t original = 0;
  uint32_t emphasis = 0;
  uint32_t sampleRate = 0;  // Hz
  uint32_t bitRate = 0;     // kbit/s
  uint32_t channels = 0;
  uint32_t frameBytes = 0;  // header included
  uint32_t samplesPerFrame = 0;
  uint32_t sideInfoBytes = 0;  // layer III only
};

// False for anything that is not a usable header: no sync, reserved version, layer, rate or
// bit-rate values, and free-format frames (their length is not in the header).
bool ParseFrameHeader(const uint8_t* bytes, FrameHeader& header);

// Bytes before the side information (header and CRC).
inline uint32_t SideInfoOffset(const FrameHeader& h) { return 4u + (h.crc ? 2u : 0u); }
// Bytes of main data that the frame itself carries (layer III).
uint32_t MainDataBytes(const FrameHeader& h);

struct SideInfo {
  uint32_t mainDataBegin = 0;  // bytes of the reservoir in earlier frames
  uint32_t part23Bits = 0;     // main-data bits the granules claim
};
// Layer III side information of a whole frame; false when its values cannot belong to a frame
// (block type 0 with window switching, more than 288 big values, or more main-data bits than
// the reservoir and the frame together hold).
bool ParseSideInfo(const uint8_t* frame, const FrameHeader& h, SideInfo& info);

// The Xing/Info tag and its LAME extension.
struct VbrTagData {
  int32_t mpeg1 = 0;
  int32_t sampleRate = 0;
  int32_t flags = 0;  // 1 frames, 2 bytes, 4 table of contents, 8 VBR scale
  int32_t frames = 0;
  int32_t bytes = 0;
  int32_t vbrScale = -1;
  uint8_t toc[100] = {};
  int32_t headerSize = 0;  // the tag frame's length
  int32_t encoderDelay = -1;
  int32_t encoderPadding = -1;
};
// A layer III frame of frameBytes bytes that carries a "Xing" or "Info" tag; every field is
// read inside the frame.
bool ParseVbrTag(const uint8_t* frame, const FrameHeader& h, VbrTagData& tag);

}  // namespace MPEG
