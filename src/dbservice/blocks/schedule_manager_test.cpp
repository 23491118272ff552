#include "dbservice/blocks/schedule_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <thread>

#include "base/utfconv.h"
#include "dbengine/testing/engine_fixture.h"

namespace VelmarDbService {
namespace {

using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::PlistBlockType;
using VelmarDbServiceCommon::ScheduleBlock;

TEST(ActivePeriodMsTest, PreloadBounds) {
  CacheConfig config;
  config.ActivePeriodBack = 7;
  config.ActivePeriodFront = 30;
  EXPECT_EQ(ActivePeriodMs(1700000000, config), (std::pair<int64_t, int64_t>{1699395200000, 1702592000000}));
  config.ActivePeriodBack = UINT32_MAX;  // the widest settings stay inside 64 bits
  config.ActivePeriodFront = UINT32_MAX;
  const auto [from, to] = ActivePeriodMs(1700000000, config);
  EXPECT_EQ(from, (1700000000LL - 4294967295LL * 86400) * 1000);
  EXPECT_EQ(to, (1700000000LL + 4294967295LL * 86400) * 1000);
}

class ScheduleManagerTest : public testing_db::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    pg.Exec(
        db,
        "insert into networks (name) values ('n'); insert into schedules (name, network_id) values ('a', 1), ('b', 1);");
  }

  std::atomic<int64_t> nowS{1700000000};
  CacheClock Clock() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(nowS.load())); };
  }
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
  // Kinds that hold no block, and one block subscription for schedule 1, before the blocks:
  // a pass over the size runs after every store.
  events->Subscribe(std::make_shared<SettingsSubscribeInfo>());
  events->Subscribe(std::make_shared<ElemPlayLogSubscribeInfo>());
  BlockSubscribeInfo one(Day0(1));
  blocks.Subscribe(std::make_shared<BlockSubscribeInfo>(one));
  for (uint32_t schedule : {1u, 2u}) {
    ScheduleBlock b;
    b.schedule_id = schedule;
    b.block_date_time = 1000;
    b.block_json = L"old";
    ASSERT_TRUE(blocks.CreateBlock(b));
  }

  pg.Exec(db, "update blocks set block_json = 'new'");
  nowS += 3 * 86400;  // both untouched for longer than "MaxTimeHold"
  blocks.CheckCacheSize();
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
  nowS += 3 * 86400;
  blocks.CheckCacheSize();
  EXPECT_EQ(text(1), L"newer");
}

// Selections alone fill the cache, none of it idle: after each one the cache is under "MaxSize"
// again (its own count), and a day that went is read from the database when asked for again.
TEST_F(ScheduleManagerTest, ReadsAloneKeepTheCacheUnderMaxSize) {
  constexpr int kDays = 30, kPerDay = 8;
  pg.Exec(db,
          "insert into blocks (schedule_id, block_time, block_json, plist_type, stamp) "
          "select 1, timestamp '1970-01-11' + d * interval '1 day' + i * interval '1 second', "
          "repeat('x', 2000) || ':' || d || ':' || i, 1, nextval('stamp_seq') "
          "from generate_series(0, " +
              std::to_string(kDays - 1) + ") d, generate_series(1, " + std::to_string(kPerDay) + ") i");
  ScheduleBlock sample;
  sample.block_json = std::wstring(2000, L'x') + L":10:1";
  CacheConfig config;  // "MaxTimeHold" as it comes: nothing read a moment ago is idle
  config.MaxSize = static_cast<uint64_t>(4 * kPerDay * CachedBlockBytes(sample));
  ScheduleManager blocks(MakeSchedule(), std::make_shared<EventManager>(), std::chrono::seconds(60), Clock());
  blocks.Init(config);
  const auto day = [](int d) {
    BlockFilter f = Day0(1);
    f.datetime_from = (10 + d) * kDayMs;
    f.datetime_to = f.datetime_from + kDayMs;
    return f;
  };
  const auto texts = [&](int d) {
    ErrInfo err("test", __FILE__, __LINE__);
    std::string joined;
    for (const ScheduleBlock& b : blocks.SelectScheduleBlocks(day(d), &err))
      joined += std::string(b.block_json.end() - 4, b.block_json.end()) + " ";
    EXPECT_TRUE(err.IsOk()) << err.Silent().GetErrorText();
    return joined;
  };
  uint64_t most = 0;
  for (int d = 0; d < kDays; ++d) {
    EXPECT_EQ(blocks.SelectBlockTexts(day(d)).size(), static_cast<size_t>(kPerDay)) << "day " << d;
    most = std::max(most, blocks.CacheBytes());
  }
  EXPECT_LT(most, config.MaxSize) << "bytes held after a selection, at the most";
  // The first day went long ago: it comes back whole, as stored.
  std::string first;
  for (int i = 1; i <= kPerDay; ++i) first += ":0:" + std::to_string(i) + " ";
  EXPECT_EQ(texts(0), first);
  EXPECT_LT(blocks.CacheBytes(), config.MaxSize);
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
  EXPECT_TRUE(blocks.DeleteBlocks(2, {b.block_id}));  // another schedule's id: nothing goes
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "1");
  EXPECT_EQ(blocks.SelectScheduleBlocks(Day0(1)).size(), 1u);
  EXPECT_TRUE(blocks.DeleteBlocks(1, {b.block_id}));
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "0");
  EXPECT_TRUE(blocks.SelectScheduleBlocks(Day0(1)).empty());
}

// Four sessions store one block at once, again and again, without a begin: afterwards every
// cached block is its row, stamp and text.
TEST_F(ScheduleManagerTest, ConcurrentStoresOfOneBlockLeaveEveryCachedBlockEqualToItsRow) {
  ScheduleManager blocks(MakeSchedule(), std::make_shared<EventManager>(), std::chrono::seconds(60), Clock());
  blocks.Init(CacheConfig());
  std::vector<ScheduleBlock> made(5);
  for (size_t i = 0; i < made.size(); ++i) {
    made[i].schedule_id = 1;
    made[i].block_date_time = 1000 * static_cast<int64_t>(i + 1);
    made[i].block_json = L"v";
    ASSERT_TRUE(blocks.CreateBlock(made[i]));
  }
  constexpr int kWriters = 4, kBursts = 40;
  std::barrier start(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int burst = 0; burst < kBursts; ++burst)
        for (const ScheduleBlock& base : made) {
          ScheduleManager::BlockMap edit{{base.block_id, base}};
          edit[base.block_id].block_json = L"b" + std::to_wstring(burst) + L"w" + std::to_wstring(w);
          start.arrive_and_wait();  // the four stores of a block go together
          blocks.EndEdit(100 + w, edit);
        }
    });
  for (auto& t : writers) t.join();
  for (const ScheduleBlock& base : made) {
    const auto cached = blocks.SelectScheduleBlocks(1, {base.block_id});
    ASSERT_EQ(cached.size(), 1u);
    const std::string row =
        pg.QueryValue(db, "select stamp || ':' || block_json from blocks where id = " + std::to_string(base.block_id));
    const std::wstring& json = cached.front().block_json;
    EXPECT_EQ(std::to_string(cached.front().time_stamp) + ":" + std::string(json.begin(), json.end()), row)
        << "block " << base.block_id;
  }
}

// A request's blocks are stored in one transaction: all of them, with their ids and stamps in
// request order, or none, also when the client leaves before they are stored.
TEST_F(ScheduleManagerTest, BulkCreatesStoreAllOrNothing) {
  pg.Exec(db,
          "create function refuse() returns trigger language plpgsql as $$ begin "
          "if new.block_json like '%refuse%' then raise exception 'refused by the test'; end if; return new; end $$;"
          "create trigger refuse_insert before insert on blocks for each row execute function refuse();");
  ScheduleManager blocks(MakeSchedule(), std::make_shared<EventManager>(), std::chrono::seconds(60), Clock());
  blocks.Init(CacheConfig());
  std::vector<VelmarDbServiceCommon::BaseScheduleBlock> items(3);
  const std::wstring texts[] = {L"a", L"it's \"q\" \\ é 😀", L"{\"root\":{\"DDB_Owner\":\"o\",\"DDB_ID\":4}}"};
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].schedule_id = 1;
    items[i].block_date_time = 300 - 100 * static_cast<int64_t>(i);  // request order is not time order
    items[i].block_json = texts[i];
  }
  const auto count = [&] { return pg.QueryValue(db, "select count(*) from blocks"); };
  auto refused = items;
  refused[2].block_json = L"refuse";
  ErrInfo err("test", __FILE__, __LINE__);
  EXPECT_FALSE(blocks.CreateBlocks(refused, &err));
  EXPECT_EQ(count(), "0");
  int asked = 0;
  EXPECT_FALSE(blocks.CreateBlocks(items, &err, [&] { return ++asked < 3; }));  // gone after two steps
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(count(), "0");
  EXPECT_TRUE(blocks.SelectScheduleBlocks(Day0(1)).empty());
  err.Silent();

  ASSERT_TRUE(blocks.CreateBlocks(items, &err));
  EXPECT_EQ(count(), "3");
  const auto cached = blocks.SelectScheduleBlocks(Day0(1));
  ASSERT_EQ(cached.size(), 3u);
  const std::vector<ScheduleBlock> byRequest(cached.rbegin(), cached.rend());  // by time: the last item first
  for (size_t i = 0; i < items.size(); ++i) {
    const ScheduleBlock& b = byRequest[i];
    EXPECT_EQ(b.block_json, texts[i]);
    if (i > 0) {
      EXPECT_GT(b.block_id, byRequest[i - 1].block_id) << "ids follow the request";
    }
    EXPECT_EQ(
        pg.QueryValue(db,
                      "select stamp || ':' || (extract(epoch from block_time) * 1000)::int8 || ':' || block_json "
                      "from blocks where id = " +
                          std::to_string(b.block_id)),
        std::to_string(b.time_stamp) + ":" + std::to_string(b.block_date_time) + ":" + text::UTF16_UTF8(texts[i]));
  }
  EXPECT_EQ(byRequest[2].ddb_id, 4u);  // filled from the text before the insert
  EXPECT_EQ(
      pg.QueryValue(db, "select ddb_owner || ddb_id from blocks where id = " + std::to_string(byRequest[2].block_id)),
      "o4");
}

}  // namespace
}  // namespace VelmarDbService
