// Change pushes under pressure: a subscriber that stops reading while changes stream is closed
// at its connection's send-queue limit and loses its subscriptions; the others get every change
// of theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/testing/process_memory.h"
#include "base/testing/wait_until.h"
#include "dbservice/event_manager.h"
#include "dbservice/testing/block_client.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::BlockClient;
using dbservice_testing::ServiceFixture;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;

using testing_memory::ResidentKiB;

class BlockReliabilityTest : public ServiceFixture {};

TEST_F(BlockReliabilityTest, ASubscriberThatStopsReadingIsClosedAtTheSendQueueLimit) {
  StartService();
  BlockClient slow(port, "slow"), fast(port, "fast");
  slow.Ask(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":0,"plist_type":"Undefined"})");  // all
  // Every eighth change is of schedule 2: the reading subscriber's share, which paces the stream.
  fast.Ask(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":2,"plist_type":"Block"})");
  auto events = brain->GetEventManager();
  ASSERT_EQ(events->SubscriptionCount(), 2u);

  // 2 KB changes: past the 64 MiB limit (and what the kernel buffers) within 40,000 of them.
  constexpr int kEvents = 40000, kShare = kEvents / 8;
  std::atomic<int> got{0};
  std::thread reader([&] {
    std::string text;
    while (got.load() < kShare && fast.wire.Next(text, 30s) == WireClient::State::Message) {
      if (text.find("\"block_change_event\"") != std::string::npos) got.fetch_add(1);
    }
  });
  VelmarDbServiceCommon::ScheduleBlock block;
  block.block_json.assign(2 * 1024, L'x');
  const long baseline = ResidentKiB();
  long peak = baseline;
  for (int i = 0; i < kEvents; ++i) {
    auto e = std::make_shared<VelmarDbServiceCommon::ChangedBlockEvent>();
    e->block = block;
    e->block.block_id = static_cast<uint32_t>(i + 1);
    e->block.schedule_id = i % 8 == 7 ? 2 : 1;
    e->change_type = VelmarDbServiceCommon::ChangeType::Changed;
    events->PostEvent(e);
    // Paced by the reading subscriber, so the event queue itself stays short.
    if (i % 40 == 39) {
      const int due = (i + 1) / 8 - 5;  // delivered in order: the queue holds at most ~40 changes
      ASSERT_TRUE(testing_wait::WaitUntil([&] { return got.load() >= due; }, 30s))
          << "the reading subscriber fell behind for 30 s";
      peak = std::max(peak, ResidentKiB());
    }
  }
  reader.join();
  EXPECT_EQ(got.load(), kShare);
  // The silent one was closed and its subscription went with its session.
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return events->SubscriptionCount() == 1; }))
      << events->SubscriptionCount() << " subscriptions left";
  std::string text;
  WireClient::State state = WireClient::State::Message;
  testing_wait::WaitUntil(
      [&] {
        state = slow.wire.Next(text, 30s);
        return state != WireClient::State::Message;
      },
      60s, 0us);  // Next waits on the socket itself
  EXPECT_EQ(state, WireClient::State::Closed);
  std::printf("RSS baseline %ld KiB, peak %ld KiB (+%ld KiB)\n", baseline, peak, peak - baseline);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The closed connection's 64 MiB queue at most, not the whole stream (about 77 MiB with what
  // each queued packet costs besides its bytes).
  EXPECT_LE(peak - baseline, 80 * 1024);
#endif
}

}  // namespace
}  // namespace VelmarDbService

namespace VelmarDbService {
namespace {

TEST_F(BlockReliabilityTest, HostileBlockTextsAndHugeIdListsLeaveTheServiceServing) {
  pg.Exec(db, "insert into networks (name) values ('n'); insert into schedules (name, network_id) values ('a', 1);");
  StartService();
  BlockClient c(port, "c");
  const auto create = [&](int msgId, const std::string& json) {
    return c.Ask(R"({"msg":"create_schedule_block","msg_id":)" + std::to_string(msgId) +
                 R"(,"schedule_id":1,"block_date_time":1000,"plist_type":"Block","block_json":")" + json + R"("})");
  };
  // A lone surrogate in the block text itself cannot be stored as UTF-8: refused, nothing kept.
  for (const std::string json : {R"(\udc00)", R"(x\ud800y)"})
    EXPECT_EQ(BlockClient::Whole(create(10, json)),
              L"{\"ack_msg_id\":10,\"code\":0,\"msg\":\"error\",\"txt\":\"Block not created\"}")
        << json;
  // Inside the block's JSON the reader leaves a field it cannot convert and goes on.
  EXPECT_EQ(WireClient::Number(create(11, R"({\"root\":{\"DDB_Owner\":\"\\udc00\",\"DDB_ID\":5}})"), L"block_id"), 1);
  EXPECT_EQ(pg.QueryValue(db, "select coalesce(ddb_owner, '<null>') || ' ' || ddb_id from blocks where id = 1"),
            "<null> 5");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(WireClient::Number(create(12, deep), L"block_id"), 2);
  const JSON::Value listed =
      c.Ask(R"({"msg":"select_schedule_blocks_by_ids","msg_id":13,"schedule_id":1,"block_ids":[2]})");
  ASSERT_NE(listed.Find(L"blocks"), nullptr);
  EXPECT_EQ(WireClient::Text((*listed.Find(L"blocks"))[0u], L"block_json").size(), deep.size());

  // A million ids: refused before any work, or the frame is over the listener's cap and the
  // connection goes; either way another client is served.
  std::string ids;
  ids.reserve(8000000);
  for (int i = 1; i <= 1000000; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  const long before = ResidentKiB();
  c.Send(R"({"msg":"delete_schedule_block","msg_id":14,"schedule_id":1,"block_ids":[)" + ids + "]}");
  std::string text;
  const WireClient::State state = c.wire.Next(text, std::chrono::seconds(30));
  if (state == WireClient::State::Message)
    EXPECT_NE(text.find("Too many items"), std::string::npos) << text.substr(0, 200);
  else EXPECT_EQ(state, WireClient::State::Closed);
  std::printf("a million ids: %s, RSS %+ld KiB\n", state == WireClient::State::Message ? "answered" : "closed",
              ResidentKiB() - before);
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "2");
  BlockClient other(port, "other");
  EXPECT_EQ(WireClient::Text(other.Ask(R"({"msg":"select_networks","msg_id":2})"), L"msg"), L"select_networks_result");
}

}  // namespace
}  // namespace VelmarDbService
