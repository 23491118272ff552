// A stop under load: what was stored was answered, what was answered was stored, and a stop
// during a held table lock ends within its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/testing/wait_until.h"
#include "dbengine/testing/lock_holder.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::WireClient;
using Clock = std::chrono::steady_clock;

// Adds the one network and the one schedule that a block needs, and lets each test choose how long
// a stop may take.
class ServiceStopTest : public dbservice_testing::ServiceFixture {
 protected:
  // The base set-up comes first because the rows go into the database it prepares. Both ids are
  // taken to be 1: the schedule names network 1, and Create names schedule 1.
  void SetUp() override {
    ServiceFixture::SetUp();
    pg.Exec(db, "insert into networks (name) values ('n'); insert into schedules (name, network_id) values ('a', 1);");
  }
  void Start(uint32_t stopTimeoutMs) {
    auto cfg = Config();
    cfg->StopTimeoutMs = stopTimeoutMs;
    StartService(cfg);
  }
  // The mark travels as the block's JSON text, so a stored row can be traced back to the request
  // that made it.
  static std::string Create(int msgId, const std::string& mark) {
    return R"({"msg":"create_schedule_block","msg_id":)" + std::to_string(msgId) +
           R"(,"schedule_id":1,"block_date_time":1000,"plist_type":"Block","block_json":")" + mark + R"("})";
  }
};

TEST_F(ServiceStopTest, EveryStoredWriteIsAnsweredAndEveryAnsweredWriteStored) {
  Start(5000);
  // 8 clients with 40 creates each make 320 requests, enough that the stop falls in the middle of
  // the work.
  constexpr int kClients = 8, kRequests = 40;
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(LoggedIn("w" + std::to_string(c)));
  // Each client sends all its creates at once: most wait in its queue when the stop comes.
  for (int c = 0; c < kClients; ++c) {
    std::string burst;
    for (int r = 0; r < kRequests; ++r) {
      burst += Create(100 + r, "m" + std::to_string(c) + "-" + std::to_string(r));
      // Messages are separated by a zero byte. It is built as a one-character string because
      // appending the literal "\0" would add nothing.
      burst += std::string(1, '\0');
    }
    clients[c]->SendBytes(burst);
  }
  std::set<std::string> answered;
  // Rebuilds the mark from the reply's id: an answer to id 107 on client 3 becomes "m3-7". Errors
  // and pushes are ignored, so only confirmed creates count as answered.
  const auto take = [&](int c, const std::string& text) {
    JSON::Value reply;
    JSON::Value::Parse(text, reply);
    if (WireClient::Text(reply, L"msg") == L"create_schedule_block_result")
      answered.insert("m" + std::to_string(c) + "-" + std::to_string(WireClient::Number(reply, L"ack_msg_id") - 100));
  };
  // Stop once the first reply shows the service at work.
  std::string first;
  ASSERT_EQ(clients[0]->Next(first), WireClient::State::Message);
  take(0, first);
  StopService();
  // Replies sent before the connections closed can still be read after the stop, and each must be
  // counted before the sets are compared.
  for (int c = 0; c < kClients; ++c) {
    std::string text;
    while (clients[c]->Next(text, std::chrono::seconds(5)) == WireClient::State::Message) take(c, text);
  }
  // string_agg gives null for an empty table, which coalesce turns into an empty text. The marks
  // hold no spaces, so a space can separate them.
  const std::string rows = pg.QueryValue(db, "select coalesce(string_agg(block_json, ' ' order by block_json), '') from blocks");
  std::set<std::string> stored;
  for (size_t at = 0; at < rows.size();) {
    // The last mark has no space after it: find gives npos and min cuts it to the text's length.
    // For "m0-0 m0-1" the ends are 4 and 9.
    const size_t end = std::min(rows.find(' ', at), rows.size());
    stored.insert(rows.substr(at, end - at));
    at = end + 1;
  }
  std::cout << stored.size() << " of " << kClients * kRequests << " creates stored\n";
  // Equality checks both directions at once: a row without an answer and an answer without a row
  // both fail.
  EXPECT_EQ(stored, answered);
  EXPECT_LT(stored.size(), static_cast<size_t>(kClients * kRequests)) << "the stop came after all the work";
}

TEST_F(ServiceStopTest, StopDuringAHeldTableLockEndsWithinTheBound) {
  constexpr int kBoundMs = 300;
  Start(kBoundMs);
  auto client = LoggedIn("w");
  // The lock belongs to a transaction that stays open until the commit near the end, so the create
  // cannot finish by itself.
  testing_pg::LockHolder holder(pg, db);
  ASSERT_NO_FATAL_FAILURE(holder.Exec("begin; lock table blocks in access exclusive mode"));
  client->Send(Create(5, "locked"));
  // Wait until the insert waits on the lock.
  ASSERT_TRUE(testing_wait::WaitUntil(
      [&] { return pg.QueryValue(db, "select count(*) from pg_stat_activity where wait_event_type = 'Lock'") != "0"; },
      testing_wait::kPatience, std::chrono::milliseconds(10)))
      << "the create never waited on the lock";

  const auto start = Clock::now();
  StopService();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::cout << "the stop took " << took.count() << " ms\n";
  // The second on top of the bound leaves room for the rest of the shutdown on a slow machine: 300
  // ms allowed, under 1300 ms accepted.
  EXPECT_LT(took.count(), kBoundMs + 1000);
  // The cancelled create answers its failure before the connection closes (pushes read past).
  JSON::Value reply;
  do {
    reply = client->Receive(std::chrono::seconds(5));
  } while (reply.Type() == JSON::Object && !reply.Find(L"ack_msg_id"));
  EXPECT_EQ(WireClient::Text(reply, L"msg"), L"error") << reply.GetString();
  EXPECT_EQ(WireClient::Number(reply, L"ack_msg_id"), 5);
  // The lock has to go first, since even the count below would wait on an access exclusive lock.
  holder.Exec("commit");
  // A create answered with an error must not have left a row.
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "0");
}

}  // namespace
}  // namespace VelmarDbService
