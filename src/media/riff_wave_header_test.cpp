/*
 * Builds small RIFF/WAVE images in memory, runs AudioFileInfo::Setup on them and checks which are
 * accepted and what offset, size, type and sample count come out. Tests start from PcmFile or from
 * zeroed bytes, patch fields at their byte offsets with Put16, Put32 and PutTag, then parse
 * through SetupFrom. Several tests set up one AudioFileInfo repeatedly, so they also rely on each
 * Setup replacing the earlier result.
 */
#include "media/riff_wave_header.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "media/testing/memory_file.h"

namespace RIFF {
namespace {

using Bytes = std::vector<unsigned char>;

// Stores the low byte first, as RIFF fields need; both bytes must already exist, since nothing
// here grows the vector.
void Put16(Bytes& b, size_t at, unsigned v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
void PutTag(Bytes& b, size_t at, const char* tag) { std::memcpy(b.data() + at, tag, 4); }

// A canonical PCM file of `size` bytes: 44-byte header, then data to the end.
Bytes PcmFile(size_t size, unsigned channels = 2, unsigned bits = 16) {
  const unsigned bytes = (bits + 7) / 8;
  SimpleWaveFileHeaderPcm header(static_cast<unsigned>(size), channels, 48000, bytes, 1);
  // The constructor takes whole bytes per sample, so 12 bits, rounded up to 2 bytes, would
  // otherwise be recorded as 16.
  header.bits_per_sample = static_cast<uint16_t>(bits);
  Bytes b(size, 0);
  // Needs `size` to be at least 44, or the copy runs past the vector.
  std::memcpy(b.data(), &header, sizeof(header));
  return b;
}

// The MemoryFile is gone on return, so callers may only ask `info` for values Setup has already
// worked out.
bool SetupFrom(AudioFileInfo& info, Bytes bytes) {
  media_testing::MemoryFile file(std::move(bytes));
  fs::IFile* f = &file;
  return info.Setup(f);
}

TEST(WaveHeaderTest, CanonicalHeaderWithoutSamples) {
  AudioFileInfo info;
  ASSERT_TRUE(SetupFrom(info, PcmFile(44)));
  EXPECT_EQ(info.GetDataOffset(), 44u);
  EXPECT_EQ(info.GetDataSize(), 0u);
  EXPECT_EQ(info.GetAudioSizeInSamples(), 0u);
  EXPECT_EQ(info.GetAudioType(), AudioTypePcm);
  EXPECT_TRUE(info.isFixedPcm());
  EXPECT_EQ(info.GetSampleRate(), 48000u);
}

TEST(WaveHeaderTest, RiffSizeMustMatchTheFileSize) {
  struct Case { size_t fileSize; uint32_t riff; bool ok; };
  // The RIFF size plus 8 must end within the last 16 bytes of the file or exactly at its end. For
  // 1000 bytes, 975 counts as 976 and ends at 984, the lowest accepted; 993 counts as 994 and ends
  // at 1002, too far.
  const Case cases[] = {
      {1000, 975, true},   // odd size in an even file counts one more
      {1000, 992, true},  {1000, 974, false}, {1000, 993, false}, {1000, 984, true},
      {1001, 977, true},  {1001, 993, true},  {1001, 976, false}, {1001, 994, false},
  };
  for (const Case& c : cases) {
    Bytes b = PcmFile(c.fileSize);
    Put32(b, 4, c.riff);
    AudioFileInfo info;
    EXPECT_EQ(SetupFrom(info, b), c.ok) << c.fileSize << " " << c.riff;
  }
}

TEST(WaveHeaderTest, FormatChunkShapes) {
  struct Case { unsigned tag; uint32_t fmtSize; unsigned extension; bool ok; };
  const Case cases[] = {
      {1, 16, 0, true}, {1, 18, 0, true}, {1, 18, 2, false}, {3, 18, 0, true},
      {1, 20, 0, false}, {85, 30, 0, true}, {85, 16, 0, false}, {80, 40, 0, true},
      {0xFFFE, 40, 22, true}, {2, 16, 0, false},
  };
  for (const Case& c : cases) {
    // Format chunk of fmtSize bytes, then a data chunk of 4 bytes.
    Bytes b(20 + c.fmtSize + 8 + 4, 0);
    PutTag(b, 0, "RIFF");
    Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
    PutTag(b, 8, "WAVE");
    PutTag(b, 12, "fmt ");
    Put32(b, 16, c.fmtSize);
    Put16(b, 20, c.tag);
    Put16(b, 22, 1);
    Put16(b, 34, 16);
    Put16(b, 36, c.extension);
    // Has to follow the extension write: with a 16-byte format chunk both land on offset 36, and
    // the tag must win.
    PutTag(b, 20 + c.fmtSize, "data");
    Put32(b, 24 + c.fmtSize, 4);
    AudioFileInfo info;
    EXPECT_EQ(SetupFrom(info, b), c.ok) << c.tag << " " << c.fmtSize << " " << c.extension;
    if (c.ok) {
      EXPECT_EQ(info.GetDataOffset(), 28u + c.fmtSize) << c.tag;
    }
  }
}

TEST(WaveHeaderTest, ExtensibleWithOtherGuidIsUnsupportedButCounted) {
  Bytes b(68 + 8, 0);
  PutTag(b, 0, "RIFF");
  Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
  PutTag(b, 8, "WAVE");
  PutTag(b, 12, "fmt ");
  Put32(b, 16, 40);
  Put16(b, 20, 0xFFFE);
  Put16(b, 22, 2);
  Put16(b, 34, 16);
  Put32(b, 44, 1);  // PCM sub-format, but the tail stays zero
  PutTag(b, 60, "data");
  Put32(b, 64, 8);
  AudioFileInfo info;
  ASSERT_TRUE(SetupFrom(info, b));
  EXPECT_EQ(info.GetAudioType(), AudioTypeUnsupported);
  EXPECT_TRUE(info.isFixedPcm());
  EXPECT_EQ(info.GetAudioSizeInSamples(), 2u);
  const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // Fills offsets 48 to 59, completing the sub-format begun at 44; nothing else changes, so the
  // type alone turns on these bytes.
  std::memcpy(b.data() + 48, tail, sizeof(tail));
  ASSERT_TRUE(SetupFrom(info, b));
  EXPECT_EQ(info.GetAudioType(), AudioTypePcm);
}

TEST(WaveHeaderTest, ChunkWalk) {
  // fmt (16), a LIST chunk of 5 bytes plus its pad byte, then data.
  Bytes b = PcmFile(44 + 14 + 8);
  PutTag(b, 36, "LIST");
  Put32(b, 40, 5);
  // The LIST chunk takes 8 + 5 + 1 = 14 bytes, which puts this tag at 50 and the data at 58.
  PutTag(b, 36 + 14, "data");
  Put32(b, 40 + 14, 8);
  Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
  AudioFileInfo info;
  ASSERT_TRUE(SetupFrom(info, b));
  EXPECT_EQ(info.GetDataOffset(), 36u + 14 + 8);

  // No data chunk: the walk runs off the end.
  PutTag(b, 36 + 14, "junk");
  EXPECT_FALSE(SetupFrom(info, b));
  // The offset 58 from the successful Setup must not survive a failed one.
  EXPECT_EQ(info.GetDataOffset(), 0u);
}

TEST(WaveHeaderTest, HostileFilesAreRefusedOrBounded) {
  // A chunk size that would wrap a 32-bit offset back to the start.
  Bytes wrap = PcmFile(44 + 8);
  PutTag(wrap, 36, "LIST");
  // The chunk body starts at 44, and 44 + 0xFFFFFFF8 wraps in 32 bits to 36, this same chunk, so a
  // wrapping walk would never advance.
  Put32(wrap, 40, 0xFFFFFFF8u);
  AudioFileInfo info;
  EXPECT_FALSE(SetupFrom(info, wrap));

  // Thousands of empty chunks: the walk gives up rather than reading for ever.
  Bytes many(44 + 8 * 5000, 0);
  std::memcpy(many.data(), PcmFile(44).data(), 36);
  Put32(many, 4, static_cast<uint32_t>(many.size() - 8));
  for (size_t at = 36; at + 8 <= many.size(); at += 8) PutTag(many, at, "pad ");
  // A data chunk does exist at the very end, so the refusal comes from the length of the walk and
  // not from a missing chunk.
  PutTag(many, many.size() - 8, "data");
  EXPECT_FALSE(SetupFrom(info, many));

  // A data chunk claiming more than the file holds counts only what is there.
  Bytes big = PcmFile(44 + 40);
  Put32(big, 40, 1u << 30);
  ASSERT_TRUE(SetupFrom(info, big));
  EXPECT_EQ(info.GetDataSize(), 1u << 30);
  // The claimed size is reported as it stands, but the count uses the 40 bytes present: 40 / 4 =
  // 10.
  EXPECT_EQ(info.GetAudioSizeInSamples(), 10u);

  EXPECT_FALSE(SetupFrom(info, Bytes{}));
  EXPECT_FALSE(SetupFrom(info, Bytes(11, 0)));
  fs::IFile* none = nullptr;
  EXPECT_FALSE(info.Setup(none));
}

TEST(WaveHeaderTest, FrameAlignment) {
  AudioFileInfo info;
  ASSERT_TRUE(SetupFrom(info, PcmFile(44 + 60, 2, 24)));
  EXPECT_EQ(info.GetSampleUnitAlignBytes(), 6u);
  EXPECT_EQ(info.GetAudioSizeInSamples(), 10u);
  ASSERT_TRUE(SetupFrom(info, PcmFile(44 + 60, 1, 12)));
  EXPECT_EQ(info.GetSampleUnitAlignBytes(), 2u);
}

TEST(WaveHeaderTest, SimpleHeaderFields) {
  SimpleWaveFileHeaderPcm h(1044, 2, 44100, 2, 1);
  EXPECT_EQ(h.riff_size, 1036u);
  EXPECT_EQ(h.block_align, 4u);
  EXPECT_EQ(h.byte_rate, 176400u);
  EXPECT_EQ(h.bits_per_sample, 16u);
  EXPECT_EQ(h.data_size, 1000u);
  // The argument counts frames, not bytes: 10 frames of 4 bytes give 40, and the RIFF size adds
  // the 36 header bytes after its own field.
  h.SetNumDataBytes(10);
  EXPECT_EQ(h.data_size, 40u);
  EXPECT_EQ(h.riff_size, 76u);
}

}  // namespace
}  // namespace RIFF
