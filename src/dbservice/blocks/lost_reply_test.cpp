// Block writes whose answer the database connection loses once the database has stored them
// (a relay drops the database's replies, then resets the connections): the client hears that
// the outcome is unknown, and the service then serves what the database holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/wait_until.h"
#include "dbengine/testing/tcp_relay.h"
#include "dbengine/write_outcome.h"
#include "dbservice/testing/block_client.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::BlockClient;
using dbservice_testing::WireClient;

constexpr int64_t kDay = 10 * 86400000LL;  // a day of its own: neither preloaded nor near now

std::string S(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class LostReplyTest : public dbservice_testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    pg.Exec(db, "insert into networks (name) values ('n'); insert into schedules (name, network_id) values ('a', 1);");
    relay = std::make_unique<testing_db::TcpRelay>(pg.Port());
    StartService(dbservice_testing::LocalServiceConfig(port, db, relay->Port()));
  }

  static std::string Create(int msgId, const std::string& json) {
    return R"({"msg":"create_schedule_block","msg_id":)" + std::to_string(msgId) +
           R"(,"schedule_id":1,"plist_type":"Block","block_date_time":)" + std::to_string(kDay + msgId) +
           R"(,"block_json":")" + json + R"("})";
  }

  // The request's reply, lost on the way back once `stored` counts 1 in the database.
  JSON::Value LoseReply(BlockClient& c, const std::string& request, const std::string& stored) {
    relay->DropReplies();
    c.Send(request);
    EXPECT_TRUE(testing_wait::WaitUntil([&] { return pg.QueryValue(db, stored) == "1"; }))
        << "never stored: " << request;
    relay->Reset();
    relay->Pass();
    return c.Reply(request);
  }

  // The reply once the service has its database again (its check may have missed it meanwhile).
  static JSON::Value Served(BlockClient& c, const std::string& request) {
    JSON::Value reply;
    testing_wait::WaitUntil([&] {
      reply = c.Ask(request);
      return WireClient::Text(reply, L"txt") != L"Database unavailable";
    });
    return reply;
  }

  // "id:json:stamp " for each block, as the service serves the day and as the table holds it.
  static std::string Blocks(const JSON::Value& reply) {
    const JSON::Value* blocks = reply.Type() == JSON::Object ? reply.Find(L"blocks") : nullptr;
    if (blocks == nullptr) return "no blocks: " + S(BlockClient::Whole(reply));
    std::string out;
    for (size_t i = 0; i < blocks->ArraySize(); ++i) {
      const JSON::Value& b = (*blocks)[i];
      out += std::to_string(WireClient::Number(b, L"block_id")) + ":" + S(WireClient::Text(b, L"block_json")) + ":" +
             std::to_string(WireClient::Number(b, L"time_stamp")) + " ";
    }
    return out;
  }
  std::string Day(BlockClient& c) {
    return Blocks(Served(c, R"({"msg":"select_schedule_blocks","msg_id":50,"schedule_id":1,"plist_type":"Block",)"
                            R"("datetime_from":)" +
                                std::to_string(kDay) + R"(,"datetime_to":)" + std::to_string(kDay + 86400000) + "}"));
  }
  std::string Table() {
    return pg.QueryValue(db,
                         "select coalesce(string_agg(id || ':' || block_json || ':' || stamp || ' ', '' "
                         "order by block_time, id), '') from blocks");
  }
  static void ExpectUnknown(const JSON::Value& reply) {
    EXPECT_EQ(WireClient::Text(reply, L"msg"), L"error") << S(BlockClient::Whole(reply));
    EXPECT_EQ(WireClient::Text(reply, L"txt"), DbEngine::kOutcomeUnknown) << S(BlockClient::Whole(reply));
  }

  std::unique_ptr<testing_db::TcpRelay> relay;
};

TEST_F(LostReplyTest, ACreateOfUnknownOutcomeLeavesItsDayToBeReadAgain) {
  BlockClient c(port, "ed");
  ASSERT_EQ(WireClient::Text(c.Ask(Create(2, "first")), L"msg"), L"create_schedule_block_result");
  ASSERT_EQ(Day(c), Table());  // the day is cached now
  ExpectUnknown(LoseReply(c, Create(3, "second"), "select count(*) from blocks where block_json = 'second'"));
  EXPECT_EQ(Day(c), Table()) << "the day is served without the block the database holds";
}

TEST_F(LostReplyTest, AnEditOfUnknownOutcomeLeavesTheBlockToBeReadAgain) {
  BlockClient c(port, "ed");
  const JSON::Value created = c.Ask(Create(2, "v1"));
  const std::string id = std::to_string(WireClient::Number(created, L"block_id"));
  const std::string stamp = std::to_string(WireClient::Number(created, L"time_stamp"));
  ASSERT_EQ(Day(c), Table());
  ExpectUnknown(
      LoseReply(c,
                R"({"msg":"end_edit_schedule_block_request","msg_id":3,"blocks":[{"schedule_id":1,"block_id":)" + id +
                    R"(,"block_date_time":)" + std::to_string(kDay + 2) +
                    R"(,"plist_type":"Block","block_json":"v2","time_stamp":)" + stamp + "}]}",
                "select count(*) from blocks where block_json = 'v2'"));
  const std::string table = Table();
  EXPECT_EQ(Day(c), table) << "the day is served with the block as it was";
  EXPECT_EQ(Blocks(Served(
                c, R"({"msg":"select_schedule_blocks_by_ids","msg_id":4,"schedule_id":1,"block_ids":[)" + id + "]}")),
            table);
  // An editor who begins from the old copy is told it changed, and gets the stored one.
  const JSON::Value begun = Served(c, R"({"msg":"can_edit_schedule_block_request","msg_id":5,"blocks_info":[)"
                                      R"({"schedule_id":1,"block_id":)" +
                                          id + R"(,"time_stamp":)" + stamp + "}]}");
  const JSON::Value* results = begun.Type() == JSON::Object ? begun.Find(L"block_results") : nullptr;
  ASSERT_TRUE(results != nullptr && results->ArraySize() == 1) << S(BlockClient::Whole(begun));
  EXPECT_EQ(WireClient::Text((*results)[0u], L"result"), L"SuccessBlockWasChanged");
  const JSON::Value* block = (*results)[0u].Find(L"block");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(WireClient::Text(*block, L"block_json"), L"v2");
}

}  // namespace
}  // namespace VelmarDbService
