#include "dbservice/blocks/block_editing.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/testing/wait_until.h"

namespace VelmarDbService {
namespace {

using namespace std::chrono_literals;
using VelmarDbServiceCommon::BeginEditBlockInfo;
using VelmarDbServiceCommon::BeginEditBlockState;
using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::ChangeType;
using VelmarDbServiceCommon::ScheduleBlock;

constexpr uint32_t kSchedule = 3;
constexpr BlockEditQueue::SessionId kA = 1, kB = 2;
constexpr int64_t kNowS = 1'700'000'000;

// A cache over a fake database; the database gives each store the next stamp from 100.
class BlockEditingTest : public ::testing::Test {
 protected:
  BlockEditingTest() {
    CacheConfig config;
    // Over with any content, so a pass can clear it; an entry without content fits.
    config.MaxSize = static_cast<uint64_t>(CachedBlockBytes(ScheduleBlock())) + 1;
    _cache = CreateSchedulesCache(config, [this] { return std::chrono::system_clock::time_point(_now); });
    _cache->SubscribeForChanges(
        [this](const ScheduleBlock& b, ChangeType t) { _events.emplace_back(b.time_stamp, t); });
    _cache->SetCheckScheduleHandle([](uint32_t id, ErrInfo*) { return id == kSchedule; });
  }

  void Cache(uint32_t id, uint64_t stamp, std::wstring json = L"{\"root\":{}}") {
    ScheduleBlock b;
    b.block_id = id;
    b.schedule_id = kSchedule;
    b.block_date_time = kNowS * 1000;
    b.time_stamp = stamp;
    b.block_json = std::move(json);
    _db[id] = b;
    _cache->InsertBlock(b);
    _events.clear();
  }

  IdsLoader Loader() {
    return [this](const std::vector<uint32_t>& ids, ErrInfo*) {
      ++_idsCalls;
      BlockList out;
      for (uint32_t id : ids)
        if (_db.count(id)) out.push_back(_db[id]);
      return out;
    };
  }

  BlockUpdater Updater() {
    return [this](const ScheduleBlock& b, ErrInfo*) -> uint64_t {
      if (_failing.count(b.block_id)) return 0;
      _db[b.block_id] = b;
      return _db[b.block_id].time_stamp = _nextStamp++;
    };
  }

  auto Begin(BlockEditQueue::SessionId session, uint32_t id, uint64_t stamp) {
    return BeginEdit(_locks, *_cache, Loader(), session, {{id, BeginEditBlockInfo{kSchedule, id, stamp}}}).at(id);
  }

  auto End(BlockEditQueue::SessionId session, std::map<uint32_t, ScheduleBlock> blocks) {
    return EndEdit(_locks, *_cache, Updater(), session, blocks);
  }

  ScheduleBlock Edited(uint32_t id, uint64_t clientStamp, std::wstring json) {
    ScheduleBlock b = _db.at(id);
    b.time_stamp = clientStamp;
    b.block_json = std::move(json);
    return b;
  }

  std::chrono::system_clock::duration _now = std::chrono::seconds(kNowS);
  BlockEditQueue _locks{30s};
  std::shared_ptr<ISchedulesCache> _cache;
  std::map<uint32_t, ScheduleBlock> _db;
  std::set<uint32_t> _failing;
  uint64_t _nextStamp = 100;
  int _idsCalls = 0;
  std::vector<std::pair<uint64_t, ChangeType>> _events;
};

TEST_F(BlockEditingTest, WaitingEditorGetsTheStoredBlock) {
  Cache(1, 10);
  EXPECT_EQ(Begin(kA, 1, 10).result, BeginEditBlockState::Success);
  auto b = std::async(std::launch::async, [&] { return Begin(kB, 1, 10); });
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return _locks.WaitingCount(1) != 0; })) << "B never waited";
  const auto stored = End(kA, {{1, Edited(1, 10, L"{\"root\":{\"DDB_ID\":5}}")}});
  EXPECT_EQ(stored.at(1).time_stamp, 100u);
  EXPECT_TRUE(stored.at(1).result);
  const auto result = b.get();
  EXPECT_EQ(result.result, BeginEditBlockState::SuccessBlockWasChanged);
  EXPECT_EQ(result.block.time_stamp, 100u);
  EXPECT_EQ(result.block.block_json, L"{\"root\":{\"DDB_ID\":5}}");
  EXPECT_EQ(result.block.ddb_id, 5u);  // filled from the text before the store
  EXPECT_TRUE(_locks.IsHeldBy(1, kB));
  EXPECT_EQ(_events, (std::vector<std::pair<uint64_t, ChangeType>>{{100, ChangeType::Changed}}));
}

// A begin that meets a held block gives its worker back and goes on, from where it stopped,
// in the job it hands to resume; ids after the held one wait their turn.
TEST_F(BlockEditingTest, AParkedBeginResumesWhereItStopped) {
  BlockEditQueue shortLocks(30ms);
  for (uint32_t id = 1; id <= 4; ++id) Cache(id, 10);
  std::mutex jobsMutex;
  std::vector<std::function<void()>> jobs;  // the client's worker, run by hand
  int parks = 0;
  const WorkerParking parking{[&] { ++parks; },
                              [&](std::function<void()> job) {
                                std::lock_guard lock(jobsMutex);
                                jobs.push_back(std::move(job));
                              }};
  // Runs the one job that resume was given, once it was given (the deadline comes from a thread).
  const auto runResumed = [&] {
    const auto given = [&] {
      std::lock_guard lock(jobsMutex);
      return !jobs.empty();
    };
    ASSERT_TRUE(testing_wait::WaitUntil(given, 10s)) << "never resumed";
    std::function<void()> job;
    {
      std::lock_guard lock(jobsMutex);
      ASSERT_EQ(jobs.size(), 1u);
      job = std::move(jobs.front());
      jobs.clear();
    }
    job();
  };
  std::optional<BeginEditResults> results;
  const auto request = [](std::initializer_list<uint32_t> ids) {
    std::map<uint32_t, BeginEditBlockInfo> r;
    for (uint32_t id : ids) r[id] = BeginEditBlockInfo{kSchedule, id, 10};
    return r;
  };
  ASSERT_TRUE(_locks.TryLock(2, kA));
  ASSERT_TRUE(shortLocks.TryLock(4, kA));
  BeginEdit(_locks, *_cache, Loader(), kB, request({1, 2, 3}), parking, [&](BeginEditResults r) { results = r; });
  EXPECT_EQ(parks, 1);
  EXPECT_FALSE(results.has_value());
  EXPECT_TRUE(_locks.IsHeldBy(1, kB));
  EXPECT_FALSE(_locks.IsHeldBy(3, kB));  // not before the held one is decided
  End(kA, {{2, Edited(2, 10, L"{\"root\":{\"DDB_ID\":5}}")}});
  runResumed();
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->at(1).result, BeginEditBlockState::Success);
  EXPECT_EQ(results->at(2).result, BeginEditBlockState::SuccessBlockWasChanged);
  EXPECT_EQ(results->at(2).block.ddb_id, 5u);
  EXPECT_EQ(results->at(3).result, BeginEditBlockState::Success);
  EXPECT_TRUE(_locks.IsHeldBy(2, kB) && _locks.IsHeldBy(3, kB));
  EXPECT_EQ(parks, 1);

  // At the deadline the rest runs too: Fail, and the holder keeps the block.
  results.reset();
  BeginEdit(shortLocks, *_cache, Loader(), kB, request({4}), parking, [&](BeginEditResults r) { results = r; });
  EXPECT_EQ(parks, 2);
  runResumed();
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->at(4).result, BeginEditBlockState::Fail);
  EXPECT_TRUE(shortLocks.IsHeldBy(4, kA));
}

TEST_F(BlockEditingTest, LockNotFreedInTimeOrBlockNotCachedIsFail) {
  BlockEditQueue shortLocks(30ms);
  Cache(1, 10);
  auto begin = [&](BlockEditQueue::SessionId s, uint32_t id) {
    return BeginEdit(shortLocks, *_cache, Loader(), s, {{id, BeginEditBlockInfo{kSchedule, id, 10}}}).at(id);
  };
  EXPECT_EQ(begin(kA, 1).result, BeginEditBlockState::Success);
  const auto late = begin(kB, 1);
  EXPECT_EQ(late.result, BeginEditBlockState::Fail);
  EXPECT_TRUE(late.block.IsEmpty());
  EXPECT_TRUE(shortLocks.IsHeldBy(1, kA));
  // Not cached: Fail at once, and no lock stays behind, so the next ask does not wait either.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(begin(kB, 2).result, BeginEditBlockState::Fail);
  EXPECT_EQ(shortLocks.LockedCount(), 1u);
  EXPECT_EQ(_idsCalls, 0);
}

TEST_F(BlockEditingTest, StoredMeansTheDatabaseTookItWhateverTheClientStamp) {
  Cache(1, 10);
  Cache(2, 20);
  _failing = {1};
  const auto results = End(kA, {{1, Edited(1, 10, L"{\"a\":1}")},  // no begin before: stored all the same
                                {2, Edited(2, std::numeric_limits<uint64_t>::max(), L"{\"b\":2}")}});
  EXPECT_EQ(results.at(1).time_stamp, 0u);
  EXPECT_FALSE(results.at(1).result);
  EXPECT_EQ(results.at(2).time_stamp, 100u);
  EXPECT_TRUE(results.at(2).result);  // a client stamp above the new one still counts as stored
  EXPECT_EQ(_cache->GetBlock(kSchedule, 1, {}).block_json, L"{\"root\":{}}");
  const auto cached = _cache->GetBlock(kSchedule, 2, {});
  EXPECT_EQ(cached.block_json, L"{\"b\":2}");
  EXPECT_EQ(cached.time_stamp, 100u);
  EXPECT_EQ(_events, (std::vector<std::pair<uint64_t, ChangeType>>{{100, ChangeType::Changed}}));
}

TEST_F(BlockEditingTest, UncachedBlockIsStoredAndAnnouncedNotCached) {
  _db[9] = ScheduleBlock();
  _db[9].block_id = 9;
  _db[9].schedule_id = kSchedule;
  EXPECT_TRUE(End(kA, {{9, Edited(9, 0, L"{}")}}).at(9).result);
  EXPECT_EQ(_events, (std::vector<std::pair<uint64_t, ChangeType>>{{100, ChangeType::Changed}}));
  EXPECT_TRUE(_cache->GetBlock(kSchedule, 9, {}).IsEmpty());
}

TEST_F(BlockEditingTest, StoreOfAnotherSessionDoesNotFreeTheHold) {
  Cache(1, 10);
  EXPECT_EQ(Begin(kA, 1, 10).result, BeginEditBlockState::Success);
  End(kB, {{1, Edited(1, 10, L"{}")}});
  EXPECT_TRUE(_locks.IsHeldBy(1, kA));
  End(kA, {{1, Edited(1, 100, L"{}")}});
  EXPECT_EQ(_locks.LockedCount(), 0u);
}

TEST_F(BlockEditingTest, ClearedContentIsReloadedBeforeTheBlockIsHandedOut) {
  Cache(1, 10, L"{\"root\":{\"ELEM\":[]}}");
  _now += std::chrono::seconds(172801);
  _cache->CheckSizeAndClear({});
  ASSERT_FALSE(_cache->GetBlock(kSchedule, 1, {}).ContentExists());
  const auto result = Begin(kA, 1, 9);
  EXPECT_EQ(result.result, BeginEditBlockState::SuccessBlockWasChanged);
  EXPECT_EQ(result.block.block_json, L"{\"root\":{\"ELEM\":[]}}");
  EXPECT_EQ(_idsCalls, 1);
}

// Two stores of one block without a begin: the first to reach the database reaches the cache
// last. The cache keeps the later store, the one the database holds.
TEST_F(BlockEditingTest, AnEarlierStoreReachingTheCacheLastDoesNotUndoTheLaterOne) {
  Cache(1, 10);
  std::promise<void> firstStored, secondDone;
  std::shared_future<void> secondDoneSeen = secondDone.get_future().share();
  int calls = 0;  // the first store runs alone until it waits
  const BlockUpdater update = [&](const ScheduleBlock& b, ErrInfo*) -> uint64_t {
    _db[b.block_id] = b;
    const uint64_t stamp = _db[b.block_id].time_stamp = _nextStamp++;
    if (calls++ == 0) {
      firstStored.set_value();
      secondDoneSeen.wait();  // stored, but not yet handed to the cache
    }
    return stamp;
  };
  auto first = std::async(std::launch::async, [&] {
    std::map<uint32_t, ScheduleBlock> blocks{{1, Edited(1, 10, L"first")}};
    return EndEdit(_locks, *_cache, update, kA, blocks);
  });
  ASSERT_EQ(firstStored.get_future().wait_for(20s), std::future_status::ready);
  std::map<uint32_t, ScheduleBlock> blocks{{1, Edited(1, 10, L"second")}};
  EXPECT_EQ(EndEdit(_locks, *_cache, update, kB, blocks).at(1).time_stamp, 101u);
  secondDone.set_value();
  EXPECT_EQ(first.get().at(1).time_stamp, 100u);
  const auto cached = _cache->GetBlock(kSchedule, 1, {});
  EXPECT_EQ(cached.time_stamp, 101u);
  EXPECT_EQ(cached.block_json, L"second");
  EXPECT_EQ(_events, (std::vector<std::pair<uint64_t, ChangeType>>{{101, ChangeType::Changed}}));
}

}  // namespace
}  // namespace VelmarDbService
