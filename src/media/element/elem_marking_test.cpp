/*
 * Drives a marking through its legacy, seconds and database forms and through its legacy output,
 * with expected values that can be worked out by hand. FromEntry runs a text through the legacy
 * factory, so an empty pointer stands for a failed read, and ExpectReset describes a marking that
 * took nothing from its source. The cases move from a plain round trip to awkward rates, negative
 * rolls, fade type numbers, envelope ownership, NaN and huge times, and the order of the database
 * reads.
 */
#include "media/element/elem_marking.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "media/testing/json_text.h"
#include "media/testing/map_db_loader.h"

namespace media {
namespace {

using media_testing::MapDbLoader;
using media_testing::Parse;

std::shared_ptr<IMediaElemMarking> FromEntry(const wchar_t* text) {
  return CreateMediaElemMarkingObjectFromJsonVAskBlock(Parse(text));
}

// The least gain tells a reset marking from one filled with zeros: it is 1.0 here, but about
// 0.0316 after a successful legacy or database read.
void ExpectReset(const IMediaElemMarking& m) {
  EXPECT_EQ(m.GetFreq(), 0u);
  EXPECT_EQ(m.GetDuration(), 0.0);
  EXPECT_EQ(m.GetRollIn(), 0.0);
  EXPECT_EQ(m.GetCommonGain(), 1.0);
  EXPECT_EQ(m.GetFadesLeastGain(), 1.0);
  EXPECT_EQ(m.GetFadeInType(), FadeTypeNone);
  EXPECT_EQ(m.GetFadeOutType(), FadeTypeNone);
  EXPECT_FALSE(m.GetRubberGainList());
}

TEST(ElemMarkingTest, LegacyEntryReadsAndWritesBackTheSameCounts) {
  auto m = FromEntry(
      L"{\"Freq\": 44100, \"SmplRealSize\": 441000, \"FONO_INFO\": {\"RollIn\": 44100, "
      L"\"RollOut\": 88200, \"FadeIn\": 22050, \"Intro\": 4410, \"MaxLvlOk\": 3, \"Loudness\": "
      L"-23.5}}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetFreq(), 44100u);
  EXPECT_DOUBLE_EQ(m->GetRollIn(), 1.0);
  EXPECT_DOUBLE_EQ(m->GetRollOut(), 2.0);
  // 441000 / 44100 is 10 seconds in all, less 1 rolled in and 2 rolled out.
  EXPECT_DOUBLE_EQ(m->GetDuration(), 7.0);
  EXPECT_DOUBLE_EQ(m->GetFadeIn(), 0.5);
  // The entry has no member for this; the reader sets -30 dB, and 10^(-30/20) is about 0.0316.
  EXPECT_NEAR(m->GetFadesLeastGain(), 0.0316, 1e-4);

  JSON::Value out;
  m->GetToJson(out);
  EXPECT_EQ(static_cast<unsigned long>(out[L"SmplRealSize"]), 441000u);
  const JSON::Value& fono = out[L"FONO_INFO"];
  EXPECT_EQ(static_cast<long>(fono[L"RollIn"]), 44100);
  EXPECT_EQ(static_cast<long>(fono[L"RollOut"]), 88200);
  EXPECT_EQ(static_cast<long>(fono[L"FadeIn"]), 22050);
  EXPECT_EQ(static_cast<long>(fono[L"Intro"]), 4410);
  // The 3 that was read comes back as 1, because the marking keeps only whether the number was
  // non-zero.
  EXPECT_EQ(static_cast<unsigned>(fono[L"MaxLvlOk"]), 1u);
  EXPECT_EQ(static_cast<double>(fono[L"Loudness"]), -23.5);
  EXPECT_FALSE(out.Find(L"GAIN_LIST"));
}

// A time read from a count gives that count back, although count / rate * rate may fall an ulp
// short of it (1 / 49 * 49 is 0.9999999999999999).
TEST(ElemMarkingTest, CountsSurviveTheirTimeInSeconds) {
  for (unsigned rate : {49u, 44100u, 48000u}) {
    for (long count = 1; count < 2000; count += 7) {
      JSON::Value entry;
      entry[L"Freq"] = rate;
      // With a total of three times the roll-in, the duration is a difference and the written
      // total a sum, so rounding errors from both steps are put to the test as well.
      entry[L"SmplRealSize"] = static_cast<unsigned long>(count * 3);
      entry[L"FONO_INFO"][L"FadeIn"] = count;
      entry[L"FONO_INFO"][L"RollIn"] = count;
      auto m = CreateMediaElemMarkingObjectFromJsonVAskBlock(entry);
      ASSERT_TRUE(m);
      JSON::Value out;
      m->GetToJson(out);
      EXPECT_EQ(static_cast<long>(out[L"FONO_INFO"][L"FadeIn"]), count) << rate;
      EXPECT_EQ(static_cast<long>(out[L"FONO_INFO"][L"RollIn"]), count) << rate;
      EXPECT_EQ(static_cast<unsigned long>(out[L"SmplRealSize"]), count * 3u) << rate;
    }
  }
}

TEST(ElemMarkingTest, LegacyEntryEdges) {
  // The duration uses the roll-in as read, before it is raised to 0.
  auto m =
      FromEntry(L"{\"Freq\": 44100, \"SmplRealSize\": 441000, \"FONO_INFO\": {\"RollIn\": -4410}}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetRollIn(), 0.0);
  EXPECT_DOUBLE_EQ(m->GetDuration(), 10.1);

  EXPECT_FALSE(FromEntry(L"{\"FONO_INFO\": {\"RollIn\": 5}}"));  // no rate
  EXPECT_FALSE(FromEntry(L"{\"Freq\": 48000, \"FONO_INFO\": 5}"));
  EXPECT_FALSE(FromEntry(L"[]"));
  // The rate of 48000 is expected to be lost: with no FONO_INFO the reader returns true straight
  // after its reset.
  auto reset = FromEntry(L"{\"Freq\": 48000}");
  ASSERT_TRUE(reset);
  ExpectReset(*reset);

  m = FromEntry(L"{\"Freq\": 48000, \"FONO_INFO\": {\"Gain\": -6}}");
  // -6 dB is 10^(-6/20) = 10^-0.3, a factor of about 0.501.
  EXPECT_NEAR(m->GetCommonGain(), std::pow(10.0, -0.3), 1e-12);
  m->SetCommonGain(0);
  JSON::Value out;
  m->GetToJson(out);
  // Zero has no logarithm, yet the written gain must be a finite number; the conversion is
  // expected to give -6140 dB.
  EXPECT_EQ(static_cast<double>(out[L"FONO_INFO"][L"Gain"]), -6140.0);
}

TEST(ElemMarkingTest, FadeTypesInEveryForm) {
  struct Case {
    const wchar_t* member;  // the "FadeInType" member, or "" for none
    FadeType type;
  };
  // The number is the type minus 1, so 0 is Linear, 1 is DBLinear and -1 is None. A missing member
  // and the fractional form 1.0 both give Linear, while 7, which belongs to no type, gives None.
  const Case cases[] = {
      {L"0", FadeTypeLinear},        {L"1", FadeTypeDBLinear}, {L"-1", FadeTypeNone},
      {L"4294967295", FadeTypeNone},  // what the writer gives for None
      {L"", FadeTypeLinear},         {L"1.0", FadeTypeLinear}, {L"7", FadeTypeNone},
  };
  for (const Case& c : cases) {
    const std::wstring member = *c.member ? std::wstring(L"\"FadeInType\": ") + c.member : L"";
    auto legacy = FromEntry((L"{\"Freq\": 48000, \"FONO_INFO\": {" + member + L"}}").c_str());
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->GetFadeInType(), c.type) << c.member;
    // No case supplies FadeOutType, so each one also checks the default for a missing member.
    EXPECT_EQ(legacy->GetFadeOutType(), FadeTypeLinear);
    // The seconds form reads the same numbers through the same helper, so the two forms must agree
    // on each case.
    auto seconds = CreateMediaElemMarkingObject(Parse((L"{" + member + L"}").c_str()));
    ASSERT_TRUE(seconds);
    EXPECT_EQ(seconds->GetFadeInType(), c.type) << c.member;
  }
  // Written None reads back as None.
  auto none =
      FromEntry(L"{\"Freq\": 48000, \"FONO_INFO\": {\"FadeInType\": -1, \"FadeOutType\": -1}}");
  JSON::Value out;
  none->GetToJson(out);
  // -1 goes out as an unsigned 32-bit number, 2^32 - 1, and the reader has to accept that spelling
  // too.
  EXPECT_EQ(static_cast<unsigned>(out[L"FONO_INFO"][L"FadeInType"]), 4294967295u);
  auto back = CreateMediaElemMarkingObjectFromJsonVAskBlock(out);
  EXPECT_EQ(back->GetFadeInType(), FadeTypeNone);
  EXPECT_EQ(back->GetFadeOutType(), FadeTypeNone);
}

TEST(ElemMarkingTest, SecondsForm) {
  auto m = CreateMediaElemMarkingObject();
  // The seconds form carries no rate, so it is set by hand, and the check after the read shows
  // that the read kept it.
  m->SetFreq(44100);
  ASSERT_TRUE(m->SetFromJson(
      Parse(L"{\"Duration\": 10, \"Start\": 1.5, \"Stop\": \"2\", \"Gain\": 0.5, \"FadeOut\": 0.25,"
            L"\"GainList\": {\"Points\": [{\"Position\": 2, \"Gain\": 0.5}]}}")));
  EXPECT_EQ(m->GetFreq(), 44100u);
  EXPECT_EQ(m->GetDuration(), 10.0);
  EXPECT_EQ(m->GetRollIn(), 1.5);
  EXPECT_EQ(m->GetRollOut(), 0.0);     // a text is no number
  EXPECT_EQ(m->GetCommonGain(), 0.5);  // linear here, not dB
  EXPECT_EQ(m->GetFadeOut(), 0.25);
  ASSERT_TRUE(m->GetRubberGainList());
  EXPECT_EQ(m->GetRubberGainList()->GetNumPoints(), 1u);

  // Without "GainList" the envelope stays; a "GainList" that is no object fails the read but
  // the other fields are taken.
  auto envelope = m->GetRubberGainList();
  EXPECT_TRUE(m->SetFromJson(Parse(L"{\"Duration\": 3}")));
  // Compares pointers, not points: the marking must still hold the very same envelope object.
  EXPECT_EQ(m->GetRubberGainList(), envelope);
  EXPECT_FALSE(m->SetFromJson(Parse(L"{\"Duration\": 4, \"GainList\": 5}")));
  // GainList is read last, so the new duration is already in place when the read fails.
  EXPECT_EQ(m->GetDuration(), 4.0);
  EXPECT_FALSE(m->SetFromJson(Parse(L"5")));
  EXPECT_FALSE(CreateMediaElemMarkingObject(Parse(L"[]")));
}

TEST(ElemMarkingTest, EnvelopeTravelsInTheLegacyEntry) {
  auto m = FromEntry(
      L"{\"Freq\": 48000, \"FONO_INFO\": {}, \"GAIN_LIST\": {\"GainType\": 0, \"DbMin\": -12, "
      L"\"DbMax\": 6,"
      L"\"ge\": [\"0x40190100002000000020000000000000\"]}}");
  ASSERT_TRUE(m);
  auto envelope = m->GetRubberGainList();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->GetPoint(0).position, 1.5);
  JSON::Value out;
  m->GetToJson(out);
  // The packed point has to come back character for character, not merely as an equal point.
  EXPECT_EQ(static_cast<const std::wstring&>(out[L"GAIN_LIST"][L"ge"][0]),
            L"0x40190100002000000020000000000000");
  EXPECT_EQ(static_cast<int>(out[L"GAIN_LIST"][L"DbMin"]), -12);

  // Two ways to fail: a list object whose point member is no array, and a GAIN_LIST that is no
  // object at all.
  EXPECT_FALSE(FromEntry(L"{\"Freq\": 48000, \"FONO_INFO\": {}, \"GAIN_LIST\": {\"ge\": 1}}"));
  EXPECT_FALSE(FromEntry(L"{\"Freq\": 48000, \"FONO_INFO\": {}, \"GAIN_LIST\": 1}"));

  // A clone shares no envelope.
  auto clone = m->Clone();
  clone->GetRubberGainList()->AddPoint(3.0, 1.0, FadeTypeLinear);
  // This pointer was taken from the original before cloning, so a shared envelope would show 2
  // points here.
  EXPECT_EQ(envelope->GetNumPoints(), 1u);
}

TEST(ElemMarkingTest, HugeAndMissingNumbersWriteWithoutWrapping) {
  MediaElemMarking m;
  m.SetFreq(48000);
  m.SetRollIn(NAN);
  m.SetDuration(1e300);
  // Times 48000 this lies far below the 64-bit range, where a plain cast would be undefined
  // behaviour; the written count must stop at the lowest value instead.
  m.SetFadeIn(-1e300);
  JSON::Value out;
  m.GetToJson(out);
  EXPECT_EQ(static_cast<unsigned long>(out[L"SmplRealSize"]), 0u);  // NaN in the sum
  EXPECT_EQ(static_cast<long>(out[L"FONO_INFO"][L"RollIn"]), 0);
  EXPECT_EQ(static_cast<long>(out[L"FONO_INFO"][L"FadeIn"]), INT64_MIN);
  // With the NaN gone the sum is 1e300 seconds, still finite after multiplying by the rate, and
  // the total must stop at the largest unsigned value. The second write goes into the same object
  // and replaces the 0 from before.
  m.SetRollIn(0);
  m.GetToJson(out);
  EXPECT_EQ(static_cast<unsigned long>(out[L"SmplRealSize"]), UINT64_MAX);
}

TEST(ElemMarkingTest, DatabaseRow) {
  // The FadeOutType text is larger than an int can hold although the column is read as an int, and
  // it must still end up as None.
  auto row = std::make_shared<MapDbLoader>(MapDbLoader::Row{{"Freq", "48000"},
                                                            {"SmplSize", "480000"},
                                                            {"Ph_Start", "48000"},
                                                            {"Ph_Stop", "96000"},
                                                            {"FadeIN", "24000"},
                                                            {"FadeOUT", "12000"},
                                                            {"StartNext", "432000"},
                                                            {"FadeInType", "1"},
                                                            {"FadeOutType", "4294967295"},
                                                            {"Gain", "-6"},
                                                            {"loudness", "-23"},
                                                            {"MaxLvlOk", "2"}});
  MediaElemMarking m;
  m.SetFromDb(row);
  EXPECT_EQ(m.GetFreq(), 48000u);
  EXPECT_DOUBLE_EQ(m.GetRollIn(), 1.0);
  EXPECT_DOUBLE_EQ(m.GetRollOut(), 2.0);
  EXPECT_DOUBLE_EQ(m.GetDuration(), 7.0);
  EXPECT_DOUBLE_EQ(m.GetFadeIn(), 0.5);
  EXPECT_DOUBLE_EQ(m.GetFadeOut(), 0.25);
  EXPECT_DOUBLE_EQ(m.GetStartNext(), 9.0);
  EXPECT_EQ(m.GetFadeInType(), FadeTypeDBLinear);
  EXPECT_EQ(m.GetFadeOutType(), FadeTypeNone);
  // The column's decibels are stored as a linear factor and converted back here, hence the small
  // tolerance.
  EXPECT_NEAR(m.GetCommonGainDB(), -6.0, 1e-12);
  EXPECT_NEAR(m.GetFadesLeastGainDB(), -30.0, 1e-12);
  // Pins the sequence of reads, not just the set: twelve columns before the check for a zero rate
  // and six after it. A read that is added or moved in SetFromDb has to be changed here as well.
  const std::vector<std::string> order = {
      "Freq",       "SmplSize",    "Ph_Start", "Ph_Stop",  "Intro",     "Intro2",
      "Intro3",     "Outro",       "FadeIN",   "FadeOUT",  "StartNext", "StartThis",
      "FadeInType", "FadeOutType", "Gain",     "loudness", "MaxLvl",    "MaxLvlOk"};
  EXPECT_EQ(row->asked, order);

  // The marking still holds the previous row, so this shows that the old values are cleared. The
  // FadeInType of 1 must have no effect, since a zero rate ends the read before the fade types.
  m.SetFromDb(std::make_shared<MapDbLoader>(MapDbLoader::Row{{"Freq", "0"}, {"FadeInType", "1"}}));
  ExpectReset(m);
}

}  // namespace
}  // namespace media
