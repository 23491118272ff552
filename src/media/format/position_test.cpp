/*
 * Checks the audio and video positions against the shared time-base arithmetic: rounding
 * directions, saturation, refused conversions, exact comparison and the JSON form. The counts sit
 * on rounding or overflow edges, so a changed rounding mode or a narrower intermediate type shows
 * up as a difference of one or a flipped comparison. Several tests reuse one position through
 * successive calls, so the order of their steps matters.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "media/testing/json_text.h"

#include "media/format/audio_position.h"
#include "media/format/video_position.h"

namespace media {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

using media_testing::Parse;

TEST(AudioPositionTest, TimeConversionsRoundOutward) {
  struct Case { int64_t count; unsigned rate; int64_t ms; int64_t us; };
  // Getters round toward plus infinity: 20.83 us becomes 21, but -20.83 becomes -20. Rate 0 is an
  // invalid position and reads as 0.
  const Case cases[] = {{1, 48000, 1, 21}, {-1, 48000, 0, -20}, {48000, 48000, 1000, 1000000},
                        {5, 0, 0, 0}, {kMax, 1, 0, 0}};  // the last does not fit in milliseconds
  for (const Case& c : cases) {
    AudioPosition p(c.count, c.rate);
    EXPECT_EQ(p.GetMillisecs(), c.ms) << c.count << "@" << c.rate;
    EXPECT_EQ(p.GetMicrosecs(), c.us) << c.count << "@" << c.rate;
  }
  AudioPosition p(0, 44100);
  ASSERT_TRUE(p.SetMillisecs(1));
  // Setters round the other way, down: 44.1 samples gives 44, and -44.1 below gives -45.
  EXPECT_EQ(p.GetCount(), 44);
  ASSERT_TRUE(p.SetMillisecs(-1));
  EXPECT_EQ(p.GetCount(), -45);
  EXPECT_FALSE(p.SetMillisecs(kMax));  // overflow leaves the count
  EXPECT_EQ(p.GetCount(), -45);
  EXPECT_EQ(AudioPosition::FromMillisecs(48000, 1000).GetCount(), 48000);
  // -1 us is -0.048 samples, which rounds down to a whole sample before zero.
  EXPECT_EQ(AudioPosition::FromMicrosecs(48000, -1).GetCount(), -1);
  // Rate 0 gives an invalid position, and two invalid positions compare equal.
  EXPECT_EQ(AudioPosition::FromMillisecs(0, 10), AudioPosition());
  EXPECT_DOUBLE_EQ(AudioPosition(24000, 48000).GetSeconds(), 0.5);
}

// Microseconds take a plain path while count x 10^6 fits and the general rescaling beyond: both
// sides of that edge, and the rates a file meets, give the rescaled answer.
TEST(AudioPositionTest, MicrosecondsMatchTheGeneralRescalingAtEveryCount) {
  // The same value as kPlainLimit in GetMicrosecs, so kEdge + 1 is the first count to take the
  // general path. If that limit changes, this one has to follow.
  constexpr int64_t kEdge = kMax / 1000000;
  const int64_t counts[] = {0, 1, 2, 999, 44099, 44100, 44101, 1234567891, kEdge - 1, kEdge, kEdge + 1, kMax};
  // The largest 32-bit rate makes the rounding term added on the plain path as big as it can be.
  const unsigned rates[] = {1, 7, 8000, 11025, 44100, 48000, 96000, 192000, 4294967295u};
  for (int64_t count : counts) {
    for (unsigned rate : rates) {
      int64_t expected = 0;
      // GetMicrosecs reports 0 when the result does not fit, so the expectation does the same.
      if (!ratio::ResampleCounter(count, {1, rate}, {1, 1000000}, expected, ratio::RoundUp)) expected = 0;
      EXPECT_EQ(AudioPosition(count, rate).GetMicrosecs(), expected) << count << "@" << rate;
    }
  }
}

TEST(AudioPositionTest, SecondsNeverCastBlindly) {
  AudioPosition p(7, 48000);
  EXPECT_FALSE(p.SetSeconds(std::nan("")));
  EXPECT_FALSE(p.SetSeconds(INFINITY));
  EXPECT_EQ(p.GetCount(), 7);
  // Finite but huge is accepted and clamped, unlike NaN and infinity, which are refused.
  EXPECT_TRUE(p.SetSeconds(1e300));
  EXPECT_EQ(p.GetCount(), kMax);
  // -0.99 of a sample: truncation gives 0 where rounding down would give -1.
  EXPECT_TRUE(p.SetSeconds(-0.99 / 48000));
  EXPECT_EQ(p.GetCount(), 0);  // toward zero
  // The factory has no earlier count to keep, so a refused value shows as an invalid position.
  EXPECT_FALSE(AudioPosition::FromSeconds(48000, -INFINITY).IsValid());
  EXPECT_EQ(AudioPosition::FromSeconds(48000, -1e300).GetCount(), kMin);
  p = AudioPosition(7, 48000);
  p.AddSeconds(std::nan(""));
  EXPECT_EQ(p.GetCount(), 7);
  p.AddSeconds(1e300);
  EXPECT_EQ(p.GetCount(), kMax);
  EXPECT_EQ(AudioPosition(0, 48000).SubtractSeconds(0.5).GetCount(), -24000);
}

TEST(AudioPositionTest, ArithmeticAcrossRates) {
  const AudioPosition ten(10, 48000), one(1, 44100);
  EXPECT_EQ((ten + one).GetCount(), 11);  // 1.088 rounded down
  EXPECT_EQ((ten - one).GetCount(), 8);   // 8.912 rounded down
  AudioPosition a = ten;
  a += one;
  EXPECT_EQ(a.GetCount(), 11);
  a = ten;
  a -= one;
  EXPECT_EQ(a.GetCount(), 8);
  // An invalid operand leaves += without effect, while the + below has to report it through an
  // invalid result.
  a += AudioPosition();
  EXPECT_EQ(a.GetCount(), 8);
  EXPECT_FALSE((ten + AudioPosition()).IsValid());
  EXPECT_EQ((ten + SampleCounter(5)).GetCount(), 15);

  // Sums saturate; a conversion that cannot be done changes nothing or gives invalid.
  EXPECT_EQ((AudioPosition(kMax, 48000) + AudioPosition(1, 48000)).GetCount(), kMax);
  EXPECT_EQ((AudioPosition(kMin, 48000) - AudioPosition(1, 48000)).GetCount(), kMin);
  AudioPosition big(0, 4294967295u);
  // The amount itself cannot be expressed at this base, so the step is refused. Saturation applies
  // only to sums of amounts already converted.
  big += AudioPosition(kMax, 1);
  EXPECT_EQ(big.GetCount(), 0);
  EXPECT_FALSE((AudioPosition(0, 4294967295u) + AudioPosition(kMax, 1)).IsValid());
  EXPECT_EQ((AudioPosition(kMax, 48000) + SampleCounter(1)).GetCount(), kMax);

  a = AudioPosition(0, 48000);
  a += VideoPosition(1, {1, 25});
  // One frame of 1/25 s is 48000 / 25 = 1920 samples.
  EXPECT_EQ(a.GetCount(), 1920);
  EXPECT_EQ((a - VideoPosition(1, {1001, 30000})).GetCount(), 1920 - 1602);  // 1601.6 rounded up
  EXPECT_FALSE((a + VideoPosition()).IsValid());
}

TEST(AudioPositionTest, SetAndQuantify) {
  AudioPosition p(0, 48000);
  ASSERT_TRUE(p.Set(AudioPosition(1, 44100)));
  EXPECT_EQ(p.GetCount(), 1);
  ASSERT_TRUE(p.Set(AudioPosition(-1, 44100)));
  // -1.088 samples rounds down to -2, not toward zero.
  EXPECT_EQ(p.GetCount(), -2);
  EXPECT_FALSE(p.Set(AudioPosition()));
  ASSERT_TRUE(p.Set(VideoPosition(3, {1, 25})));
  EXPECT_EQ(p.GetCount(), 5760);
  struct Case { int64_t count; unsigned q; bool ok; int64_t result; };
  // Quantify goes toward zero on both sides: 2500 leaves a remainder of 196 and gives 2304. The
  // lowest count leaves -2 modulo 3, so it moves up by 2 and cannot overflow.
  const Case cases[] = {{2500, 1152, true, 2304}, {-2500, 1152, true, -2304}, {7, 0, false, 7},
                        {7, 1, true, 7}, {kMin, 3, true, kMin + 2}};
  for (const Case& c : cases) {
    AudioPosition q(c.count, 48000);
    EXPECT_EQ(q.Quantify(c.q), c.ok);
    EXPECT_EQ(q.GetCount(), c.result) << c.count << " % " << c.q;
  }
}

TEST(AudioPositionTest, ExactComparisons) {
  struct Case { AudioPosition a, b; bool eq, lt, gt; };
  // Equal counts at different rates are different times: one sample at 48000 is shorter than one
  // at 44100. An invalid position equals only another invalid one and is neither less nor greater
  // than a valid one.
  const Case cases[] = {
      {{44100, 44100}, {48000, 48000}, true, false, false},
      {{-44100, 44100}, {-48000, 48000}, true, false, false},
      {{-44101, 44100}, {-48000, 48000}, false, true, false},
      {{kMin, 1}, {-1, 4294967295u}, false, true, false},   // beyond 64-bit products
      {{kMax, 4294967295u}, {kMax, 4294967294u}, false, true, false},
      {{1, 48000}, {1, 44100}, false, true, false},
      {{}, {}, true, false, false},
      {{}, {0, 48000}, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.eq) << c.a.GetCount() << "@" << c.a.GetSampleRate();
    EXPECT_EQ(c.a < c.b, c.lt) << c.a.GetCount() << "@" << c.a.GetSampleRate();
    EXPECT_EQ(c.a > c.b, c.gt) << c.a.GetCount() << "@" << c.a.GetSampleRate();
  }
}

TEST(AudioPositionTest, ComparisonsWithVideo) {
  const VideoPosition second(25, {1, 25});
  EXPECT_TRUE(AudioPosition(44100, 44100) == second);
  EXPECT_TRUE(AudioPosition(48000, 48000) == second);
  EXPECT_FALSE(AudioPosition(48000, 48000) < second);
  EXPECT_FALSE(AudioPosition(48000, 48000) > second);
  // One sample short of a second must count as less, which a comparison rounded to whole frames
  // could miss.
  EXPECT_TRUE(AudioPosition(47999, 48000) < second);
  EXPECT_TRUE(second > AudioPosition(47999, 48000));
  EXPECT_TRUE(AudioPosition() == VideoPosition());
  EXPECT_FALSE(AudioPosition() == second);
  EXPECT_FALSE(AudioPosition(1, 48000) == VideoPosition());
  // Far beyond 64-bit intermediate values, still exact.
  EXPECT_TRUE(AudioPosition(kMax, 1) < VideoPosition(kMax, {4294967295u, 4294967294u}));
  // The video side multiplies 2^63 by (2^32 - 1)^2, just under 2^127, so this is close to the
  // limit of the 128-bit product.
  EXPECT_TRUE(AudioPosition(kMin, 4294967295u) > VideoPosition(kMin, {4294967295u, 1}));
}

TEST(AudioPositionTest, Json) {
  AudioPosition p(-5, 48000);
  // Starts with an unrelated member to show that GetToJson replaces the object's content instead
  // of adding to it.
  JSON::Value json = Parse(L"{\"old\":1}");
  p.GetToJson(json);
  EXPECT_EQ(json.GetString(), L"{\"Fs\":48000,\"pos\":-5}");
  AudioPosition back;
  EXPECT_TRUE(back.SetFromJson(json));
  EXPECT_EQ(back.GetCount(), -5);
  // Without a rate the result is false, yet the count is stored, as the next line checks.
  EXPECT_FALSE(back.SetFromJson(Parse(L"{\"pos\":100}")));
  EXPECT_EQ(back.GetCount(), 100);
  // A fractional count reads as 0 and does not fail the call; the result here depends on the rate.
  EXPECT_TRUE(back.SetFromJson(Parse(L"{\"pos\":1.5,\"Fs\":48000}")));
  EXPECT_EQ(back.GetCount(), 0);
  EXPECT_FALSE(back.SetFromJson(Parse(L"{\"pos\":1,\"Fs\":-48000}")));
  // JSON that is not an object throws instead of returning false.
  EXPECT_THROW(back.SetFromJson(Parse(L"[1]")), JSON::Exception);
}

TEST(VideoPositionTest, TimeConversions) {
  EXPECT_DOUBLE_EQ(VideoPosition(100, {1, 25}).GetSeconds(), 4.0);
  EXPECT_EQ(VideoPosition(100, {1, 25}).GetMillisecs(), 4000);
  // 1001/30000 s is 33.37 ms, rounded up to 34; in microseconds 33366.67 becomes 33367.
  EXPECT_EQ(VideoPosition(1, {1001, 30000}).GetMillisecs(), 34);
  EXPECT_EQ(VideoPosition(1, {1001, 30000}).GetMicrosecs(), 33367);
  // A zero numerator alone makes the base invalid.
  EXPECT_EQ(VideoPosition(1, {0, 25}).GetMillisecs(), 0);
  VideoPosition p(0, {1, 25});
  ASSERT_TRUE(p.SetMillisecs(40));
  EXPECT_EQ(p.GetCount(), 1);
  // 79 ms is 1.975 frames, so the count stays at 1 until the second frame is complete at 80 ms.
  ASSERT_TRUE(p.SetMillisecs(79));
  EXPECT_EQ(p.GetCount(), 1);
  ASSERT_TRUE(p.SetSeconds(1.99));
  EXPECT_EQ(p.GetCount(), 49);
  EXPECT_FALSE(p.SetSeconds(std::nan("")));
  EXPECT_FALSE(VideoPosition().SetMillisecs(1));
  ASSERT_TRUE(p.Set(AudioPosition(48000, 48000)));
  EXPECT_EQ(p.GetCount(), 25);
  ASSERT_TRUE(p.Set(VideoPosition(3, {1, 2})));
  // 1.5 s at 25 frames per second is 37.5, rounded down.
  EXPECT_EQ(p.GetCount(), 37);
  EXPECT_FALSE(p.Set(VideoPosition()));
  VideoPosition q(-7, {1, 25});
  q.Quantify(4);
  // -7 modulo 4 is -3, so the count moves toward zero to -4.
  EXPECT_EQ(q.GetCount(), -4);
  // The refused Set above left 37 in place, and one second adds 25.
  EXPECT_EQ(p.AddSeconds(1).GetCount(), 62);
}

TEST(VideoPositionTest, Comparisons) {
  struct Case { VideoPosition a, b; bool eq, lt; };
  const Case cases[] = {
      {{25, {1, 25}}, {50, {1, 50}}, true, false},
      {{25, {1, 25}}, {2, {1, 2}}, true, false},
      {{1, {1, 25}}, {25, {1, 25}}, false, true},
      {{25, {1, 25}}, {3, {1, 2}}, false, true},    // 1 s against 1.5 s, whole seconds equal
      {{}, {1, {1, 25}}, false, false},
      {{}, {}, true, false},
      {{kMax, {4294967295u, 1}}, {kMax, {4294967294u, 1}}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.eq) << c.a.GetCount();
    EXPECT_EQ(c.a < c.b, c.lt) << c.a.GetCount();
  }
  // The case table has no greater-than column, so the ordering of its last pair is checked here.
  EXPECT_TRUE(VideoPosition(kMax, {4294967295u, 1}) > VideoPosition(kMax, {4294967294u, 1}));
}

TEST(VideoPositionTest, Arithmetic) {
  const VideoPosition a(10, {1, 25});
  EXPECT_EQ((a + VideoPosition(1, {1, 30})).GetCount(), 10);   // 0.83 rounded down
  EXPECT_EQ((a - VideoPosition(1, {1, 30})).GetCount(), 9);    // 0.83 rounded up, taken off
  EXPECT_EQ((a + AudioPosition(1920, 48000)).GetCount(), 11);
  // The sample is only about 0.0005 of a frame, but rounding the subtracted amount up takes off a
  // whole frame.
  EXPECT_EQ((a - AudioPosition(1, 48000)).GetCount(), 9);
  EXPECT_FALSE((a + VideoPosition()).IsValid());
  EXPECT_FALSE((a + AudioPosition()).IsValid());
  EXPECT_EQ((a + FrameCounter(5)).GetCount(), 15);
  // Subtracts the raw counts, 10 - 3, and pays no attention to the two different frame periods.
  EXPECT_EQ(FrameCountDifference(VideoPosition(10, {1, 25}), VideoPosition(3, {1, 50})), 7);
  VideoPosition b(kMax, {1, 25});
  b += VideoPosition(1, {1, 25});
  EXPECT_EQ(b.GetCount(), kMax);
  VideoPosition c(0, {1, 4294967295u});
  // The conversion would need about 2^32 times the largest count, so the step is refused and the
  // count stays 0.
  c += VideoPosition(kMax, {1, 1});
  EXPECT_EQ(c.GetCount(), 0);
  EXPECT_FALSE((VideoPosition(0, {1, 4294967295u}) + VideoPosition(kMax, {1, 1})).IsValid());
}

TEST(VideoPositionTest, Json) {
  VideoPosition p(12, {1001, 30000});
  JSON::Value json;
  p.GetToJson(json);
  EXPECT_EQ(json.GetString(), L"{\"FP\":[1001,30000],\"pos\":12}");
  VideoPosition back;
  EXPECT_TRUE(back.SetFromJson(json));
  EXPECT_TRUE(back == p);
  EXPECT_FALSE(back.SetFromJson(Parse(L"{\"pos\":12.5}")));
  EXPECT_EQ(back.GetCount(), 0);
  EXPECT_FALSE(back.SetFromJson(Parse(L"{\"pos\":3,\"FP\":[1,-2]}")));
  // The period has held since the first read: neither the object without "FP" nor the one with a
  // negative term replaced it.
  EXPECT_EQ(back.GetFramePeriod(), ratio::NaturalRatio32(1001, 30000));
}

}  // namespace
}  // namespace media
