// The block requests through the running service over a fresh database: replies compared
// whole, the pushes of subscribed clients, the request limits and the error replies.
#include "dbservice/requests/schedule_requests.h"
#include "dbengine/testing/lock_holder.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "base/testing/wait_until.h"
#include "dbservice/blocks/schedule_manager.h"
#include "dbservice/testing/block_client.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::BlockClient;
using dbservice_testing::ServiceFixture;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;

// Each wide character is cut down to one char, so only ASCII text comes through whole. The results
// go into failure messages and into comparisons where both sides pass through here.
std::string S(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// SetUp runs the base fixture first, because the inserts need its database and tables. The inserts
// then give the tests network 1 and schedules 1 and 2, ids that later requests use as literals.
// The service is not started here: each test calls StartService itself, so that it can first
// install a trigger or change the configuration.
class BlockRequestTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    pg.Exec(db,
            "insert into networks (name) values ('North');"
            "insert into schedules (name, network_id) values ('N1', 1), ('N2', 1);");
  }

  // The json argument is pasted between quotes as it stands, so the caller must escape it already:
  // an inner quote has to arrive as a backslash and a quote, as the DDB and ELEM blocks below do.
  static std::string Create(int msgId, int schedule, int64_t time, const std::string& json) {
    return R"({"msg":"create_schedule_block","msg_id":)" + std::to_string(msgId) + R"(,"schedule_id":)" +
           std::to_string(schedule) + R"(,"block_date_time":)" + std::to_string(time) +
           R"(,"plist_type":"Block","block_json":")" + json + R"("})";
  }
  // The name picks between the full select and the info select, which take the same fields. The
  // bounds are written unchecked, so a test can send a reversed or overlong period.
  static std::string Select(const char* name, int msgId, int schedule, int64_t from, int64_t to) {
    return std::string(R"({"msg":")") + name + R"(","msg_id":)" + std::to_string(msgId) + R"(,"schedule_id":)" +
           std::to_string(schedule) + R"(,"plist_type":"Block","datetime_from":)" + std::to_string(from) +
           R"(,"datetime_to":)" + std::to_string(to) + "}";
  }
};

// The text of a block as the service writes it.
std::wstring BlockText(int64_t id, int schedule, int64_t time, const std::wstring& json, int64_t stamp,
                       const std::wstring& ddb = L"") {
  // Replies are compared as text, so the members must stand in the order the service writes them,
  // which is alphabetical. The json is the escaped form. The ddb part goes in verbatim between
  // block_json and deleted, so it must be empty or end with a comma.
  return L"{\"block_date_time\":" + std::to_wstring(time) + L",\"block_id\":" + std::to_wstring(id) +
         L",\"block_json\":\"" + json + L"\"," + ddb + L"\"deleted\":false,\"plist_type\":\"Block\",\"schedule_id\":" +
         std::to_wstring(schedule) + L",\"time_stamp\":" + std::to_wstring(stamp) + L"}";
}

// The ack is the msg_id of the refused request. The code stays 0 for all the errors tested here,
// so the text is what tells them apart.
std::wstring Error(int ack, const std::wstring& text) {
  return L"{\"ack_msg_id\":" + std::to_wstring(ack) + L",\"code\":0,\"msg\":\"error\",\"txt\":\"" + text + L"\"}";
}

std::wstring Ok(int ack) { return L"{\"ack_msg_id\":" + std::to_wstring(ack) + L",\"msg\":\"ok\"}"; }

// The subscriber is the handle_id that the subscribe reply gave, not a client number; one client
// with two subscriptions can tell by it which of them a push belongs to.
std::wstring Push(const std::wstring& block, const wchar_t* change, int subscriber) {
  return L"{\"block\":" + block + L",\"change_type\":\"" + change +
         L"\",\"client_id\":\"\",\"msg\":\"block_change_event\",\"subscriber_id\":" + std::to_wstring(subscriber) +
         L"}";
}

// Several blocks are passed as one string, already joined with commas and in the expected order,
// so a wrong order fails the comparison just as a wrong block does.
std::wstring Blocks(int ack, const wchar_t* msg, const std::wstring& blocks) {
  return L"{\"ack_msg_id\":" + std::to_wstring(ack) + L",\"blocks\":[" + blocks + L"],\"client_id\":\"\",\"msg\":\"" +
         msg + L"\"}";
}

// Block times are in milliseconds: 24 * 60 * 60 * 1000 = 86400000.
constexpr int64_t kDay = 86400000;
// Ends with a comma because BlockText puts it in front of the deleted member. It fits a block
// whose root holds DDB_ID 7 and DDB_Owner "ow".
const std::wstring kDdb = L"\"ddb_id\":7,\"ddb_owner\":\"ow\",";

// A select reply joined from the cached texts is byte for byte what the reply holding the
// blocks writes: escapes, characters past the basic plane, optional members, no blocks at all.
TEST(SelectReplyTextTest, EqualsTheReplyWrittenWhole) {
  using VelmarDbServiceCommon::ScheduleBlock;
  // The fifth block gets nothing beyond the common fields set in the loop, so it covers a block
  // whose json is empty and whose optional members are unset.
  std::vector<ScheduleBlock> blocks(5);
  blocks[0].block_json = L"{\"root\":{\"ELEM\":[\"a\\b\"]}}";
  // The last character is half of a surrogate pair standing alone. It is appended as a number
  // because a universal character name in a literal may not denote a surrogate.
  blocks[1].block_json = std::wstring(L"tab\tnl\nctl\x01\x1f del\x7f \u00e9\u4e2d\U0001F600 \u2028/") + wchar_t(0xDC00);
  blocks[1].ddb_owner = L"own\"er";
  blocks[1].ddb_id = 7;
  blocks[2].block_json = L"x";
  blocks[2].pattern_id = 3;
  blocks[2].total_elems = 12;
  blocks[2].deleted = true;
  blocks[3].block_json = std::wstring(3000, L'e');
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].block_id = static_cast<uint32_t>(i + 1);
    blocks[i].schedule_id = 2;
    // The times run -5, 995, 1995, 2995, 3995, so a negative number is written too; the time stamp
    // below needs more than 32 bits.
    blocks[i].block_date_time = -5 + static_cast<int64_t>(i) * 1000;
    blocks[i].time_stamp = 1ull << 40;
  }
  // With no block and with one there is no separating comma, with five there are four; a mistake
  // in joining shows in one of these cases.
  for (size_t count : {size_t{0}, size_t{1}, blocks.size()}) {
    Network::JsonMsgScheduleBlockSelectResult whole;
    whole.AckMsgId = 9;
    // The client id itself contains something like an empty block list. A join that looked for the
    // place of the blocks by a loose text search could stop here instead of at the real list.
    whole.ClientId = L"c\"blocks\":[]";
    // Copied before any block is added, so the joined reply keeps an empty list and its blocks can
    // come from the texts alone.
    Network::JsonMsgScheduleBlockSelectResult joined = whole;
    std::vector<std::shared_ptr<const std::string>> texts;
    for (size_t i = 0; i < count; ++i) {
      whole.blocks.push_back(blocks[i]);
      texts.push_back(MakeBlockText(blocks[i]));
    }
    Network::Packet packet(0);
    ASSERT_TRUE(whole.ToPacket(packet, false).IsOk());
    // The packet's data is one byte longer than the reply text, so the last byte is left out of
    // the comparison.
    const std::string expected(packet.GetDataPtr(), packet.GetDataSize() - 1);
    EXPECT_EQ(SelectReplyText(joined, texts), expected) << count << " blocks";
  }
}

TEST_F(BlockRequestTest, CreateSelectAndThePushOfASubscriber) {
  StartService();
  BlockClient sub(port, "sub"), ed(port, "ed");
  // The handle 1 given here is the subscriber_id expected in the pushes below, and the handle that
  // the other client tries in vain to end.
  EXPECT_EQ(
      BlockClient::Whole(sub.Ask(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":1,"plist_type":"Block"})")),
      L"{\"ack_msg_id\":2,\"client_id\":\"\",\"handle_id\":1,\"msg\":\"subscribe_result\"}");
  // Another schedule's subscription hears nothing of schedule 1.
  sub.Ask(R"({"msg":"subscribe_request","msg_id":3,"schedule_id":2,"plist_type":"Block"})");
  // Another client cannot end it: "ok", and the pushes below still come.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(R"({"msg":"unsubscribe_request","msg_id":2,"handle_id":1})")), Ok(2));

  const JSON::Value created = ed.Ask(Create(3, 1, kDay, R"({\"root\":{\"DDB_ID\":7,\"DDB_Owner\":\"ow\"}})"));
  // The service chooses the time stamp, so it is read from the reply and built into the expected
  // texts; the push and the selects must then carry the very same number.
  const int64_t stamp = WireClient::Number(created, L"time_stamp");
  EXPECT_GT(stamp, 0);
  EXPECT_EQ(BlockClient::Whole(created),
            L"{\"ack_msg_id\":3,\"block_id\":1,\"msg\":\"create_schedule_block_result\","
            L"\"time_stamp\":" +
                std::to_wstring(stamp) + L"}");
  const std::wstring block =
      BlockText(1, 1, kDay, L"{\\\"root\\\":{\\\"DDB_ID\\\":7,\\\"DDB_Owner\\\":\\\"ow\\\"}}", stamp, kDdb);
  // Waiting for the push here keeps the order known: the next push taken from this client belongs
  // to the second block.
  EXPECT_EQ(BlockClient::Whole(sub.NextPush()), Push(block, L"Created", 1));

  // A second block earlier in the period: selects answer in time order.
  const int64_t stamp2 = WireClient::Number(ed.Ask(Create(4, 1, kDay - 1, "{}")), L"time_stamp");
  const std::wstring block2 = BlockText(2, 1, kDay - 1, L"{}", stamp2);
  EXPECT_EQ(BlockClient::Whole(sub.NextPush()), Push(block2, L"Created", 1));
  // Block 2 lies one millisecond before block 1, so it comes first although its id is higher; an
  // answer in id order would fail here.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(Select("select_schedule_blocks", 5, 1, 0, 2 * kDay))),
            Blocks(5, L"select_schedule_block_result", block2 + L"," + block));
  // The info select empties block_json but keeps the other members, ddb_id and ddb_owner included,
  // and has its own reply name.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(Select("select_schedule_blocks_info", 6, 1, 0, 2 * kDay))),
            Blocks(6, L"select_schedule_blocks_info_result",
                   BlockText(2, 1, kDay - 1, L"", stamp2) + L"," + BlockText(1, 1, kDay, L"", stamp, kDdb)));
  // The info select left the cached texts alone.
  EXPECT_EQ(BlockClient::Whole(
                ed.Ask(R"({"msg":"select_schedule_blocks_by_ids","msg_id":7,"schedule_id":1,"block_ids":[1,99,2]})")),
            Blocks(7, L"select_schedule_block_result", block + L"," + block2));
  // From > to, and a period where nothing is: empty lists, not errors.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(Select("select_schedule_blocks", 8, 1, 2 * kDay, 0))),
            Blocks(8, L"select_schedule_block_result", L""));
  EXPECT_EQ(BlockClient::Whole(ed.Ask(Select("select_schedule_blocks", 9, 1, 5 * kDay, 6 * kDay))),
            Blocks(9, L"select_schedule_block_result", L""));

  EXPECT_EQ(
      BlockClient::Whole(ed.Ask(
          R"({"msg":"select_schedule_ddb_block","msg_id":10,"block_filter":{"schedule_id":1,"ddb_id":7,"ddb_owner":"ow"}})")),
      L"{\"ack_msg_id\":10,\"block\":" + block + L",\"client_id\":\"\",\"msg\":\"select_schedule_ddb_result\"}");
  // A lookup that finds nothing is no error: the reply carries a block with id 0 and zero times,
  // so a client has to look at block_id to know whether there was a match.
  EXPECT_EQ(
      BlockClient::Whole(ed.Ask(
          R"({"msg":"select_schedule_ddb_block","msg_id":11,"block_filter":{"schedule_id":1,"ddb_id":8,"ddb_owner":"ow"}})")),
      L"{\"ack_msg_id\":11,\"block\":" + BlockText(0, 0, 0, L"", 0) +
          L",\"client_id\":\"\",\"msg\":\"select_schedule_ddb_result\"}");
  // Nothing of schedule 2 was pushed to the second subscription.
  sub.Ask(R"({"msg":"select_networks","msg_id":12})");
  // The request just above is a round trip on the subscriber's connection. It gives a stray push
  // time to arrive before the list is checked; without it an empty list would prove less.
  EXPECT_TRUE(sub.pushes.empty()) << S(BlockClient::Whole(sub.pushes.front()));
}

TEST_F(BlockRequestTest, RefusedCreatesStoreNothing) {
  // The refusal comes from the database itself, through a trigger that raises an exception when
  // block_json contains "refuse". The request is therefore well formed and fails only at the
  // insert. The trigger is in place before the service starts.
  pg.Exec(db,
          "create function refuse() returns trigger language plpgsql as $$ begin "
          "if new.block_json like '%refuse%' then raise exception 'refused by the test'; end if; return new; end $$;"
          "create trigger refuse_insert before insert on blocks for each row execute function refuse();");
  StartService();
  BlockClient sub(port, "sub"), ed(port, "ed");
  sub.Ask(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":1,"plist_type":"Block"})");
  EXPECT_EQ(BlockClient::Whole(ed.Ask(Create(3, 1, kDay, "refuse"))), Error(3, L"Block not created"));
  // A bulk create with an empty list has nothing to store and is acknowledged like a success.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(R"({"msg":"create_schedule_blocks","msg_id":4,"blocks":[]})")), Ok(4));
  // The first block is the same acceptable one in both requests and just the second varies, so a
  // leftover row from the refused request could only be "first".
  const auto bulk = [](int msgId, const char* second) {
    return R"({"msg":"create_schedule_blocks","msg_id":)" + std::to_string(msgId) +
           R"(,"blocks":[)"
           R"({"schedule_id":1,"block_date_time":100,"plist_type":"Block","block_json":"first"},)"
           R"({"schedule_id":1,"block_date_time":200,"plist_type":"Block","block_json":")" +
           second + R"("}]})";
  };
  // All or nothing: the refused second block takes the first with it.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(bulk(5, "refuse"))), Error(5, L"One or several blocks not created"));
  // Asked of the database directly, so that a service answering from its own memory cannot hide a
  // stored row.
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "0");
  EXPECT_EQ(BlockClient::Whole(ed.Ask(bulk(6, "second"))), Ok(6));
  // The first push is the stored first block: nothing was announced for the refused request.
  const JSON::Value push = sub.NextPush();
  EXPECT_EQ(WireClient::Text(push, L"change_type"), L"Created");
  const JSON::Value listed = ed.Ask(Select("select_schedule_blocks", 7, 1, 0, kDay));
  const JSON::Value* blocks = listed.Find(L"blocks");
  ASSERT_NE(blocks, nullptr);
  ASSERT_EQ(blocks->ArraySize(), 2u) << S(BlockClient::Whole(listed));
  EXPECT_EQ(WireClient::Text((*blocks)[0u], L"block_json"), L"first");
  // The refused request also held a block with the text "first" at time 100, so text and time
  // cannot tell the two apart. Comparing the whole block brings in the id and the time stamp as
  // well.
  EXPECT_EQ(BlockClient::Whole((*push.Find(L"block"))), BlockClient::Whole((*blocks)[0u]));
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "2");
}

// Until `count` sessions wait for a lock of the kind ("relation" of blocks, or "advisory").
void WaitForLockWaiters(testing_pg::PgCluster& pg, const std::string& db, const std::string& kind, int count) {
  // Sessions that are waiting show up in pg_locks as rows not granted. Any kind other than
  // "advisory" counts the waiters for the blocks table.
  const std::string sql = "select count(*) from pg_locks where not granted and " +
                          (kind == "advisory" ? std::string("locktype = 'advisory'") : "relation = 'blocks'::regclass");
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return std::stoi(pg.QueryValue(db, sql)) >= count; }))
      << "fewer than " << count << " sessions ever waited";
}

// While another session holds the blocks table, only the requests that need it wait: cached
// selections and settings are answered.
TEST_F(BlockRequestTest, ALockedBlocksTableHoldsUpOnlyWhatNeedsIt) {
  StartService();
  BlockClient a(port, "a"), b(port, "b"), c(port, "c");
  // This create and the select after it have to run before the lock is taken: they bring the
  // period from 0 to kDay of schedule 1 into the cache, which is what lets the same select be
  // answered later.
  a.Ask(Create(2, 1, 1000, "cached"));
  const std::string cached = Select("select_schedule_blocks", 3, 1, 0, kDay);
  ASSERT_EQ(a.Ask(cached)[L"blocks"].ArraySize(), 1u);
  testing_pg::LockHolder holder(pg, db);
  // Access exclusive mode conflicts with every other table lock, so even a plain select on blocks
  // waits. It lasts until the open transaction ends.
  holder.Exec("begin; lock table blocks in access exclusive mode");
  const std::string uncached = Select("select_schedule_blocks", 4, 1, 5 * kDay, 6 * kDay);
  // Send does not wait for the answer, which could not come yet. Separate clients are used so that
  // client a's connection has no held request of its own.
  b.Send(uncached);
  c.Send(Create(5, 2, 1000, "waits"));
  // Both requests must be waiting in the database before client a asks. Otherwise its quick answer
  // could come before there was anything to be held up by.
  WaitForLockWaiters(pg, db, "blocks", 2);
  // The limit of 5 s turns a held-up answer into a failed test instead of a test that hangs, as
  // the lock is released only further down.
  const JSON::Value served = a.Ask(cached, 5s);
  ASSERT_NE(served.Find(L"blocks"), nullptr) << S(BlockClient::Whole(served));
  EXPECT_EQ(served[L"blocks"].ArraySize(), 1u);
  EXPECT_EQ(
      WireClient::Text(a.Ask(R"({"msg":"select_settings_by_key","msg_id":6,"key":"k","storage_type":"DbStorage"})", 5s),
                       L"msg"),
      L"select_settings_by_key_result");
  // Ending the transaction frees the table, and both waiting requests must then complete normally:
  // the select with an empty list, the create with a block id.
  holder.Exec("rollback");
  EXPECT_EQ(b.Reply(uncached)[L"blocks"].ArraySize(), 0u);
  EXPECT_NE(c.Reply(Create(5, 2, 1000, "waits")).Find(L"block_id"), nullptr);
}

// A create held up in the database holds up no create of another schedule.
TEST_F(BlockRequestTest, CreatesIntoTwoSchedulesRunSideBySide) {
  // The trigger waits for advisory lock 7 for schedule 1 alone. It takes the lock for its
  // transaction, so it gives it back at commit without an unlock.
  pg.Exec(db,
          "create function gate() returns trigger language plpgsql as $$ begin "
          "if new.schedule_id = 1 then perform pg_advisory_xact_lock(7); end if; return new; end $$;"
          "create trigger gate before insert on blocks for each row execute function gate();");
  StartService();
  testing_pg::LockHolder holder(pg, db);
  // A session lock and a transaction lock on the same key exclude each other, so this call stops
  // the inserts into schedule 1 until the unlock below.
  holder.Exec("select pg_advisory_lock(7)");
  BlockClient x(port, "x"), y(port, "y");
  x.Send(Create(2, 1, 1000, "held"));
  // The first create must be stuck inside its insert before the second is sent; otherwise both
  // could succeed one after the other and prove nothing.
  WaitForLockWaiters(pg, db, "advisory", 1);
  EXPECT_NE(y.Ask(Create(3, 2, 1000, "free"), 5s).Find(L"block_id"), nullptr);
  holder.Exec("select pg_advisory_unlock(7)");
  EXPECT_NE(x.Reply(Create(2, 1, 1000, "held")).Find(L"block_id"), nullptr);
  // The rows are ordered by their text, so the expected string does not depend on which create was
  // committed first.
  EXPECT_EQ(pg.QueryValue(db, "select string_agg(block_json, ',' order by block_json) from blocks"), "free,held");
}

TEST_F(BlockRequestTest, DeleteTakesOnlyTheNamedScheduleAndKeepsTheCacheOnFailure) {
  StartService();
  BlockClient sub(port, "sub"), ed(port, "ed");
  // Schedule 0 and type "Undefined" do not limit this subscription to one schedule: the pushes it
  // receives below are for a "Block" of schedule 1.
  sub.Ask(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":0,"plist_type":"Undefined"})");
  ed.Ask(Create(3, 1, 500, "a"));
  EXPECT_EQ(WireClient::Text(sub.NextPush(), L"change_type"), L"Created");
  ed.Ask(Select("select_schedule_blocks", 4, 1, 0, kDay));  // cached

  // Another schedule's ids: nothing deleted, nothing announced.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(R"({"msg":"delete_schedule_block","msg_id":5,"schedule_id":2,"block_ids":[1]})")),
            Ok(5));
  // The trigger raises an exception for each row about to be deleted, so the statement fails and
  // the row stays. It is dropped later so that the same request can succeed.
  pg.Exec(db,
          "create function keep() returns trigger language plpgsql as $$ begin "
          "raise exception 'kept by the test'; end $$;"
          "create trigger keep_rows before delete on blocks for each row execute function keep();");
  EXPECT_EQ(BlockClient::Whole(ed.Ask(R"({"msg":"delete_schedule_block","msg_id":6,"schedule_id":1,"block_ids":[1]})")),
            Error(6, L"Blocks not delete"));
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "1");
  pg.Exec(db, "drop trigger keep_rows on blocks");
  EXPECT_EQ(BlockClient::Whole(ed.Ask(R"({"msg":"delete_schedule_block","msg_id":7,"schedule_id":1,"block_ids":[1]})")),
            Ok(7));
  // The next push is the real deletion: the two before announced nothing.
  const JSON::Value push = sub.NextPush();
  EXPECT_EQ(WireClient::Text(push, L"change_type"), L"Deleted") << S(BlockClient::Whole(push));
  // This period was selected while the block existed. An empty list now shows that the deletion
  // reached what the service had cached, not just the table.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(Select("select_schedule_blocks", 8, 1, 0, kDay))),
            Blocks(8, L"select_schedule_block_result", L""));
}

TEST_F(BlockRequestTest, CancelAndUniqueElements) {
  StartService();
  BlockClient ed(port, "ed");
  // Id 0 is refused as no block id at all, while 77, which no block has, is acknowledged:
  // cancelling an edit that does not exist is harmless.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(R"({"msg":"cancel_edit_schedule_block_request","msg_id":2,"block_id":0})")),
            Error(2, L"Wrong block Id"));
  EXPECT_EQ(BlockClient::Whole(ed.Ask(R"({"msg":"cancel_edit_schedule_block_request","msg_id":3,"block_id":77})")),
            Ok(3));
  ed.Ask(Create(4, 1, 1000, R"({\"root\":{\"ELEM\":[\"b\",\"a\"]}})"));
  ed.Ask(Create(5, 2, 5 * kDay, R"({\"root\":{\"ELEM\":[\"c\",\"a\"]}})"));
  // The request names no schedule, so the elements are gathered from all schedules whose blocks
  // lie in the period.
  const auto unique = [&](int msgId, int64_t from, int64_t to) {
    return BlockClient::Whole(ed.Ask(R"({"msg":"select_unique_schedule_elems","msg_id":)" + std::to_string(msgId) +
                                     R"(,"datetime_from":)" + std::to_string(from) + R"(,"datetime_to":)" +
                                     std::to_string(to) + "}"));
  };
  // Schedule 1 gives "b" and "a", schedule 2 gives "c" and "a". The reply lists each name once and
  // sorted, whatever their order in the blocks.
  EXPECT_EQ(unique(6, 0, 6 * kDay),
            L"{\"ack_msg_id\":6,\"client_id\":\"\",\"msg\":\"select_unique_schedule_elems_result\","
            L"\"unique_elems\":[\"a\",\"b\",\"c\"]}");
  // The block of schedule 2 lies at 5 * kDay, outside this period, so "c" is missing while "a"
  // remains from schedule 1.
  EXPECT_EQ(unique(7, 0, kDay),
            L"{\"ack_msg_id\":7,\"client_id\":\"\",\"msg\":\"select_unique_schedule_elems_result\","
            L"\"unique_elems\":[\"a\",\"b\"]}");
  EXPECT_EQ(unique(8, kDay, 0),
            L"{\"ack_msg_id\":8,\"client_id\":\"\",\"msg\":\"select_unique_schedule_elems_result\","
            L"\"unique_elems\":[]}");
  // Every block of the period is read: the period is bounded as a block select's, and no
  // period is all time.
  EXPECT_NE(unique(9, 0, 400 * kDay).find(L"\"unique_elems\":[\"a\",\"b\",\"c\"]"), std::wstring::npos);
  EXPECT_EQ(unique(10, 0, 0), Error(10, L"Period too long"));
  // The bound is inclusive: 400 days, 34560000000 ms, is answered above, and one millisecond more
  // is refused.
  EXPECT_EQ(unique(11, 0, 400 * kDay + 1), Error(11, L"Period too long"));
  EXPECT_EQ(unique(12, 0, 1125899906842624), Error(12, L"Period too long"));
  // The distance between these bounds does not fit in a signed 64-bit number, yet the answer must
  // be the same refusal.
  EXPECT_EQ(unique(13, INT64_MIN, INT64_MAX), Error(13, L"Period too long"));
}

TEST_F(BlockRequestTest, FailedQueriesAndOverlongRequestsAnswerError) {
  StartService();
  BlockClient ed(port, "ed");
  ed.Ask(Create(2, 1, 1000, "a"));
  // Refused before any query.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(Select("select_schedule_blocks", 3, 1, 0, INT64_MAX))),
            Error(3, L"Period too long"));
  std::string ids;
  // This makes 10001 ids, which the fixture's configuration does not allow; the comma is put
  // before each id but the first.
  for (int i = 1; i <= 10001; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(BlockClient::Whole(ed.Ask(
                R"({"msg":"select_schedule_blocks_by_ids","msg_id":4,"schedule_id":1,"block_ids":[)" + ids + "]}")),
            Error(4, L"Too many items"));
  // The database fails: the client hears so, not an empty list, and not the statement.
  pg.Exec(db, "alter table blocks rename to blocks_away");
  // No select has loaded days 3 to 4 yet, so both requests have to go to the database, where the
  // renamed table makes them fail.
  for (const char* name : {"select_schedule_blocks", "select_schedule_blocks_info"}) {
    const JSON::Value reply = ed.Ask(Select(name, 5, 1, 3 * kDay, 4 * kDay));
    EXPECT_EQ(S(BlockClient::Whole(reply)), S(Error(5, L"Database query failed"))) << name;
  }
  for (
      const std::string& request :
      {std::string(R"({"msg":"select_schedule_blocks_by_ids","msg_id":6,"schedule_id":1,"block_ids":[5]})"),
       std::string(
           R"({"msg":"select_schedule_ddb_block","msg_id":6,"block_filter":{"schedule_id":1,"ddb_id":3,"ddb_owner":""}})"),
       std::string(R"({"msg":"select_unique_schedule_elems","msg_id":6,"datetime_from":0,"datetime_to":1000})")}) {
    // Both sides are narrowed so that a mismatch prints as readable text; the replies are plain
    // ASCII, so nothing is lost.
    EXPECT_EQ(S(BlockClient::Whole(ed.Ask(request))), S(Error(6, L"Database query failed"))) << request;
  }
  pg.Exec(db, "alter table blocks_away rename to blocks");
  // A schedule not cached yet whose existence cannot be checked: an error, not "no blocks".
  pg.Exec(db, "alter table schedules rename to schedules_away");
  EXPECT_EQ(WireClient::Text(ed.Ask(Select("select_schedule_blocks", 8, 2, 0, kDay)), L"msg"), L"error");
  pg.Exec(db, "alter table schedules_away rename to schedules");
  // The same period of the same schedule succeeds once the table is back, so the failed check was
  // not remembered as a missing schedule.
  EXPECT_EQ(BlockClient::Whole(ed.Ask(Select("select_schedule_blocks", 9, 2, 0, kDay))),
            Blocks(9, L"select_schedule_block_result", L""));
  // Nothing of the failure was kept: the period loads now.
  const JSON::Value listed = ed.Ask(Select("select_schedule_blocks", 7, 1, 0, 4 * kDay));
  // Days 0 to 4 include the stretch that failed before and the block at time 1000, so a failure
  // kept as an empty period would show here.
  ASSERT_NE(listed.Find(L"blocks"), nullptr) << S(BlockClient::Whole(listed));
  EXPECT_EQ(listed.Find(L"blocks")->ArraySize(), 1u);
}

TEST_F(BlockRequestTest, RequestsOverMaxRequestItemsDoNothing) {
  auto cfg = Config();
  // Has to be set before StartService, since the handlers read the configuration when they are
  // registered.
  cfg->MaxRequestItems = 2;
  StartService(cfg);
  BlockClient ed(port, "ed");
  ed.Ask(Create(2, 1, 1000, "a"));
  ed.Ask(Create(3, 1, 2000, "b"));
  const std::string block = R"({"schedule_id":1,"block_date_time":5,"plist_type":"Block","block_json":"x"})";
  const std::string edit = R"({"schedule_id":1,"block_id":BID,"time_stamp":0})";
  const std::string stored =
      R"({"schedule_id":1,"block_id":BID,"block_date_time":5,"plist_type":"Block","block_json":"y","time_stamp":0})";
  // Repeats the item n times between head and tail, with commas between: n = 3 is one over the
  // limit, n = 2 is exactly at it.
  const auto twice = [](const std::string& head, const std::string& item, const std::string& tail, int n) {
    std::string text = head;
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + item;
    return text + tail;
  };
  int msgId = 10;
  for (const auto& [head, item, tail] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {R"({"msg":"create_schedule_blocks","msg_id":ID,"blocks":[)", block, "]}"},
           {R"({"msg":"select_schedule_blocks_by_ids","msg_id":ID,"schedule_id":1,"block_ids":[)", "1", "]}"},
           {R"({"msg":"delete_schedule_block","msg_id":ID,"schedule_id":3,"block_ids":[)", "1", "]}"},
       }) {
    // The request over the limit goes first, then the one at the limit, which must pass. The ids
    // repeat, as in 1,1,1, so duplicates count towards the limit. The delete names schedule 3,
    // where block 1 is not, so it leaves the blocks alone.
    for (int n : {3, 2}) {
      std::string request = twice(head, item, tail, n);
      // The search is case sensitive, so it skips "msg_id" and finds the placeholder. A fresh
      // number per request ties each reply to its own request.
      request.replace(request.find("ID"), 2, std::to_string(++msgId));
      const JSON::Value reply = ed.Ask(request);
      if (n == 3) {
        EXPECT_EQ(BlockClient::Whole(reply), Error(msgId, L"Too many items")) << request;
      } else {
        EXPECT_NE(WireClient::Text(reply, L"msg"), L"error") << request;
      }
    }
  }
  // The edit maps are keyed by block id: three different ids.
  const auto items = [](const std::string& pattern) {
    std::string text;
    // With the same id three times the map would hold a single entry and the limit would not be
    // reached.
    for (int id = 1; id <= 3; ++id) {
      std::string item = pattern;
      item.replace(item.find("BID"), 3, std::to_string(id));
      text += (id > 1 ? "," : "") + item;
    }
    return text;
  };
  EXPECT_EQ(BlockClient::Whole(
                ed.Ask(R"({"msg":"can_edit_schedule_block_request","msg_id":20,"blocks_info":[)" + items(edit) + "]}")),
            Error(20, L"Too many items"));
  EXPECT_EQ(BlockClient::Whole(
                ed.Ask(R"({"msg":"end_edit_schedule_block_request","msg_id":21,"blocks":[)" + items(stored) + "]}")),
            Error(21, L"Too many items"));
  // The refused edit request must not have locked even the first two blocks, which alone would
  // have been within the limit.
  EXPECT_EQ(brain->GetScheduleManager()->EditLocks().LockedCount(), 0u);
  // Two blocks created by the two-item request, none by the three-item one; nothing stored by the end edit.
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks where block_json = 'x'"), "2");
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks where block_json = 'y'"), "0");
}

}  // namespace
}  // namespace VelmarDbService
