// id3v2_tag.h
//
// Test helper: an ID3v2.3 tag around a body of the test's choosing, as tools write them in front
// of an MP3 (a picture, padding) or as joined files carry them in the middle.
//
//   std::vector<uint8_t> tag = media_testing::Id3v2Tag(std::vector<uint8_t>(1500000, 0x5A));
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace media_testing {

// A 10-byte header naming the body's size in its four 7-bit bytes, then the body.
inline std::vector<uint8_t> Id3v2Tag(const std::vector<uint8_t>& body) {
  const uint32_t size = uint32_t(body.size());
  std::vector<uint8_t> tag = {'I',
                              'D',
                              '3',
                              3,
                              0,
                              0,
                              uint8_t(size >> 21 & 0x7F),
                              uint8_t(size >> 14 & 0x7F),
                              uint8_t(size >> 7 & 0x7F),
                              uint8_t(size & 0x7F)};
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

}  // namespace media_testing
