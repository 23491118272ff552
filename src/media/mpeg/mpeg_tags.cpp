#include "media/mpeg/mpeg_tags.h"

#include <cstring>

#include "base/fsapi.h"
#include "media/library_init.h"

namespace media {

namespace {

// Exactly `count` bytes at `offset`, or false.
bool ReadExact(IAbstractFileReader& reader, uint64_t offset, uint8_t* buffer, uint32_t count) {
  reader.Lock();
  uint64_t moved = 0;
  uint32_t got = 0;
  const bool ok = reader.IsFileOpened() && reader.SetFilePointer(offset, 0, moved) &&
                  moved == offset && reader.ReadRawFileBytes(buffer, count, got) && got == count;
  reader.Unlock();
  return ok;
}

// `count` bytes from `back` bytes before the region's end, when the region is longer than that.
bool ReadTail(IAbstractFileReader& reader, uint64_t regionEnd, uint64_t back, uint8_t* buffer,
              uint32_t count) {
  return regionEnd > back && ReadExact(reader, regionEnd - back, buffer, count);
}

bool Starts(const uint8_t* bytes, const char* text) {
  return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

}  // namespace

uint64_t Id3v2TagBytes(const uint8_t* h) {
  if (!Starts(h, "ID3") || h[3] == 0xFF || h[4] == 0xFF || ((h[6] | h[7] | h[8] | h[9]) & 0x80)) return 0;
  return kId3v2HeaderBytes + (uint64_t(h[6]) << 21 | uint64_t(h[7]) << 14 | uint64_t(h[8]) << 7 | h[9]);
}

uint64_t GetTagSizeID3V2(IAbstractFileReader& reader, uint64_t regionEnd) {
  uint64_t total = 0;
  for (uint8_t h[kId3v2HeaderBytes]; ReadExact(reader, total, h, sizeof h);) {
    const uint64_t size = Id3v2TagBytes(h);
    // A tag reaching to the end or past it is not a tag before a stream.
    if (size == 0 || total + size >= regionEnd) break;
    total += size;
  }
  return total;
}

uint64_t GetTagSizeID3V1(IAbstractFileReader& reader, uint64_t regionEnd) {
  uint8_t tag[3];
  return ReadTail(reader, regionEnd, 128, tag, sizeof tag) && Starts(tag, "TAG") ? 128 : 0;
}

uint64_t GetTagSizeLyrics200(IAbstractFileReader& reader, uint64_t regionEnd) {
  uint8_t end[15];
  if (!ReadTail(reader, regionEnd, sizeof end, end, sizeof end) || !Starts(end + 6, "LYRICS200")) return 0;
  uint64_t size = 0;
  for (int i = 0; i < 6; ++i) {
    // Anything but six digits is not a Lyrics3 size.
    if (end[i] < '0' || end[i] > '9') return 0;
    size = size * 10 + (end[i] - '0');
  }
  return size + 15;
}

uint64_t GetTagSizeApeV2(IAbstractFileReader& reader, uint64_t regionEnd) {
  uint8_t footer[32];
  if (!ReadTail(reader, regionEnd, sizeof footer, footer, sizeof footer) || !Starts(footer, "APETAGEX")) return 0;
  const uint64_t size = uint64_t(footer[12]) | uint64_t(footer[13]) << 8 | uint64_t(footer[14]) << 16 |
                        uint64_t(footer[15]) << 24;
  return size + 32;  // the size leaves out the header
}

bool LocateMpegStreamData(IAbstractFileReader& reader, uint64_t fileSize, MpegStreamRegion& region) {
  region = MpegStreamRegion();
  if (!reader.IsFileOpened()) return false;
  region.size = fileSize;
  region.id3v1 = GetTagSizeID3V1(reader, fileSize);
  region.id3v2 = GetTagSizeID3V2(reader, fileSize);
  if (region.id3v1 >= region.size || region.id3v2 >= region.size || region.id3v1 + region.id3v2 >= region.size)
    return false;
  region.offset += region.id3v2;
  region.size -= region.id3v1 + region.id3v2;
  // Lyrics3 v2 is only looked for right before an ID3v1 tag.
  if (region.id3v1 != 0) {
    region.lyrics3 = GetTagSizeLyrics200(reader, region.offset + region.size);
    if (region.lyrics3 >= region.size) return false;
    region.size -= region.lyrics3;
  }
  region.apev2 = GetTagSizeApeV2(reader, region.offset + region.size);
  if (region.apev2 >= region.size) return false;
  region.size -= region.apev2;
  return true;
}

}  // namespace media
