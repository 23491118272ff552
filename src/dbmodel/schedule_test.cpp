/*
 * Pins the JSON forms of schedule patterns, schedules and networks, again by reading with
 * ReadError and writing back with Text. Optional dates fail on a wrong type, while mandatory
 * members fall back to 0 or empty without an error.
 */
#include "dbmodel/schedule.h"

#include <gtest/gtest.h>

#include "dbmodel/testing/json_text.h"

namespace {

using namespace VelmarDbServiceCommon;
using testing_dbmodel::ReadError;
using testing_dbmodel::Text;

TEST(SchedulePatternTest, OptionalDates) {
  SchedulePattern pattern;
  EXPECT_EQ(ReadError(pattern, LR"({"id":1,"start_date":1700000000000,"week_day":3})"), L"");
  // The unset end_date is left out, whereas absent mandatory members are written as 0 or "".
  EXPECT_EQ(Text(pattern),
            LR"({"day_or_month_num":0,"id":1,"month_num":0,"name":"","schedule_id":0,)"
            LR"("start_date":1700000000000,"time_stamp":0,"week_day":3,"week_num":0})");

  // A date of -1 is taken as its 64-bit pattern, and the start_date of the earlier read is
  // cleared.
  EXPECT_EQ(ReadError(pattern, LR"({"end_date":-1})"), L"");
  EXPECT_EQ(pattern.end_date, 18446744073709551615ull);
  EXPECT_FALSE(pattern.start_date.has_value());

  // A date text fails; members after it keep their values.
  pattern.time_stamp = 5;
  EXPECT_EQ(ReadError(pattern, LR"({"id":2,"end_date":"2024-01-01","time_stamp":9})"),
            L"access 'uint64_t' value for object with another type");
  EXPECT_EQ(pattern.id, 2u);
  EXPECT_EQ(pattern.time_stamp, 5u);
  EXPECT_EQ(ReadError(pattern, LR"([])"), L"access object{} item for non-object object");
}

TEST(ScheduleTest, NetworksAndSchedules) {
  Schedule schedule;
  schedule.name = L"old";
  EXPECT_EQ(ReadError(schedule, LR"({"name":5,"network_id":4294967296,"stamp":-1})"), L"");
  EXPECT_EQ(schedule.name, L"");
  EXPECT_EQ(schedule.network_id, 0u);
  EXPECT_EQ(schedule.stamp, 18446744073709551615ull);
  // Without optional members even true is accepted, as an object with no members.
  EXPECT_EQ(ReadError(schedule, LR"(true)"), L"");

  ScheduleNetwork network;
  EXPECT_EQ(ReadError(network, LR"({"id":7,"name":"Радио","stamp":12})"), L"");
  EXPECT_EQ(Text(network), LR"({"id":7,"name":"Радио","stamp":12})");
}

}  // namespace
