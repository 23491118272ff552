/*
 * Plays marked ranges over a fake in-memory file and over WAVE files made with sox, and checks
 * which frames come out, how they are labelled and what gain they carry. Blocks, Marking and Open
 * build the input; Open also returns a raw pointer to the file, so a test can compare the seeks
 * and reads the file recorded with what the source delivered. Each playback loop pulls until an
 * empty unit, which is how a source says that its range has ended. The sample type and frame count
 * tests need the sox program to be installed.
 */
#include "media/playback/media_source_with_marking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/testing/temp_folder.h"
#include "base/utfconv.h"
#include "media/element/rubber_gain_list.h"
#include "media/file/media_file_factory.h"
#include "media/testing/fake_media_file.h"
#include "media/testing/media_tools.h"
#include "media/testing/scripted_source.h"

namespace media {
namespace {

using media_testing::FakeMediaFile;

// At 1000 Hz a frame lasts one millisecond, so the times used here fall on whole frames: 10 s is
// frame 10000 and a block of 750 frames is 0.75 s.
constexpr unsigned kRate = 1000;

// One channel, so a sample's index in a buffer is also its frame index.
std::shared_ptr<AudioFormat> Float(unsigned rate = kRate) {
  return std::make_shared<AudioFormat>(AudioCodecPCM32Float, rate, 1, nullptr);
}

// `count` blocks of `frames` frames at full level, the first at `first`.
FakeMediaFile::AudioStream Blocks(int count, int64_t frames, int64_t first = 0) {
  FakeMediaFile::AudioStream s{Float(), {}};
  for (int i = 0; i < count; ++i) {
    // Each block is labelled where the one before it ends, so the stream has no gaps: Blocks(4,
    // 500, 15000) gives blocks at 15000, 15500, 16000 and 16500.
    s.buffers.push_back(media_testing::Pcm(AudioCodecPCM32Float, kRate, 1,
                                           std::vector<double>(frames, 1.0), first + i * frames,
                                           MediaStreamID())
                            .audio);
  }
  return s;
}

// Times are in seconds. The least gain of 0.05 is the level a fade-out ends at, which is what the
// range test looks for in its last sample. No fade-in is set.
std::shared_ptr<IMediaElemMarking> Marking(double rollIn, double duration, double fadeOut) {
  auto m = CreateMediaElemMarkingObject();
  m->SetRollIn(rollIn);
  m->SetDuration(duration);
  m->SetFadeOut(fadeOut);
  m->SetFadesLeastGain(0.05);
  return m;
}

// Valid only for 32-bit float audio, and only while the buffer lives, since the pointer goes
// straight into its memory.
const float* Samples(const MediaBuffer& b) { return reinterpret_cast<const float*>(b.audio->GetMemoryPtr()); }

// `file` is borrowed: once Open returns, the source is what keeps the file alive. Tests therefore
// assert `source` before they touch `file`.
struct Opened {
  FakeMediaFile* file;
  std::shared_ptr<IMediaSourceWithMarking> source;
};

Opened Open(FakeMediaFile::AudioStream stream, std::shared_ptr<IMediaElemMarking> marking) {
  std::shared_ptr<FakeMediaFile> file = FakeMediaFile::Make({std::move(stream)});
  // The raw pointer is taken here because the source only shows the file through its interfaces,
  // without the recorded seeks and reads.
  FakeMediaFile* raw = file.get();
  return {raw, CreateAudioSourceWithMarking(file, std::move(marking), 750, kRate, AudioCodecPCM32Float, L"a")};
}

// The roll-in, frame 10000, lies 250 frames into the block that starts at 9750, and the end, frame
// 40000, lies 250 frames into the one at 39750. The source thus has to cut a block at both ends.
TEST(MediaSourceWithMarkingTest, PlaysExactlyTheMarkedRange) {
  // 60 s in blocks of 0.75 s: the roll-in at 10 s and the end at 40 s fall inside blocks.
  auto [file, src] = Open(Blocks(80, 750), Marking(10, 30, 2));
  ASSERT_TRUE(src);
  ASSERT_FALSE(file->positionedAt.empty());
  EXPECT_DOUBLE_EQ(file->positionedAt.back(), 10.0);  // the file stands at the roll-in
  EXPECT_DOUBLE_EQ(src->GetMediaDuration(), 30.0);
  int64_t frames = 0;
  MediaBuffer last;
  bool first = true;
  for (MediaBuffer b = src->GetMediaData(); !b.IsEmpty(); b = src->GetMediaData()) {
    if (first) {
      EXPECT_EQ(b.audio->GetAudioPosition().GetCount(), 0);  // frames before the roll-in dropped
    }
    first = false;
    // The label must equal the frames counted so far, so a gap, an overlap or a repeated block
    // fails here.
    EXPECT_EQ(b.audio->GetAudioPosition().GetCount(), frames);
    frames += int64_t(b.audio->GetNumPcmSamples());
    // Kept because `b` is empty once the loop ends, and the end of the fade is checked on the last
    // real unit.
    last = b;
  }
  EXPECT_EQ(frames, 30 * int64_t(kRate));  // nothing past the end
  ASSERT_TRUE(last.audio);
  EXPECT_DOUBLE_EQ(last.audio->GetEndingAudioPosition().GetSeconds(), 30.0);
  const float* s = Samples(last);
  const int64_t n = int64_t(last.audio->GetNumPcmSamples());
  // On a straight line from 1 to 0.05 over 2000 frames the gain falls by 0.000475 a frame, so the
  // last frame, one step before the end, stands near 0.0505, well inside the tolerance.
  EXPECT_NEAR(s[n - 1], 0.05, 0.01) << "the range ends at the fade's least gain, not at full level";
  const int reads = file->reads;
  EXPECT_TRUE(src->GetMediaData().IsEmpty());
  EXPECT_EQ(file->reads, reads);  // the ended range does not read the file
}

TEST(MediaSourceWithMarkingTest, PositionsAreOnTheMarkedTimeLine) {
  auto [file, src] = Open(Blocks(4, 500, 15000), Marking(10, 30, 2));  // the file from 15 s
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->SetMediaPosition(5.0));
  // 5 s on the marked time line is 10 + 5 = 15 s in the file, where its first block starts.
  EXPECT_DOUBLE_EQ(file->positionedAt.back(), 15.0);
  MediaBuffer b = src->GetMediaData();
  ASSERT_TRUE(b.audio);
  EXPECT_DOUBLE_EQ(b.audio->GetAudioPositionSeconds(), 5.0);

  const int reads = file->reads;
  // The end of the range is itself an accepted position: the file is moved to 10 + 30 = 40 s, but
  // the next pull gives an empty unit without reading.
  EXPECT_TRUE(src->SetMediaPosition(30.0));
  EXPECT_DOUBLE_EQ(file->positionedAt.back(), 40.0);
  EXPECT_TRUE(src->GetMediaData().IsEmpty());
  EXPECT_EQ(file->reads, reads);

  // The number of seeks is compared, not the last position: a second seek to 40 s would leave the
  // last position as it was.
  const size_t seeks = file->positionedAt.size();
  src->ConnectMediaSource(src->QueryMediaSource());  // the same source: no seek
  EXPECT_EQ(file->positionedAt.size(), seeks);
}

TEST(MediaSourceWithMarkingTest, WithoutMarkingBuffersPassUnchanged) {
  auto [file, src] = Open(Blocks(4, 500), nullptr);
  ASSERT_TRUE(src);
  EXPECT_DOUBLE_EQ(src->GetMediaDuration(), 2.0);  // the file's own
  int64_t frames = 0;
  for (MediaBuffer b = src->GetMediaData(); !b.IsEmpty(); b = src->GetMediaData()) {
    // Blocks are written at 1.0, so any gain or fade applied without a marking would show in the
    // sample.
    EXPECT_FLOAT_EQ(Samples(b)[0], 1.0f);
    frames += int64_t(b.audio->GetNumPcmSamples());
  }
  EXPECT_EQ(frames, 2000);
  // A marking set later gives its own range and seeks to its start.
  src->SetMarking(Marking(0.5, 1.0, 0));
  EXPECT_DOUBLE_EQ(src->GetMediaDuration(), 1.0);
  // The loop above ran to the end of the file, so SetMarking itself has to move it back, with no
  // SetMediaPosition call from the test.
  EXPECT_DOUBLE_EQ(file->positionedAt.back(), 0.5);
}

// A 16-bit WAVE file played as every PCM type the playback takes: every sample is the file's
// times the common gain, both fades and the envelope, each a straight line between its ends.
TEST(MediaSourceWithMarkingTest, EverySampleTypeGetsFadesGainAndEnvelope) {
  testing_fs::TempFolder tmp;
  const std::string wav = tmp.Path("t.wav");
  // Different tones on the two channels make swapped channels fail the comparison. The 4 s of
  // sound reach past the range's end at 0.5 + 3.0 = 3.5 s.
  ASSERT_TRUE(media_testing::Tool("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 4 sine 440 sine 660 vol 0.9"));
  // The same samples without a header serve as the reference, left and right in turn.
  ASSERT_TRUE(media_testing::Tool("sox " + wav + " -t s16 " + tmp.Path("t.raw")));
  const std::vector<int16_t> in = media_testing::ReadPcm16(tmp.Path("t.raw"));
  const int64_t rate = 44100;
  const double rollIn = 0.5, duration = 3.0, least = 0.1, common = 0.8;
  auto marking = CreateMediaElemMarkingObject();
  marking->SetRollIn(rollIn);
  marking->SetDuration(duration);
  marking->SetFadeIn(1.0);
  marking->SetFadeOut(1.0);
  marking->SetFadesLeastGain(least);
  marking->SetCommonGain(common);
  auto envelope = std::make_shared<RubberGainList>();
  // Envelope times count from the start of the file, not from the roll-in. From 1 s to 3 s the
  // envelope overlaps the end of the fade-in (0.5 to 1.5 s) and the start of the fade-out (2.5 to
  // 3.5 s), so products of gains are tested too.
  envelope->AddPoint(1.0, 1.0, FadeTypeLinear);
  envelope->AddPoint(3.0, 0.5, FadeTypeLinear);
  marking->SetRubberGainList(envelope);

  // The gain at a frame of the file, from the formulas.
  const auto line = [](int64_t n, int64_t a, int64_t e, double g0, double g1) {
    // The gain holds at g0 up to `a` and at g1 from `e` on. When both are the same frame one of
    // the two returns is taken, so the division never sees zero.
    if (n <= a) return g0;
    return n >= e ? g1 : g0 + (g1 - g0) * double(n - a) / double(e - a);
  };
  const auto at = [&](double seconds) { return int64_t(std::llround(seconds * double(rate))); };
  const auto gain = [&](int64_t n) {
    const double in = line(n, at(rollIn), at(rollIn + 1.0), least, 1.0);
    const double out = line(n, at(rollIn + duration - 1.0), at(rollIn + duration), 1.0, least);
    // At 2 s, frame 88200, both fades are at 1 and the envelope is halfway at 0.75, giving 0.8 x
    // 0.75 = 0.6. At the roll-in the gain is 0.8 x 0.1 = 0.08.
    return common * in * out * line(n, at(1.0), at(3.0), 1.0, 0.5);
  };
  struct Case {
    AudioCodecType type;
    double step;  // one step of the type, full scale 1
  };
  // An integer type of n bits has 2^(n-1) steps on each side of zero, 32768 for 16 bits. Float
  // types have no fixed step, so a small tolerance takes its place.
  const Case cases[] = {{AudioCodecPCM8FixedU, 1.0 / 128},     {AudioCodecPCM16Fixed, 1.0 / 32768},
                        {AudioCodecPCM24Fixed, 1.0 / 8388608}, {AudioCodecPCM32Fixed, 1.0 / 2147483648.0},
                        {AudioCodecPCM32Float, 1e-7},          {AudioCodecPCM64Float, 1e-15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(AudioCodecTypeToName(c.type));
    auto src = CreateAudioSourceWithMarking(OpenMediaFile(std::wstring(wav.begin(), wav.end())), marking, 4096, 44100,
                                            c.type, L"a");
    ASSERT_TRUE(src);
    int64_t frames = 0;
    double worst = 0, loud = 0;
    for (MediaBuffer b = src->GetMediaData(); !b.IsEmpty(); b = src->GetMediaData()) {
      ASSERT_EQ(b.audio->GetAudioCodecType(), c.type);
      const std::vector<double> s = media_testing::Samples(b);
      // Labels count from the roll-in; adding its 22050 frames gives the frame number in the file,
      // which the reference and the gain formula use.
      const int64_t first = b.audio->GetAudioPosition().GetCount() + at(rollIn);
      for (size_t i = 0; i < s.size(); ++i) {
        const int64_t n = first + int64_t(i / 2);
        // i / 2 is the frame within the buffer and i % 2 the channel. at() throws if the source
        // plays frames beyond the reference.
        const double expected = double(in.at(size_t(n * 2) + i % 2)) / 32768 * gain(n);
        worst = std::max(worst, std::abs(s[i] - expected));
        loud = std::max(loud, std::abs(s[i]));
      }
      frames += int64_t(b.audio->GetNumPcmSamples());
    }
    EXPECT_EQ(frames, at(duration));
    // Four roundings of at most half a step each, and the one into the type.
    EXPECT_LE(worst, 2.5 * c.step) << "largest difference, in steps of the type: " << worst / c.step;
    // The tones peak at 0.9 and no fade or envelope gain is above 1, so 0.9 x 0.8 = 0.72 bounds
    // every sample, apart from rounding.
    EXPECT_LT(loud, 0.9 * common + 2 * c.step);
  }
}

// A marked range plays exactly its frames, labelled from 0 at its roll-in, whatever the rate
// and however the roll-in and the end fall on it.
TEST(MediaSourceWithMarkingTest, RangeHoldsItsFramesFromTheRollIn) {
  testing_fs::TempFolder tmp;
  // Some of these fall between frames: at 22050 Hz 0.13 s is frame 2866.5, while 0.58 s is frame
  // 12789. The largest ends its range at 2.03 s, still inside the 2.1 s file.
  const double rollIns[] = {0.0, 0.13, 0.29, 0.37, 0.58, 1.03};
  const unsigned rates[] = {22050, 32000, 44100, 48000};
  const AudioCodecType types[] = {AudioCodecPCM8FixedU, AudioCodecPCM16Fixed, AudioCodecPCM24Fixed,
                                  AudioCodecPCM32Fixed, AudioCodecPCM32Float, AudioCodecPCM64Float};
  const double duration = 1.0;
  int index = 0;
  for (unsigned rate : rates) {
    const std::string wav = tmp.Path("r" + std::to_string(rate) + ".wav");
    ASSERT_TRUE(
        media_testing::Tool("sox -R -n -r " + std::to_string(rate) + " -c 1 -b 16 " + wav + " synth 2.1 sine 300"));
    for (double rollIn : rollIns) {
      // With six roll-ins and six types each roll-in meets the same type at every rate: 0.13 s is
      // always 16-bit. Adding a roll-in or a type changes the pairing.
      const AudioCodecType type = types[index++ % 6];
      SCOPED_TRACE(std::to_string(rate) + " Hz, roll-in " + std::to_string(rollIn) + " s, " +
                   text::UTF16_UTF8(AudioCodecTypeToName(type)));
      auto src = CreateAudioSourceWithMarking(OpenMediaFile(std::wstring(wav.begin(), wav.end())),
                                              Marking(rollIn, duration, 0.1), 1000, rate, type, L"a");
      ASSERT_TRUE(src);
      // -1 stays when no unit arrives at all, so the check for 0 below fails in that case as well.
      int64_t frames = 0, firstLabel = -1;
      bool runOn = true;
      for (MediaBuffer b = src->GetMediaData(); !b.IsEmpty(); b = src->GetMediaData()) {
        if (firstLabel < 0) firstLabel = b.audio->GetAudioPositionCounter();
        // Collected over the whole range, so a single wrong label is reported once and not again
        // for each later buffer.
        runOn = runOn && b.audio->GetAudioPosition() == AudioPosition(frames, rate);
        frames += int64_t(b.audio->GetNumPcmSamples());
      }
      EXPECT_EQ(firstLabel, 0);
      EXPECT_TRUE(runOn) << "each label follows the frames before it";
      EXPECT_EQ(frames, std::llround(duration * rate));
    }
  }
}

TEST(MediaSourceWithMarkingTest, Factories) {
  {
    std::shared_ptr<FakeMediaFile> file = FakeMediaFile::Make({Blocks(2, 500)});
    EXPECT_FALSE(CreateAudioSourceWithMarking(file, nullptr, 500, kRate, AudioCodecMP3, L"a"));
    // The refusal of a codec that is not PCM comes before any seek.
    EXPECT_TRUE(file->positionedAt.empty());
    // No video stream: an audio source.
    auto src = CreateAudioVideoSourceWithMarking(file, nullptr, 500, kRate, AudioCodecPCM32Float, L"a",
                                                 VideoCodecBGR24, L"v");
    ASSERT_TRUE(src);
    EXPECT_TRUE(src->GetMediaData().audio);
  }
  {
    auto broken = std::make_shared<VideoFormat>();  // no size: not a valid video format
    std::shared_ptr<FakeMediaFile> file = FakeMediaFile::Make({Blocks(2, 500)}, {{broken, {}}});
    // Missing video falls back to audio, as above, but a video stream that is there and cannot be
    // set up fails the whole call, even though the audio is usable.
    EXPECT_FALSE(CreateAudioVideoSourceWithMarking(file, nullptr, 500, kRate, AudioCodecPCM32Float, L"a",
                                                   VideoCodecBGR24, L"v"));
  }
  {
    std::shared_ptr<FakeMediaFile> empty = FakeMediaFile::Make({});
    EXPECT_FALSE(CreateAudioSourceWithMarking(empty, nullptr, 500, kRate, AudioCodecPCM32Float, L"a"));
    EXPECT_FALSE(CreateAudioVideoSourceWithMarking(empty, nullptr, 500, kRate, AudioCodecPCM32Float, L"a",
                                                   VideoCodecBGR24, L"v"));
  }
  // A stage with nothing connected has to answer calls quietly: the seek is refused and a pull
  // gives an empty unit.
  auto plain = CreateMediaSourceWithMarking(nullptr);
  EXPECT_FALSE(plain->SetMediaPosition(1.0));  // nothing positionable connected
  EXPECT_TRUE(plain->GetMediaData().IsEmpty());
  std::shared_ptr<IMediaSource> asSource = plain;
  // The positionable interface must be reachable from a plain IMediaSource pointer, and the stage
  // must not pass for a file.
  EXPECT_TRUE(Cast<IPositionableMediaProcessor>(asSource));
  EXPECT_FALSE(Cast<IMediaFile>(asSource));
}

}  // namespace
}  // namespace media
