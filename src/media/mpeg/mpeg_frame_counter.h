// mpeg_frame_counter.h
//
// Counts the MPEG audio frames in a coded stream handed over in pieces that need not start or
// end at a frame: a frame counts in the piece that completes its header.
#pragma once

#include <cstdint>
#include <cstring>

#include "media/mpeg/mpeg_frame_parser.h"

namespace media::impl {

class MpegFrameCounter {
 public:
  void Reset() { *this = MpegFrameCounter(); }

  // Frames whose header is completed by these bytes. Bytes that hold no header where one is
  // due are skipped one at a time until one is found.
  uint64_t Count(const uint8_t* bytes, uint64_t size) {
    uint64_t frames = 0, at = 0;
    while (at < size) {
      if (_skip > 0) {
        const uint64_t step = _skip < size - at ? _skip : size - at;
        at += step;
        _skip -= step;
        continue;
      }
      const uint64_t need = 4 - _have;
      if (size - at < need) {
        std::memcpy(_header + _have, bytes + at, size - at);
        _have += static_cast<uint32_t>(size - at);
        break;
      }
      std::memcpy(_header + _have, bytes + at, need);
      at += need;
      MPEG::FrameHeader h;
      if (MPEG::ParseFrameHeader(_header, h)) {
        ++frames;
        _have = 0;
        _skip = h.frameBytes - 4;
      } else {
        std::memmove(_header, _header + 1, 3);
        _have = 3;
      }
    }
    return frames;
  }

 private:
  uint8_t _header[4] = {};
  uint32_t _have = 0;  // bytes of the next header already seen
  uint64_t _skip = 0;  // bytes of the current frame still to come
};

}  // namespace media::impl
