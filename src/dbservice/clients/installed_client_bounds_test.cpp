// Clients that ask too much of the installed service, each answered in plain words with the
// connection kept: repeated ids, replies past their bound or past what a connection may queue,
// unbounded periods, extreme times, texts without a UTF-8 form and a database that goes away.
// Small settings stand in for the defaults where those would need gigabytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "base/testing/wait_until.h"
#include "dbservice/testing/block_client.h"
#include "dbservice/testing/installed_fixture.h"
#include "dbservice/testing/wire_client.h"

namespace {

using dbservice_testing::BlockClient;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;

constexpr int64_t kDay = 86400000;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string S(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::wstring Error(int ack, const std::wstring& text) {
  return L"{\"ack_msg_id\":" + std::to_wstring(ack) + L",\"code\":0,\"msg\":\"error\",\"txt\":\"" + text + L"\"}";
}

std::string Request(const std::string& name, int id, const std::string& members = "") {
  return "{\"msg\":\"" + name + "\",\"msg_id\":" + std::to_string(id) + members + "}";
}

std::string ByIds(int id, const std::vector<int64_t>& ids) {
  std::string list;
  for (int64_t i : ids) list += (list.empty() ? "" : ",") + std::to_string(i);
  return Request("select_schedule_blocks_by_ids", id, ",\"schedule_id\":1,\"block_ids\":[" + list + "]");
}

std::string Period(const std::string& name, int id, int64_t from, int64_t to) {
  return Request(name, id,
                 ",\"schedule_id\":1,\"plist_type\":\"Block\",\"datetime_from\":" + std::to_string(from) +
                     ",\"datetime_to\":" + std::to_string(to));
}

std::string Unique(int id, int64_t from, int64_t to) {
  return Request("select_unique_schedule_elems", id,
                 ",\"datetime_from\":" + std::to_string(from) + ",\"datetime_to\":" + std::to_string(to));
}

size_t BlockCount(const JSON::Value& reply) {
  const JSON::Value* blocks = reply.Type() == JSON::Object ? reply.Find(L"blocks") : nullptr;
  return blocks ? blocks->ArraySize() : 0;
}

class InstalledBoundsTest : public dbservice_testing::InstalledFixture {
 protected:
  void SetUp() override {
    InstalledFixture::SetUp();
    pg.Exec(db,
            "insert into networks (name) values ('North');"
            "insert into schedules (name, network_id) values ('N1', 1);");
  }

  // A block of schedule 1 whose content is `bytes` characters; its id.
  int64_t Create(BlockClient& c, int id, int64_t time, size_t bytes) {
    const JSON::Value reply =
        c.Ask(Request("create_schedule_block", id,
                      ",\"schedule_id\":1,\"block_date_time\":" + std::to_string(time) +
                          ",\"plist_type\":\"Block\",\"block_json\":\"" + std::string(bytes, 'x') + "\""));
    EXPECT_EQ(WireClient::Text(reply, L"msg"), L"create_schedule_block_result") << S(BlockClient::Whole(reply));
    return WireClient::Number(reply, L"block_id");
  }

  // The connection still serves: a request after the refusal is answered on it.
  static void StillServed(BlockClient& c, int id) {
    EXPECT_EQ(WireClient::Text(c.Ask(Request("select_networks", id)), L"msg"), L"select_networks_result")
        << "the connection was not kept";
  }
};
TEST_F(InstalledBoundsTest, RepeatedIdsAreAnsweredOnceAndAReplyPastItsBoundIsRefused) {
  Start("\"MaxReplyBytes\":200000");
  BlockClient c(port, "c");
  std::vector<int64_t> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(Create(c, 2 + i, kDay + i, 60000));
  // Once each, where first named: the reply does not grow with the repeats.
  const JSON::Value once = c.Ask(ByIds(10, std::vector<int64_t>(1000, blocks[0])));
  EXPECT_EQ(BlockCount(once), 1u) << S(BlockClient::Whole(once)).substr(0, 200);
  const JSON::Value three = c.Ask(ByIds(11, {blocks[2], blocks[0], blocks[2], blocks[1], blocks[0]}));
  ASSERT_EQ(BlockCount(three), 3u);
  EXPECT_EQ(WireClient::Number((*three.Find(L"blocks"))[0], L"block_id"), blocks[2]);
  EXPECT_EQ(WireClient::Number((*three.Find(L"blocks"))[2], L"block_id"), blocks[1]);
  // Four blocks of 60,000 bytes pass 200,000: refused before the reply is built.
  EXPECT_EQ(BlockClient::Whole(c.Ask(ByIds(12, blocks))), Error(12, L"Reply too large: more than 200000 bytes"));
  EXPECT_EQ(BlockClient::Whole(c.Ask(Period("select_schedule_blocks", 13, kDay, 2 * kDay))),
            Error(13, L"Reply too large: more than 200000 bytes"));
  StillServed(c, 14);
  EXPECT_TRUE(svc.WaitOutput("Reply too large: \"select_schedule_block_result\" of ")) << svc.Output();
}

// The reply would pass what a connection may queue, where the socket would close the
// connection: with no bound of its own the client is still told, and keeps its subscriptions.
TEST_F(InstalledBoundsTest, AReplyPastTheSendLimitIsAnsweredErrorAndTheConnectionKept) {
  Start("\"MaxReplyBytes\":0");
  pg.Exec(db,
          "insert into blocks (schedule_id, block_time, block_json, plist_type, stamp)"
          " select 1, timestamp '1970-01-02' + g * interval '1 second', repeat('x', 1048576), 1, nextval('stamp_seq')"
          " from generate_series(1, 65) g");
  BlockClient c(port, "c"), other(port, "other");
  EXPECT_EQ(WireClient::Text(c.Ask(Request("subscribe_settings_changes_request", 2)), L"msg"),
            L"subscribe_settings_changes_result");
  EXPECT_EQ(BlockClient::Whole(c.Ask(Period("select_schedule_blocks", 3, kDay, 2 * kDay))),
            Error(3, L"Reply too large: more than 67108864 bytes"));
  StillServed(c, 4);
  other.Ask(Request("insert_or_update_settings_msg", 5,
                    ",\"key\":\"k\",\"storage_type\":\"DbStorage\",\"type\":\"TextSettings\",\"text_data\":\"v\""));
  EXPECT_EQ(WireClient::Text(c.NextPush(), L"msg"), L"settings_changed_event") << "the subscription was lost";
}

TEST_F(InstalledBoundsTest, UniqueElementsOfAPeriodAreBoundedByMaxSelectDays) {
  Start("", "{\"MaxSelectDays\":10}");
  BlockClient c(port, "c");
  c.Ask(Request("create_schedule_block", 2,
                ",\"schedule_id\":1,\"block_date_time\":1000,\"plist_type\":\"Block\","
                "\"block_json\":\"{\\\"root\\\":{\\\"ELEM\\\":[\\\"a\\\"]}}\""));
  struct Case {
    int64_t from, to;
    bool tooLong;
  };
  int id = 10;
  for (const Case& k : {Case{0, 10 * kDay, false}, Case{0, 10 * kDay + 1, true}, Case{0, 0, true},  // no period: all
                        Case{0, 1125899906842624, true}, Case{kMin, kMax, true}}) {
    ++id;
    const JSON::Value reply = c.Ask(Unique(id, k.from, k.to));
    if (k.tooLong) {
      EXPECT_EQ(BlockClient::Whole(reply), Error(id, L"Period too long")) << k.from << " " << k.to;
    } else {
      EXPECT_EQ(WireClient::Text(reply, L"msg"), L"select_unique_schedule_elems_result")
          << S(BlockClient::Whole(reply));
    }
  }
}

// No statement, bound value or library text reaches a client.
TEST_F(InstalledBoundsTest, ExtremeTimesAndTextsWithoutUtf8AreAnsweredInPlainWords) {
  Start("");
  BlockClient c(port, "c");
  int id = 10;
  for (const auto& [from, to] : {std::pair{kMin, kMin + 1000}, std::pair{kMax - 1000, kMax}}) {
    const JSON::Value elems = c.Ask(Unique(++id, from, to));
    EXPECT_EQ(WireClient::Text(elems, L"msg"), L"select_unique_schedule_elems_result") << S(BlockClient::Whole(elems));
    const JSON::Value blocks = c.Ask(Period("select_schedule_blocks", ++id, from, to));
    EXPECT_EQ(WireClient::Text(blocks, L"msg"), L"select_schedule_block_result") << S(BlockClient::Whole(blocks));
  }
  ++id;
  EXPECT_EQ(BlockClient::Whole(
                c.Ask(Request("select_schedule_ddb_block", id,
                              ",\"block_filter\":{\"schedule_id\":1,\"ddb_id\":3,\"ddb_owner\":\"o\\ud800\"}"))),
            Error(id, L"Text is not valid Unicode"));
  for (const char* storage : {"DbStorage", "DiskStorage"}) {
    ++id;
    EXPECT_EQ(BlockClient::Whole(c.Ask(Request(
                  "delete_settings", id, ",\"key\":\"k\\ud800\",\"storage_type\":\"" + std::string(storage) + "\""))),
              Error(id, L"Text is not valid Unicode"))
        << storage;
  }
}

// However the loss meets a request (a refused connect, a pooled session that died, the
// database counted unavailable), the client hears one text; the detail is in the log.
TEST_F(InstalledBoundsTest, ADatabaseThatGoesAwayIsOneTextToEveryReader) {
  Start("");
  std::vector<std::unique_ptr<BlockClient>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<BlockClient>(port, "r" + std::to_string(i)));
  std::mutex toldMutex;
  std::set<std::wstring> told;
  std::atomic<bool> stopped{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    threads.emplace_back([&, r = reader.get()] {
      // Reads until three have failed after the stop: the first meet the pooled sessions.
      int failed = 0;
      for (int id = 2; failed < 3 && id < 100000; ++id) {
        const std::string key = ",\"key\":\"dd/k\",\"storage_type\":\"DbStorage\"";
        const JSON::Value reply =
            r->Ask(id % 2 ? Request("select_networks", id) : Request("select_settings_by_key", id, key));
        if (reply.Type() != JSON::Object) return;
        ++answered;
        if (WireClient::Text(reply, L"msg") != L"error") continue;
        std::lock_guard<std::mutex> lock(toldMutex);
        told.insert(WireClient::Text(reply, L"txt"));
        failed += stopped;
      }
    });
  }
  // The readers under way, their sessions pooled.
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return answered >= 40; }, dbservice_testing::kWait, 5ms))
      << "the readers were not served";
  testing_pg::Outage outage(pg);
  stopped = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(told, std::set<std::wstring>{L"Database unavailable"});
  EXPECT_EQ(svc.Output().find("ThreadSanitizer"), std::string::npos) << svc.Output();
}

}  // namespace
