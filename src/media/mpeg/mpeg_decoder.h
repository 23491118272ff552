// mpeg_decoder.h
//
// MPEG audio decoding (MPEG-1, 2 and 2.5, layers I-III). Coded bytes are appended in any
// portions; our own parser finds and checks each frame, reports its header in a StreamInfo and
// reads the Xing/Info tag; libavcodec's float decoders synthesise each whole frame, which is
// then written interleaved as 16-bit, 32-bit, float or double samples. Frames can also be
// walked without synthesis (SkipFrame) and a run of frames found in a block (DetectFrame).
//
//   std::unique_ptr<MPEG::Decoder> dec(MPEG::Decoder::Create(nullptr));
//   unsigned written, clipped;
//   int code = dec->Decode(bytes, n, pcm, capacity, written, clipped);   // 3: samples out
//
// Result codes: 0 failure, 1 bad frame (resynchronising), 2 more input needed, 3 success,
// 4 a tag frame (no audio), 5 the first header after a reset was parsed.
// One call at a time per object: a call made while another runs returns 0 and changes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "media/mpeg/mpeg_frame_parser.h"

namespace MPEG {

enum Result { kFailure = 0, kBadFrame = 1, kNeedMore = 2, kOk = 3, kTagFrame = 4, kFirstHeader = 5 };

// The last parsed frame header.
struct StreamInfo {
  uint32_t sampleRate;
  uint32_t sampleRateIndex;
  uint32_t channels;
  uint32_t frameBytes;
  uint32_t samplesPerFrame;
  uint16_t version;
  uint16_t layer;
  uint16_t mode;
  uint16_t modeExtension;
  uint32_t flags;  // 1 copyright, 2 original, 4 CRC protected
  uint32_t bitRate;
  uint32_t bitRateIndex;
  uint32_t privateBit;
  uint16_t emphasis;
  uint16_t paddingBytes;
  int64_t firstHeaderOffset;    // since the last reset or resynchronisation
  int64_t currentHeaderOffset;  // over all bytes appended since the last reset
  int64_t totalFrames;          // from a Xing/Info tag that began the stream
  int32_t encoderDelay;
  int32_t encoderPadding;
};

class Decoder {
 public:
  // A new decoder owned by the caller; `info` pre-loads the stream description.
  static Decoder* Create(const StreamInfo* info);

  virtual ~Decoder() = default;
  virtual int Append(const void* data, unsigned int size) = 0;
  // Interleaved in the stream's channel count; capacity and written count sample values.
  virtual int Decode(const void* data, unsigned int size, short* out, unsigned int capacity,
                     unsigned int& written, unsigned int& clipped) = 0;
  virtual int Decode(const void* data, unsigned int size, int* out, unsigned int capacity,
                     unsigned int& written, unsigned int& clipped) = 0;
  virtual int Decode(const void* data, unsigned int size, float* out, unsigned int capacity,
                     unsigned int& written) = 0;
  virtual int Decode(const void* data, unsigned int size, double* out, unsigned int capacity,
                     unsigned int& written) = 0;
  // Always two channels (mono doubled); capacity and written count frames.
  virtual int Decode2(const void* data, unsigned int size, short* out, unsigned int capacity,
                      unsigned int& written, unsigned int& clipped) = 0;
  virtual int Decode2(const void* data, unsigned int size, int* out, unsigned int capacity,
                      unsigned int& written, unsigned int& clipped) = 0;
  virtual int Decode2(const void* data, unsigned int size, float* out, unsigned int capacity,
                      unsigned int& written) = 0;
  virtual int Decode2(const void* data, unsigned int size, double* out, unsigned int capacity,
                      unsigned int& written) = 0;
  // Parses the next frame without synthesis.
  virtual int SkipFrame(const void* data, unsigned int size) = 0;
  // As SkipFrame, but the frames are read where they are, not copied: the block must stay
  // unchanged until a call returns 2 (the decoder then keeps the few bytes it still needs), the
  // decoder is reset or a later call gives more data.
  virtual int SkipFrameInPlace(const void* data, unsigned int size) = 0;
  // Where a run of `count` (3 when below 2) consecutive frames starts in the block.
  virtual int DetectFrame(const void* data, unsigned int size, unsigned int& offset,
                          unsigned int count) = 0;
  // Layer III: earlier frames holding part of the current frame's audio data.
  virtual int AudioPrecedesFrames() = 0;
  // Drops input and state; keepStreamInfo primes the decoder to continue the same stream.
  virtual int ResetDecoder(bool keepStreamInfo) = 0;
  virtual const StreamInfo* GetInfo() const = 0;
  virtual const VbrTagData* GetVbrTagData() const = 0;
};

// "MPEG 1.0 layer III 44100Hz joint-stereo 128Kbps"; always true.
bool Info2String(const StreamInfo& info, std::string& text);

}  // namespace MPEG
