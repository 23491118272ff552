// A call whose connection dies once its statement has gone out: a change may have been stored,
// and the caller hears that nobody knows; a read hears that the database is gone.
#include "dbengine/write_outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/wait_until.h"
#include "dbengine/internal/session_pool.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/tcp_relay.h"

namespace DbEngine {
namespace {

using testing_wait::WaitUntil;
using VelmarDbServiceCommon::PlistBlockType;
using VelmarDbServiceCommon::ScheduleBlock;

class WriteOutcomeTest : public testing_db::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    relay = std::make_shared<testing_db::TcpRelay>(pg.Port());
    settings.connection_string = relay->Via(settings.connection_string);
  }

  std::shared_ptr<testing_db::TcpRelay> relay;
};

TEST_F(WriteOutcomeTest, ALostAnswerToAChangeIsOfUnknownOutcome) {
  ScheduleBlock existing;
  existing.schedule_id = 1;
  existing.block_json = L"before";
  struct Case {
    const char* what;
    std::function<void(DbSchedule&, ErrInfo*)> call;
    const char* done;  // counts 1 once the server has run the call; null: nothing to wait for
    const wchar_t* told;
  };
  const Case cases[] = {
      {"an insert",
       [](DbSchedule& db, ErrInfo* err) {
         ScheduleBlock b;
         b.schedule_id = 1;
         b.block_json = L"inserted";
         db.InsertBlock(b, err);
       },
       "select count(*) from blocks where block_json = 'inserted'", kOutcomeUnknown},
      {"an update",
       [&existing](DbSchedule& db, ErrInfo* err) {
         ScheduleBlock b = existing;
         b.block_json = L"updated";
         db.UpdateBlock(b, err);
       },
       "select count(*) from blocks where block_json = 'updated'", kOutcomeUnknown},
      {"a select", [](DbSchedule& db, ErrInfo* err) { db.SelectBlocks(1, PlistBlockType::Block, 0, 1, 0, err); },
       nullptr, L"Database unavailable"},
  };
  for (const auto& c : cases) {
    // A clock that stands still: the engine keeps counting the database as available.
    auto schedule = MakeSchedule([] { return int64_t{1000}; });
    if (existing.block_id == 0) {
      ASSERT_TRUE(schedule->InsertBlock(existing));
    }
    schedule->IsScheduleExists(1);  // a session in the pool, so the call's statement goes out at once
    ASSERT_EQ(schedule->Engine()->Sessions().IdleCount(), 1u) << c.what;

    relay->DropReplies();
    ErrInfo err(__func__, __FILE__, __LINE__);
    std::thread call([&] { c.call(*schedule, &err); });
    EXPECT_TRUE(WaitUntil([&] { return schedule->Engine()->Sessions().IdleCount() == 0; })) << c.what << " never ran";
    if (c.done) {
      EXPECT_TRUE(WaitUntil([&] { return pg.QueryValue(db, c.done) == "1"; })) << c.what << " never stored";
    }
    relay->Reset();
    call.join();
    relay->Pass();
    EXPECT_EQ(err.Silent().GetErrorStr(), c.told) << c.what;
    EXPECT_EQ(OutcomeUnknown(err), c.told == kOutcomeUnknown) << c.what;
  }
}

}  // namespace
}  // namespace DbEngine
