/*
 * Checks the verdicts of the PTS checker together with the exact text and number of the records it
 * writes. Small builders make audio placed by seconds and video placed by frame number, and a
 * recording log catches the output. Making buffers can write records of its own, so the tests
 * build units before recording, clear the log, look at the last record or filter by prefix. The
 * later tests cover the per-stream history and the agreement between comparing counts and
 * comparing seconds.
 */
#include "media/processing/buffer_pts_checker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/recording_debug_log.h"
#include "media/testing/scripted_source.h"

namespace media {
namespace {

// One sample at 1000 Hz on stream "a"; at this rate a position in whole milliseconds falls on a
// whole sample.
MediaBuffer Audio(double seconds) {
  auto unit = media_testing::Pcm(AudioCodecPCM16Fixed, 1000, 1, {0.0}, 0, MediaStreamID(L"a"));
  unit.audio->SetAudioPosition(seconds);
  return unit;
}

// Positions are frame numbers at 1/25 s each: frame 10 is 0.4 s and frame 50 is 2 s. The stream
// identity keeps its default, unlike the named streams of the audio units.
MediaBuffer Video(int64_t frames) {
  auto format = std::make_shared<VideoFormat>();
  format->Setup(VideoCodecH264AVC, ratio::NaturalRatio32{1, 25}, 16, 16, ColorSpaceBT709);
  MediaBuffer unit;
  unit.video = VideoBuffer::Allocate(std::shared_ptr<const VideoFormat>(format), 16ul);
  unit.video->SetVideoPositionCounter(FrameCounter(frames));
  return unit;
}

TEST(BufferPtsCheckerTest, SameAudioTwiceIsLoggedExactly) {
  // Made before the recording starts, so that records written by making it do not upset the count
  // of one.
  const MediaBuffer a = Audio(1.0);
  testing_log::ScopedProcessLog log;
  BufferPtsChecker checker(L"MediaFile", L"/x.wav");
  // The same object on both sides is what puts "same buffer" into the record.
  EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(a, a));
  ASSERT_EQ(log->Records().size(), 1u);
  EXPECT_EQ(log->Records()[0],
            L"PTS checker: MediaFile: Non-monotonic successive PTS detected: audio.PTS1=1.000000, "
            L"audio.PTS2=1.000000; same buffer; /x.wav");
}

TEST(BufferPtsCheckerTest, PairsAndRules) {
  testing_log::ScopedProcessLog log;
  BufferPtsChecker checker("owner", "ctx");
  MediaBuffer both = Audio(2.0);
  both.video = Video(50).video;  // 2 s
  // Each row gives the pair, the expected verdict and the number of records. In the last "both"
  // row the video moves from 2.0 s to frame 51, which is 2.04 s, so it is in order.
  struct Case { const char* name; MediaBuffer first, second; bool inOrder; size_t records; };
  const Case cases[] = {
      {"audio equal positions", Audio(1.0), Audio(1.0), false, 1},
      {"audio increasing", Audio(1.0), Audio(1.5), true, 0},
      {"audio then video at one time", Audio(2.0), Video(50), true, 0},
      {"video then earlier audio", Video(50), Audio(1.0), false, 1},
      {"video equal", Video(3), Video(3), false, 1},
      {"both then audio: audio compared", both, Audio(1.0), false, 1},
      {"both then video: video compared", both, Video(51), true, 0},
      {"empty first", MediaBuffer(), Audio(0.0), true, 0},
      {"empty second", Audio(5.0), MediaBuffer(), true, 0},
  };
  for (const auto& c : cases) {
    // Drops the previous row's record and, in the first round, whatever building the table wrote.
    log->Clear();
    EXPECT_EQ(checker.CheckThatPts1LessThanPts2(c.first, c.second), c.inOrder) << c.name;
    EXPECT_EQ(log->Records().size(), c.records) << c.name;
    }
  log->Clear();
  // a1 and a2 share a position but are separate objects, so their record must not say "same
  // buffer".
  const MediaBuffer a1 = Audio(1.0), a2 = Audio(1.0), v10 = Video(10);
  const AudioBuffer& a = *a1.audio;
  const VideoBuffer& v = *v10.video;
  EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(a, *a2.audio));
  EXPECT_EQ(log->Records().back(),
            L"PTS checker: owner: Non-monotonic successive PTS detected: audio.PTS1=1.000000, "
            L"audio.PTS2=1.000000; ctx");
  // Audio at 1.0 s before frame 10 at 0.4 s fails even the rule that allows equal positions.
  EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(a, v));
  EXPECT_NE(log->Records().back().find(L"audio.PTS1=1.000000, video.PTS2=0.400000; ctx"), std::wstring::npos);
}

// Positions from counts are never NaN; the shared rule is reached directly.
class RuleProbe : public BufferPtsChecker {
 public:
  RuleProbe() : BufferPtsChecker("o", "c") {}
  // Opens the protected rule to the test, with the kinds fixed and the same-buffer mark off.
  bool Check(double a, double b, bool strict) {
    return _MakeMonoCheckAndLogViolation(a, b, "audio", "video", strict, false);
  }
};

TEST(BufferPtsCheckerTest, NotANumberIsAViolation) {
  testing_log::ScopedProcessLog log;
  RuleProbe probe;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN makes both > and >= false, so each of the four calls reports a violation under either
  // rule.
  for (bool strict : {true, false}) {
    EXPECT_FALSE(probe.Check(nan, 1.0, strict));
    EXPECT_FALSE(probe.Check(1.0, nan, strict));
  }
  EXPECT_TRUE(probe.Check(1.0, 1.0, false));
  // Four NaN records; the equal pair under the loose rule added none.
  EXPECT_EQ(log->Records().size(), 4u);
}

}  // namespace
// Units of several streams come one after the other; each is checked against its own stream.
TEST(BufferPtsCheckerTest, NextUnitIsCheckedAgainstItsOwnStream) {
  testing_log::ScopedProcessLog log;
  BufferPtsChecker checker("MediaFile", "/x.mp4");
  // Same as Audio but for the identity, so the two streams differ in nothing else.
  auto other = [](double seconds) {
    MediaBuffer unit = Audio(seconds);
    unit.streamId = MediaStreamID(L"b");
    return unit;
  };
  struct Step { MediaBuffer unit; bool inOrder; };
  // Video frames 1 and 2 start at 0.04 and 0.08 s, each after audio that began later, which a
  // single shared history would reject. The empty unit changes nothing, and stream "b" going from
  // 0.1 back to 0.05 does not disturb the audio of "a", which moves on from 0.2 to 0.3.
  const Step steps[] = {
      {Audio(0.0), true}, {Video(0), true},   {other(0.0), true}, {Audio(0.1), true},
      {Video(1), true},   {other(0.1), true}, {Audio(0.2), true}, {Video(2), true},
      {MediaBuffer(), true},
      {other(0.05), false},  // stream "b" itself went back
      {Audio(0.3), true},
  };
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(checker.CheckNextUnitOfItsStream(steps[i].unit), steps[i].inOrder) << i;
  auto checks = [&log] {
    std::vector<std::wstring> out;  // the first buffers made also log their usage counters
    for (const auto& r : log->Records())
      if (r.find(L"PTS checker") == 0) out.push_back(r);
    return out;
  };
  ASSERT_EQ(checks().size(), 1u);
  EXPECT_EQ(checks()[0],
            L"PTS checker: MediaFile: Non-monotonic successive PTS detected: audio.PTS1=0.100000, "
            L"audio.PTS2=0.050000; /x.mp4");
  // After a seek a stream may start anywhere.
  checker.ForgetUnits();
  // Without the call above this would be 0.0 after 0.3 on stream "a", a violation.
  EXPECT_TRUE(checker.CheckNextUnitOfItsStream(Audio(0.0)));
  EXPECT_EQ(checks().size(), 1u);
}

// One stream's audio is compared by sample count while the rate stays and the counts are small,
// by seconds otherwise: either way the verdict is the one the seconds give.
TEST(BufferPtsCheckerTest, AudioOfOneStreamOrdersAsItsSeconds) {
  // A double holds 53 significant bits, so 2^53 + 1 has no exact value and rounds to 2^53. At rate
  // 1 the two counts give equal seconds, and neither order counts as increasing.
  constexpr int64_t kHuge = int64_t{1} << 53;  // the seconds of neighbouring counts round together
  struct Case { int64_t count1; unsigned rate1; int64_t count2; unsigned rate2; };
  // With the rate changed, 8000 at 8000 Hz is 1 s but 16000 at 48000 Hz is a third of a second,
  // while 96000 is 2 s. The last row straddles the 2^40 bound: its second count is just outside,
  // so that pair goes by seconds.
  const Case cases[] = {
      {100, 8000, 101, 8000}, {100, 8000, 100, 8000}, {101, 8000, 100, 8000},
      {-5, 8000, 0, 8000},    {0, 8000, -5, 8000},
      {8000, 8000, 16000, 48000},  // more samples, yet earlier: the rate changed
      {8000, 8000, 96000, 48000},
      {kHuge, 1, kHuge + 1, 1}, {kHuge + 1, 1, kHuge, 1},
      {(int64_t{1} << 40) - 1, 44100, int64_t{1} << 40, 44100},
  };
  auto unit = [](int64_t count, unsigned rate) {
    MediaBuffer u = media_testing::Pcm(AudioCodecPCM16Fixed, rate, 1, {0.0}, 0, MediaStreamID(L"a"));
    u.audio->SetAudioPositionCounter(SampleCounter(count));
    return u;
  };
  testing_log::ScopedProcessLog log;
  for (const Case& c : cases) {
    // The expected verdict is worked out from the seconds instead of being listed, since agreement
    // with them is the very rule under test.
    const bool expected =
        AudioPosition(c.count2, c.rate2).GetSeconds() > AudioPosition(c.count1, c.rate1).GetSeconds();
    // A new checker for each case, so that the first unit has no predecessor.
    BufferPtsChecker checker("MediaFile", "/x.wav");
    EXPECT_TRUE(checker.CheckNextUnitOfItsStream(unit(c.count1, c.rate1)));
    EXPECT_EQ(checker.CheckNextUnitOfItsStream(unit(c.count2, c.rate2)), expected)
        << c.count1 << "@" << c.rate1 << " then " << c.count2 << "@" << c.rate2;
  }
}

}  // namespace media
