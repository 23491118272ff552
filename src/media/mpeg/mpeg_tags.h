// mpeg_tags.h
//
// Measures the tags around a bare MPEG audio stream, so that only the frames between them go
// to the stream parser: ID3v2 tags at the start, and at the end an ID3v1 tag, a Lyrics3 v2 tag
// before it, and an APEv2 tag before those. Tag contents are not read; every size is checked
// against the region it must lie in.
//
//   media::MpegStreamRegion region;
//   if (media::LocateMpegStreamData(reader, fileSize, region))
//     parser = media::CreateMpeg1AudioStreamParser(reader, region.offset, region.size);
//
// Each read is one seek-and-read bracketed by the reader's Lock/Unlock.
#pragma once

#include <cstdint>

#include "media/media_interfaces.h"

namespace media {

// The bytes of the ID3v2 tag whose 10-byte header this is, header included; 0 for anything
// that is not such a header.
constexpr unsigned kId3v2HeaderBytes = 10;
uint64_t Id3v2TagBytes(const uint8_t* header);

// Each tag measure gives the tag's bytes, 0 when absent; regionEnd is the file offset where the
// region examined ends.
uint64_t GetTagSizeID3V2(IAbstractFileReader& reader, uint64_t regionEnd);
uint64_t GetTagSizeID3V1(IAbstractFileReader& reader, uint64_t regionEnd);
uint64_t GetTagSizeLyrics200(IAbstractFileReader& reader, uint64_t regionEnd);
uint64_t GetTagSizeApeV2(IAbstractFileReader& reader, uint64_t regionEnd);

struct MpegStreamRegion {
  uint64_t offset = 0;  // where the stream begins in the file
  uint64_t size = 0;    // the file less every tag measured
  uint64_t id3v1 = 0;
  uint64_t id3v2 = 0;
  uint64_t lyrics3 = 0;
  uint64_t apev2 = 0;
};

// False when the file is not open or the tags leave no stream.
bool LocateMpegStreamData(IAbstractFileReader& reader, uint64_t fileSize, MpegStreamRegion& region);

}  // namespace media
