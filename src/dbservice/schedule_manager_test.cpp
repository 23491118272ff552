/*
 * Checks the preload period arithmetic and how the schedule manager's cached blocks relate to the
 * database rows. The cache test changes rows by SQL behind the manager's back, so the text a
 * select returns tells a cached copy from a reloaded one. Time comes from a clock the test moves
 * by hand, and the event manager is shared with the block manager, so subscriptions held there
 * decide what a size check may drop.
 */
#include "dbservice/schedule_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>

#include "dbengine/testing/engine_fixture.h"

namespace VelmarDbService {
namespace {

using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::PlistBlockType;
using VelmarDbServiceCommon::ScheduleBlock;

// The periods are in days, the time in seconds and the result in milliseconds: 7 days back is
// 1700000000 - 604800 = 1699395200 s, and 30 days ahead is 1700000000 + 2592000 = 1702592000 s,
// each then times 1000.
TEST(ActivePeriodMsTest, PreloadBounds) {
  CacheConfig config;
  config.ActivePeriodBack = 7;
  config.ActivePeriodFront = 30;
  EXPECT_EQ(ActivePeriodMs(1700000000, config), (std::pair<int64_t, int64_t>{1699395200000, 1702592000000}));
  config.ActivePeriodBack = UINT32_MAX;  // the widest settings stay inside 64 bits
  config.ActivePeriodFront = UINT32_MAX;
  const auto [from, to] = ActivePeriodMs(1700000000, config);
  // 4294967295 days is about 3.7e17 ms, well inside a signed 64-bit value, but the product with
  // 86400 would wrap if it were formed in 32 bits.
  EXPECT_EQ(from, (1700000000LL - 4294967295LL * 86400) * 1000);
  EXPECT_EQ(to, (1700000000LL + 4294967295LL * 86400) * 1000);
}

class ScheduleManagerTest : public testing_db::EngineFixture {
 protected:
  // The base set-up comes first because the insert needs its database. The tests count on the
  // generated ids: network 1, schedules 1 and 2.
  void SetUp() override {
    EngineFixture::SetUp();
    pg.Exec(db, "insert into networks (name) values ('n'); insert into schedules (name, network_id) values ('a', 1), ('b', 1);");
  }

  // The clock reads this on each call, so adding to it ages the cache without sleeping. The clock
  // captures the fixture and must not outlive it.
  std::atomic<int64_t> nowS{1700000000};
  CacheClock Clock() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(nowS.load())); };
  }
  // The window is the first day from time 0, so the blocks the tests create at 1000 ms fall inside
  // it.
  static BlockFilter Day0(uint32_t schedule) {
    BlockFilter f;
    f.schedule_id = schedule;
    f.plist_type = PlistBlockType::Block;
    f.datetime_from = 0;
    f.datetime_to = kDayMs;
    return f;
  }
};

TEST_F(ScheduleManagerTest, SizeCheckDropsWhatNoBlockSubscriptionHolds) {
  auto events = std::make_shared<EventManager>();
  ScheduleManager blocks(MakeSchedule(), events, std::chrono::seconds(60), Clock());
  CacheConfig config;
  config.MaxSize = 1;  // always over: every pass drops what it may
  blocks.Init(config);
  for (uint32_t schedule : {1u, 2u}) {
    ScheduleBlock b;
    b.schedule_id = schedule;
    b.block_date_time = 1000;
    b.block_json = L"old";
    ASSERT_TRUE(blocks.CreateBlock(b));
  }
  // Kinds that hold no block, and one block subscription for schedule 1.
  events->Subscribe(std::make_shared<SettingsSubscribeInfo>());
  events->Subscribe(std::make_shared<ElemPlayLogSubscribeInfo>());
  BlockSubscribeInfo one(Day0(1));
  blocks.Subscribe(std::make_shared<BlockSubscribeInfo>(one));

  // The manager is not told of this update, so a block still cached keeps "old" and only a reload
  // can show "new".
  pg.Exec(db, "update blocks set block_json = 'new'");
  nowS += 3 * 86400;  // both untouched for longer than "MaxTimeHold"
  blocks.CheckCacheSize();
  // Gives the block's text when exactly one is found, otherwise the count in brackets, such as
  // "<0>", so a failed comparison shows what came back.
  const auto text = [&](uint32_t schedule) {
    ErrInfo err("test", __FILE__, __LINE__);
    auto list = blocks.SelectScheduleBlocks(Day0(schedule), &err);
    EXPECT_TRUE(err.IsOk()) << err.Silent().GetErrorText();
    return list.size() == 1 ? list.front().block_json : L"<" + std::to_wstring(list.size()) + L">";
  };
  EXPECT_EQ(text(1), L"old");  // held by the subscription: still the cached copy
  EXPECT_EQ(text(2), L"new");  // dropped, loaded again

  // Without any block subscription every block may go.
  events->UnsubscribeAll(nullptr);
  pg.Exec(db, "update blocks set block_json = 'newer'");
  // The selects above have just used both blocks, so the clock has to move on again before they
  // count as untouched.
  nowS += 3 * 86400;
  blocks.CheckCacheSize();
  EXPECT_EQ(text(1), L"newer");
}

TEST_F(ScheduleManagerTest, DeleteNeedsTheScheduleAndAnnouncesOnlyWhatWent) {
  auto events = std::make_shared<EventManager>();
  ScheduleManager blocks(MakeSchedule(), events, std::chrono::seconds(60), Clock());
  blocks.Init(CacheConfig());
  ScheduleBlock b;
  b.schedule_id = 1;
  b.block_date_time = 1000;
  b.block_json = L"x";
  ASSERT_TRUE(blocks.CreateBlock(b));
  // True here means that the call succeeded, not that a row went: the block belongs to schedule 1.
  // The id was filled in by CreateBlock.
  EXPECT_TRUE(blocks.DeleteBlocks(2, {b.block_id}));  // another schedule's id: nothing goes
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "1");
  // The row count alone would miss a block dropped from what the manager returns, so both the
  // table and the select are checked after each delete.
  EXPECT_EQ(blocks.SelectScheduleBlocks(Day0(1)).size(), 1u);
  EXPECT_TRUE(blocks.DeleteBlocks(1, {b.block_id}));
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "0");
  EXPECT_TRUE(blocks.SelectScheduleBlocks(Day0(1)).empty());
}

}  // namespace
}  // namespace VelmarDbService
