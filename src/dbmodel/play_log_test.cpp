/*
 * Checks the play-log record against its JSON text: default output, the conversion of times
 * between local milliseconds and UTC, and what absent or mistyped members do. The fixture sets the
 * time zone, because the same number means a different instant in each zone. Failed reads are
 * followed by further reads of the same record, so the tests also cover state left from one read
 * to the next.
 */
#include "dbmodel/play_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/testing/zone_fixture.h"
#include "dbmodel/testing/json_text.h"

namespace {

using namespace VelmarDbServiceCommon;
using testing_dbmodel::ReadError;
using testing_dbmodel::Text;

// Nanoseconds in a millisecond; Utc() counts nanoseconds while the JSON counts milliseconds.
constexpr int64_t kMs = 1'000'000;

// Starts each test in UTC; the process's own zone comes back afterwards.
class PlayLogTest : public testing_time::ZoneFixture {
 protected:
  void SetUp() override {
    ZoneFixture::SetUp();
    UseZone("UTC");
  }
};

// Gives the number that goes on the wire, in local milliseconds, so that a case can compare it
// with the one it read.
int64_t PlayTimeWritten(const ElemPlayLogInfo& info) {
  JSON::Value out;
  info.Serialize(out);
  return static_cast<long>(out[L"play_time"]);
}

// Optional members that start at 0 are written, those that start empty are not. Reading {} then
// empties them all, which leaves just the four plain members in the second text.
TEST_F(PlayLogTest, DefaultRecord) {
  ElemPlayLogInfo info;
  EXPECT_EQ(Text(info),
            LR"({"block_time":0,"elem_in_block_id":0,"id":0,"is_background_video":false,"ph_id":0,)"
            LR"("play_block_id":0,"play_finished":0,"play_size":0,"play_time":0,"player_id":0})");
  EXPECT_EQ(ReadError(info, LR"({})"), L"");
  EXPECT_EQ(Text(info), LR"({"id":0,"is_background_video":false,"play_finished":0,"play_time":0})");
}

TEST_F(PlayLogTest, TimesInLocalMilliseconds) {
  struct Case { const char* zone; const wchar_t* json; int64_t utcMs; int64_t written; };
  // Etc/GMT-3 lies three hours ahead of UTC, so 10'800'000 ms are taken off. In Berlin both
  // numbers say 02:30. The repeated one reads at UTC+2 as 00:30 UTC. The skipped one reads at
  // UTC+1 as 01:30 UTC, when summer time already holds, so it is written back as 03:30. The
  // largest accepted number is one day, 86'400'000 ms, below what 64-bit nanoseconds can hold.
  const Case cases[] = {
      {"UTC", LR"({"play_time":1718978833123})", 1'718'978'833'123, 1'718'978'833'123},
      {"Etc/GMT-3", LR"({"play_time":1718978833123})", 1'718'978'833'123 - 10'800'000, 1'718'978'833'123},
      // The repeated hour reads as its first pass, the skipped hour with the winter offset.
      {"Europe/Berlin", LR"({"play_time":1729996200000})", 1'729'989'000'000, 1'729'996'200'000},
      {"Europe/Berlin", LR"({"play_time":1711852200000})", 1'711'848'600'000, 1'711'855'800'000},
      {"UTC", LR"({"play_time":-1})", 0, 0},
      {"UTC", LR"({"play_time":"5"})", 0, 0},
      {"UTC", LR"({"play_time":1.5})", 0, 0},
      {"UTC", LR"({"play_time":9223285636854})", 9'223'285'636'854, 9'223'285'636'854},
      {"UTC", LR"({"play_time":9223285636855})", 0, 0},            // would overflow the time
      {"UTC", LR"({"play_time":9223372036854775807})", 0, 0},
      {"Etc/GMT-3", LR"({"play_time":-1})", -10'800'000, 0},       // 0 ms local, then shifted
  };
  for (const auto& c : cases) {
    UseZone(c.zone);
    // Each case runs after a summer and after a winter conversion, so a result that depends on the
    // offset used last would show up. The repeated hour is the sensitive one, as both offsets fit
    // it.
    for (int64_t earlier : {1'720'000'000, 1'734'000'000}) {  // a July and a December conversion
      tm fields = DateTime::LocalTime(earlier);
      DateTime::MkTime(&fields);
      ElemPlayLogInfo info;
      EXPECT_EQ(ReadError(info, c.json), L"") << c.zone << " " << c.json;
      EXPECT_EQ(info.play_time.Utc(), c.utcMs * kMs) << c.zone << " " << c.json;
      EXPECT_EQ(PlayTimeWritten(info), c.written) << c.zone << " " << c.json;
    }
  }
}

TEST_F(PlayLogTest, MembersAndFailures) {
  ElemPlayLogInfo info;
  EXPECT_EQ(ReadError(info, LR"({"is_background_video":true})"), L"");
  EXPECT_EQ(ReadError(info, LR"({})"), L"");
  EXPECT_TRUE(info.is_background_video);  // kept when absent
  EXPECT_EQ(ReadError(info, LR"({"is_background_video":"no"})"), L"");
  EXPECT_TRUE(info.is_background_video);
  // A number is accepted for the flag, unlike a string: 0 reads as false.
  EXPECT_EQ(ReadError(info, LR"({"is_background_video":0})"), L"");
  EXPECT_FALSE(info.is_background_video);

  // Optional members are strict: a wrong type is an error, where the plain "play_time" quietly
  // reads as 0.
  EXPECT_EQ(ReadError(info, LR"({"player_id":"7"})"), L"access 'unsigned int' value for object with another type");
  EXPECT_EQ(ReadError(info, LR"({"block_id":7})"), L"access 'wstring' value for non-string object");
  EXPECT_EQ(ReadError(info, LR"({"block_id":"7","block_time":-4,"elem_plan_start_time":5,"ras_guid":"g"})"), L"");
  EXPECT_EQ(info.block_id, L"7");
  EXPECT_EQ(info.block_time, -4);
  // "player_id" and the other optional members absent from the last input are gone from the text,
  // so nothing older leaks through.
  EXPECT_EQ(Text(info),
            LR"({"block_id":"7","block_time":-4,"elem_plan_start_time":5,"id":0,"is_background_video":false,)"
            LR"("play_finished":0,"play_time":0,"ras_guid":"g"})");

  ElemPlayLogInfo other;
  // "booking_id" fails because 1.5 is not a whole number. It comes after "id", "play_finished" and
  // "schedule_id" in the field table, so those three are already set.
  EXPECT_EQ(ReadError(other, LR"({"id":3,"play_finished":60000,"schedule_id":2,"booking_id":1.5})"),
            L"access 'unsigned int' value for object with another type");
  EXPECT_EQ(other.id, 3u);  // read before the failing member
  EXPECT_EQ(other.play_finished.Utc(), 60'000 * kMs);
  EXPECT_EQ(other.schedule_id, 2u);

  ElemPlayLogInfo notObject;
  notObject.is_background_video = true;
  // An array is refused outright and not treated as an object with every key absent.
  EXPECT_EQ(ReadError(notObject, LR"([])"), L"access object{} item for non-object object");
  EXPECT_TRUE(notObject.is_background_video);
}

}  // namespace
