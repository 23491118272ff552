/*
 * Exercises the names, the JSON form, cloning and the description text of the MPEG audio
 * parameters. The expected names come from the module's tables, so library start-up has to run
 * before these tests.
 */
#include "media/format/mpeg1_codec_params.h"

#include <gtest/gtest.h>

#include "media/testing/json_text.h"

namespace media {
namespace {

using media_testing::Parse;

TEST(Mpeg1ParamsTest, Names) {
  EXPECT_EQ(Mpeg1AudioLayerToName(Mpeg1Layer3), L"MP3");
  EXPECT_EQ(Mpeg1AudioLayerNameToValue(L"MP3"), Mpeg1Layer3);
  EXPECT_EQ(Mpeg1AudioLayerNameToValue(L"mp3"), 0);
  // With the table built, an out-of-range value gives an empty name, not the "Stereo" fallback.
  EXPECT_EQ(Mpeg1AudioModeToName(static_cast<Mpeg1AudioMode>(7)), L"");
  EXPECT_EQ(Mpeg1AudioEmphasisToName(Mpeg1EmphasisCCITT), L"CCITT_J.17");
  EXPECT_EQ(Mpeg1AudioFmtFlagNameToValue(L"Private"), Mpeg1FlagPrivate);
}

TEST(Mpeg1ParamsTest, WritesDefaults) {
  JSON::Value json;
  Mp3AudioCodecParameters().GetToJson(json);
  // Members come out sorted by name, not in the order written, and "Flags" is absent because no
  // bit is set.
  EXPECT_EQ(json.GetString(),
            L"{\"BitRate\":0,\"Emphasis\":\"None\",\"Layer\":\"MP3\",\"Mode\":\"Stereo\","
            L"\"PaddingBytes\":0,\"Version\":\"Undefined\"}");
}

TEST(Mpeg1ParamsTest, Reads) {
  struct Case { const wchar_t* json; bool ok; uint32_t bitRate; uint16_t flags; };
  // Only the layer and the flags decide ok. A bit rate of -1 or 1.5 reads as 0 and the version
  // "V9" as undefined, yet both objects are accepted.
  const Case cases[] = {
      {L"{\"Layer\":\"MP2\",\"BitRate\":192,\"Flags\":[\"Copyright\",\"Original\"]}", true, 192, 3},
      {L"{\"Layer\":\"MP2\",\"Flags\":[\"Copyright\",\"Bogus\",\"Private\"]}", false, 0, 9},
      {L"{\"Layer\":\"MP2\",\"Flags\":\"Copyright\"}", false, 0, 0},
      {L"{\"Layer\":\"MP3\",\"BitRate\":128}", false, 128, 0},   // another layer: fields stored
      {L"{\"Layer\":\"MP2\",\"BitRate\":70000}", true, 70000, 0},  // all 32 bits kept
      {L"{\"Layer\":\"MP2\",\"BitRate\":-1,\"Version\":\"V9\"}", true, 0, 0},
      {L"{\"Layer\":\"MP2\",\"BitRate\":1.5}", true, 0, 0},
  };
  for (const Case& c : cases) {
    Mp2AudioCodecParameters p;
    // Stale bits on purpose: they would show up in the flags check if reading did not clear the
    // field first.
    p.flags = 0xFF;
    EXPECT_EQ(p.SetFromJson(Parse(c.json)), c.ok) << c.json;
    EXPECT_EQ(p.bit_rate, c.bitRate) << c.json;
    EXPECT_EQ(p.flags, c.flags) << c.json;
    EXPECT_EQ(p.layer, Mpeg1Layer2) << c.json;
    EXPECT_EQ(p.version, Mpeg1VersionUndefined) << c.json;
  }
  Mp2AudioCodecParameters p;
  // Zeroes the layer the constructor had set, so the object no longer accepts its own "MP2".
  p.DefaultSetup();
  EXPECT_FALSE(p.SetFromJson(Parse(L"{\"Layer\":\"MP2\"}")));
  // A number in the list throws, whereas an unknown string only returns false.
  EXPECT_THROW(p.SetFromJson(Parse(L"{\"Layer\":\"MP2\",\"Flags\":[1]}")), JSON::Exception);
}

TEST(Mpeg1ParamsTest, RoundTripAndClone) {
  Mp3AudioCodecParameters p;
  p.bit_rate = 320;
  p.padding_bytes = 1;
  p.flags = Mpeg1FlagCopyright | Mpeg1FlagCrcProtected;
  p.version = Mpeg1V25;
  p.mode = Mpeg1DualChannel;
  p.emphasis = Mpeg1EmphasisReserved;
  JSON::Value json;
  p.GetToJson(json);
  Mp3AudioCodecParameters back;
  EXPECT_TRUE(back.SetFromJson(json));
  auto clone = back.Clone();
  Mp3AudioCodecParameters* c = *clone;
  ASSERT_NE(c, nullptr);
  // The conversion to the other codec's pointer type gives null, which is how a caller holding the
  // base class tells the two apart.
  EXPECT_EQ(static_cast<Mp2AudioCodecParameters*>(*clone), nullptr);
  EXPECT_EQ(c->GetDecriptionString(), p.GetDecriptionString());
  EXPECT_EQ(c->flags, p.flags);
  EXPECT_EQ(c->padding_bytes, 1);
}

TEST(Mpeg1ParamsTest, Descriptions) {
  Mpeg1AudioCodecParameters a;
  a.version = Mpeg1V1;
  a.layer = Mpeg1Layer2;
  a.bit_rate = 192;
  a.flags = 3;
  EXPECT_EQ(a.GetDecriptionString(),
            L"MPEG V1 Layer2 192Kbps Stereo no padding no emphasis flags[ Copyright Original ]");
  Mpeg1AudioCodecParameters b;
  b.version = Mpeg1V2;
  b.layer = Mpeg1Layer3;
  b.bit_rate = 64;
  b.mode = Mpeg1SingleChannel;
  b.padding_bytes = 1;
  b.emphasis = Mpeg1Emphasis50_15;
  EXPECT_EQ(b.GetDecriptionString(), L"MPEG V2 Layer3 64Kbps SingleChannel padding 1 emphasis 50/15_ms");
  b.flags = 16;
  // Bit 16 has no name, so only its separator appears between the brackets.
  EXPECT_TRUE(b.GetDecriptionString().ends_with(L" flags[  ]"));
  JSON::Value json;
  b.GetToJson(json);
  EXPECT_EQ(json.Find(L"Flags"), nullptr);
}

TEST(Mpeg1ParamsTest, FrameSize) {
  EXPECT_EQ(GetMpeg1AudioFrameSize(Mpeg1Layer3, 24000), 576u);
  // 32000 is the first rate with the full Layer III frame.
  EXPECT_EQ(GetMpeg1AudioFrameSize(Mpeg1Layer3, 32000), 1152u);
  EXPECT_EQ(GetMpeg1AudioFrameSize(Mpeg1Layer1, 48000), 384u);
  EXPECT_EQ(GetMpeg1AudioFrameSize(Mpeg1LayerUndefined, 48000), 0u);
}

}  // namespace
}  // namespace media
