/*
 * Tests the WAVE reader on PCM files built in memory and on MPEG files made by external tools.
 * Open runs the factory and checks that a refused file comes back unclosed, Stream drains a file
 * to its end unit, and Concat joins the payloads for comparison with the source bytes. WaveProbe
 * opens the reader directly and exposes its protected steps for the seek and queue tests. The MPEG
 * tests share files that are generated once for the suite and need sox and ffmpeg.
 */
#include "media/file/riff_wave_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/testing/media_tools.h"
#include "media/testing/memory_file.h"

namespace {

using media::AudioCodecType;
using media::MediaBuffer;
using media::RiffWaveAudioFile;
using media_testing::ReadBytes;
using media_testing::Tool;
using Bytes = std::vector<uint8_t>;

// The low byte goes first, as WAVE fields are little-endian: 0x1234 is stored as 34 12. The caller
// must have sized the vector already.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A WAVE file of `dataBytes` counting bytes; `declared` is the data chunk's claimed size
// (0: the real one). subFormat non-zero makes the extensible header.
Bytes MakeWave(unsigned tag, unsigned channels, unsigned rate, unsigned bits, size_t dataBytes,
               unsigned subFormat = 0, uint32_t declared = 0) {
  // Goes in at byte 48, right behind the 4-byte sub-format value, and makes up a 16-byte field
  // with it.
  static const uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  const size_t fmtSize = subFormat ? 40 : 16;
  // The data starts at byte 20 + 16 + 8 = 44 with the short header and at 20 + 40 + 8 = 68 with
  // the extensible one.
  const size_t head = 20 + fmtSize + 8;
  Bytes b(head + dataBytes);
  std::memcpy(&b[0], "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, the tag and the size field.
  Put32(b, 4, uint32_t(b.size() - 8));
  std::memcpy(&b[8], "WAVEfmt ", 8);
  Put32(b, 16, uint32_t(fmtSize));
  // With a sub-format the tag argument is not used, which is why the extensible cases in the table
  // pass 0.
  Put16(b, 20, subFormat ? 0xFFFE : tag);
  Put16(b, 22, channels);
  Put32(b, 24, rate);
  // Samples are rounded up to whole bytes: 20 bits take 3 bytes, so a stereo frame takes 6.
  const unsigned align = (bits + 7) / 8 * channels;
  Put32(b, 28, rate * align);
  Put16(b, 32, align);
  Put16(b, 34, bits);
  if (subFormat) {
    // Counts the bytes that follow this 2-byte field in the format chunk: 38 + 22 = 60, which is
    // where the chunk ends, at 20 + 40.
    Put16(b, 36, 22);
    Put16(b, 38, bits);
    Put32(b, 44, subFormat);
    std::memcpy(&b[48], kGuidTail, sizeof(kGuidTail));
  }
  std::memcpy(&b[head - 8], "data", 4);
  Put32(b, head - 4, declared ? declared : uint32_t(dataBytes));
  // As 7 is odd, the values repeat only after 256 bytes, so a read that is off by a few bytes does
  // not match.
  for (size_t i = head; i < b.size(); ++i) b[i] = uint8_t(i * 7);
  return b;
}

// A memory file that counts closes and can be cut short after it was opened.
class TestFile : public media_testing::MemoryFile {
 public:
  explicit TestFile(Bytes bytes) : MemoryFile(std::move(bytes)) {}
  // Only counts, so a test can tell whether the reader closed a file that it refused.
  int Close() override {
    ++closes;
    return 0;
  }
  // Acts like a file that ends at cut: a read past it succeeds with no bytes, and one that crosses
  // it is shortened. With cut at 20046, a read of 16384 bytes from 16428 gives 3618.
  bool Read(void* buffer, unsigned size, unsigned& got) override {
    const unsigned long at = Position();
    if (at >= cut) {
      got = 0;
      return true;
    }
    if (at + size > cut) size = unsigned(cut - at);
    return MemoryFile::Read(buffer, size, got);
  }
  int closes = 0;
  // The largest value means no cut, so the file behaves normally until a test lowers it.
  unsigned long cut = ~0ul;
};

// The reader's answer; a refused file must come back to us unclosed.
std::shared_ptr<media::IMediaFile> Open(Bytes bytes, const std::wstring& path = L"/m/a.wav",
                                        TestFile** out = nullptr) {
  // The size is taken before the bytes are moved into the file, after which the vector can no
  // longer be relied on.
  const uint64_t size = bytes.size();
  auto* file = new TestFile(std::move(bytes));
  auto media = RiffWaveAudioFile::CheckFileAndCreateFileObject(file, path, size, {});
  // A refused file still belongs to this function and is deleted here, and `out` then receives
  // null. After success the reader has it, so a test may use the raw pointer only while the media
  // object lives.
  if (!media) {
    EXPECT_EQ(file->closes, 0) << "a refused file was closed";
    delete file;
    file = nullptr;
  }
  if (out) *out = file;
  return media;
}

// Every unit of the stream in its origin format, after the set-up; the end unit, which must
// come last, is not listed.
std::vector<media::AudioBufferPtr> Stream(media::IMediaFile& file, std::shared_ptr<const media::AudioFormat> as = {}) {
  std::vector<media::AudioBufferPtr> units;
  // With the origin format as the default, tests compare the file's own bytes, not converted ones.
  if (!as) as = file.GetOriginAudioFormat(0);
  if (!file.SetupAudioStreaming(0, as, L"a")) {
    ADD_FAILURE() << "streaming set-up refused";
    return units;
  }
  // The limit on units keeps a reader that never reports its end from hanging the test.
  for (MediaBuffer u = file.GetMediaData(); !u.IsEmpty() && units.size() < 100000; u = file.GetMediaData()) {
    if (!media::IsStreamEndUnit(u)) {
      // One more call after the end unit has to give nothing, and a unit that still comes is
      // reported as a failure.
      units.push_back(u.audio);
    } else if (!file.GetMediaData().IsEmpty()) {
      ADD_FAILURE() << "a unit after the end unit";
    }
  }
  return units;
}

Bytes Concat(const std::vector<media::AudioBufferPtr>& units) {
  Bytes all;
  for (const auto& u : units) all.insert(all.end(), u->GetMemoryPtr(), u->GetMemoryPtr() + u->GetDataSize());
  return all;
}

// The reader's own steps, for positioning checks.
struct WaveProbe : RiffWaveAudioFile {
  using RiffWaveAudioFile::_AlignMediaPosition;
  using RiffWaveAudioFile::_mediaQueue;
  using RiffWaveAudioFile::_TryReadFileAudioData;
  using RiffWaveAudioFile::RiffWaveAudioFile;

  // Goes around the factory, so a test holds the concrete type. When the header does not parse, no
  // reader has taken the file and it is deleted here. The constructor does not report failure, so
  // callers check IsOpened as well as the pointer.
  static std::unique_ptr<WaveProbe> Make(const Bytes& bytes) {
    auto* file = new media_testing::MemoryFile(bytes);
    RIFF::AudioFileInfo info;
    fs::IFile* f = file;
    if (!info.Setup(f)) {
      delete file;
      return nullptr;
    }
    return std::make_unique<WaveProbe>(file, L"/m/p.wav", bytes.size(), info);
  }
};

// The expected frames are the data bytes divided by the frame size, rounded down: 4001 bytes of
// 16-bit stereo are 1000 frames with one byte over. The refused rows have well-formed headers too,
// so it is their sample layout that is turned down.
TEST(RiffWaveFileTest, OpensEachPcmLayoutOfTheTableAndRefusesOthers) {
  struct Case {
    const char* what;
    unsigned tag, channels, bits, subFormat;
    size_t dataBytes;
    AudioCodecType type;  // Undefined: refused
    int64_t frames;
  };
  const Case cases[] = {
      {"16-bit stereo, odd trailing byte", 1, 2, 16, 0, 4001, media::AudioCodecPCM16Fixed, 1000},
      {"8-bit mono", 1, 1, 8, 0, 500, media::AudioCodecPCM8FixedU, 500},
      {"24-bit stereo", 1, 2, 24, 0, 600, media::AudioCodecPCM24Fixed, 100},
      {"32-bit float", 3, 2, 32, 0, 800, media::AudioCodecPCM32Float, 100},
      {"extensible 64-bit float", 0, 2, 64, 3, 1600, media::AudioCodecPCM64Float, 100},
      {"extensible 32-bit integer", 0, 1, 32, 1, 400, media::AudioCodecPCM32Fixed, 100},
      {"20-bit samples", 1, 2, 20, 0, 600, media::AudioCodecUndefined, 0},
      {"12-bit samples", 1, 1, 12, 0, 200, media::AudioCodecUndefined, 0},
      {"64-bit integer", 1, 1, 64, 0, 800, media::AudioCodecUndefined, 0},
      {"extensible, unknown sub-format", 0, 2, 16, 2, 400, media::AudioCodecUndefined, 0},
  };
  for (const Case& c : cases) {
    auto file = Open(MakeWave(c.tag, c.channels, 44100, c.bits, c.dataBytes, c.subFormat));
    if (c.type == media::AudioCodecUndefined) {
      EXPECT_FALSE(file) << c.what;
      continue;
    }
    ASSERT_TRUE(file) << c.what;
    EXPECT_EQ(file->GetNumberOfStreams(media::MediaTypeAudio), 1u) << c.what;
    EXPECT_EQ(file->GetNumberOfStreams(media::MediaTypeVideo), 0u) << c.what;
    const auto format = file->GetOriginAudioFormat(0);
    EXPECT_EQ(format->GetCodecType(), c.type) << c.what;
    EXPECT_EQ(format->GetNumberOfChannels(), c.channels) << c.what;
    EXPECT_EQ(file->GetOriginAudioDuration(0), media::AudioPosition(c.frames, 44100)) << c.what;
    EXPECT_TRUE(file->GetFileMetadata()) << c.what;
  }
}

TEST(RiffWaveFileTest, OnlyWavExtensionsAreCandidates) {
  const Bytes wave = MakeWave(1, 2, 44100, 16, 400);
  for (const wchar_t* path : {L"/m/a.wav", L"/m/a.Wav", L"/m/a.WAV", L".wav"})
    EXPECT_TRUE(Open(wave, path)) << std::string(path, path + std::wcslen(path));
  // The bytes are a valid wave, so only the name can be the reason for refusal. Open is not used
  // because the position has to be read before the file is deleted.
  for (const wchar_t* path : {L"/m/a.wave", L"/m/awav", L"/m/a.mp3"}) {
    auto* file = new TestFile(wave);
    EXPECT_FALSE(RiffWaveAudioFile::CheckFileAndCreateFileObject(file, path, wave.size(), {}));
    EXPECT_EQ(file->Position(), 0u) << "the header was read";
    delete file;
  }
}

// At 4 bytes a frame, 10000 frames come out as 4096, 4096 and 1808. The positions of the later
// units show that each starts where the one before it ended.
TEST(RiffWaveFileTest, ReadsThePcmDataInBlocksUpToTheEnd) {
  Bytes wave = MakeWave(1, 2, 8000, 16, 10000 * 4);
  // Counted from the end, so the expected data does not depend on the header's length.
  const Bytes data(wave.end() - 40000, wave.end());
  auto file = Open(wave);
  ASSERT_TRUE(file);
  const auto units = Stream(*file);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(int64_t(units[0]->GetNumPcmSamples()), 4096);
  EXPECT_EQ(int64_t(units[2]->GetNumPcmSamples()), 10000 - 2 * 4096);  // only what is left
  EXPECT_EQ(units[1]->GetAudioPosition(), media::AudioPosition(4096, 8000));
  EXPECT_EQ(units[2]->GetAudioPosition(), media::AudioPosition(8192, 8000));
  EXPECT_EQ(Concat(units), data);
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
  EXPECT_EQ(file->GetStreamAudioPosition(0), media::AudioPosition(10000, 8000));
}

TEST(RiffWaveFileTest, ADataChunkLongerThanTheFileGivesOnlyWholeFramesRead) {
  // The chunk claims 1000 frames more than the file holds, and the last frame is cut.
  Bytes wave = MakeWave(1, 2, 8000, 16, 5000 * 4 + 3, 0, (6000 * 4));
  auto file = Open(wave);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetOriginAudioDuration(0), media::AudioPosition(5000, 8000));
  // The 20003 bytes present hold 5000 whole frames and 3 bytes of another, and those 3 must not
  // appear in the output.
  const Bytes all = Concat(Stream(*file));
  EXPECT_EQ(all, Bytes(wave.end() - (5000 * 4 + 3), wave.end() - 3));
}

TEST(RiffWaveFileTest, AFileCutWhileOpenEndsAtTheLastWholeFrame) {
  const Bytes wave = MakeWave(1, 2, 8000, 16, 10000 * 4);
  TestFile* raw = nullptr;
  auto file = Open(wave, L"/m/a.wav", &raw);
  ASSERT_TRUE(file);
  // Set after opening, so the duration still says 10000 frames and only the reads can find the
  // end. The second read gets 3618 bytes, which is 904 frames; the third gets 2 bytes, less than a
  // frame, and ends the stream.
  raw->cut = 44 + 5000 * 4 + 2;  // half a frame after frame 5000
  const auto units = Stream(*file);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(int64_t(units[1]->GetNumPcmSamples()), 5000 - 4096);
  EXPECT_EQ(Concat(units), Bytes(wave.begin() + 44, wave.begin() + 44 + 5000 * 4));
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
}

// The stream lasts 2 seconds, 88200 frames, so its last valid position is 88199.
TEST(RiffWaveFileTest, PositionsOnTheSampleGridInsideTheStream) {
  auto probe = WaveProbe::Make(MakeWave(1, 2, 44100, 16, 2 * 44100 * 4));
  ASSERT_TRUE(probe && probe->IsOpened());
  ASSERT_TRUE(probe->SetupAudioStreaming(0, probe->GetOriginAudioFormat(0), L"a"));
  EXPECT_DOUBLE_EQ(probe->_AlignMediaPosition(1.00001), 1.0);  // truncated, not rounded
  // One second at 48000 has to become one second at the stream's own rate.
  EXPECT_EQ(probe->_AlignMediaPosition(media::AudioPosition(48000, 48000)), media::AudioPosition(44100, 44100));

  ASSERT_TRUE(probe->SetMediaPosition(1.5));
  media::AudioPosition at;
  ASSERT_TRUE(probe->_GetEffectiveFileMediaPosition(at));
  EXPECT_EQ(at, media::AudioPosition(66150, 44100));
  // This read moves the position on by one block of 4096 frames, which the check after the refused
  // seeks counts on.
  MediaBuffer unit = probe->GetMediaData();
  ASSERT_TRUE(unit.audio);
  EXPECT_EQ(unit.audio->GetAudioPosition(), media::AudioPosition(66150, 44100));

  // At or past the duration: refused, and the read position stays.
  EXPECT_FALSE(probe->SetMediaPosition(2.0));
  // Frame 88205 is cut to the duration, 88200, which is still one past the last frame.
  EXPECT_FALSE(probe->SetMediaPosition(media::AudioPosition(2 * 44100 + 5, 44100)));
  ASSERT_TRUE(probe->_GetEffectiveFileMediaPosition(at));
  EXPECT_EQ(at, media::AudioPosition(66150 + 4096, 44100));
  EXPECT_TRUE(probe->SetMediaPosition(media::AudioPosition(2 * 44100 - 1, 44100)));
}

TEST(RiffWaveFileTest, ReadsOnlyWhileTheMergeQueueIsEmpty) {
  auto probe = WaveProbe::Make(MakeWave(1, 2, 8000, 16, 100 * 4));
  ASSERT_TRUE(probe && probe->IsOpened());
  ASSERT_TRUE(probe->SetupAudioStreaming(0, probe->GetOriginAudioFormat(0), L"a"));
  // An empty unit is enough, since the reader only asks whether the queue holds anything.
  probe->_mediaQueue.Add(0, 0, media::MediaBuffer());
  EXPECT_FALSE(probe->_TryReadFileAudioData(0));
  probe->_mediaQueue.Clear();
  auto buffer = probe->_TryReadFileAudioData(0);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->GetAudioPosition(), media::AudioPosition(0, 8000));  // nothing was skipped
  // The file has one stream, so index 1 gives nothing even though the queue is empty and data is
  // left.
  EXPECT_FALSE(probe->_TryReadFileAudioData(1));
}

class RiffWaveMpegTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as the encoders are external programs. The 3-second stereo source has
  // to be made first because both encodes read it.
  static void SetUpTestSuite() {
    _tmp = new testing_fs::TempFolder();
    Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("t.wav") + " synth 3 sine 440 sine 660 gain -3");
    Tool("ffmpeg -loglevel error -y -i " + P("t.wav") + " -c:a mp2 -b:a 192k -f wav " + P("mp2.wav"));
    Tool("ffmpeg -loglevel error -y -i " + P("t.wav") + " -c:a libmp3lame -b:a 128k -f wav " + P("mp3.wav"));
  }
  static void TearDownTestSuite() {
    delete _tmp;
    _tmp = nullptr;
  }
  static std::string P(const std::string& name) { return _tmp->Path(name); }
  // Static because the suite's set-up and tear-down are static and the tests share one folder.
  static testing_fs::TempFolder* _tmp;
};
testing_fs::TempFolder* RiffWaveMpegTest::_tmp = nullptr;

// Checks the coded format and duration first, then drains the same file as PCM to see that the
// decoder gives back nearly all of it.
TEST_F(RiffWaveMpegTest, HandsOutCodedFramesThroughTheParser) {
  struct Case {
    const char* name;
    AudioCodecType type;
    int64_t frameSamples;
  };
  for (const Case& c : {Case{"mp2.wav", media::AudioCodecMP2, 1152}, Case{"mp3.wav", media::AudioCodecMP3, 1152}}) {
    auto file = Open(ReadBytes(P(c.name)));
    ASSERT_TRUE(file) << c.name;
    const auto format = file->GetOriginAudioFormat(0);
    EXPECT_EQ(format->GetCodecType(), c.type) << c.name;
    EXPECT_EQ(format->GetSampleFrequency(), 44100u) << c.name;
    EXPECT_EQ(format->GetNumberOfChannels(), 2u) << c.name;
    EXPECT_TRUE(format->GetCodecSpecificParameters()) << c.name;
    const int64_t duration = file->GetOriginAudioDuration(0).GetCount();
    EXPECT_GE(duration, 3 * 44100) << c.name;
    // Encoders add padding, so the duration may exceed 3 seconds by less than three frames of 1152
    // samples: from 132300 up to, but not including, 135756.
    EXPECT_LT(duration, 3 * 44100 + 3 * 1152) << c.name;
    // Decoded to PCM by the stream's chain: the whole duration comes out.
    auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr);
    int64_t frames = 0;
    for (const auto& u : Stream(*file, pcm)) frames += int64_t(u->GetNumPcmSamples());
    // The decoder may give up to two frames less than the duration, 2304 samples, but not more
    // than the duration.
    EXPECT_GE(frames, duration - 2 * c.frameSamples) << c.name;
    EXPECT_LE(frames, duration) << c.name;
  }
}

// Setup compares the parser's rate and channel count with the header's, and each is made wrong on
// its own here. The file is loaded afresh in between, so the second refusal cannot come from the
// changed rate.
TEST_F(RiffWaveMpegTest, RefusesFramesThatDisagreeWithTheHeader) {
  for (const char* name : {"mp2.wav", "mp3.wav"}) {
    Bytes bytes = ReadBytes(P(name));
    Put32(bytes, 24, 48000);  // the header's rate; the frames say 44100
    EXPECT_FALSE(Open(bytes)) << name;
    bytes = ReadBytes(P(name));
    Put16(bytes, 22, 1);
    EXPECT_FALSE(Open(bytes)) << name;
  }
}

// Sample 5000 lies in frame 4, as 5000 / 1152 is a little over 4, and that frame starts at 4 *
// 1152 = 4608. The seek is made without a streaming set-up, as it needs only an opened file.
TEST_F(RiffWaveMpegTest, PositionsOnTheFrameHoldingTheSample) {
  auto probe = WaveProbe::Make(ReadBytes(P("mp3.wav")));
  ASSERT_TRUE(probe && probe->IsOpened());
  ASSERT_TRUE(probe->_ImplSetMediaPosition(media::AudioPosition(5000, 44100)));
  media::AudioPosition at;
  ASSERT_TRUE(probe->_GetEffectiveFileMediaPosition(at));
  EXPECT_EQ(at, media::AudioPosition(4 * 1152, 44100));
}

}  // namespace
