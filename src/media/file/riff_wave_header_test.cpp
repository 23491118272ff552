/*
 * Checks the WAVE header parser against byte vectors served from memory. Small writers patch
 * fields into a canonical header or build chunks by hand, and SetupFrom runs the parser over the
 * result. Later tests run sox and ffmpeg in a temporary folder, take their files apart into chunks
 * and put them together in other orders, so those two tools must be installed. The last test goes
 * on from the parsed header to the codec type.
 */
#include "media/file/riff_wave_header.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_folder.h"
#include "media/testing/memory_file.h"

namespace RIFF {
namespace {

using Bytes = std::vector<unsigned char>;

// Little-endian, as RIFF stores numbers. There is no bounds check, so the vector must already hold
// the two bytes at this offset.
void Put16(Bytes& b, size_t at, unsigned v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
// Copies exactly four characters without a terminator, so shorter IDs need padding with spaces, as
// in "id3 ".
void PutTag(Bytes& b, size_t at, const char* tag) { std::memcpy(b.data() + at, tag, 4); }

// A canonical PCM file of `size` bytes: 44-byte header, then data to the end.
Bytes PcmFile(size_t size, unsigned channels = 2, unsigned bits = 16) {
  const unsigned bytes = (bits + 7) / 8;
  SimpleWaveFileHeaderPcm header(static_cast<unsigned>(size), channels, 48000, bytes, 1);
  // The constructor derives the bits from whole bytes, so a 12-bit file would say 16. The real
  // number is put back while block_align keeps the 2-byte container.
  header.bits_per_sample = static_cast<uint16_t>(bits);
  Bytes b(size, 0);
  // The whole header is copied, so size must be at least 44.
  std::memcpy(b.data(), &header, sizeof(header));
  return b;
}

// The memory file is gone when this returns. The getters still work afterwards because
// AudioFileInfo holds the header bytes and plain numbers, not the file.
bool SetupFrom(AudioFileInfo& info, Bytes bytes) {
  media_testing::MemoryFile file(std::move(bytes));
  fs::IFile* f = &file;
  return info.Setup(f);
}

// The boundary of the chunk walk: the data chunk header occupies bytes 36 to 43, so the data
// starts exactly at the end of the file and is still accepted.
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
  // For 1000 bytes the file holds 992 after the first 8, so the declared size may be 976 to 992
  // once rounded. 974 is 18 short, and 993 rounds to 994, which is too large. A file of 1001 bytes
  // holds 993 and gets no rounding, so the limits are 977 and 993.
  struct Case { size_t fileSize; uint32_t riff; bool ok; };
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
  // The extension is the 16-bit value at offset 36. For tags 1 and 3 an 18-byte format chunk
  // passes only when it is 0, hence the refused row {1, 18, 2}; the other tags are judged by chunk
  // size alone.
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
    Put32(b, 24, 48000);
    Put16(b, 34, 16);
    // Has to precede the "data" tag: with a 16-byte format chunk both land on offset 36, and the
    // tag must win.
    Put16(b, 36, c.extension);
    PutTag(b, 20 + c.fmtSize, "data");
    // The size field follows the four tag bytes, at 20 + fmtSize + 4.
    Put32(b, 24 + c.fmtSize, 4);
    AudioFileInfo info;
    EXPECT_EQ(SetupFrom(info, b), c.ok) << c.tag << " " << c.fmtSize << " " << c.extension;
    if (c.ok) {
      // The data begins after 20 bytes up to the format fields, the format chunk itself and the
      // 8-byte data chunk header.
      EXPECT_EQ(info.GetDataOffset(), 28u + c.fmtSize) << c.tag;
    }
  }
}

// The 40-byte format chunk ends at 60 and the data chunk header at 68, which leaves 8 bytes of
// data. Two channels of 16 bits make 4-byte frames, hence 2 frames even while the type is
// unsupported.
TEST(WaveHeaderTest, ExtensibleWithOtherGuidIsUnsupportedButCounted) {
  Bytes b(68 + 8, 0);
  PutTag(b, 0, "RIFF");
  Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
  PutTag(b, 8, "WAVE");
  PutTag(b, 12, "fmt ");
  Put32(b, 16, 40);
  Put16(b, 20, 0xFFFE);
  Put16(b, 22, 2);
  Put32(b, 24, 48000);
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
  std::memcpy(b.data() + 48, tail, sizeof(tail));
  // The same object is set up a second time; only the GUID tail differs, so it alone turns the
  // answer into PCM.
  ASSERT_TRUE(SetupFrom(info, b));
  EXPECT_EQ(info.GetAudioType(), AudioTypePcm);
}

TEST(WaveHeaderTest, ChunkWalk) {
  // fmt (16), a LIST chunk of 5 bytes plus its pad byte, then data.
  Bytes b = PcmFile(44 + 14 + 8);
  // The LIST chunk starts at 36 and its payload ends at 36 + 8 + 5 = 49. The walk must round that
  // to 50, which is where the next tag is written.
  PutTag(b, 36, "LIST");
  Put32(b, 40, 5);
  PutTag(b, 36 + 14, "data");
  Put32(b, 40 + 14, 8);
  Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
  AudioFileInfo info;
  ASSERT_TRUE(SetupFrom(info, b));
  EXPECT_EQ(info.GetDataOffset(), 36u + 14 + 8);

  // No data chunk: the walk runs off the end.
  PutTag(b, 36 + 14, "junk");
  // The renamed chunk ends at 66, the file size, so no further chunk header fits. The object held
  // offset 58 from the call before, and the 0 shows that a refusal clears it.
  EXPECT_FALSE(SetupFrom(info, b));
  EXPECT_EQ(info.GetDataOffset(), 0u);
}

TEST(WaveHeaderTest, HostileFilesAreRefusedOrBounded) {
  // A chunk size that would wrap a 32-bit offset back to the start.
  Bytes wrap = PcmFile(44 + 8);
  PutTag(wrap, 36, "LIST");
  // 36 + 8 + 0xFFFFFFF8 is 2^32 + 36, which 32-bit arithmetic would cut back to 36 and so visit
  // the same chunk again. In 64 bits it lies beyond the file and ends the walk.
  Put32(wrap, 40, 0xFFFFFFF8u);
  AudioFileInfo info;
  EXPECT_FALSE(SetupFrom(info, wrap));

  // Thousands of empty chunks: the walk gives up rather than reading for ever.
  Bytes many(44 + 8 * 5000, 0);
  std::memcpy(many.data(), PcmFile(44).data(), 36);
  Put32(many, 4, static_cast<uint32_t>(many.size() - 8));
  for (size_t at = 36; at + 8 <= many.size(); at += 8) PutTag(many, at, "pad ");
  // The data chunk is there, but 5000 empty chunks come before it and kMaxChunks is 4096. So the
  // refusal comes from the limit on steps and not from running out of file.
  PutTag(many, many.size() - 8, "data");
  EXPECT_FALSE(SetupFrom(info, many));

  // A data chunk claiming more than the file holds counts only what is there.
  Bytes big = PcmFile(44 + 40);
  Put32(big, 40, 1u << 30);
  // Accepted although the declared size is far too large: GetDataSize repeats the claim, while the
  // frame count uses the 84 - 44 = 40 bytes present, 10 frames of 4 bytes.
  ASSERT_TRUE(SetupFrom(info, big));
  EXPECT_EQ(info.GetDataSize(), 1u << 30);
  EXPECT_EQ(info.GetAudioSizeInSamples(), 10u);

  EXPECT_FALSE(SetupFrom(info, Bytes{}));
  // One byte less than the 12 needed for the RIFF and WAVE tags.
  EXPECT_FALSE(SetupFrom(info, Bytes(11, 0)));
  fs::IFile* none = nullptr;
  EXPECT_FALSE(info.Setup(none));
}

// ---- Files as sox and ffmpeg write them ----------------------------------------------------

// Runs a media tool in `dir` and returns the file it wrote; a missing tool fails the test.
Bytes Made(const testing_fs::TempFolder& dir, const std::string& name, const std::string& command) {
  // The parentheses make the redirection cover a whole pipeline, and the quotes keep a folder name
  // with spaces in one piece.
  const std::string line = "cd '" + dir.Root() + "' && (" + command + ") >/dev/null 2>&1";
  // ASSERT_EQ can't be used in a function that returns a value. After a failure this goes on and
  // may return an empty vector, which the size check in the test then stops at.
  EXPECT_EQ(std::system(line.c_str()), 0) << command;
  std::ifstream in(dir.Path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The payload leaves out the pad byte: Chunks skips it and Assemble adds it again.
struct Chunk {
  std::string id;
  Bytes payload;
};

// The chunks after "WAVE", as a tag editor sees them.
std::vector<Chunk> Chunks(const Bytes& file) {
  std::vector<Chunk> chunks;
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint32_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t{file[at + 7]} << 24;
    // A declared size beyond the file is cut to what is there, so the copy below stays within the
    // vector and the loop ends.
    const size_t end = std::min(file.size(), at + 8 + size);
    chunks.push_back({std::string(file.begin() + at, file.begin() + at + 4), Bytes(file.begin() + at + 8, file.begin() + end)});
    at = end + (end & 1);
  }
  return chunks;
}

Bytes Assemble(const std::vector<Chunk>& chunks) {
  Bytes b(12, 0);
  PutTag(b, 0, "RIFF");
  PutTag(b, 8, "WAVE");
  for (const Chunk& c : chunks) {
    const size_t at = b.size();
    // Resizing with zeros also supplies the pad byte. The size field below counts the payload
    // only, so 21 bytes are stored as 22 but declared as 21.
    b.resize(at + 8 + c.payload.size() + (c.payload.size() & 1), 0);
    PutTag(b, at, c.id.c_str());
    Put32(b, at + 4, static_cast<uint32_t>(c.payload.size()));
    std::copy(c.payload.begin(), c.payload.end(), b.begin() + at + 8);
  }
  // Written last, when the total is known, so an assembled file passes the RIFF size check
  // whatever chunks it holds.
  Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
  return b;
}

// Takes the list by value, so the caller's chunks stay as they were.
std::vector<Chunk> Without(std::vector<Chunk> chunks, const std::string& id) {
  std::erase_if(chunks, [&](const Chunk& c) { return c.id == id; });
  return chunks;
}

// At 8000 Hz, 0.01 seconds are the 80 frames expected in the PCM rows below. The files are kept as
// bytes, and variants are made from them without running a tool again.
TEST(WaveHeaderTest, RealFilesAreReadOrRefused) {
  testing_fs::TempFolder dir;
  const std::string sine = "ffmpeg -v error -f lavfi -i sine=f=440:r=8000 -t 0.01 ";
  const Bytes s16 = Made(dir, "s16.wav", "sox -n -r 8000 -c 1 -b 16 s16.wav synth 0.01 sine 440");
  const Bytes f32 = Made(dir, "f32.wav", sine + "-c:a pcm_f32le -metadata title=t f32.wav");
  const Bytes s24 = Made(dir, "s24.wav", "sox -n -r 8000 -c 3 -b 24 s24.wav synth 0.01 sine 440");
  const Bytes bext = Made(dir, "bext.wav", sine + "-c:a pcm_s16le -write_bext 1 bext.wav");
  const Bytes junk = Made(dir, "junk.wav", sine + "-c:a pcm_s16le -rf64 auto junk.wav");
  const Bytes rf64 = Made(dir, "rf64.wav", sine + "-c:a pcm_s16le -rf64 always rf64.wav");
  // A pipe can't be rewound, so the sizes in the header are not filled in at the end. The exit
  // status is that of cat, so a failing ffmpeg shows only as a file that is too short.
  const Bytes streamed = Made(dir, "pipe.wav", sine + "-c:a pcm_s16le -f wav - | cat > pipe.wav");
  const Bytes mp3 = Made(dir, "mp3.wav", "ffmpeg -v error -f lavfi -i sine=f=440:r=32000 -t 0.05 -b:a 32k -c:a libmp3lame mp3.wav");
  const Bytes mp2 = Made(dir, "mp2.wav", "ffmpeg -v error -f lavfi -i sine=f=440:r=32000 -t 0.05 -b:a 32k -c:a mp2 mp2.wav");

  // bext ahead of the format chunk, as some broadcast tools write it.
  std::vector<Chunk> bextFirst = Chunks(bext);
  // Swaps the first two chunks; the assertion after it confirms that bext really was the second
  // one.
  std::rotate(bextFirst.begin(), bextFirst.begin() + 1, bextFirst.begin() + 2);
  ASSERT_EQ(bextFirst[0].id, "bext");
  // A tag editor's "id3 " chunk after the data; a bare ID3v1 tag after the RIFF form instead.
  std::vector<Chunk> id3Chunk = Chunks(s16);
  id3Chunk.push_back({"id3 ", Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 11, 'T', 'I', 'T', '2', 0, 0, 0, 1, 0, 0, 't'}});
  Bytes id3v1 = s16;
  id3v1.insert(id3v1.end(), {'T', 'A', 'G'});
  // The tag makes the file 128 bytes longer without changing the RIFF size, well over the 16 spare
  // bytes allowed. The "id3 " chunk above is counted by Assemble and therefore passes.
  id3v1.resize(s16.size() + 128, ' ');

  // Rows with ok false leave the remaining fields at zero because the loop skips them. For MPEG
  // rows, bits and frames are not compared either.
  struct Case {
    const char* what;
    Bytes file;
    bool ok;
    AudioType type;
    unsigned channels, bits, rate;
    uint64_t frames;
    bool isFloat;
  };
  const Case cases[] = {
      {"sox canonical", s16, true, AudioTypePcm, 1, 16, 8000, 80, false},
      {"ffmpeg float: extensible, fact and LIST before data", f32, true, AudioTypePcm, 1, 32, 8000, 80, true},
      {"sox 24-bit 3 channels: extensible and fact", s24, true, AudioTypePcm, 3, 24, 8000, 80, false},
      {"bext after fmt", bext, true, AudioTypePcm, 1, 16, 8000, 80, false},
      {"bext before fmt", Assemble(bextFirst), false, AudioTypeUnsupported, 0, 0, 0, 0, false},
      {"JUNK before fmt", junk, false, AudioTypeUnsupported, 0, 0, 0, 0, false},
      {"JUNK removed again", Assemble(Without(Chunks(junk), "JUNK")), true, AudioTypePcm, 1, 16, 8000, 80, false},
      {"RF64", rf64, false, AudioTypeUnsupported, 0, 0, 0, 0, false},
      {"streamed: sizes 0xFFFFFFFF", streamed, false, AudioTypeUnsupported, 0, 0, 0, 0, false},
      {"id3 chunk after data", Assemble(id3Chunk), true, AudioTypePcm, 1, 16, 8000, 80, false},
      {"ID3v1 tag after the RIFF form", id3v1, false, AudioTypeUnsupported, 0, 0, 0, 0, false},
      {"MP3 in WAVE (no sample size)", mp3, true, AudioTypeMpegLayer3, 1, 0, 32000, 0, false},
      {"MP2 in WAVE", mp2, true, AudioTypeMpegLayer12, 1, 0, 32000, 0, false},
  };
  for (const Case& c : cases) {
    // Comes before the Setup check, since an empty file from a failed tool would otherwise pass as
    // a correct refusal.
    ASSERT_GT(c.file.size(), 44u) << c.what;
    EXPECT_LT(c.file.size(), 2000u) << c.what;
    AudioFileInfo info;
    ASSERT_EQ(SetupFrom(info, c.file), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(info.GetDataOffset(), 0u) << c.what;
      continue;
    }
    const uint64_t at = info.GetDataOffset();
    // An assertion, because the next check indexes the file at this offset and must stay inside
    // it.
    ASSERT_LE(at + info.GetDataSize(), c.file.size()) << c.what;
    EXPECT_EQ(std::string(c.file.begin() + at - 8, c.file.begin() + at - 4), "data") << c.what;
    EXPECT_EQ(info.GetAudioType(), c.type) << c.what;
    EXPECT_EQ(info.GetNumChannels(), c.channels) << c.what;
    EXPECT_EQ(info.GetSampleRate(), c.rate) << c.what;
    if (c.type != AudioTypePcm) continue;
    EXPECT_EQ(info.GetBitsPerSample(), c.bits) << c.what;
    EXPECT_EQ(info.GetAudioSizeInSamples(), c.frames) << c.what;
    EXPECT_EQ(info.isFloatPcm(), c.isFloat) << c.what;
    EXPECT_EQ(info.isFixedPcm(), !c.isFloat) << c.what;
  }

  // Nothing can be read from a header without channels, rate or (for PCM) sample size.
  for (const size_t field : {22, 24, 34}) {
    Bytes zero = s16;
    Put16(zero, field, 0);
    if (field == 24) Put16(zero, 26, 0);
    AudioFileInfo info;
    EXPECT_FALSE(SetupFrom(info, zero)) << "field at " << field;
  }
}

// 24 bits are 3 bytes, so a stereo frame has 6 and 60 bytes hold 10 frames. 12 bits round up to 2
// bytes for one channel.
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
  // Counts frames, not bytes: 10 frames of 4 bytes are 40, and the RIFF size adds the 36 header
  // bytes that follow its own field.
  h.SetNumDataBytes(10);
  EXPECT_EQ(h.data_size, 40u);
  EXPECT_EQ(h.riff_size, 76u);
}

}  // namespace
}  // namespace RIFF

namespace media {
namespace {

// The tag chooses fixed (1) or float (3) and the bits choose the width. The expected types need
// pcm_format_data to be filled, as an empty table matches none of them. 12 bits have no row and
// give AudioCodecUndefined.
TEST(RiffWaveHeaderTest, CodecTypeOfWaveHeaders) {
  struct Case { unsigned tag; unsigned bits; AudioCodecType type; };
  const Case cases[] = {{1, 24, AudioCodecPCM24Fixed}, {3, 64, AudioCodecPCM64Float},
                        {1, 12, AudioCodecUndefined}, {3, 32, AudioCodecPCM32Float},
                        {1, 8, AudioCodecPCM8FixedU}};
  for (const Case& c : cases) {
    RIFF::SimpleWaveFileHeaderPcm header(44, 2, 48000, (c.bits + 7) / 8, c.tag);
    header.bits_per_sample = static_cast<uint16_t>(c.bits);
    std::vector<unsigned char> bytes(44);
    std::memcpy(bytes.data(), &header, 44);
    media_testing::MemoryFile file(bytes);
    fs::IFile* f = &file;
    RIFF::AudioFileInfo info;
    ASSERT_TRUE(info.Setup(f));
    EXPECT_EQ(GetCodecTypeForRiff(info), c.type) << c.tag << " " << c.bits;
  }
}

}  // namespace
}  // namespace media
