/*
 * Checks how LocateMpegStreamData measures the ID3v2, ID3v1, Lyrics3 and APEv2 tags around MPEG
 * audio and where it places the audio between them. Small builders assemble tags byte by byte; the
 * table test joins them around a filler stream, reads the result through an in-memory file and
 * compares each tag's size with one worked out by hand. The second test has sox and ffmpeg write
 * tagged MP3 files, then passes the located region to the MPEG-1 audio parser, whose sample count
 * shows that no frames were lost.
 */
#include "media/mpeg/mpeg_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/mpeg/mpeg_stream_parser.h"
#include "media/testing/file_reader.h"
#include "media/testing/media_tools.h"
#include "media/testing/memory_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so in a chain of + the growing temporary is moved along
// instead of copied at each step.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An ID3v2 header claiming `size` bytes after it, followed by that many bytes.
Bytes Id3v2(uint32_t size, uint8_t highBitByte = 0) {
  // The size is stored seven bits to a byte with the high bit clear: 300 is 2 * 128 + 44, so its
  // bytes are 0, 0, 2, 44.
  Bytes tag = Text("ID3") + Bytes{3, 0, 0, uint8_t(size >> 21 & 0x7F), uint8_t(size >> 14 & 0x7F),
                                  uint8_t(size >> 7 & 0x7F), uint8_t(size & 0x7F)};
  tag[9] |= highBitByte;
  // The stored size leaves out the ten header bytes, so Id3v2(300) is 310 bytes long.
  tag.resize(10 + size, 0);
  return tag;
}
Bytes Id3v2Header(uint32_t size) {
  Bytes tag = Id3v2(size);
  // Only the header is kept, so it can claim more bytes than the file has after it.
  tag.resize(10);
  return tag;
}
Bytes Id3v1() { return Text("TAG") + Bytes(125, ' '); }
// The size field counts the begin mark and the body, 11 + 100 = 111, but not itself or the
// nine-byte end mark. The whole tag is therefore 15 bytes longer: 126.
Bytes Lyrics3(const std::string& sizeField, size_t body) {
  return Text("LYRICSBEGIN") + Bytes(body, 'x') + Text(sizeField + "LYRICS200");
}
// Header, items and footer; the footer's size leaves the header out.
Bytes ApeV2(uint32_t items) {
  // For 200 bytes of items the stored size is 232, and the header brings the whole tag to 264.
  const uint32_t size = items + 32;
  Bytes footer = Text("APETAGEX") + Bytes{0xD0, 0x07, 0, 0, uint8_t(size), uint8_t(size >> 8), 0, 0};
  footer.resize(32, 0);
  return footer + Bytes(items, 'i') + footer;
}
Bytes Stream() { return Bytes(5000, 0x55); }

TEST(MpegTagsTest, MeasuresTheTagsAroundTheStream) {
  // The four sizes are compared even when ok is false, so a failing case also fixes what was
  // measured before the failure.
  struct Case {
    const char* what;
    Bytes file;
    bool ok;
    uint64_t id3v2, id3v1, lyrics3, apev2;
  };
  const Case cases[] = {
      {"no tags", Stream(), true, 0, 0, 0, 0},
      {"two ID3v2 tags", Id3v2(100) + Id3v2(300) + Stream(), true, 420, 0, 0, 0},
      // A size byte with its high bit set is not a size: the scan ends at that header.
      {"high-bit size", Id3v2(100) + Id3v2(300, 0x80) + Stream(), true, 110, 0, 0, 0},
      {"tag past the end", Id3v2(100) + Id3v2Header(6000) + Stream(),
       true, 110, 0, 0, 0},
      {"ID3v1", Stream() + Id3v1(), true, 0, 128, 0, 0},
      {"Lyrics3 before ID3v1", Stream() + Lyrics3("000111", 100) + Id3v1(), true, 0, 128, 126, 0},
      {"Lyrics3 without ID3v1", Stream() + Lyrics3("000111", 100), true, 0, 0, 0, 0},
      // Its size must be six digits; anything else is no Lyrics3 tag.
      {"Lyrics3 size not digits", Stream() + Lyrics3("00+111", 100) + Id3v1(), true, 0, 128, 0, 0},
      {"Lyrics3 size huge", Stream() + Lyrics3("999999", 100) + Id3v1(), false, 0, 128, 1000014, 0},
      {"APEv2", Stream() + ApeV2(200), true, 0, 0, 0, 264},
      {"APEv2 and ID3v1", Stream() + ApeV2(200) + Id3v1(), true, 0, 128, 0, 264},
      {"all", Id3v2(50) + Stream() + ApeV2(10) + Lyrics3("000020", 9) + Id3v1(), true, 60, 128, 35, 74},
      {"tags only", Id3v2(100) + Id3v1(), false, 110, 128, 0, 0},
      {"APEv2 larger than the file", Stream() + Text("APETAGEX") + Bytes{0xD0, 7, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF} + Bytes(16, 0),
       false, 0, 0, 0, 0xFFFFFFFFull + 32},
      {"tiny file", Text("TAG"), true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    media_testing::MemoryFile file(c.file);
    media_testing::FileReader reader(&file);
    media::MpegStreamRegion region;
    EXPECT_EQ(media::LocateMpegStreamData(reader, c.file.size(), region), c.ok) << c.what;
    EXPECT_EQ(region.id3v2, c.id3v2) << c.what;
    EXPECT_EQ(region.id3v1, c.id3v1) << c.what;
    EXPECT_EQ(region.lyrics3, c.lyrics3) << c.what;
    EXPECT_EQ(region.apev2, c.apev2) << c.what;
    if (c.ok) {
      EXPECT_EQ(region.offset, c.id3v2) << c.what;
      EXPECT_EQ(region.size, c.file.size() - c.id3v2 - c.id3v1 - c.lyrics3 - c.apev2) << c.what;
    }
    EXPECT_EQ(reader.unlockedReads, 0) << c.what;
    EXPECT_TRUE(reader.Balanced()) << c.what;
  }
  media_testing::FileReader closed(nullptr);
  media::MpegStreamRegion region;
  EXPECT_FALSE(media::LocateMpegStreamData(closed, 1000, region));
}

TEST(MpegTagsTest, TaggedFilesFromFfmpegLeaveTheFrames) {
  testing_fs::TempFolder tmp;
  const std::string wav = tmp.Path("t.wav");
  media_testing::Tool("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 5 sine 440");
  for (const char* version : {"3", "4"}) {
    SCOPED_TRACE(version);
    const std::string mp3 = tmp.Path(std::string("v") + version + ".mp3");
    media_testing::Tool("ffmpeg -loglevel error -y -i " + wav +
                        " -c:a libmp3lame -b:a 128k -metadata title=Tone -metadata artist=Someone"
                        " -id3v2_version " + version + " -write_id3v1 1 " + mp3);
    const Bytes bytes = media_testing::ReadBytes(mp3);
    ASSERT_GT(bytes.size(), 10u);
    // Undoes the seven-bit packing and adds the ten header bytes, giving the offset of the first
    // byte after the tag.
    const uint64_t id3 = 10 + (uint64_t(bytes[6]) << 21 | bytes[7] << 14 | bytes[8] << 7 | bytes[9]);
    media_testing::MemoryFile file(bytes);
    media_testing::FileReader reader(&file);
    media::MpegStreamRegion region;
    ASSERT_TRUE(media::LocateMpegStreamData(reader, bytes.size(), region));
    EXPECT_EQ(region.offset, id3);
    EXPECT_EQ(region.id3v1, 128u);
    EXPECT_EQ(region.size, bytes.size() - id3 - 128);
    auto parser = media::CreateMpeg1AudioStreamParser(reader, region.offset, region.size);
    ASSERT_TRUE(parser->Setup(media::IndexIfNeeded));
    // 5 s at 44.1 kHz, with the encoder's delay and padding.
    EXPECT_GE(parser->GetNumSamples(), 5u * 44100);
    // The count may run from 220500 to just under 223956, that is, up to three frames of 1152
    // samples extra.
    EXPECT_LT(parser->GetNumSamples(), 5u * 44100 + 3 * 1152);
  }
}

}  // namespace
