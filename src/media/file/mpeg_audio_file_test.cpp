/*
 * Checks the MPEG audio reader against files made by sox, lame and ffmpeg, and against byte arrays
 * put together here. The suite setup encodes the files into a shared temporary folder; tests load
 * them as bytes, splice in tags or zeros and open the result from memory. Most checks first decode
 * a file from start to end, then use that decode as the reference for length and for the samples
 * heard after a seek. MpegProbe goes below the public interface to look at single coded frames.
 */
#include "media/file/mpeg_audio_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/mpeg/mpeg_frame_parser.h"
#include "media/testing/file_reader.h"
#include "media/testing/id3v2_tag.h"
#include "media/testing/media_tools.h"
#include "media/testing/memory_file.h"

namespace {

using media::MediaBuffer;
using media::MpegV1AudioFile;
using media_testing::ReadBytes;
using media_testing::Tool;
using Bytes = std::vector<uint8_t>;

// Counts Close calls instead of acting on them, which lets Open prove that a refused file was
// handed back still open.
class ClosingFile : public media_testing::MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  int Close() override {
    ++closes;
    return 0;
  }
  int closes = 0;
};

std::shared_ptr<media::IMediaFile> Open(Bytes bytes, const std::wstring& path = L"/m/a.mp3") {
  // The size is taken before `bytes` is moved into the file, since a moved-from vector no longer
  // reliably has it.
  const uint64_t size = bytes.size();
  auto* file = new ClosingFile(std::move(bytes));
  auto media = MpegV1AudioFile::CheckFileAndCreateFileObject(file, path, size, {});
  if (!media) {
    EXPECT_EQ(file->closes, 0) << "a refused file was closed";
    // A refusal leaves ownership with the caller, so the file is freed here. After a success it
    // must not be touched, as the media object has taken it.
    delete file;
  }
  return media;
}

// The reader's own steps, for positioning checks.
struct MpegProbe : MpegV1AudioFile {
  using MpegV1AudioFile::MpegV1AudioFile;
  using MpegV1AudioFile::_TryReadFileAudioData;
};

// Calls the constructor directly, past the factory's extension and acceptance checks. The result
// is never null, so a test has to ask IsOpened to learn whether opening worked.
std::unique_ptr<MpegProbe> MakeProbe(const Bytes& bytes) {
  return std::make_unique<MpegProbe>(new media_testing::MemoryFile(bytes), L"/m/p.mp3", bytes.size());
}

// `body` counts the bytes after the ten-byte tag header, so Id3v2(300) takes up 310 bytes of the
// file.
Bytes Id3v2(uint32_t body) { return media_testing::Id3v2Tag(Bytes(body, 0)); }

// An ID3v1 tag has a fixed size of 128 bytes and is known by its leading "TAG". The fields are
// left as spaces because the reader doesn't read tag contents.
Bytes Id3v1() {
  Bytes tag(128, ' ');
  std::memcpy(tag.data(), "TAG", 3);
  return tag;
}

// Layer I frames at 44.1 kHz, 128 kbit/s: 136 bytes each, silent.
Bytes LayerOneStream(int frames) {
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    Bytes frame(136, 0);
    frame[0] = 0xFF, frame[1] = 0xFF, frame[2] = 0x40, frame[3] = 0x00;
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class MpegAudioFileTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the encoded files are shared and a test must not alter them. The
  // -R option makes sox repeatable, which keeps the generated noise the same from run to run.
  static void SetUpTestSuite() {
    _tmp = new testing_fs::TempFolder();
    Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("t.wav") + " synth 4 sine 440 sine 660 gain -3");
    Tool("lame --quiet -b 128 " + P("t.wav") + " " + P("b128.mp3"));
    Tool("ffmpeg -loglevel error -y -i " + P("t.wav") + " -c:a mp2 -b:a 192k -f mp2 " + P("t.mp2"));
    // 8 kHz at 16 kbit/s: MPEG-2.5 frames of 144 bytes, a reservoir reaching several frames back.
    Tool("sox -R -n -r 8000 -c 1 -b 16 " + P("low.wav") + " synth 6 pinknoise sine 200-3000 gain -6");
    Tool("lame --quiet -b 16 " + P("low.wav") + " " + P("low.mp3"));
    // Short files without a tag, as the reports had them: 1 s of mono, 40 and 41 frames.
    Tool("sox -R -n -r 44100 -c 1 -b 16 " + P("s44.wav") + " synth 1.0 sine 440");
    // The -t option keeps lame from writing its Info tag, so the length has to come from the
    // frames themselves.
    Tool("lame --quiet -t -b 64 -m m " + P("s44.wav") + " " + P("s44.mp3"));
    Tool("sox -R -n -r 22050 -c 1 -b 16 " + P("s22.wav") + " synth 1.0 sine 440");
    Tool("lame --quiet -t -b 64 -m m " + P("s22.wav") + " " + P("s22.mp3"));
    // The same second of sound with the Info tag left in, as a counterpart to s44.mp3.
    Tool("lame --quiet -b 64 -m m " + P("s44.wav") + " " + P("s44tag.mp3"));
    // One file for each ID3v2 version, with an ID3v1 tag at the end as well, so that both ends
    // have something to measure off.
    for (const char* v : {"3", "4"})
      Tool(std::string("ffmpeg -loglevel error -y -i ") + P("t.wav") + " -c:a libmp3lame -b:a 128k -id3v2_version " +
           v + " -write_id3v1 1 -metadata title=Tune -metadata artist=Someone " + P(std::string("id3v") + v + ".mp3"));
  }
  static void TearDownTestSuite() {
    delete _tmp;
    _tmp = nullptr;
  }
  static std::string P(const std::string& name) { return _tmp->Path(name); }
  static testing_fs::TempFolder* _tmp;
};
testing_fs::TempFolder* MpegAudioFileTest::_tmp = nullptr;

TEST_F(MpegAudioFileTest, OpensMpegFilesBetweenTheirTags) {
  const Bytes plain = ReadBytes(P("b128.mp3"));
  Bytes tagged = Id3v2(300);
  const Bytes second = Id3v2(40);
  tagged.insert(tagged.end(), second.begin(), second.end());
  tagged.insert(tagged.end(), plain.begin(), plain.end());
  const Bytes v1 = Id3v1();
  tagged.insert(tagged.end(), v1.begin(), v1.end());
  Bytes padded = plain;
  // A mebibyte of zeros holds no frame headers. Were it counted as audio, at 128 kbit/s it would
  // add about 65 seconds to a four-second file.
  padded.insert(padded.end(), 1 << 20, 0);

  struct Case {
    const char* what;
    Bytes bytes;
    const wchar_t* path;
    media::AudioCodecType type;
    uint64_t offset;
  };
  // An offset of ~0ull means "don't check": the length of ffmpeg's tag isn't fixed by this test.
  // For the hand-made tags the offset is known, (10 + 300) + (10 + 40) = 360.
  const Case cases[] = {
      {"lame -b 128", plain, L"/m/a.mp3", media::AudioCodecMP3, 0},
      {"upper case extension", plain, L"/m/a.MP3", media::AudioCodecMP3, 0},
      {"two ID3v2 tags and ID3v1", tagged, L"/m/a.mp3", media::AudioCodecMP3, 310 + 50},
      {"ffmpeg ID3v2.3 + ID3v1", ReadBytes(P("id3v3.mp3")), L"/m/a.mp3", media::AudioCodecMP3, ~0ull},
      {"ffmpeg ID3v2.4 + ID3v1", ReadBytes(P("id3v4.mp3")), L"/m/a.mp3", media::AudioCodecMP3, ~0ull},
      {"layer II", ReadBytes(P("t.mp2")), L"/m/a.Mp2", media::AudioCodecMP2, 0},
      // Zeros end the stream; the file lasts as long as its frames.
      {"1 MiB of zeros after the frames", padded, L"/m/a.mp3", media::AudioCodecMP3, 0},
  };
  for (const Case& c : cases) {
    auto file = Open(c.bytes, c.path);
    ASSERT_TRUE(file) << c.what;
    auto* mpeg = dynamic_cast<MpegV1AudioFile*>(file.get());
    ASSERT_TRUE(mpeg) << c.what;
    if (c.offset != ~0ull) {
      EXPECT_EQ(mpeg->GetStreamRegion().offset, c.offset) << c.what;
    }
    // The case's name decides whether the ID3v1 size is checked, so renaming a case can silently
    // drop this check.
    if (std::string(c.what).find("ID3v1") != std::string::npos) {
      EXPECT_EQ(mpeg->GetStreamRegion().id3v1, 128u) << c.what;
    }
    const auto format = file->GetOriginAudioFormat(0);
    EXPECT_EQ(format->GetCodecType(), c.type) << c.what;
    EXPECT_EQ(format->GetSampleFrequency(), 44100u) << c.what;
    EXPECT_EQ(format->GetNumberOfChannels(), 2u) << c.what;
    const int64_t duration = file->GetOriginAudioDuration(0).GetCount();
    // The source lasts 176400 samples. The encoder adds delay and padding, so up to four frames
    // more, below 181008, are accepted.
    EXPECT_GE(duration, 4 * 44100) << c.what;
    EXPECT_LT(duration, 4 * 44100 + 4 * 1152) << c.what;
    EXPECT_TRUE(file->GetFileMetadata()) << c.what;

    // Decoded by the stream's chain: the whole duration comes out, in order.
    auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr);
    ASSERT_TRUE(file->SetupAudioStreaming(0, pcm, L"a")) << c.what;
    int64_t frames = 0;
    for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty(); u = file->GetMediaData()) {
      // Each unit must start exactly where the previous one ended, so a gap, an overlap or a
      // repeated unit shows up here.
      EXPECT_EQ(u.audio->GetAudioPositionCounter(), frames) << c.what;
      frames += int64_t(u.audio->GetNumPcmSamples());
    }
    // The decoded total may fall short of the duration by at most two frames, 2304 samples, and
    // may never exceed it.
    EXPECT_GE(frames, duration - 2 * 1152) << c.what;
    EXPECT_LE(frames, duration) << c.what;
  }
}

TEST_F(MpegAudioFileTest, RefusesWhatIsNotABareLayerTwoOrThreeStream) {
  const Bytes mp3 = ReadBytes(P("b128.mp3"));
  Bytes tagsOnly = Id3v2(2000);
  const Bytes v1 = Id3v1();
  tagsOnly.insert(tagsOnly.end(), v1.begin(), v1.end());
  struct Case {
    const char* what;
    Bytes bytes;
    const wchar_t* path;
  };
  // The first two cases fail on the path although the bytes are a good MP3. The rest have an
  // accepted extension and must fail on content. Open also checks in each case that the file
  // wasn't closed.
  const Case cases[] = {
      {".mpa goes to the general reader", mp3, L"/m/a.mpa"},
      {"no dot", mp3, L"/m/amp3"},
      {"tags only", tagsOnly, L"/m/a.mp3"},
      {"layer I in .mp2", LayerOneStream(300), L"/m/a.mp2"},
      {"zeros", Bytes(50 * 16384, 0), L"/m/a.mp3"},
      {"a WAVE file", ReadBytes(P("t.wav")), L"/m/a.mp3"},
  };
  for (const Case& c : cases) EXPECT_FALSE(Open(c.bytes, c.path)) << c.what;

  // The layer I stream is a stream to the parser: the file refuses it for its codec type.
  media_testing::MemoryFile layerOne(LayerOneStream(300));
  media_testing::FileReader reader(&layerOne);
  auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, 300 * 136);
  ASSERT_TRUE(parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(parser->GetCodecType(), media::AudioCodecUndefined);
}

TEST_F(MpegAudioFileTest, PositionsOnTheFrameHoldingTheSample) {
  auto probe = MakeProbe(ReadBytes(P("b128.mp3")));
  ASSERT_TRUE(probe->IsOpened());
  // 5000 / 1152 is 4.34, so the sample lies in frame 4, which starts at 4 * 1152 = 4608. At this
  // level a seek lands on the start of the whole coded frame, not on the sample.
  ASSERT_TRUE(probe->_ImplSetMediaPosition(media::AudioPosition(5000, 44100)));
  auto frame = probe->_TryReadFileAudioData(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->GetAudioPositionCounter(), 4608);  // frame 4
  EXPECT_EQ(frame->GetAudioCodecType(), media::AudioCodecMP3);
  media::AudioPosition at;
  ASSERT_TRUE(probe->_GetEffectiveFileMediaPosition(at));
  // After the read the effective position is that of the next frame, 5760, not of the frame just
  // returned.
  EXPECT_EQ(at, media::AudioPosition(5 * 1152, 44100));

  // Through the public side: the preroll is three layer III frames before the aligned time.
  auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr);
  ASSERT_TRUE(probe->SetupAudioStreaming(0, pcm, L"a"));
  // Two seconds is sample 88200, inside frame 76, which starts at 87552. Unlike the probe's own
  // step above, the public seek must therefore begin its output 648 samples into that frame.
  ASSERT_TRUE(probe->SetMediaPosition(2.0));
  MediaBuffer unit = probe->GetMediaData();
  ASSERT_TRUE(unit.audio);
  EXPECT_EQ(unit.audio->GetAudioPositionCounter(), 2 * 44100);  // the preroller drops the surplus
}

// Decoded 16-bit samples of a file streamed as PCM at its own rate and channels.
struct Pcm {
  unsigned rate = 0, channels = 0;
  std::vector<int16_t> samples;
  // Samples are interleaved, so one frame is one sample per channel. `channels` must be set before
  // this is called, or it divides by zero.
  int64_t Frames() const { return int64_t(samples.size() / channels); }
};

// Asking for the file's own rate and channel count keeps resampling and mixing out of the
// comparison, so a frame number is also an index into the decoded samples.
bool StreamAsPcm(media::IMediaFile& file, Pcm& pcm) {
  const auto origin = file.GetOriginAudioFormat(0);
  pcm.rate = origin->GetSampleFrequency();
  pcm.channels = origin->GetNumberOfChannels();
  return file.SetupAudioStreaming(
      0, std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, pcm.rate, pcm.channels, nullptr), L"a");
}

// Up to `frames` frames (all when 0) from where the file stands; `first` is the position of the
// first unit, -1 when none came.
void Pull(media::IMediaFile& file, Pcm& pcm, int64_t& first, int64_t frames = 0) {
  first = -1;
  for (MediaBuffer u = file.GetMediaData(); !u.IsEmpty(); u = file.GetMediaData()) {
    // The end unit is skipped before `audio` is used, so it adds no samples and can't become
    // `first`.
    if (IsStreamEndUnit(u)) continue;
    if (first < 0) first = u.audio->GetAudioPositionCounter();
    const auto* p = reinterpret_cast<const int16_t*>(u.audio->GetMemoryPtr());
    pcm.samples.insert(pcm.samples.end(), p, p + u.audio->GetDataSize() / 2);
    // Units are appended whole, so `pcm` may end up with more than `frames` frames. Callers cut
    // the surplus off themselves or, when asking for one frame, take whatever the first unit held.
    if (frames != 0 && pcm.Frames() >= frames) break;
  }
}

// The straight decode, then a seek to each of `targets` compared sample by sample with it.
void ExpectLengthAndSeeks(const Bytes& bytes, const std::vector<int64_t>& targets, const std::string& what) {
  auto file = Open(bytes);
  ASSERT_TRUE(file) << what;
  Pcm straight;
  ASSERT_TRUE(StreamAsPcm(*file, straight)) << what;
  int64_t first = 0;
  Pull(*file, straight, first);
  // The straight decode also serves as the true length, so a duration that counts junk, or leaves
  // out the last frame, fails here before any seek is tried.
  EXPECT_EQ(file->GetOriginAudioDuration(0).GetCount(), straight.Frames()) << what << ": reported against delivered";
  for (int64_t k : targets) {
    // A negative target counts back from the decoded end, so -1 is the last sample. `k` is a copy,
    // and the case's own list stays unchanged.
    if (k < 0) k += straight.Frames();
    ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(k, straight.rate))) << what << " at " << k;
    // A fresh buffer for each seek, as Pull appends. Rate and channels are carried over because
    // Frames() divides by the channel count.
    Pcm got{straight.rate, straight.channels, {}};
    Pull(*file, got, first, 1200);
    ASSERT_EQ(first, k) << what;
    const int64_t n = std::min<int64_t>(got.Frames(), 1200);
    // Close to the end fewer than 1200 frames are left: a target of -600 must deliver exactly 600.
    // This also keeps the comparison below inside both buffers.
    ASSERT_EQ(n, std::min<int64_t>(1200, straight.Frames() - k)) << what << " at " << k;
    int worst = 0;
    for (size_t i = 0; i < size_t(n) * straight.channels; ++i)
      worst = std::max(worst, std::abs(got.samples[i] - straight.samples[size_t(k) * straight.channels + i]));
    // One step of a 16-bit sample is allowed for rounding. A decoder that lacked earlier frames
    // after the seek would be off by far more.
    EXPECT_LE(worst, 1) << what << " at " << k << ": largest difference from the straight decode, in LSB";
  }
}

// The length reported is the length delivered: junk inside or in front is not counted as frames,
// and a short file's last frame is not left out. Seeks, into the last frame too, land where the
// straight decode has the sample.
TEST_F(MpegAudioFileTest, LengthIsWhatTheFramesDeliver) {
  const Bytes mp3 = ReadBytes(P("b128.mp3"));
  auto cat = [](std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
  };
  const Bytes zeros64k(64 * 1024, 0), zeros1m(1 << 20, 0);
  // The tag's body is 1.5 million bytes of one nonzero value, so skipping it can't depend on the
  // filler being zeros.
  const Bytes tag = media_testing::Id3v2Tag(Bytes(1500000, 0x5A));
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<int64_t> seeks;  // negative: from the end
  };
  // One copy of the MP3 lasts between 176400 and 181008 samples, so 200000 and 250000 land in the
  // second copy, behind the junk. Seeking there goes wrong if the junk was counted as frames. In
  // the short files -1152 and -576 go one frame back from the end, the frame being 1152 samples at
  // 44.1 kHz and 576 at 22.05 kHz.
  const Case cases[] = {
      {"64 KiB of zeros between two files", cat({&mp3, &zeros64k, &mp3}), {1000, 250000, -3000}},
      {"1 MiB of zeros between two files", cat({&mp3, &zeros1m, &mp3}), {250000}},
      {"a 1.5 MB ID3v2 tag between two files", cat({&mp3, &tag, &mp3}), {200000, -1}},
      {"1 MiB of zeros in front", cat({&zeros1m, &mp3}), {0, 100000}},
      {"1 s at 44.1 kHz, no tag", ReadBytes(P("s44.mp3")), {0, -1152, -600, -1}},
      {"1 s at 22.05 kHz, no tag", ReadBytes(P("s22.mp3")), {300, -576, -1}},
      {"1 s at 44.1 kHz, Info tag", ReadBytes(P("s44tag.mp3")), {0, -700, -1}},
  };
  for (const Case& c : cases) ExpectLengthAndSeeks(c.bytes, c.seeks, c.what);

  // Every frame, the last too, as ffmpeg decodes the files without a tag.
  for (const char* name : {"s44", "s22"}) {
    ASSERT_TRUE(Tool("ffmpeg -v error -y -i " + P(std::string(name) + ".mp3") + " -f s16le " + P("ff.raw")));
    auto file = Open(ReadBytes(P(std::string(name) + ".mp3")));
    ASSERT_TRUE(file);
    // The raw output is 16-bit mono, so its byte count divided by two is the number of sample
    // frames. This makes the expected length independent of this reader's own decode.
    EXPECT_EQ(file->GetOriginAudioDuration(0).GetCount(), int64_t(ReadBytes(P("ff.raw")).size() / 2)) << name;
  }
}

// A point at or past the end is refused and the stream goes on where it stood; the last sample
// can still be reached.
TEST_F(MpegAudioFileTest, PositionsAtOrPastTheEndAreRefused) {
  for (const char* name : {"b128.mp3", "s44.mp3", "t.mp2"}) {
    SCOPED_TRACE(name);
    auto file = Open(ReadBytes(P(name)), std::string(name).find("mp2") ? L"/m/a.mp2" : L"/m/a.mp3");
    ASSERT_TRUE(file);
    Pcm straight;
    ASSERT_TRUE(StreamAsPcm(*file, straight));
    int64_t first = 0;
    Pull(*file, straight, first);
    const int64_t end = straight.Frames();
    ASSERT_EQ(file->GetOriginAudioDuration(0).GetCount(), end);
    ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(1000, straight.rate)));
    Pcm some{straight.rate, straight.channels, {}};
    // Asking for one frame stops after the first unit, which leaves the stream in the middle of
    // the file with a known next position.
    Pull(*file, some, first, 1);
    const int64_t next = first + some.Frames();
    // The exact end is refused just as points beyond it are. The calls below go through the audio,
    // seconds and video overloads in turn, since each makes the end check for itself.
    EXPECT_FALSE(file->SetMediaPosition(media::AudioPosition(end, straight.rate)));
    EXPECT_FALSE(file->SetMediaPosition(media::AudioPosition(end + 5000, straight.rate)));
    EXPECT_FALSE(file->SetMediaPosition(double(end) / straight.rate));
    EXPECT_FALSE(file->SetMediaPosition(1e6));
    EXPECT_FALSE(file->SetMediaPosition(media::VideoPosition(100000L, ratio::NaturalRatio32(1, 25))));
    // If a refused call had moved the parser or dropped queued data, this unit would not start at
    // `next`.
    MediaBuffer u = file->GetMediaData();
    ASSERT_TRUE(u.audio);
    EXPECT_EQ(u.audio->GetAudioPositionCounter(), next) << "the stream goes on where it stood";

    // The last valid position is one before the end and must yield exactly one frame, equal to the
    // straight decode's last within one step.
    ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(end - 1, straight.rate)));
    Pcm last{straight.rate, straight.channels, {}};
    Pull(*file, last, first);
    EXPECT_EQ(first, end - 1);
    ASSERT_EQ(last.Frames(), 1);
    for (unsigned c = 0; c < straight.channels; ++c)
      EXPECT_NEAR(last.samples[c], straight.samples[size_t(end - 1) * straight.channels + c], 1);
  }
}

// After a seek the decoder has had every byte the wanted frame draws on: what comes out is what a
// straight decode gives at that point.
TEST_F(MpegAudioFileTest, SeeksDecodeAsTheStraightDecodeAtLowRates) {
  for (const char* name : {"low.mp3", "b128.mp3"}) {
    SCOPED_TRACE(name);
    auto file = Open(ReadBytes(P(name)));
    ASSERT_TRUE(file);
    const auto origin = file->GetOriginAudioFormat(0);
    const unsigned rate = origin->GetSampleFrequency(), channels = origin->GetNumberOfChannels();
    auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, rate, channels, nullptr);
    ASSERT_TRUE(file->SetupAudioStreaming(0, pcm, L"a"));
    auto samples = [](const MediaBuffer& u) {
      const auto* p = reinterpret_cast<const int16_t*>(u.audio->GetMemoryPtr());
      return std::vector<int16_t>(p, p + u.audio->GetDataSize() / 2);
    };
    std::vector<int16_t> straight;
    for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty(); u = file->GetMediaData()) {
      const std::vector<int16_t> s = samples(u);
      straight.insert(straight.end(), s.begin(), s.end());
    }
    const int64_t frames = int64_t(straight.size() / channels);
    // More than three seconds are needed so that the loop below makes several seeks; at 8000 Hz
    // this guarantees at least six.
    ASSERT_GT(frames, 3 * int64_t(rate));
    int worst = 0;
    // The extra 577 shifts each target within its frame. At 8000 Hz the frames have 576 samples,
    // and the first targets, 2666 and 5909, lie 362 and 149 samples into theirs. The margin of
    // 2000 leaves room for the 1200 frames compared.
    for (int64_t k = rate / 3; k + 2000 < frames; k += rate / 3 + 577) {
      ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(k, rate)));
      std::vector<int16_t> got;
      for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty() && got.size() < 1200 * channels; u = file->GetMediaData()) {
        // The first unit alone is checked for its position: it must start on the wanted sample,
        // not on the start of its frame or of the preroll.
        if (got.empty()) {
          ASSERT_EQ(u.audio->GetAudioPositionCounter(), k);
        }
        const std::vector<int16_t> s = samples(u);
        got.insert(got.end(), s.begin(), s.end());
      }
      // Ends the test on a short read, as the loop below would otherwise index past the end of
      // `got`.
      ASSERT_GE(got.size(), 1200 * channels);
      for (size_t i = 0; i < 1200 * channels; ++i)
        worst = std::max(worst, std::abs(got[i] - straight[size_t(k) * channels + i]));
    }
    // `worst` gathers the largest difference over all seeks in the file, so the message doesn't
    // tell which target caused it.
    EXPECT_LE(worst, 1) << "largest difference from the straight decode, in LSB";
  }
}

}  // namespace
