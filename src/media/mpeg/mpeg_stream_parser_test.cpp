/*
 * Checks the MPEG audio stream parser against real files that sox, lame and ffmpeg write once for
 * the whole suite. Each test shapes the bytes in memory (junk, gaps, cuts, damage), opens a parser
 * over them, calls Setup, and only then asks for counts, positions and frames. The expected frames
 * come from a plain walk along the frame headers, and most tests compare them byte for byte with
 * what the parser hands out in order. Setup may also refuse a stream, and several tests pin down
 * exactly where that line lies.
 */
#include "media/mpeg/mpeg_stream_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/format/mpeg1_codec_params.h"
#include "media/mpeg/mpeg_frame_parser.h"
#include "media/mpeg/mpeg_tags.h"
#include "media/testing/file_reader.h"
#include "media/testing/id3v2_tag.h"
#include "media/testing/media_tools.h"
#include "media/testing/memory_file.h"

namespace {

using media::Mpeg1AudioStreamParser;
using media_testing::ReadBytes;
using media_testing::Tool;
using Bytes = std::vector<uint8_t>;

// Offsets count from the start of the buffer that was walked, so they stay valid only for that
// buffer. Tests that put junk in front compare against the buffer without it.
struct Frame {
  uint64_t offset;
  uint32_t length;
};

// The chain of frames that starts at `from`, read straight from the headers.
std::vector<Frame> WalkFrames(const Bytes& bytes, uint64_t from) {
  std::vector<Frame> frames;
  MPEG::FrameHeader h;
  // The order of the conditions matters: four bytes must be there before a header is read, and the
  // header must parse before its frameBytes is used. A last frame cut short by the end of the
  // buffer is left out.
  while (from + 4 <= bytes.size() && MPEG::ParseFrameHeader(&bytes[from], h) &&
         from + h.frameBytes <= bytes.size()) {
    frames.push_back({from, h.frameBytes});
    from += h.frameBytes;
  }
  return frames;
}

// The audio frames of a lame file: its first frame is the Info/Xing tag.
std::vector<Frame> AudioFrames(const Bytes& mp3) {
  std::vector<Frame> frames = WalkFrames(mp3, 0);
  // Needs at least one frame in the buffer, since erasing from an empty vector is undefined. The
  // offsets are not shifted, so the first remaining frame starts at the length of the tag frame.
  frames.erase(frames.begin());
  return frames;
}

// A parser over its own copy of the bytes.
struct Parsed {
  // A size of ~0 stands for everything from `start` to the end of the file. An explicit 0 is
  // therefore a real empty range, which the refusal test at the end relies on.
  explicit Parsed(Bytes bytes, uint64_t start = 0, uint64_t size = ~0ull)
      : file(std::move(bytes)), reader(&file) {
    unsigned long total = 0;
    // The size is asked of the file because `bytes` has already been moved from by the time the
    // body runs.
    file.GetSize(total);
    parser = std::make_unique<Mpeg1AudioStreamParser>(reader, start, size == ~0ull ? total - start : size);
  }
  // The order of these members is a rule: the reader points at the file and the parser is built on
  // the reader, so they are constructed in this order and destroyed in reverse.
  media_testing::MemoryFile file;
  media_testing::FileReader reader;
  std::unique_ptr<Mpeg1AudioStreamParser> parser;
};

Bytes FrameBytes(const media::AudioBufferPtr& frame) {
  return Bytes(frame->GetMemoryPtr(), frame->GetMemoryPtr() + frame->GetDataSize());
}

// The encoded files are shared by all tests and made only once, since running the tools is slow.
// Tests change copies in memory and leave the files on disk as they are.
class MpegStreamParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first, because P() builds every path below from this folder.
    _tmp = new testing_fs::TempFolder();
    // The -R option keeps the random numbers of sox the same from run to run, so the encoders get
    // the same input each time.
    Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("t44.wav") + " synth 10 sine 440 sine 660 gain -3");
    Tool("sox -R -n -r 48000 -c 2 -b 16 " + P("t48.wav") + " synth 10 sine 440 sine 660 gain -3");
    Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("short.wav") + " synth 1 sine 440");
    // Noise mixed with a sweep gives the variable bit rate encoder passages of differing
    // difficulty, so that vbr.mp3 has frames of differing lengths.
    Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("noise.wav") + " synth 10 pinknoise sine 300-3000 gain -6");
    Tool("lame --quiet -b 128 " + P("t44.wav") + " " + P("b128.mp3"));
    Tool("lame --quiet -b 128 " + P("t48.wav") + " " + P("b128_48.mp3"));
    Tool("lame --quiet -b 128 " + P("short.wav") + " " + P("short.mp3"));
    Tool("lame --quiet -V 2 " + P("noise.wav") + " " + P("vbr.mp3"));
    Tool("lame --quiet -b 64 --resample 22.05 " + P("t44.wav") + " " + P("r22.mp3"));
    Tool("ffmpeg -loglevel error -y -i " + P("t44.wav") + " -c:a mp2 -b:a 192k -f mp2 " + P("t.mp2"));
  }
  static void TearDownTestSuite() {
    delete _tmp;
    _tmp = nullptr;
  }
  static std::string P(const std::string& name) { return _tmp->Path(name); }
  static Bytes File(const std::string& name) { return ReadBytes(P(name)); }

  // Hands out every frame and checks each against the file's own framing.
  static void ExpectFramesOut(Mpeg1AudioStreamParser& parser, const Bytes& bytes,
                              const std::vector<Frame>& frames, uint64_t rangeStart = 0) {
    // The parser must stand on its first frame, because positions are expected to count up from 0
    // by one frame's samples. A failed ASSERT leaves only this helper; the calling test goes on.
    for (size_t i = 0; i < frames.size(); ++i) {
      media::AudioBufferPtr frame = parser.GetMpegAudioFrame();
      ASSERT_TRUE(frame) << "frame " << i;
      EXPECT_EQ(frame->GetAudioPositionCounter(), int64_t(i * parser.GetFrameSamples()));
      // `bytes` is the buffer the frames were walked in, which need not be the one the parser
      // reads. With junk in front, passing the plain file keeps the offsets right without a
      // rangeStart.
      const Bytes expected(bytes.begin() + std::ptrdiff_t(rangeStart + frames[i].offset),
                           bytes.begin() + std::ptrdiff_t(rangeStart + frames[i].offset + frames[i].length));
      ASSERT_EQ(FrameBytes(frame), expected) << "frame " << i;
    }
    // After the last expected frame the parser must give null, so surplus frames fail here just as
    // missing ones fail in the loop.
    EXPECT_FALSE(parser.GetMpegAudioFrame());
  }

  static testing_fs::TempFolder* _tmp;
};
testing_fs::TempFolder* MpegStreamParserTest::_tmp = nullptr;

TEST_F(MpegStreamParserTest, LaysStreamsOutByTheirFraming) {
  // One file with the layout expected of it. `index` tells whether Setup should have built a frame
  // index, which depends on the usage asked for as well as on the file.
  struct Case {
    const char* file;
    media::Mpeg1StreamIndexUsage usage;
    Mpeg1AudioStreamParser::SeekMethod method;
    uint32_t frameLength;
    bool index;
  };
  // At 128 kbit/s a layer III frame takes 144 * 128000 / rate bytes. 48000 Hz gives exactly 384,
  // so seeking is by a fixed length; 44100 Hz gives 417.96, so frames of 417 and 418 bytes
  // alternate as needed and the position is worked out from the bit rate. Varying frames need the
  // index and report a length of 1.
  const Case cases[] = {
      {"b128.mp3", media::IndexIfNeeded, Mpeg1AudioStreamParser::SeekByBitRate, 417, false},  // 417/418
      {"b128_48.mp3", media::IndexIfNeeded, Mpeg1AudioStreamParser::SeekFixed, 384, false},
      {"vbr.mp3", media::IndexIfNeeded, Mpeg1AudioStreamParser::SeekByIndex, 1, true},
      {"b128.mp3", media::AlwaysIndex, Mpeg1AudioStreamParser::SeekByBitRate, 417, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " usage " + std::to_string(c.usage));
    const Bytes bytes = File(c.file);
    const std::vector<Frame> frames = AudioFrames(bytes);
    // Ten seconds at 44100 Hz are 441000 / 1152, or about 383 frames, so fewer than 300 would mean
    // that a tool or the walk went wrong.
    ASSERT_GT(frames.size(), 300u);
    Parsed p(bytes);
    ASSERT_TRUE(p.parser->Setup(c.usage));
    Mpeg1AudioStreamParser& parser = *p.parser;
    EXPECT_EQ(parser.GetSeekMethod(), c.method);
    EXPECT_EQ(parser.GetFrameLength(), c.frameLength);
    EXPECT_EQ(parser.GetDataStart(), frames.front().offset);
    EXPECT_EQ(parser.GetFrameCount(), frames.size());
    // The index holds one entry more than there are frames; without an index the count is 0.
    EXPECT_EQ(parser.GetIndexEntries(), c.index ? frames.size() + 1 : 0u);
    EXPECT_EQ(parser.GetNumSamples(), frames.size() * 1152);
    EXPECT_EQ(parser.GetCodecType(), media::AudioCodecMP3);
    EXPECT_EQ(parser.GetNumChannels(), 2u);
    // The byte position counts from the data start and not from the start of the file: it is 0
    // here although the data start lies behind the tag frame.
    EXPECT_EQ(parser.GetCurrentBytePos(), 0u);
    if (c.method == Mpeg1AudioStreamParser::SeekByBitRate) {
      const uint64_t end = parser.GetStreamEnd();
      // The divisor is the bytes of one frame times the sample rate, which keeps the sum in whole
      // numbers. The added byte makes up for padding not yet due: one frame of 417 bytes gives 417
      // * 44100 / 18432000 = 0 frames, while 418 gives 1.
      EXPECT_EQ(parser.GetFrameCount(), (end + 1 - parser.GetDataStart()) * 44100 / (128 * 1152 / 8 * 1000));
    }
    ExpectFramesOut(parser, bytes, frames);
    // Every read must happen under the reader's lock, and each Lock must have met its Unlock by
    // the time the stream has been read to its end.
    EXPECT_EQ(p.reader.unlockedReads, 0);
    EXPECT_TRUE(p.reader.Balanced());
  }
}

TEST_F(MpegStreamParserTest, VaryingBitRateWithoutIndexIsRefused) {
  Parsed p(File("vbr.mp3"));
  EXPECT_FALSE(p.parser->Setup(media::NoIndex));
  // After a refused Setup the parser describes nothing: the rate is 0, and both the parameters and
  // the frames are null.
  EXPECT_EQ(p.parser->GetSampleRate(), 0u);
  EXPECT_FALSE(p.parser->GetCodecParameters());
  EXPECT_FALSE(p.parser->GetMpegAudioFrame());
}

TEST_F(MpegStreamParserTest, DescribesLayersAndPrerolls) {
  struct Case {
    const char* file;
    media::AudioCodecType type;
    uint32_t rate, frameSamples, preroll, bitRate;
    media::Mpeg1AudioVersion version;
  };
  // The preroll is a whole number of frames: 2304 is two of 1152 samples for layer II, and 3456 is
  // three for layer III at 44100 Hz.
  const Case cases[] = {
      {"t.mp2", media::AudioCodecMP2, 44100, 1152, 2304, 192, media::Mpeg1V1},
      {"b128.mp3", media::AudioCodecMP3, 44100, 1152, 3456, 128, media::Mpeg1V1},
      // 208-byte frames: the 511-byte reservoir reaches 3 frames back, plus two for the overlap
      // and the synthesis history of one-granule frames.
      {"r22.mp3", media::AudioCodecMP3, 22050, 576, 5 * 576, 64, media::Mpeg1V2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Parsed p(File(c.file));
    ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
    EXPECT_EQ(p.parser->GetCodecType(), c.type);
    EXPECT_EQ(p.parser->GetSampleRate(), c.rate);
    EXPECT_EQ(p.parser->GetFrameSamples(), c.frameSamples);
    EXPECT_EQ(p.parser->GetPrerollSamples(), c.preroll);
    EXPECT_EQ(p.parser->GetBitRate(), c.bitRate);
    const auto pars = p.parser->GetCodecParameters();
    ASSERT_TRUE(pars);
    // The parameters convert to a pointer of either layer's type, and the one that does not fit is
    // expected to be null. Whichever fits is kept through the common base; if neither does, the
    // check below stops the test before `mpeg` is used.
    const media::Mpeg1AudioCodecParameters* mpeg = nullptr;
    if (media::Mp2AudioCodecParameters* mp2 = *pars) mpeg = mp2;
    if (media::Mp3AudioCodecParameters* mp3 = *pars) mpeg = mp3;
    ASSERT_NE(mpeg, nullptr);
    EXPECT_EQ(mpeg->bit_rate, c.bitRate);
    EXPECT_EQ(mpeg->version, c.version);
    EXPECT_EQ(mpeg->layer, c.type == media::AudioCodecMP2 ? media::Mpeg1Layer2 : media::Mpeg1Layer3);
    media::AudioBufferPtr frame = p.parser->GetMpegAudioFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetAudioCodecType(), c.type);
    EXPECT_EQ(frame->GetSampleFrequency(), c.rate);
  }
}

TEST_F(MpegStreamParserTest, GarbageBeforeTheFramesIsPassedOver) {
  const Bytes mp3 = File("b128.mp3");
  const std::vector<Frame> frames = AudioFrames(mp3);
  // A header that does not chain makes the search start again one byte past it.
  Bytes bytes(1000, 0);
  const uint8_t fake[] = {0xFF, 0xFB, 0x90, 0x64};
  // Only zeros follow these four bytes, so there is no second header where the frame they announce
  // would end.
  std::memcpy(&bytes[100], fake, sizeof fake);
  bytes.insert(bytes.end(), mp3.begin(), mp3.end());
  Parsed p(bytes);
  ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
  // The data start is a file offset, so it includes the 1000 bytes of junk and also the tag frame,
  // which is recognised and left out even when it is not at the start of the range.
  EXPECT_EQ(p.parser->GetDataStart(), 1000 + frames.front().offset);
  EXPECT_EQ(p.parser->GetCurrentBytePos(), 0u);
  EXPECT_EQ(p.parser->GetFrameCount(), frames.size());
  ExpectFramesOut(*p.parser, mp3, frames, 0);
}

// The tail estimate must not run below the data start when junk makes the data short.
TEST_F(MpegStreamParserTest, LongJunkBeforeAShortStream) {
  const Bytes mp3 = File("short.mp3");
  const std::vector<Frame> frames = AudioFrames(mp3);
  ASSERT_LT(frames.size(), 100u);
  // 40000 bytes of junk are more than the whole stream of about 40 frames, some 17 kB, yet under
  // three blocks of 16384 and so well within the search limit.
  Bytes bytes(40000, 0x11);
  bytes.insert(bytes.end(), mp3.begin(), mp3.end());
  Parsed p(bytes);
  ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(p.parser->GetFrameCount(), frames.size());
  ExpectFramesOut(*p.parser, mp3, frames, 0);
}

TEST_F(MpegStreamParserTest, ShortStreamEndsWithItsLastFrame) {
  Bytes bytes = File("short.mp3");
  const std::vector<Frame> frames = AudioFrames(bytes);
  const uint64_t end = frames.back().offset + frames.back().length;
  // Cutting right behind the last walked frame drops whatever else the encoder wrote there, so the
  // 3000 zeros follow the frame directly. GetStreamEnd is then the offset just past that frame.
  bytes.resize(end);
  bytes.insert(bytes.end(), 3000, 0);
  Parsed p(bytes);
  ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(p.parser->GetStreamEnd(), end);
  // Counted, not estimated: the frames are indexed, so that the last is found by its position.
  EXPECT_EQ(p.parser->GetIndexEntries(), frames.size() + 1);
  EXPECT_EQ(p.parser->GetFrameCount(), frames.size());
  ExpectFramesOut(*p.parser, bytes, frames);
}

// One frame gives no second frame to measure lengths by; it must not divide by zero.
TEST_F(MpegStreamParserTest, OneFrameIsAStream) {
  const Bytes mp3 = File("short.mp3");
  // Taken from the middle of the audio, so the single frame is no tag frame and must be handed out
  // itself.
  const Frame one = AudioFrames(mp3)[3];
  const Bytes bytes(mp3.begin() + std::ptrdiff_t(one.offset), mp3.begin() + std::ptrdiff_t(one.offset + one.length));
  Parsed p(bytes);
  ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(p.parser->GetFrameCount(), 1u);
  EXPECT_EQ(p.parser->GetFrameLength(), one.length);
  ExpectFramesOut(*p.parser, bytes, {{0, one.length}});
}

// Fifty blocks of junk end the search for the first frame; zeros (a gap, padding) may run on to
// 16 MiB.
TEST_F(MpegStreamParserTest, JunkEndsTheSearchSoonerThanZeros) {
  const Bytes mp3 = File("short.mp3");
  const std::vector<Frame> frames = AudioFrames(mp3);
  struct Case {
    size_t bytes;
    uint8_t fill;
    bool found;
  };
  // Each limit is bracketed one block of 16384 bytes apart: 49 blocks of junk are passed over and
  // 50 are not; zeros are passed over up to one block short of 16 MiB and refused at 16 MiB.
  const Case cases[] = {{49 * 16384, 0x11, true},
                        {50 * 16384, 0x11, false},
                        {64 * 16384, 0, true},
                        {(16 << 20) - 16384, 0, true},
                        {16 << 20, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes of " + std::to_string(c.fill));
    Bytes bytes(c.bytes, c.fill);
    bytes.insert(bytes.end(), mp3.begin(), mp3.end());
    Parsed p(bytes);
    ASSERT_EQ(p.parser->Setup(media::IndexIfNeeded), c.found);
    if (!c.found) continue;
    EXPECT_EQ(p.parser->GetDataStart(), c.bytes + frames.front().offset);
    EXPECT_EQ(p.parser->GetFrameCount(), frames.size());
  }
  // Zeros with no frame behind them are refused too, though their length alone is within the limit
  // for zeros.
  Parsed zeros(Bytes(50 * 16384, 0));
  EXPECT_FALSE(zeros.parser->Setup(media::IndexIfNeeded));
}

// Two files joined, with a gap of zeros, a tag or junk between them: every frame of both is
// counted and handed out, each frame alone. The second file's Info tag frame counts only where
// nothing marks it as the start of a stream of its own (junk is passed over by the search).
TEST_F(MpegStreamParserTest, JoinedFilesAreCountedFrameByFrame) {
  const Bytes mp3 = File("b128.mp3");
  const std::vector<Frame> walk = WalkFrames(mp3, 0);
  // Random bytes can look like frame headers by chance, so the tag has to be stepped over by its
  // size and not searched. The fixed seed gives the same picture on every run.
  Bytes picture(1500000);
  std::mt19937 random(5);
  for (uint8_t& b : picture) b = uint8_t(random());
  const Bytes tag = media_testing::Id3v2Tag(picture);
  struct Case {
    const char* what;
    Bytes gap;
    bool tagFrameCounts;
  };
  const Case cases[] = {{"64 KiB of zeros", Bytes(64 * 1024, 0), false},
                        {"1 MiB of zeros", Bytes(1 << 20, 0), false},
                        {"an ID3v2 tag of 1.5 MB", tag, false},
                        {"100 kB of junk", Bytes(100000, 0x11), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = mp3;
    bytes.insert(bytes.end(), c.gap.begin(), c.gap.end());
    bytes.insert(bytes.end(), mp3.begin(), mp3.end());
    // The frames as the bytes hold them, the first file's tag frame left out.
    std::vector<Frame> frames(walk.begin() + 1, walk.end());
    const uint64_t second = mp3.size() + c.gap.size();
    // With N frames in the walk, the first file adds N - 1. The second adds N - 1 as well when its
    // tag frame is recognised and N behind junk, so 2N - 2 or 2N - 1 frames are expected.
    for (size_t i = c.tagFrameCounts ? 0 : 1; i < walk.size(); ++i)
      frames.push_back({second + walk[i].offset, walk[i].length});
    Parsed p(bytes);
    ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
    EXPECT_EQ(p.parser->GetFrameCount(), frames.size());
    EXPECT_EQ(p.parser->GetNumSamples(), frames.size() * 1152);
    ExpectFramesOut(*p.parser, bytes, frames);
    // Positions behind the gap are the frames' own.
    const size_t target = frames.size() - 40;
    ASSERT_TRUE(p.parser->SetSamplePos(media::SampleCounter(int64_t(target * 1152 + 7))));
    media::AudioBufferPtr frame = p.parser->GetMpegAudioFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(FrameBytes(frame), Bytes(bytes.begin() + std::ptrdiff_t(frames[target].offset),
                                       bytes.begin() + std::ptrdiff_t(frames[target].offset + frames[target].length)));
  }
}

// An Info tag that names the bytes measured spares the index; one that does not (a file cut
// after tagging) is not believed.
TEST_F(MpegStreamParserTest, InfoTagVouchesOnlyForItsOwnBytes) {
  const Bytes mp3 = File("b128.mp3");
  const std::vector<Frame> frames = AudioFrames(mp3);
  Parsed whole(mp3);
  ASSERT_TRUE(whole.parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(whole.parser->GetIndexEntries(), 0u);
  EXPECT_EQ(whole.parser->GetFrameCount(), frames.size());
  // The cut falls where frame 300 begins, which leaves frames 0 to 299 whole while the tag still
  // describes the full file.
  const Bytes cut(mp3.begin(), mp3.begin() + std::ptrdiff_t(frames[300].offset));
  Parsed shorter(cut);
  ASSERT_TRUE(shorter.parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(shorter.parser->GetFrameCount(), 300u);
  ExpectFramesOut(*shorter.parser, cut, std::vector<Frame>(frames.begin(), frames.begin() + 300));
}

// Junk after the frames leaves the tail pass without a frame: the stream is indexed instead.
TEST_F(MpegStreamParserTest, TailWithoutFramesBuildsAnIndex) {
  Bytes bytes = File("b128.mp3");
  const std::vector<Frame> frames = AudioFrames(bytes);
  bytes.insert(bytes.end(), 64 * 1024, 0);
  Parsed indexed(bytes);
  ASSERT_TRUE(indexed.parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(indexed.parser->GetIndexEntries(), frames.size() + 1);
  EXPECT_EQ(indexed.parser->GetFrameCount(), frames.size());
  ExpectFramesOut(*indexed.parser, bytes, frames);
  Parsed refused(bytes);
  // This stream can only be measured by indexing it, so forbidding the index means that Setup has
  // to fail.
  EXPECT_FALSE(refused.parser->Setup(media::NoIndex));
}

// Zeros padding a file end the stream at its last frame, however many follow: the frame count is
// the frames found, not an estimate from the bytes.
TEST_F(MpegStreamParserTest, TrailingZerosEndTheStream) {
  for (const char* name : {"b128.mp3", "vbr.mp3", "short.mp3"}) {
    SCOPED_TRACE(name);
    Bytes bytes = File(name);
    const std::vector<Frame> frames = AudioFrames(bytes);
    const uint64_t end = frames.back().offset + frames.back().length;
    bytes.resize(end);
    // For b128.mp3, 1 MiB of zeros would pass for about 2500 more frames of 418 bytes if the count
    // were taken from the size.
    bytes.insert(bytes.end(), 1 << 20, 0);
    Parsed p(bytes);
    ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
    EXPECT_EQ(p.parser->GetFrameCount(), frames.size());
    EXPECT_EQ(p.parser->GetStreamEnd(), end);
    ExpectFramesOut(*p.parser, bytes, frames);
  }
}

// lame -V 2 starts with a 320 kbit/s frame; the description names the average of all frames.
TEST_F(MpegStreamParserTest, VariableBitRateIsDescribedByItsAverage) {
  const Bytes bytes = File("vbr.mp3");
  const std::vector<Frame> frames = AudioFrames(bytes);
  uint64_t total = 0;
  for (const Frame& f : frames) total += f.length;
  // Bits over duration, in kbit/s: the bytes times 8, divided by the samples over 44100, then by
  // 1000. Frames averaging 626 bytes would give 626 * 8 * 44100 / 1152000, or about 192.
  const double average = double(total) * 8 * 44100 / (double(frames.size()) * 1152 * 1000);
  Parsed p(bytes);
  ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
  // The parser itself reports 1 when the bit rate varies; the average appears only in the codec
  // parameters.
  EXPECT_EQ(p.parser->GetBitRate(), 1u);
  media::Mp3AudioCodecParameters* mp3 = *p.parser->GetCodecParameters();
  ASSERT_NE(mp3, nullptr);
  EXPECT_NEAR(double(mp3->bit_rate), average, 1.0);
  EXPECT_NE(mp3->GetDecriptionString().find(std::to_wstring(mp3->bit_rate) + L"Kbps"), std::wstring::npos);
}

TEST_F(MpegStreamParserTest, ReadsOnlyItsRange) {
  const Bytes mp3 = File("b128.mp3");
  const std::vector<Frame> frames = AudioFrames(mp3);
  // Frame headers around the range would be found if the parser read outside it.
  Bytes bytes;
  // 3000 headers of four bytes put 12000 bytes on each side of the range, so `start` is 12000 and
  // reading over either edge meets something that looks like a frame.
  for (int i = 0; i < 3000; ++i) bytes.insert(bytes.end(), {0xFF, 0xFB, 0x90, 0x64});
  const uint64_t start = bytes.size();
  bytes.insert(bytes.end(), mp3.begin(), mp3.end());
  for (int i = 0; i < 3000; ++i) bytes.insert(bytes.end(), {0xFF, 0xFB, 0x90, 0x64});
  Parsed p(bytes, start, mp3.size());
  ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(p.parser->GetFrameCount(), frames.size());
  ExpectFramesOut(*p.parser, mp3, frames);
}

TEST_F(MpegStreamParserTest, PositionsOnTheFrameHoldingTheSample) {
  struct Case {
    const char* file;
    media::Mpeg1StreamIndexUsage usage;
  };
  const Case cases[] = {{"b128.mp3", media::IndexIfNeeded},
                        {"b128_48.mp3", media::IndexIfNeeded},
                        {"vbr.mp3", media::IndexIfNeeded},
                        {"b128.mp3", media::AlwaysIndex}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = File(c.file);
    const std::vector<Frame> frames = AudioFrames(bytes);
    Parsed p(bytes);
    ASSERT_TRUE(p.parser->Setup(c.usage));
    // The order jumps forward, then back, then near the end, so each seek has to work from
    // wherever the last one and its frame read left the parser.
    for (size_t target : {size_t(4), frames.size() / 2, size_t(1), frames.size() - 5}) {
      // Sample 400 of a frame is inside it, so the position goes down to the frame's start: for
      // target 4, sample 5008 becomes 4608.
      ASSERT_TRUE(p.parser->SetSamplePos(media::SampleCounter(int64_t(target * 1152 + 400))));
      EXPECT_EQ(p.parser->GetCurrentSamplePos(), int64_t(target * 1152));
      media::AudioBufferPtr frame = p.parser->GetMpegAudioFrame();
      ASSERT_TRUE(frame) << target;
      EXPECT_EQ(frame->GetAudioPositionCounter(), int64_t(target * 1152));
      const Frame& f = frames[target];
      EXPECT_EQ(FrameBytes(frame), Bytes(bytes.begin() + std::ptrdiff_t(f.offset),
                                         bytes.begin() + std::ptrdiff_t(f.offset + f.length)))
          << target;
    }
    // Past the end: nothing more to hand out.
    ASSERT_TRUE(p.parser->SetSamplePos(media::SampleCounter(int64_t(frames.size() * 1152 * 2))));
    EXPECT_FALSE(p.parser->GetMpegAudioFrame());
    ASSERT_TRUE(p.parser->SetSamplePos(media::SampleCounter(-5)));
    EXPECT_TRUE(p.parser->GetMpegAudioFrame());
  }
}

TEST_F(MpegStreamParserTest, StreamErrorStaysUntilRepositioned) {
  Bytes bytes = File("b128.mp3");
  const std::vector<Frame> frames = AudioFrames(bytes);
  // Side information no layer III frame can have (big_values above 288).
  std::memset(&bytes[frames[20].offset + 4], 0xFF, 32);
  Parsed p(bytes);
  ASSERT_TRUE(p.parser->Setup(media::IndexIfNeeded));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.parser->GetMpegAudioFrame()) << i;
  EXPECT_FALSE(p.parser->GetMpegAudioFrame());
  // While the error stands, the preroll is reported as 0.
  EXPECT_EQ(p.parser->GetPrerollSamples(), 0u);
  const int64_t here = p.parser->GetCurrentSamplePos();
  // Seeking to the position the parser already has succeeds but does not clear the error. Only the
  // move to another position, sample 0, brings back the frames and the preroll of 3456.
  EXPECT_TRUE(p.parser->SetSamplePos(media::SampleCounter(here)));
  EXPECT_FALSE(p.parser->GetMpegAudioFrame());
  ASSERT_TRUE(p.parser->SetSamplePos(media::SampleCounter(0)));
  EXPECT_EQ(p.parser->GetPrerollSamples(), 3456u);
  EXPECT_TRUE(p.parser->GetMpegAudioFrame());
}

// Damaged files are refused or end early; what comes out stays inside the stream's range.
TEST_F(MpegStreamParserTest, CutAndFlippedFilesStayInside) {
  std::mt19937 random(41);
  for (const char* name : {"short.mp3", "vbr.mp3", "t.mp2", "r22.mp3"}) {
    const Bytes original = File(name);
    for (int round = 0; round < 12; ++round) {
      // The length kept is anything from 0 to one byte short of the whole file, so empty input is
      // possible and the loop below has to guard against it.
      Bytes bytes(original.begin(), original.begin() + std::ptrdiff_t(random() % original.size()));
      // Round 0 only cuts, and each later round flips one byte more. The XOR value is 1 to 255 and
      // never 0, so each flip does change its byte.
      for (int flips = round; flips > 0 && !bytes.empty(); --flips) bytes[random() % bytes.size()] ^= uint8_t(1 + random() % 255);
      media_testing::MemoryFile file(bytes);
      media_testing::FileReader reader(&file);
      media::MpegStreamRegion region;
      // A refusal is a valid outcome for damaged input, here and at Setup, so the round simply
      // ends. Otherwise the parser gets only the region between the tags.
      if (!media::LocateMpegStreamData(reader, bytes.size(), region)) continue;
      Mpeg1AudioStreamParser parser(reader, region.offset, region.size);
      if (!parser.Setup(round % 2 ? media::AlwaysIndex : media::IndexIfNeeded)) continue;
      uint64_t total = 0;
      while (auto frame = parser.GetMpegAudioFrame()) {
        total += frame->GetDataSize();
        // Checked inside the loop, so a parser that handed out the same frames again and again
        // would fail here instead of running on forever.
        ASSERT_LE(total, region.size) << name << " round " << round;
      }
      EXPECT_TRUE(reader.Balanced());
    }
  }
}

TEST_F(MpegStreamParserTest, ClosedFileAndEmptyRangeAreRefused) {
  Parsed empty(File("b128.mp3"), 0, 0);
  EXPECT_FALSE(empty.parser->Setup(media::IndexIfNeeded));
  Parsed closed(File("b128.mp3"));
  // The reader is closed after the parser has been constructed, so it is Setup that has to notice.
  // Without a successful Setup, SetSamplePos must fail as well.
  closed.reader.Close();
  EXPECT_FALSE(closed.parser->Setup(media::IndexIfNeeded));
  EXPECT_FALSE(closed.parser->SetSamplePos(media::SampleCounter(0)));
}

}  // namespace
