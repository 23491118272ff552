// The repeat patterns through the running service: stored, updated, selected, deleted, and a
// failing database answered by each request.
#include <gtest/gtest.h>

#include <string>

#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::WireClient;

class PatternRequestsTest : public dbservice_testing::StoredDataFixture {};

TEST_F(PatternRequestsTest, PatternsAreStoredUpdatedSelectedAndDeleted) {
  Start();
  auto c = LoggedIn("c1");
  // The id is both the msg_id sent and the one Ask is given for the reply, so each call below
  // takes a fresh number.
  const auto create = [&](int id, int schedule) {
    return Ask(*c,
               "{\"msg\":\"create_schedule_pattern\",\"msg_id\":" + std::to_string(id) +
                   ",\"schedule_id\":" + std::to_string(schedule) +
                   ",\"name\":\"p\",\"month_num\":1,\"week_num\":2,\"week_day\":3,"
                   "\"day_or_month_num\":4}",
               id);
  };
  const JSON::Value first = create(2, 1);
  const int64_t p1 = WireClient::Number(first, L"pattern_id"), t1 = WireClient::Number(first, L"time_stamp");
  EXPECT_GT(p1, 0);
  EXPECT_GT(t1, 0);
  // Comparing the whole text also catches a field added, lost or renamed, which the two number
  // checks would miss.
  EXPECT_EQ(Whole(first), L"{\"ack_msg_id\":2,\"msg\":\"create_schedule_pattern_result\",\"pattern_id\":" +
                              std::to_wstring(p1) + L",\"time_stamp\":" + std::to_wstring(t1) + L"}");
  const int64_t p2 = WireClient::Number(create(3, 2), L"pattern_id");
  EXPECT_NE(p2, p1);

  // Returns just the time stamp, since that is the only thing an update reports back.
  const auto update = [&](int id, int64_t pattern) {
    return WireClient::Number(Ask(*c,
                                  "{\"msg\":\"update_schedule_pattern\",\"msg_id\":" + std::to_string(id) +
                                      ",\"id\":" + std::to_string(pattern) + ",\"schedule_id\":1,\"name\":\"q\"}",
                                  id),
                              L"time_stamp");
  };
  // A stored update must move the time stamp past the one given at creation.
  EXPECT_GT(update(4, p1), t1);
  // No pattern has this id: the answer is an update result with time stamp 0, not an error.
  EXPECT_EQ(update(5, 99999), 0);

  const auto select = [&](int id, int schedule) {
    return Ask(*c,
               "{\"msg\":\"select_schedule_patterns\",\"msg_id\":" + std::to_string(id) +
                   ",\"schedule_id\":" + std::to_string(schedule) + "}",
               id);
  };
  // Schedule 0 stands for every schedule: p1 in schedule 1 and p2 in schedule 2 make two.
  EXPECT_EQ(select(6, 0)[L"patterns"].ArraySize(), 2u);
  const JSON::Value one = select(7, 1);
  ASSERT_EQ(one[L"patterns"].ArraySize(), 1u);
  // Created as "p", so "q" shows that the update reached what a select returns.
  EXPECT_EQ(WireClient::Text(one[L"patterns"][0], L"name"), L"q");
  // A schedule without patterns gives an empty list, unlike the failed query further down.
  EXPECT_EQ(select(8, 3)[L"patterns"].ArraySize(), 0u);
  EXPECT_EQ(
      WireClient::Text(
          Ask(*c, "{\"msg\":\"delete_schedule_pattern\",\"msg_id\":9,\"pattern_id\":" + std::to_string(p2) + "}", 9),
          L"msg"),
      L"ok");
  // Two patterns less p2 leaves p1.
  EXPECT_EQ(select(10, 0)[L"patterns"].ArraySize(), 1u);

  // A failing database: every pattern request says so.
  pg.Exec(db, "alter table schedule_patterns rename to schedule_patterns_gone");
  // The rename makes the service's statements on this table fail while the connection itself stays
  // up.
  EXPECT_EQ(WireClient::Text(create(11, 1), L"txt"), L"Pattern not created");
  EXPECT_EQ(WireClient::Text(Ask(*c, R"({"msg":"delete_schedule_pattern","msg_id":12,"pattern_id":1})", 12), L"txt"),
            L"Failed to delete pattern");
  const JSON::Value failed = select(13, 0);
  EXPECT_EQ(WireClient::Text(failed, L"msg"), L"error");
  EXPECT_EQ(WireClient::Text(failed, L"txt"), L"Database query failed") << Whole(failed);  // not the statement
  // Update has no error text, so a failing database looks the same to the client as the unknown id
  // above.
  EXPECT_EQ(update(14, p1), 0);
}

}  // namespace
}  // namespace VelmarDbService
