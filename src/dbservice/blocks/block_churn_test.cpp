// Eight clients create, select, edit, delete, subscribe and unsubscribe at random against a
// small cache: afterwards every selection equals the table, no edit lock is left, and no
// client heard of a subscription after it was ended.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/testing/wait_until.h"
#include "dbservice/blocks/schedule_manager.h"
#include "dbservice/event_manager.h"
#include "dbservice/testing/block_client.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::BlockClient;
using dbservice_testing::ServiceFixture;
using dbservice_testing::WireClient;

// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr int64_t kDay = 86400000;

// Narrows character by character, which keeps the text intact only for ASCII; the block texts
// written here are a letter and digits.
std::string S(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class BlockChurnTest : public ServiceFixture {
 protected:
  void StartWithSmallCache() {
    pg.Exec(
        db,
        "insert into networks (name) values ('n'); insert into schedules (name, network_id) values ('a', 1), ('b', 1);");
    auto cache = std::make_shared<CacheConfigValue>();
    cache->MaxSize = 200;  // a few blocks' texts: most passes drop or clear something
    cache->MaxTimeHold = 0;
    Core::BaseBrainInfo info = Info(Config());
    // The limits go in before the Brain is built, so they apply from the first block on.
    info.initialValues.push_back({CacheConfigTypeId, cache});
    brain = std::make_unique<Brain>(info);
    ErrInfo err = brain->Init();
    ASSERT_TRUE(err.IsOk()) << err.Silent().GetErrorText();
    ASSERT_TRUE(brain->Start().IsOk());
    started = true;
    brain->DoVoidFuncSync([] {});
  }

  // One client's random run; failures are reported from its thread.
  void Churn(int client, int operations, std::atomic<int>& nextTime) {
    BlockClient c(port, "churn" + std::to_string(client));
    // A fixed seed per client (client 0 gets 1, client 1 gets 7920) repeats the same draws each
    // run; what varies is how the eight threads interleave.
    std::mt19937 rnd(static_cast<unsigned>(client) * 7919u + 1u);
    std::set<int64_t> ended;  // handles unsubscribed: nothing may name them afterwards
    std::vector<int64_t> handles;
    std::map<int64_t, int> holds;  // an identical subscription is its handle again, held once more
    // Each push is judged once, against the handles ended by then, and cleared. A handle is not
    // taken out of the ended set again, so the check relies on the service not reusing a number
    // for this client.
    const auto checkPushes = [&] {
      for (const JSON::Value& p : c.pushes) {
        const int64_t id = WireClient::Number(p, L"subscriber_id");
        EXPECT_EQ(ended.count(id), 0u) << "client " << client << " heard of ended subscription " << id;
      }
      c.pushes.clear();
    };
    for (int op = 0; op < operations; ++op) {
      const int msgId = 100 + op;
      const std::string sid = std::to_string(1 + rnd() % 2);
      // A guess: block 1 to 40 may not exist yet, may be deleted or may belong to the other
      // schedule, so the requests below also exercise misses.
      const std::string block = std::to_string(1 + rnd() % 40);
      const std::string id = std::to_string(msgId);
      switch (rnd() % 8) {
        case 0:
        case 1: {
          // The shared counter gives each block its own time: at most 480 operations run, far less
          // than a day of milliseconds, so day 2 plus 17 cannot meet another day's value. Times
          // stay below day 5.
          const int64_t time = (rnd() % 5) * kDay + nextTime.fetch_add(1);
          c.Ask(R"({"msg":"create_schedule_block","msg_id":)" + id + R"(,"schedule_id":)" + sid +
                R"(,"block_date_time":)" + std::to_string(time) + R"(,"plist_type":"Block","block_json":"t)" + id +
                R"("})");
          break;
        }
        case 2: {
          // Ranges start on day 0 to 4 and span one to three days, so they overlap those of other
          // clients while blocks come and go.
          const int64_t from = (rnd() % 5) * kDay;
          c.Ask(R"({"msg":"select_schedule_blocks","msg_id":)" + id + R"(,"schedule_id":)" + sid +
                R"(,"plist_type":"Block","datetime_from":)" + std::to_string(from) + R"(,"datetime_to":)" +
                std::to_string(from + (1 + rnd() % 3) * kDay) + "}");
          break;
        }
        case 3: {
          // Time stamp 0 differs from the stamp of a stored block, so a successful answer carries
          // the block itself, and its time can be sent back unchanged below.
          const JSON::Value r =
              c.Ask(R"({"msg":"can_edit_schedule_block_request","msg_id":)" + id +
                    R"(,"blocks_info":[{"schedule_id":)" + sid + R"(,"block_id":)" + block + R"(,"time_stamp":0}]})");
          // On Fail no lock is held, so there is nothing to end.
          const JSON::Value* results = r.Find(L"block_results");
          if (results == nullptr || results->ArraySize() != 1 || WireClient::Text((*results)[0u], L"result") == L"Fail")
            break;
          const JSON::Value& held = *(*results)[0u].Find(L"block");
          // The extra 0 gives the second request of this step its own msg_id: step 3 asks with 103
          // and then 1030, clear of the 100 to 159 used by the first requests. Ending the edit
          // also releases the lock, which the final lock count depends on.
          c.Ask(R"({"msg":"end_edit_schedule_block_request","msg_id":)" + id + R"(0,"blocks":[{"schedule_id":)" + sid +
                R"(,"block_id":)" + block + R"(,"block_date_time":)" +
                std::to_string(WireClient::Number(held, L"block_date_time")) +
                R"(,"plist_type":"Block","block_json":"e)" + id + R"(","time_stamp":0}]})");
          break;
        }
        case 4:
          c.Ask(R"({"msg":"delete_schedule_block","msg_id":)" + id + R"(,"schedule_id":)" + sid + R"(,"block_ids":[)" +
                block + "]}");
          break;
        case 5:
          c.Ask(R"({"msg":"select_schedule_blocks_by_ids","msg_id":)" + id + R"(,"schedule_id":)" + sid +
                R"(,"block_ids":[)" + block + "]}");
          break;
        case 6:
          handles.push_back(WireClient::Number(c.Ask(R"({"msg":"subscribe_request","msg_id":)" + id +
                                                     R"(,"schedule_id":)" + sid + R"(,"plist_type":"Block"})"),
                                               L"handle_id"));
          ++holds[handles.back()];
          break;
        default:
          // Takes back the newest handle; with none left the step does nothing.
          if (handles.empty()) break;
          c.Ask(R"({"msg":"unsubscribe_request","msg_id":)" + id + R"(,"handle_id":)" + std::to_string(handles.back()) +
                "}");
          checkPushes();  // what came before the reply may name it
          // Subscribing twice alike puts the same handle in the list twice: the first unsubscribe
          // leaves a count of 1 and pushes stay legitimate, the second brings it to 0 and makes
          // further ones an error.
          if (--holds[handles.back()] == 0) ended.insert(handles.back());
          handles.pop_back();
      }
      checkPushes();
    }
  }
};

TEST_F(BlockChurnTest, SelectsEqualTheTableAfterEightClientsChurn) {
  StartWithSmallCache();
  std::atomic<int> nextTime{1};
  std::vector<std::thread> clients;
  // The index is captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 8; ++i) clients.emplace_back([&, i] { Churn(i, 60, nextTime); });
  for (auto& t : clients) t.join();

  // Read only after the joins, when no client can still be between beginning and ending an edit.
  EXPECT_EQ(brain->GetScheduleManager()->EditLocks().LockedCount(), 0u);
  // This client never subscribes, so the subscription count can reach zero while it is connected.
  BlockClient check(port, "check");
  // Day 0 to day 6 covers every time the clients could have written, so the answer should be the
  // schedule's whole content.
  for (int schedule : {1, 2}) {
    const JSON::Value r =
        check.Ask(R"({"msg":"select_schedule_blocks","msg_id":2,"schedule_id":)" + std::to_string(schedule) +
                  R"(,"plist_type":"Block","datetime_from":0,"datetime_to":)" + std::to_string(6 * kDay) + "}");
    const JSON::Value* blocks = r.Find(L"blocks");
    ASSERT_NE(blocks, nullptr) << S(BlockClient::Whole(r));
    // Builds the same text as the query below, id:text:stamp joined by commas, such as
    // 7:t105:12,9:e131:40. One comparison then finds missing, extra, stale and misordered blocks.
    std::string served;
    for (size_t i = 0; i < blocks->ArraySize(); ++i) {
      const JSON::Value& b = (*blocks)[i];
      served += (i ? "," : "") + std::to_string(WireClient::Number(b, L"block_id")) + ":" +
                S(WireClient::Text(b, L"block_json")) + ":" + std::to_string(WireClient::Number(b, L"time_stamp"));
    }
    // The order by makes the order part of the check, and coalesce turns the null of an empty
    // schedule into the empty text that the loop above gives.
    const std::string table = pg.QueryValue(
        db,
        "select coalesce(string_agg(id || ':' || block_json || ':' || stamp, ',' order by block_time, id), '') "
        "from blocks where plist_type = 1 and schedule_id = " +
            std::to_string(schedule));
    EXPECT_EQ(served, table) << "schedule " << schedule;
  }
  // Every session's subscriptions went with it.
  EXPECT_TRUE(testing_wait::WaitUntil([this] { return brain->GetEventManager()->SubscriptionCount() == 0; }))
      << brain->GetEventManager()->SubscriptionCount() << " subscriptions left";
}

}  // namespace
}  // namespace VelmarDbService
