/*
 * Pins the behaviour of audio formats with literal expectations: codec type names and classes, PCM
 * byte counts, equality and casts, JSON in both directions, one-line descriptions and the
 * conversion from a stream endpoint's format. Input JSON comes from text through Parse, and
 * written JSON is compared as compact text with its keys in sorted order. Codec parameters are
 * held by their base class and reached through its conversion operators, so the tests check the
 * resulting pointer before they read fields through it.
 */
#include "media/format/audio_format.h"

#include <gtest/gtest.h>

#include "media/testing/json_text.h"

#include "media/format/compressed_codec_params.h"
#include "media/format/mpeg1_codec_params.h"

namespace media {
namespace {

using media_testing::Parse;

TEST(AudioCodecTypeTest, NamesAndPredicates) {
  EXPECT_EQ(AudioCodecTypeToName(AudioCodecPCM24FixedP), L"PCM24FixedP");
  // 27 is a real type with an empty name and 29 lies past the last enumerator; both give an empty
  // string, so a name cannot tell them apart.
  EXPECT_EQ(AudioCodecTypeToName(AudioCodecUnnamed), L"");
  EXPECT_EQ(AudioCodecTypeToName(static_cast<AudioCodecType>(29)), L"");
  // The empty name maps to 0, not to 27, and the lookup is case-sensitive: "MP3" is a name, "mp3"
  // is not.
  EXPECT_EQ(AudioCodecNameToType(L""), 0u);
  EXPECT_EQ(AudioCodecNameToType(L"mp3"), 0u);
  EXPECT_EQ(AudioCodecNameToType(L"AC_OTHER"), 28u);
  EXPECT_TRUE(IsPcmPlanarAudioType(AudioCodecPCM64FloatPM));
  EXPECT_FALSE(IsPcmInterleavedAudioType(AudioCodecMP2));
  EXPECT_TRUE(IsCompressedAudioType(AudioCodecUnnamed));
  EXPECT_EQ(GetPcmFormatInfo(AudioCodecAAC), PcmFormatInfo{});
  // The table has 23 records, so a type above 22 must get record 0 and not be used as an index.
  EXPECT_EQ(GetPcmFormatInfo(static_cast<AudioCodecType>(1000)), PcmFormatInfo{});
  EXPECT_EQ(GetPcmCodecType({24, 3, 0, 1, 1}), AudioCodecPCM24FixedPM);
  // 24 bits stored in 4 bytes matches no record: the whole layout has to be equal, not just the
  // bit depth.
  EXPECT_EQ(GetPcmCodecType({24, 4, 0, 0, 0}), AudioCodecUndefined);
}

TEST(AudioCodecTypeTest, FloatTypeForProcessing) {
  // A 32-bit float has 24 significant bits, enough for 8, 16 and 24-bit integers, while 32-bit
  // integers need the 64-bit type. Of the two 32-bit float inputs here, only the plain one stays
  // 32-bit; the MSB-first one and the compressed type go to 64-bit.
  struct Case { AudioCodecType in; AudioCodecType out; };
  const Case cases[] = {{AudioCodecPCM32Fixed, AudioCodecPCM64Float},
                        {AudioCodecPCM32FloatM, AudioCodecPCM64Float},
                        {AudioCodecPCM24Fixed, AudioCodecPCM32Float},
                        {AudioCodecPCM8FixedU, AudioCodecPCM32Float},
                        {AudioCodecPCM32Float, AudioCodecPCM32Float},
                        {AudioCodecMP3, AudioCodecPCM64Float}};
  for (const Case& c : cases) EXPECT_EQ(SelectPcmFloatCodecType(c.in), c.out) << c.in;
}

TEST(AudioFormatTest, SizesAndAlignment) {
  AudioFormat planar(AudioCodecPCM16FixedP, 48000, 2, nullptr);
  AudioFormat stereo(AudioCodecPCM16Fixed, 44100, 2, nullptr);
  EXPECT_EQ(planar.GetPcmFrameAlignment(), 0u);
  // The frame size still counts both channels, 2 x 2 bytes, although the planar alignment is 0.
  EXPECT_EQ(planar.GetPcmFrameSize(), 4u);
  EXPECT_EQ(stereo.GetPcmFrameAlignment(), 4u);
  EXPECT_EQ(ByteSizeFromMilliseconds(stereo, 1000), 176400u);
  // 44100 x 4 / 1000 is 176.4 bytes; the result is 176, which is 44 whole frames.
  EXPECT_EQ(ByteSizeFromMilliseconds(stereo, 1), 176u);
  EXPECT_EQ(CheckDataSizeForPcmFormat(stereo, 10), 2u);
  // Huge counts saturate instead of wrapping; nothing divides by a zero frame size.
  AudioFormat wide(AudioCodecPCM64Float, 4294967295u, 4294967295u, nullptr);
  // A frame has about 2^35 bytes and a second about 2^32 frames, so one second alone is near 2^67
  // bytes and exceeds 64 bits.
  EXPECT_EQ(ByteSizeFromMilliseconds(wide, 1000000), UINT64_MAX);
  EXPECT_EQ(wide.GetPcmFrameSize(), 8ull * 4294967295u);
  AudioFormat aac(AudioCodecAAC, 48000, 2, nullptr);
  EXPECT_EQ(aac.GetPcmFrameSize(), 0u);
  EXPECT_EQ(ByteSizeFromMilliseconds(aac, 1000), 0u);
  EXPECT_EQ(CheckDataSizeForPcmFormat(aac, 10), 10u);
  EXPECT_TRUE(stereo.IsValidAudioFormat());
  EXPECT_FALSE(AudioFormat(AudioCodecPCM16Fixed, 0, 2, nullptr).IsValidAudioFormat());
}

TEST(AudioFormatTest, EqualityAndCasts) {
  auto mp2a = std::make_shared<Mp2AudioCodecParameters>();
  auto mp2b = std::make_shared<Mp2AudioCodecParameters>();
  mp2b->bit_rate = 384;
  AudioFormat a(AudioCodecMP2, 48000, 2, mp2a), b(AudioCodecMP2, 48000, 2, mp2b);
  AudioFormat bare(AudioCodecMP2, 48000, 2, nullptr);
  EXPECT_TRUE(a == b);  // only the class of the parameters counts
  EXPECT_TRUE(a != bare);
  EXPECT_EQ(static_cast<VideoFormat*>(a), nullptr);
  EXPECT_EQ(static_cast<AudioFormat*>(a), &a);
  MediaFormat& base = a;
  // The conversion operator is virtual, so it finds the derived object through a base reference
  // too.
  EXPECT_EQ(static_cast<AudioFormat*>(base), &a);
  auto clone = a.Clone();
  EXPECT_EQ(clone->GetCodecSpecificParameters(), mp2a);  // shared, not copied
  EXPECT_FALSE(Mp3AudioCodecParameters().IsEqualTo(Mp2AudioCodecParameters()));
}

TEST(AudioFormatTest, ReadsJson) {
  // The format starts filled with AC3, 1 and 1, so a member that the reader skipped would show.
  // Numbers that do not fit read as 0 without failing: -1, 1.5 and 4294967296, which is one above
  // the unsigned range. A numeric CodecType reads as undefined. MP3 with parameters of layer MP2
  // fails, yet type, rate and channels are still set. PCM has no parameter class, so its CodecPars
  // do no harm.
  struct Case { const wchar_t* json; AudioCodecType type; unsigned rate; unsigned channels; bool ok; };
  const Case cases[] = {
      {L"{\"CodecType\":\"PCM24FixedP\",\"SampleFreq\":48000,\"NumChans\":6}", AudioCodecPCM24FixedP, 48000, 6, true},
      {L"{\"CodecType\":\"PCM24FixedP\",\"SampleFreq\":-1,\"NumChans\":6}", AudioCodecPCM24FixedP, 0, 6, true},
      {L"{\"CodecType\":5,\"SampleFreq\":1.5,\"NumChans\":4294967296}", AudioCodecUndefined, 0, 0, true},
      {L"{\"CodecType\":\"MP3\",\"SampleFreq\":44100,\"NumChans\":2,\"CodecPars\":{\"Layer\":\"MP2\"}}", AudioCodecMP3, 44100, 2, false},
      {L"{\"CodecType\":\"PCM16Fixed\",\"CodecPars\":{\"x\":1}}", AudioCodecPCM16Fixed, 0, 0, true},
  };
  for (const Case& c : cases) {
    AudioFormat f(AudioCodecAC3, 1, 1, std::make_shared<AC3AudioCodecParameters>());
    EXPECT_EQ(f.SetFromJson(Parse(c.json)), c.ok) << c.json;
    EXPECT_EQ(f.GetCodecType(), c.type) << c.json;
    EXPECT_EQ(f.GetSampleFrequency(), c.rate) << c.json;
    EXPECT_EQ(f.GetNumberOfChannels(), c.channels) << c.json;
  }
  AudioFormat f;
  EXPECT_TRUE(f.SetFromJson(Parse(L"{\"CodecType\":\"MP3\",\"CodecPars\":{\"Layer\":\"MP3\",\"BitRate\":70000}}")));
  Mp3AudioCodecParameters* mp3 = *f.GetCodecSpecificParameters();
  ASSERT_NE(mp3, nullptr);
  // 70000 does not fit 16 bits; a narrower field would come back as 4464.
  EXPECT_EQ(mp3->bit_rate, 70000u);
}

TEST(AudioFormatTest, UnnamedTypeReadsBackAsUndefined) {
  AudioFormat f(AudioCodecUnnamed, 48000, 2, nullptr);
  JSON::Value json;
  f.GetToJson(json);
  EXPECT_EQ(json.GetString(), L"{\"CodecType\":\"\",\"NumChans\":2,\"SampleFreq\":48000}");
  AudioFormat back;
  // The empty name is accepted and looked up as 0, so type 27 does not survive a round trip
  // although reading succeeds.
  EXPECT_TRUE(back.SetFromJson(json));
  EXPECT_EQ(back.GetCodecType(), AudioCodecUndefined);
}

TEST(AudioFormatTest, JsonRoundTripWithParameters) {
  auto pars = std::make_shared<Mp3AudioCodecParameters>();
  pars->bit_rate = 128;
  pars->version = Mpeg1V1;
  AudioFormat f(AudioCodecMP3, 44100, 2, pars);
  JSON::Value json;
  f.GetToJson(json);
  AudioFormat back;
  EXPECT_TRUE(back.SetFromJson(JSON::Value(json)));
  EXPECT_TRUE(back == f);
  JSON::Value again;
  back.GetToJson(again);
  // Equality ignores the parameter values, so only this text comparison shows that bit rate and
  // version came back.
  EXPECT_EQ(again.GetString(), json.GetString());

  // A fresh AC-3 object has no record: its parameters are an empty object, still writable.
  AudioFormat ac3(AudioCodecAC3, 48000, 6, AudioFormat::CreateCodecParameters(AudioCodecAC3));
  JSON::Value out;
  ac3.GetToJson(out);
  EXPECT_EQ(out.GetString(), L"{\"CodecPars\":{},\"CodecType\":\"AC3\",\"NumChans\":6,\"SampleFreq\":48000}");
}

TEST(AudioFormatTest, Descriptions) {
  auto mp3 = std::make_shared<Mp3AudioCodecParameters>();
  mp3->version = Mpeg1V1;
  mp3->bit_rate = 128;
  mp3->mode = Mpeg1JointStereo;
  mp3->flags = Mpeg1FlagOriginal;
  struct Case { AudioFormat format; const wchar_t* text; };
  // The unnamed type still prints rate and channels after its empty name, hence the two leading
  // spaces, while a type outside the enumeration gives no text at all.
  const Case cases[] = {
      {AudioFormat(AudioCodecPCM24FixedP, 48000, 6, nullptr), L"PCM 24bit fixed LSB-first planar 48000Hz 6 chans"},
      {AudioFormat(AudioCodecPCM32FloatM, 8000, 1, nullptr), L"PCM 32bit float MSB-first interleaved 8000Hz mono"},
      {AudioFormat(AudioCodecMP3, 44100, 2, mp3),
       L"MP3  44100Hz stereo: MPEG V1 Layer3 128Kbps JointStereo no padding no emphasis flags[ Original ]"},
      {AudioFormat(AudioCodecUnnamed, 44100, 2, nullptr), L"  44100Hz stereo"},
      {AudioFormat(static_cast<AudioCodecType>(29), 44100, 2, nullptr), L""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.format.GetCodecDecriptionString(), c.text);
}

TEST(AudioFormatTest, FromStreamFormat) {
  StreamAudioFormat stream{AudioCodecMP3, 44100, 2, 192};
  auto f = GetAudioFormatPtrFromCommonStreamAudioFormat(stream);
  Mp3AudioCodecParameters* mp3 = *f->GetCodecSpecificParameters();
  ASSERT_NE(mp3, nullptr);
  // The stream's bit rate is taken over as it stands, 192 here and 96000 for AAC below, with no
  // conversion of units.
  EXPECT_EQ(mp3->bit_rate, 192u);
  EXPECT_EQ(mp3->layer, Mpeg1LayerUndefined);  // reset as a whole
  auto aac = GetAudioFormatPtrFromCommonStreamAudioFormat({AudioCodecAAC, 48000, 2, 96000});
  AacAudioCodecParameters* aacPars = *aac->GetCodecSpecificParameters();
  ASSERT_NE(aacPars, nullptr);
  EXPECT_EQ(aacPars->bit_rate, 96000);
  auto pcm = GetAudioFormatPtrFromCommonStreamAudioFormat({AudioCodecPCM16Fixed, 48000, 2, 0});
  EXPECT_EQ(pcm->GetCodecSpecificParameters(), nullptr);

  JSON::Value json;
  stream.GetToJson(json);
  EXPECT_EQ(json.GetString(), L"{\"AudioCodecType\":\"MP3\",\"Bitrate\":192,\"Channels\":2,\"SampleRate\":44100}");
  StreamAudioFormat back;
  // A rate of the wrong JSON type reads as 0 and the call still succeeds.
  EXPECT_TRUE(back.SetFromJson(Parse(L"{\"SampleRate\":\"x\"}")));
  EXPECT_EQ(back.codec_type, AudioCodecMP3);  // a missing type reads as MP3
  EXPECT_EQ(back.sample_rate, 0u);
}

TEST(MediaFormatTest, TypeFromJson) {
  EXPECT_EQ(MediaFormat::TypeFromJson(Parse(L"{\"MediaType\":\"Video\"}")), MediaTypeVideo);
  EXPECT_EQ(MediaFormat::TypeFromJson(Parse(L"{\"MediaType\":1}")), MediaTypeUndefined);
  EXPECT_EQ(MediaFormat::TypeFromJson(Parse(L"{}")), MediaTypeUndefined);
  EXPECT_EQ(MediaFormat::TypeFromJson(Parse(L"[1]")), MediaTypeUndefined);
  AudioFormat f;
  JSON::Value json;
  // The qualified call bypasses AudioFormat's override, so only the base member MediaType is
  // written and read.
  f.MediaFormat::GetToJson(json);
  EXPECT_TRUE(f.MediaFormat::SetFromJson(json));
  EXPECT_EQ(json.GetString(), L"{\"MediaType\":\"Audio\"}");
}

}  // namespace
}  // namespace media
