/*
 * Checks the envelope's point editing, its named JSON form and its packed form. Packed texts are
 * compared digit by digit, because they have to match what is already stored, and are then read
 * back. The named form has no writer, so it is tested by reading alone. The last two tests cover
 * rounding to whole samples and numbers beyond 32 bits.
 */
#include "media/element/rubber_gain_list.h"

#include <cmath>

#include <gtest/gtest.h>

#include "media/testing/json_text.h"

namespace media {
namespace {

using media_testing::Parse;

struct Point {
  double position, gain;
  FadeType type;
};

void ExpectPoints(const RubberGainList& list, const std::vector<Point>& expected) {
  // A wrong count ends this helper, since GetPoint past the end would deliver the missing-point
  // constant; the calling test still carries on.
  ASSERT_EQ(list.GetNumPoints(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_DOUBLE_EQ(list.GetPoint(i).position, expected[i].position) << i;
    EXPECT_DOUBLE_EQ(list.GetPoint(i).gain, expected[i].gain) << i;
    EXPECT_EQ(list.GetPoint(i).type, expected[i].type) << i;
  }
}

TEST(RubberGainListTest, NewListAndPointEditing) {
  RubberGainList list;
  EXPECT_EQ(list.GetFadeType(), FadeTypeDBLinear);
  EXPECT_EQ(list.GetMinGainLimit(), -18.0);
  EXPECT_EQ(list.GetMaxGainLimit(), 6.0);
  EXPECT_EQ(list.GetPoint(0).gain, 0.0);
  EXPECT_EQ(list.GetPoint(0).type, FadeTypeDBLinear);

  list.AddPoint(1.0, 0.5, FadeTypeLinear);
  list.AddPoint(1.0, 0.8, FadeTypeLinear);  // same position: after the one already there
  list.AddPoint(0.5, 1.0, FadeTypeLinear);
  list.DelPoint(5);
  ExpectPoints(
      list, {{0.5, 1.0, FadeTypeLinear}, {1.0, 0.5, FadeTypeLinear}, {1.0, 0.8, FadeTypeLinear}});

  // The copy owns its points, so adding to it must not show in the original.
  auto copy = list.Clone();
  copy->AddPoint(3.0, 1.0, FadeTypeNone);
  EXPECT_EQ(list.GetNumPoints(), 3u);
}

TEST(RubberGainListTest, NamedForm) {
  RubberGainList list;
  EXPECT_TRUE(list.SetFromJson(Parse(L"{\"Points\": []}")));
  EXPECT_EQ(list.GetFadeType(), FadeTypeLinear);  // a missing type reads as Linear
  EXPECT_EQ(list.GetMinGainLimit(), -18.0);
  EXPECT_EQ(list.GetMaxGainLimit(), 6.0);

  // The item 7 becomes a point at 0 with gain 1, and the third item gets gain 1 because it names
  // none. Sorting puts both ahead of the point at 3.
  EXPECT_TRUE(list.SetFromJson(Parse(
      L"{\"GainType\": -1, \"MinGainDb\": -24.5, \"MaxGainDb\": 12, \"Points\": ["
      L"{\"Position\": 3, \"Gain\": 0.25, \"Type\": 1}, 7, {\"Position\": 1.5, \"Type\": -1}]}")));
  EXPECT_EQ(list.GetFadeType(), FadeTypeNone);
  EXPECT_EQ(list.GetMinGainLimit(), -24.5);
  EXPECT_EQ(list.GetMaxGainLimit(), 12.0);
  ExpectPoints(list,
               {{0, 1.0, FadeTypeLinear}, {1.5, 1.0, FadeTypeNone}, {3, 0.25, FadeTypeDBLinear}});

  // The points of the previous read must be gone although this one fails.
  EXPECT_FALSE(list.SetFromJson(Parse(L"{\"GainType\": 1, \"Points\": {}}")));
  EXPECT_EQ(list.GetFadeType(), FadeTypeDBLinear);
  EXPECT_EQ(list.GetNumPoints(), 0u);
  EXPECT_FALSE(list.SetFromJson(Parse(L"[1]")));
}

TEST(RubberGainListTest, PackedWriterMatchesTheStoredTexts) {
  RubberGainList list;
  list.AddPoint(1.5, 0.5, FadeTypeLinear);
  list.AddPoint(2.0, 1.0, FadeTypeNone);
  JSON::Value json;
  list.GetToJson(json, 48000);
  // 1.5 s is 72000 samples, 0x11940, written low byte first as 40190100; 2.0 s is 96000, 0x17700,
  // so 00770100. Gain 0.5 is 8192 (00200000) and 1.0 is 16384 (00400000). Type Linear is 0 and
  // None is -1.
  EXPECT_EQ(
      json.GetString(),
      L"{\"DbMax\":6,\"DbMin\":-18,\"GainType\":1,\"ge\":[\"0x40190100002000000020000000000000\","
      L"\"0x007701000040000000400000ffffffff\"]}");
  list.SetFadeType(FadeTypeLinear);
  list.GetToJson(json, 48000);
  EXPECT_EQ(static_cast<int>(json[L"GainType"]), 0);
  RubberGainList empty;
  empty.GetToJson(json, 48000);
  EXPECT_EQ(json[L"ge"].Type(), JSON::Array);
}

TEST(RubberGainListTest, PackedReaderTakesBothSpellingsAndSkipsTheRest) {
  RubberGainList list;
  // Two entries count, with digits in either case. The others are dropped for a wrong length, for
  // not being text and for an upper-case prefix.
  EXPECT_TRUE(list.SetFromJson(
      Parse(L"{\"DbMin\": -20.5, \"DbMax\": 3, \"ge\": [\"007701000040000000400000FFFFFFFF\","
            L"\"40190100002000000020000000000000\", \"0x401901000020000000200000000000000\", 5,"
            L"\"0X40190100002000000020000000000000\"]}"),
      48000));
  EXPECT_EQ(list.GetMinGainLimit(), -18.0);  // a double is no 32-bit integer
  EXPECT_EQ(list.GetMaxGainLimit(), 3.0);
  ExpectPoints(list, {{1.5, 0.5, FadeTypeLinear}, {2.0, 1.0, FadeTypeNone}});

  EXPECT_FALSE(list.SetFromJson(Parse(L"{\"ge\": 5}"), 48000));
  EXPECT_TRUE(list.SetFromJson(Parse(L"{}"), 48000));
  EXPECT_FALSE(list.SetFromJson(Parse(L"7"), 48000));
}

TEST(RubberGainListTest, PackedRoundTripKeepsSamplesAndGainSteps) {
  RubberGainList list;
  list.SetFadeType(FadeTypeNone);
  // The offset is at most 6 samples, far below the step of 0.0137 s, so the points stay in order
  // and index i means the same point in both lists.
  for (int i = 0; i < 200; ++i)
    list.AddPoint(i * 0.0137 + 1.0 / 44100 * (i % 7), (i % 37) / 17.0, FadeTypeLinear);
  JSON::Value json;
  list.GetToJson(json, 44100);
  RubberGainList back;
  ASSERT_TRUE(back.SetFromJson(json, 44100));
  EXPECT_EQ(back.GetFadeType(), FadeTypeDBLinear);  // None has no packed form
  ASSERT_EQ(back.GetNumPoints(), list.GetNumPoints());
  for (size_t i = 0; i < list.GetNumPoints(); ++i) {
    // On a whole sample, at most one sample before the point written.
    const double samples = back.GetPoint(i).position * 44100;
    EXPECT_NEAR(samples, std::round(samples), 1e-6) << i;
    EXPECT_GE(list.GetPoint(i).position - back.GetPoint(i).position, -1e-12) << i;
    EXPECT_LT(list.GetPoint(i).position - back.GetPoint(i).position, 1.0 / 44100) << i;
    EXPECT_NEAR(back.GetPoint(i).gain, list.GetPoint(i).gain, 1.0 / 16384) << i;
  }
  // Reading divides by 44100 and writing multiplies again. The product can land just under the
  // whole sample, where plain truncation would lose one sample per trip.
  JSON::Value again;
  back.SetFadeType(FadeTypeNone);
  back.GetToJson(again, 44100);
  EXPECT_EQ(again.GetString(), json.GetString());  // samples read back write the same text
}

TEST(RubberGainListTest, OutOfRangeNumbersSaturate) {
  struct Case {
    double position, gain;
    const wchar_t* text;
  };
  // The ends of the range are 0x7fffffff and 0x80000000, low byte first; NaN gives 0. The last
  // group is the type, 0 for Linear.
  const Case cases[] = {
      {1e300, 1e300, L"0xffffff7fffffff7fffffff7f00000000"},
      {-1e300, -1e300, L"0x00000080000000800000008000000000"},
      {NAN, NAN, L"0x00000000000000000000000000000000"},
      {50000.0, 1.0, L"0xffffff7f004000000040000000000000"},  // 2.4e9 samples: past 2^31
  };
  for (const Case& c : cases) {
    RubberGainList list;
    list.AddPoint(c.position, c.gain, FadeTypeLinear);
    // The dB limits saturate like the points: NaN is written as 0 and 1e20 as the largest 32-bit
    // integer.
    list.SetMinGainLimit(NAN);
    list.SetMaxGainLimit(1e20);
    JSON::Value json;
    list.GetToJson(json, 48000);
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"ge"][0]), c.text) << c.position;
    EXPECT_EQ(static_cast<int>(json[L"DbMin"]), 0);
    EXPECT_EQ(static_cast<int>(json[L"DbMax"]), 2147483647);
  }
}

}  // namespace
}  // namespace media
