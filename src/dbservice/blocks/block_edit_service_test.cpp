// Edit locks, subscriptions and the service state through the running service: a held block
// passes to the waiting client when its holder stores, cancels, disconnects or logs in again;
// leaving the Active state ends the subscriptions and empties the block cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/wait_until.h"
#include "dbservice/blocks/schedule_manager.h"
#include "dbservice/testing/block_client.h"
#include "dbservice/testing/service_fixture.h"
#include "redundancy/redundancy_events.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::BlockClient;
using dbservice_testing::ServiceFixture;
using dbservice_testing::WireClient;
using Redundancy::ServicesControl;

std::string S(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class BlockEditServiceTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    pg.Exec(db,
            "insert into networks (name) values ('North');"
            "insert into schedules (name, network_id) values ('N1', 1);");
  }

  // Block 1 of schedule 1 at 1000 ms; its stamp.
  int64_t CreateBlock(BlockClient& c) {
    const JSON::Value r = c.Ask(
        R"({"msg":"create_schedule_block","msg_id":90,"schedule_id":1,"block_date_time":1000,"plist_type":"Block","block_json":"v1"})");
    EXPECT_EQ(WireClient::Number(r, L"block_id"), 1) << S(BlockClient::Whole(r));
    return WireClient::Number(r, L"time_stamp");
  }
  static std::string Begin(int msgId, int64_t stamp) {
    return R"({"msg":"can_edit_schedule_block_request","msg_id":)" + std::to_string(msgId) +
           R"(,"blocks_info":[{"schedule_id":1,"block_id":1,"time_stamp":)" + std::to_string(stamp) + "}]}";
  }
  static std::string End(int msgId, const std::string& json) {
    return R"({"msg":"end_edit_schedule_block_request","msg_id":)" + std::to_string(msgId) +
           R"(,"blocks":[{"schedule_id":1,"block_id":1,"block_date_time":1000,"plist_type":"Block","block_json":")" +
           json + R"(","time_stamp":0}]})";
  }
  // The result of block 1 in a "can_edit_schedule_block_result".
  static std::wstring BeginResult(const JSON::Value& reply) {
    const JSON::Value* results = reply.Type() == JSON::Object ? reply.Find(L"block_results") : nullptr;
    if (results == nullptr || results->ArraySize() != 1) return L"<" + BlockClient::Whole(reply) + L">";
    return WireClient::Text((*results)[0u], L"result");
  }
  const BlockEditQueue& Locks() { return brain->GetScheduleManager()->EditLocks(); }
  // Until the second editor waits for block 1.
  void WaitForWaiter() {
    ASSERT_TRUE(testing_wait::WaitUntil([this] { return Locks().WaitingCount(1) == 1; })) << "nobody waits for block 1";
  }
  // A new block 1 that `holder` holds (request 2) and `waiter` waits for (request 3); its stamp.
  int64_t HoldWhileOtherWaits(BlockClient& holder, BlockClient& waiter) {
    const int64_t stamp = CreateBlock(holder);
    EXPECT_EQ(BeginResult(holder.Ask(Begin(2, stamp))), L"Success");
    waiter.Send(Begin(3, stamp));
    WaitForWaiter();
    return stamp;
  }
  void ServiceState(ServicesControl state) {
    Redundancy::RedundancyStateInfo now, before;
    now.selfState = state;
    brain->FireAsyncEvent(std::make_shared<Redundancy::ServerOperationStateChangedEvent>(now, before));
    brain->DoVoidFuncSync([] {});
  }
};

TEST_F(BlockEditServiceTest, TheWaiterGetsTheStoredBlockWhenTheHolderStores) {
  StartService();
  BlockClient a(port, "a"), b(port, "b");
  const int64_t stamp = HoldWhileOtherWaits(a, b);
  const JSON::Value stored = a.Ask(End(4, "v2"));
  const JSON::Value* results = stored.Find(L"blocks");
  ASSERT_NE(results, nullptr) << S(BlockClient::Whole(stored));
  const int64_t newStamp = WireClient::Number((*results)[0u], L"time_stamp");
  EXPECT_GT(newStamp, stamp);
  EXPECT_EQ(BlockClient::Whole((*results)[0u]),
            L"{\"block_id\":1,\"result\":true,\"time_stamp\":" + std::to_wstring(newStamp) + L"}");
  // B's copy is stale: it gets the block as stored.
  const JSON::Value reply = b.Reply(Begin(3, stamp));
  EXPECT_EQ(BeginResult(reply), L"SuccessBlockWasChanged");
  const JSON::Value& block = *(*reply.Find(L"block_results"))[0u].Find(L"block");
  EXPECT_EQ(WireClient::Text(block, L"block_json"), L"v2");
  EXPECT_EQ(WireClient::Number(block, L"time_stamp"), newStamp);
  EXPECT_EQ(Locks().LockedCount(), 1u);
  // B stores without a change of hands in between; then nothing is held.
  EXPECT_NE(BlockClient::Whole(b.Ask(End(5, "v3"))).find(L"\"result\":true"), std::wstring::npos);
  EXPECT_EQ(Locks().LockedCount(), 0u);
  EXPECT_EQ(pg.QueryValue(db, "select block_json from blocks where id = 1"), "v3");
}

TEST_F(BlockEditServiceTest, TheWaiterGetsTheBlockWhenTheHolderLeavesOrIsOverridden) {
  StartService();
  {
    BlockClient maker(port, "maker");
    CreateBlock(maker);
  }
  for (const std::string how : {"disconnect", "login again", "cancel by another"}) {
    SCOPED_TRACE(how);
    BlockClient b(port, "b-" + how);
    auto a = std::make_unique<BlockClient>(port, "a-" + how);
    EXPECT_EQ(BeginResult(a->Ask(Begin(2, 0))), L"SuccessBlockWasChanged");  // stamp 0 is stale
    b.Send(Begin(3, 0));
    WaitForWaiter();
    std::unique_ptr<BlockClient> again;
    if (how == "disconnect") {
      a.reset();
    } else if (how == "login again") {
      again = std::make_unique<BlockClient>(port, "a-" + how);  // same id, new connection
    } else {
      BlockClient c(port, "operator");
      c.Ask(R"({"msg":"cancel_edit_schedule_block_request","msg_id":4,"block_id":1})");
    }
    EXPECT_EQ(BeginResult(b.Reply(Begin(3, 0))), L"SuccessBlockWasChanged");
    EXPECT_EQ(Locks().LockedCount(), 1u);
    EXPECT_EQ(Locks().WaitingCount(1), 0u);
    b.Ask(R"({"msg":"cancel_edit_schedule_block_request","msg_id":5,"block_id":1})");
    EXPECT_EQ(Locks().LockedCount(), 0u);
  }
}

// A waiting begin parks its request, not one of the ten workers: with ten editors waiting an
// eleventh client is served, and each editor's later request is answered after its begin.
TEST_F(BlockEditServiceTest, TenWaitingEditorsLeaveTheWorkersToOthers) {
  StartService();
  BlockClient holder(port, "holder");
  const int64_t stamp = CreateBlock(holder);
  EXPECT_EQ(BeginResult(holder.Ask(Begin(2, stamp))), L"Success");
  const auto select = [](int msgId) {
    return R"({"msg":"select_schedule_blocks","msg_id":)" + std::to_string(msgId) +
           R"(,"schedule_id":1,"plist_type":"Block","datetime_from":0,"datetime_to":86400000})";
  };
  std::vector<std::unique_ptr<BlockClient>> editors;
  for (int i = 0; i < 10; ++i) {
    editors.push_back(std::make_unique<BlockClient>(port, "editor" + std::to_string(i)));
    editors.back()->Send(Begin(3, stamp));
    editors.back()->Send(select(4));  // queued behind its own waiting begin
  }
  ASSERT_TRUE(testing_wait::WaitUntil([this] { return Locks().WaitingCount(1) == 10; })) << "the ten never all waited";
  BlockClient other(port, "other");
  const JSON::Value blocks = other.Ask(select(5));
  ASSERT_NE(blocks.Find(L"blocks"), nullptr) << S(BlockClient::Whole(blocks));
  EXPECT_EQ(blocks[L"blocks"].ArraySize(), 1u);
  EXPECT_EQ(Locks().WaitingCount(1), 10u) << "served only after the waits ended";
  // Each cancel passes the block on to the next in the queue; the eleventh frees it.
  for (int i = 0; i < 11; ++i) other.Ask(R"({"msg":"cancel_edit_schedule_block_request","msg_id":6,"block_id":1})");
  EXPECT_EQ(Locks().LockedCount(), 0u);
  // The next reply on the wire, pushes skipped; undefined after the deadline.
  const auto nextReply = [](BlockClient& c) {
    for (;;) {
      JSON::Value v = c.wire.Receive(std::chrono::seconds(20));
      if (v.Type() != JSON::Object || v.Find(L"ack_msg_id") != nullptr) return v;
    }
  };
  for (auto& editor : editors) {
    const JSON::Value first = nextReply(*editor);
    EXPECT_EQ(WireClient::Number(first, L"ack_msg_id"), 3) << S(BlockClient::Whole(first));
    EXPECT_EQ(BeginResult(first), L"Success");
    const JSON::Value second = nextReply(*editor);
    EXPECT_EQ(WireClient::Number(second, L"ack_msg_id"), 4) << S(BlockClient::Whole(second));
  }
}

// The service stops while a begin is parked and its client is still connected: the parked
// request is dropped, nothing waits for it and nothing runs after the pool is gone.
TEST_F(BlockEditServiceTest, AStopWithAParkedBeginEndsCleanly) {
  StartService();
  BlockClient holder(port, "holder"), editor(port, "editor");
  HoldWhileOtherWaits(holder, editor);
  editor.Send(R"({"msg":"select_networks","msg_id":4})");  // queued behind the parked begin
  StopService();
}

TEST_F(BlockEditServiceTest, OnlyPreloadedBlocksCanBeEditedBeforeAnySelect) {
  // Editing reads the cache only: what the start-up preload brought is editable at once, the rest
  // only after a select loaded it. Preloaded: the active period (7 days back, 30 ahead) and the
  // first UTC day of 1970.
  const char* insert = "insert into blocks (schedule_id, block_time, block_json, plist_type, stamp) values ";
  pg.Exec(db, std::string(insert) +
                  "(1, (now() at time zone 'utc') - interval '6 days', 'in', 1, nextval('stamp_seq')),"
                  "(1, (now() at time zone 'utc') - interval '8 days', 'before', 1, nextval('stamp_seq')),"
                  "(1, (now() at time zone 'utc') + interval '29 days', 'ahead', 1, nextval('stamp_seq')),"
                  "(1, (now() at time zone 'utc') + interval '31 days', 'beyond', 1, nextval('stamp_seq')),"
                  "(1, timestamp '1970-01-01 23:59:59', 'first day', 1, nextval('stamp_seq')),"
                  "(1, timestamp '1970-01-02 00:00:00', 'second day', 1, nextval('stamp_seq'))");
  StartService();
  BlockClient c(port, "c");
  const std::vector<std::wstring> expected{L"SuccessBlockWasChanged", L"Fail", L"SuccessBlockWasChanged", L"Fail",
                                           L"SuccessBlockWasChanged", L"Fail"};
  for (int id = 1; id <= 6; ++id) {
    const std::string begin = R"({"msg":"can_edit_schedule_block_request","msg_id":)" + std::to_string(10 + id) +
                              R"(,"blocks_info":[{"schedule_id":1,"block_id":)" + std::to_string(id) +
                              R"(,"time_stamp":0}]})";
    EXPECT_EQ(BeginResult(c.Ask(begin)), expected[id - 1]) << "block " << id;
    c.Ask(R"({"msg":"cancel_edit_schedule_block_request","msg_id":20,"block_id":)" + std::to_string(id) + "}");
  }
}

TEST_F(BlockEditServiceTest, AStoreWithoutBeginOfAnUncachedBlockIsAnnouncedAndNotCached) {
  // 1970-01-03: outside both preloads, so the cache does not hold it.
  pg.Exec(db,
          "insert into blocks (schedule_id, block_time, block_json, plist_type, stamp) values "
          "(1, timestamp '1970-01-03 00:00:00', 'v1', 1, nextval('stamp_seq'))");
  StartService();
  BlockClient sub(port, "sub"), ed(port, "ed");
  sub.Ask(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":1,"plist_type":"Block"})");
  const JSON::Value stored =
      ed.Ask(R"({"msg":"end_edit_schedule_block_request","msg_id":3,"blocks":[{"schedule_id":1,"block_id":1,)"
             R"("block_date_time":172800000,"plist_type":"Block","block_json":"v2","time_stamp":12345}]})");
  const JSON::Value* results = stored.Find(L"blocks");
  ASSERT_NE(results, nullptr) << S(BlockClient::Whole(stored));
  const int64_t stamp = WireClient::Number((*results)[0u], L"time_stamp");
  EXPECT_EQ(BlockClient::Whole((*results)[0u]),
            L"{\"block_id\":1,\"result\":true,\"time_stamp\":" + std::to_wstring(stamp) + L"}");
  const JSON::Value push = sub.NextPush();
  EXPECT_EQ(WireClient::Text(push, L"change_type"), L"Changed") << S(BlockClient::Whole(push));
  EXPECT_EQ(WireClient::Number(*push.Find(L"block"), L"time_stamp"), stamp);
  EXPECT_EQ(WireClient::Text(*push.Find(L"block"), L"block_json"), L"v2");
  // Not added: a begin still finds nothing to edit until a select loads it.
  EXPECT_EQ(BeginResult(ed.Ask(Begin(4, stamp))), L"Fail");
}

// Stamps are unsigned 64-bit: a client's stamp above 2^63-1 used to make the request unreadable,
// so it got no reply at all.
TEST_F(BlockEditServiceTest, StampsAboveTheSignedRangeAreAnswered) {
  StartService();
  BlockClient ed(port, "ed");
  CreateBlock(ed);
  const std::string max = "18446744073709551615";
  EXPECT_EQ(BeginResult(ed.Ask(R"({"msg":"can_edit_schedule_block_request","msg_id":3,"blocks_info":[)"
                               R"({"schedule_id":1,"block_id":1,"time_stamp":)" +
                               max + "}]}")),
            L"SuccessBlockWasChanged");
  const JSON::Value stored =
      ed.Ask(R"({"msg":"end_edit_schedule_block_request","msg_id":4,"blocks":[{"schedule_id":1,"block_id":1,)"
             R"("block_date_time":1000,"plist_type":"Block","block_json":"v2","time_stamp":)" +
             max + "}]}");
  const JSON::Value* results = stored.Find(L"blocks");
  ASSERT_NE(results, nullptr) << S(BlockClient::Whole(stored));
  const int64_t stamp = WireClient::Number((*results)[0u], L"time_stamp");
  EXPECT_GT(stamp, 0);
  EXPECT_EQ(BlockClient::Whole((*results)[0u]),
            L"{\"block_id\":1,\"result\":true,\"time_stamp\":" + std::to_wstring(stamp) + L"}");
  EXPECT_EQ(BeginResult(ed.Ask(Begin(5, stamp))), L"Success");
}

TEST_F(BlockEditServiceTest, LeavingActiveEndsSubscriptionsAndEachStateChangeEmptiesTheCache) {
  StartService();
  BlockClient sub(port, "sub"), ed(port, "ed");
  CreateBlock(ed);
  const std::string select =
      R"({"msg":"select_schedule_blocks","msg_id":7,"schedule_id":1,"plist_type":"Block","datetime_from":0,"datetime_to":86400000})";
  const auto cachedText = [&] {
    const JSON::Value r = ed.Ask(select);
    const JSON::Value* blocks = r.Find(L"blocks");
    return blocks && blocks->ArraySize() >= 1 ? S(WireClient::Text((*blocks)[0u], L"block_json")) : "<none>";
  };
  EXPECT_EQ(cachedText(), "v1");
  pg.Exec(db, "update blocks set block_json = 'v2'");
  EXPECT_EQ(cachedText(), "v1");  // served by the cache

  sub.Ask(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":1,"plist_type":"Block"})");
  ServiceState(ServicesControl::Standby);
  EXPECT_EQ(WireClient::Text(sub.NextPush(), L"msg"), L"redundancy_state_changed_event");
  EXPECT_EQ(cachedText(), "v2");  // emptied
  // The witness subscribes after the change; once it has the push, a push to sub was posted too.
  BlockClient witness(port, "witness");
  witness.Ask(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":1,"plist_type":"Block"})");
  ed.Ask(
      R"({"msg":"create_schedule_block","msg_id":8,"schedule_id":1,"block_date_time":2000,"plist_type":"Block","block_json":"w"})");
  EXPECT_EQ(WireClient::Text(witness.NextPush(), L"msg"), L"block_change_event");
  sub.Ask(R"({"msg":"select_networks","msg_id":9})");
  for (const auto& p : sub.pushes)
    EXPECT_NE(WireClient::Text(p, L"msg"), L"block_change_event") << S(BlockClient::Whole(p));

  pg.Exec(db, "update blocks set block_json = 'v3' where id = 1");
  ServiceState(ServicesControl::Active);
  EXPECT_EQ(cachedText(), "v3");
  pg.Exec(db, "update blocks set block_json = 'v4' where id = 1");
  ServiceState(ServicesControl::Active);  // no change: the cache stays
  EXPECT_EQ(cachedText(), "v3");
}

}  // namespace
}  // namespace VelmarDbService
