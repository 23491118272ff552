#include "dbservice/blocks/schedules_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <utility>

#include "base/testing/process_memory.h"

#ifdef VELMAR_RELIABILITY_SANITIZED
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtime's
#endif

namespace VelmarDbService {
namespace {

using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::ChangeType;
using VelmarDbServiceCommon::PlistBlockType;
using VelmarDbServiceCommon::ScheduleBlock;

constexpr uint32_t kSchedule = 5;
constexpr int64_t kNowS = 1'700'000'000;
constexpr int64_t kToday = kNowS * 1000 / kDayMs * kDayMs;

ScheduleBlock Block(uint32_t id, int64_t timeMs, PlistBlockType type = PlistBlockType::Block,
                    std::wstring json = L"{\"root\":{}}", uint32_t schedule = kSchedule) {
  ScheduleBlock b;
  b.block_id = id;
  b.schedule_id = schedule;
  b.block_date_time = timeMs;
  b.plist_type = type;
  b.block_json = std::move(json);
  b.time_stamp = id;
  return b;
}

std::vector<uint32_t> Ids(const BlockList& blocks) {
  std::vector<uint32_t> ids;
  for (const auto& b : blocks) ids.push_back(b.block_id);
  return ids;
}

// The database behind the loaders: rows by id; each loader counts its calls.
class CacheTest : public ::testing::Test {
 protected:
  CacheTest() { Recreate(); }

  void Recreate() {
    _cache = CreateSchedulesCache(_config, [this] { return std::chrono::system_clock::time_point(_now); });
    _cache->SubscribeForChanges([this](const ScheduleBlock& b, ChangeType t) { _events.emplace_back(b.block_id, t); });
    _cache->SetCheckScheduleHandle([](uint32_t id, ErrInfo*) { return id == kSchedule; });
  }

  void Store(const ScheduleBlock& b) { _db[b.block_id] = b; }

  PeriodLoader Period(PlistBlockType type) {
    return [this, type](int64_t from, int64_t to, ErrInfo* err) {
      ++_periodCalls;
      _lastRange = {from, to};
      BlockList out;
      if (_failWith) {
        err->StrError(_failWith);
        return out;
      }
      for (const auto& [id, b] : _db)
        if (b.schedule_id == kSchedule && b.plist_type == type && b.block_date_time >= from && b.block_date_time < to)
          out.push_back(b);
      return out;
    };
  }

  IdsLoader ByIds() {
    return [this](const std::vector<uint32_t>& ids, ErrInfo* err) {
      ++_idsCalls;
      BlockList out;
      if (_failWith) {
        err->StrError(_failWith);
        return out;
      }
      for (uint32_t id : ids)
        if (auto it = _db.find(id); it != _db.end()) out.push_back(it->second);
      return out;
    };
  }

  BlockList Select(int64_t from, int64_t to, PlistBlockType type = PlistBlockType::Block, ErrInfo* err = nullptr) {
    BlockFilter f;
    f.schedule_id = kSchedule;
    f.plist_type = type;
    f.datetime_from = from;
    f.datetime_to = to;
    return _cache->SelectScheduleBlocks(f, Period(type), ByIds(), err);
  }

  void Advance(int64_t seconds) { _now += std::chrono::seconds(seconds); }

  CacheConfig _config;
  std::chrono::system_clock::duration _now = std::chrono::seconds(kNowS);
  std::shared_ptr<ISchedulesCache> _cache;
  std::map<uint32_t, ScheduleBlock> _db;
  std::vector<std::pair<uint32_t, ChangeType>> _events;
  int _periodCalls = 0;
  int _idsCalls = 0;
  std::pair<int64_t, int64_t> _lastRange;
  const wchar_t* _failWith = nullptr;
};

TEST(GetDateUtcInMsTest, TruncatesTowardZeroAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t time, day, next;
  };
  const Case cases[] = {
      {0, 0, kDayMs},
      {-1, 0, kDayMs},  // truncation toward zero
      {kDayMs - 1, 0, kDayMs},
      {kDayMs, kDayMs, 2 * kDayMs},
      {-kDayMs - 1, -kDayMs, 0},
      {kMax, 9'223'372'036'828'800'000, kMax},  // the next day saturates
      {kMin, -9'223'372'036'828'800'000, -9'223'372'036'828'800'000 + kDayMs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDateUtcInMs(c.time), c.day) << c.time;
    EXPECT_EQ(GetNextDateUtcInMs(c.time), c.next) << c.time;
  }
}

TEST_F(CacheTest, PeriodBoundsAndEmptyRanges) {
  Store(Block(1, kToday + 1000));
  Store(Block(2, kToday + 2000));
  EXPECT_EQ(Ids(Select(kToday + 1000, kToday + 2000)), (std::vector<uint32_t>{1}));  // from in, to out
  EXPECT_EQ(_periodCalls, 1);
  EXPECT_TRUE(Select(kToday + 5000, kToday + 5000).empty());
  EXPECT_TRUE(Select(kToday + 5000, kToday + 10).empty());
  EXPECT_EQ(_periodCalls, 1);
  EXPECT_EQ(_idsCalls, 0);
}

TEST_F(CacheTest, ColdRangeIsOneLoadThenNone) {
  for (uint32_t i = 0; i < 30; i += 3) Store(Block(i + 1, kToday + i * kDayMs + 7));
  const auto first = Select(kToday, kToday + 30 * kDayMs);
  EXPECT_EQ(_periodCalls, 1);
  EXPECT_EQ(_lastRange, std::make_pair(kToday, kToday + 30 * kDayMs));
  EXPECT_EQ(first.size(), 10u);
  // Days that held nothing count as loaded too.
  EXPECT_EQ(Ids(Select(kToday, kToday + 30 * kDayMs)), Ids(first));
  EXPECT_EQ(Ids(Select(kToday + kDayMs, kToday + 2 * kDayMs)), std::vector<uint32_t>{});
  EXPECT_EQ(_periodCalls, 1);
  // Only the days not loaded yet are asked for, in one range.
  Select(kToday - 2 * kDayMs, kToday + 32 * kDayMs);
  EXPECT_EQ(_periodCalls, 2);
  EXPECT_EQ(_lastRange, std::make_pair(kToday - 2 * kDayMs, kToday + 32 * kDayMs));
  Select(kToday - 2 * kDayMs, kToday + 32 * kDayMs);
  EXPECT_EQ(_periodCalls, 2);
}

TEST_F(CacheTest, LoadedMarkIsPerType) {
  Store(Block(1, kToday + 10, PlistBlockType::Block));
  Store(Block(2, kToday + 20, PlistBlockType::Pattern));
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs, PlistBlockType::Block)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs, PlistBlockType::Pattern)), (std::vector<uint32_t>{2}));
  EXPECT_EQ(_periodCalls, 2);
  Select(kToday, kToday + kDayMs, PlistBlockType::Pattern);
  EXPECT_EQ(_periodCalls, 2);
}

TEST_F(CacheTest, SingleBlocksNeitherMarkTheDayNorDuplicate) {
  Store(Block(1, kToday + 10));
  Store(Block(2, kToday + 20));
  EXPECT_EQ(_cache->GetBlock(kSchedule, 2, ByIds()).block_id, 2u);
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(_periodCalls, 1);
  EXPECT_EQ(_idsCalls, 1);
  EXPECT_TRUE(_events.empty());  // loads are not creations
}

// One id named many times must not multiply what a reply holds.
TEST_F(CacheTest, RepeatedIdsAreAnsweredOnceWhereFirstNamed) {
  Store(Block(1, kToday));
  Store(Block(2, kToday + 1));
  std::vector<uint32_t> asked;
  const IdsLoader loader = [&](const std::vector<uint32_t>& ids, ErrInfo* err) {
    asked = ids;
    return ByIds()(ids, err);
  };
  EXPECT_EQ(Ids(_cache->SelectScheduleBlocks(kSchedule, {2, 2, 9, 1, 2, 1}, loader)), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(asked, (std::vector<uint32_t>{2, 9, 1}));
  EXPECT_EQ(_cache->SelectBlockTexts(kSchedule, std::vector<uint32_t>(1000, 1), loader).size(), 1u);  // cached now
}

TEST_F(CacheTest, PeriodLongerThanTheLimitIsRefusedWithoutAQuery) {
  _config.MaxSelectDays = 400;
  Recreate();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t from, to;
    bool ok;
  };
  const Case cases[] = {
      {kToday, kToday + 400 * kDayMs, true},
      {kToday + 1, kToday + 400 * kDayMs + 1, false},  // touches 401 days
      {0, kMax, false},
      {kMin, kMax, false},  // no overflow in the day count
      {kMax - 10, kMax, true},
  };
  for (const auto& c : cases) {
    ErrInfo err(__func__, __FILE__, __LINE__);
    const int before = _periodCalls;
    Select(c.from, c.to, PlistBlockType::Block, &err);
    EXPECT_EQ(err.GetErrorStr(), c.ok ? L"" : L"Period too long") << c.from << " " << c.to;
    EXPECT_EQ(_periodCalls - before, c.ok ? 1 : 0) << c.from << " " << c.to;
    err.Silent();
  }
}

TEST_F(CacheTest, FailedLoadIsAnErrorAndMarksNothing) {
  Store(Block(1, kToday + 10));
  _failWith = L"connection lost";
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_TRUE(Select(kToday, kToday + kDayMs, PlistBlockType::Block, &err).empty());
  EXPECT_EQ(err.GetErrorStr(), L"connection lost");
  err.Silent();
  _failWith = nullptr;
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(_periodCalls, 2);
}

TEST_F(CacheTest, FailedScheduleCheckIsAnErrorAndSetsNothingUp) {
  Store(Block(1, kToday + 10));
  bool down = true;
  _cache->SetCheckScheduleHandle([&down](uint32_t id, ErrInfo* err) {
    if (down) err->StrError(L"connection lost");
    return !down && id == kSchedule;
  });
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_TRUE(Select(kToday, kToday + kDayMs, PlistBlockType::Block, &err).empty());
  EXPECT_EQ(err.GetErrorStr(), L"connection lost");
  err.ClearError();
  EXPECT_TRUE(_cache->SelectScheduleBlocks(kSchedule, {1}, ByIds(), &err).empty());
  EXPECT_EQ(err.GetErrorStr(), L"connection lost");
  err.ClearError();
  EXPECT_EQ(_periodCalls, 0);
  down = false;
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs, PlistBlockType::Block, &err)), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(err.IsOk());
}

TEST_F(CacheTest, AnnouncesRealChangesOnly) {
  _cache->InsertBlock(Block(1, kToday + 10));
  auto moved = Block(1, kToday + kDayMs + 10, PlistBlockType::Block, L"{\"root\":{\"a\":1}}");
  EXPECT_TRUE(_cache->UpdateBlock(moved));
  EXPECT_FALSE(_cache->UpdateBlock(Block(9, kToday + 10)));  // announced, not added
  _cache->DeleteBlocks(kSchedule + 1, {1});                  // another schedule's: nothing
  _cache->DeleteBlocks(kSchedule, {1, 42});
  EXPECT_EQ(
      _events,
      (std::vector<std::pair<uint32_t, ChangeType>>{
          {1, ChangeType::Created}, {1, ChangeType::Changed}, {9, ChangeType::Changed}, {1, ChangeType::Deleted}}));
  EXPECT_TRUE(_cache->GetBlock(kSchedule, 9, {}).IsEmpty());

  _events.clear();
  Store(Block(3, kToday + 10));
  Select(kToday, kToday + kDayMs);
  _cache->ResetCache();
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs)), (std::vector<uint32_t>{3}));
  EXPECT_EQ(_periodCalls, 2);
  EXPECT_TRUE(_events.empty());
}

TEST_F(CacheTest, UpdateMovesTheBlockToItsNewDay) {
  Store(Block(1, kToday + 10));
  Store(Block(2, kToday + kDayMs + 50));
  Select(kToday, kToday + 2 * kDayMs);
  auto moved = Block(1, kToday + kDayMs + 60);
  _cache->UpdateBlock(moved);
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs)), std::vector<uint32_t>{});
  EXPECT_EQ(Ids(Select(kToday + kDayMs, kToday + 2 * kDayMs)), (std::vector<uint32_t>{2, 1}));
  moved.block_date_time = kToday + kDayMs + 40;
  _cache->UpdateBlock(moved);
  EXPECT_EQ(Ids(Select(kToday, kToday + 2 * kDayMs)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(_periodCalls, 1);
}

// MaxSize is one block's measure: the second copy of an id must not count.
TEST_F(CacheTest, InsertingACachedIdKeepsOneEntryAndTheSize) {
  const auto block = Block(1, kToday - 100 * kDayMs, PlistBlockType::Block, L"0123456789");
  _config.MaxSize = CachedBlockBytes(block) + 1;
  Recreate();
  Store(block);
  Select(block.block_date_time, block.block_date_time + 1);
  _cache->InsertBlock(block);
  EXPECT_EQ(Ids(Select(block.block_date_time - 5, block.block_date_time + 5)), (std::vector<uint32_t>{1}));
  Advance(3 * 86400);
  _cache->CheckSizeAndClear({});
  EXPECT_EQ(_cache->GetBlock(kSchedule, 1, {}).block_json, L"0123456789");  // below MaxSize: no pass
  EXPECT_EQ(_events, (std::vector<std::pair<uint32_t, ChangeType>>{{1, ChangeType::Created}}));
}

TEST_F(CacheTest, SizePassRunsFromMaxSizeAndTakesOnlyOldBlocks) {
  const auto cached = Block(1, kToday, PlistBlockType::Block, L"0123456789");
  const uint64_t measure = CachedBlockBytes(cached);
  enum Left { Kept, Cleared, Gone };
  struct Case {
    uint64_t maxSize;
    int64_t untouched;
    Left left;
  };
  const Case cases[] = {
      {measure, 3 * 86400, Cleared},   // total = MaxSize: the pass runs
      {measure + 1, 3 * 86400, Kept},  // total = MaxSize - 1
      {measure, 172800, Gone},         // exactly the hold time: not old, but its day still over
      {measure, 172801, Cleared},
  };
  for (const auto& c : cases) {
    _config.MaxSize = c.maxSize;
    _now = std::chrono::seconds(kNowS);
    _db.clear();
    Recreate();
    Store(cached);
    Select(kToday, kToday + 1);
    Advance(c.untouched);
    _cache->CheckSizeAndClear({});
    _db.clear();  // what the cache still holds, without reloads
    const auto block = _cache->GetBlock(kSchedule, 1, {});
    const Left left = block.IsEmpty() ? Gone : block.block_json.empty() ? Cleared : Kept;
    EXPECT_EQ(left, c.left) << c.maxSize << " " << c.untouched;
  }
}

TEST_F(CacheTest, OldBlocksInsideTheActivePeriodLoseContentOthersLeave) {
  _config.MaxSize = 1;
  Recreate();
  const int64_t nowMs = kNowS * 1000;
  const int64_t start = nowMs - 7 * kDayMs, end = nowMs + 30 * kDayMs;
  Store(Block(1, start));
  Store(Block(2, end));
  Store(Block(3, start - 1));                                                   // outside
  Store(Block(4, start - 1 - 60'000, PlistBlockType::Block, L"{\"kept\":1}"));  // outside, subscribed
  ASSERT_EQ(Select(start - kDayMs, start + 1).size(), 3u);
  ASSERT_EQ(Select(end, end + 1).size(), 1u);
  Advance(172801);
  _cache->CheckSizeAndClear([](const ScheduleBlock& b) { return b.block_id != 4; });
  EXPECT_TRUE(_events.empty());

  const int periodBefore = _periodCalls, idsBefore = _idsCalls;
  // Cleared content comes back whole, in one ids load, before the block is handed out.
  const auto both = _cache->SelectScheduleBlocks(kSchedule, {1, 2}, ByIds());
  EXPECT_EQ(Ids(both), (std::vector<uint32_t>{1, 2}));
  for (const auto& b : both) EXPECT_EQ(b.block_json, L"{\"root\":{}}");
  EXPECT_EQ(_idsCalls - idsBefore, 1);
  // Block 3's day was dropped from the index: it is loaded again, 4 stays one entry.
  EXPECT_EQ(Ids(Select(start - kDayMs, start)), (std::vector<uint32_t>{4, 3}));
  EXPECT_EQ(_periodCalls - periodBefore, 1);
}

TEST_F(CacheTest, KeptOldBlockIsNotLookedAtAgainForAHoldTime) {
  _config.MaxSize = 1;
  Recreate();
  Store(Block(1, kToday));
  Select(kToday, kToday + 1);
  int asked = 0;
  auto keep = [&](const ScheduleBlock&) {
    ++asked;
    return false;
  };
  // Still over after the idle rule, each pass asks once more for the least used days; the idle
  // rule asks again only a hold time after it kept the block.
  struct Step {
    int64_t advance;
    int asks;
  };
  const Step steps[] = {{172801, 2}, {172800, 1}, {1, 2}};
  for (const auto& step : steps) {
    Advance(step.advance);
    asked = 0;
    _cache->CheckSizeAndClear(keep);
    EXPECT_EQ(asked, step.asks) << step.advance;
  }
}

// Nothing is idle (reads a moment ago), yet the cache is over "MaxSize": whole days go, the least
// recently used first, until it is under; a block the predicate keeps stays, and a day that lost
// blocks is loaded again when next selected.
TEST_F(CacheTest, LeastRecentlyUsedDaysGoWhileIdleBlocksAreNotEnough) {
  constexpr int kDays = 5;
  const auto day = [](int d) { return kToday + d * kDayMs; };
  for (uint32_t d = 0; d < kDays; ++d) {
    Store(Block(2 * d + 1, day(d) + 10));
    Store(Block(2 * d + 2, day(d) + 20));
  }
  const uint64_t dayBytes = 2 * CachedBlockBytes(Block(1, day(0) + 10));
  _config.MaxSize = 3 * dayBytes + 1;
  Recreate();
  for (int d = 1; d < kDays; ++d) Select(day(d), day(d + 1));
  Select(day(0), day(1));  // used last: day 1 is now the least recently used
  ASSERT_GE(_cache->HeldBytes(), _config.MaxSize);
  _cache->CheckSizeAndClear([](const ScheduleBlock& b) { return b.block_id != 3; });  // 3: on day 1, held

  EXPECT_LT(_cache->HeldBytes(), _config.MaxSize);
  const auto cached = [this](uint32_t id) { return !_cache->GetBlock(kSchedule, id, {}).IsEmpty(); };
  struct Case {
    uint32_t id;
    bool stays;
  };
  const Case cases[] = {
      {1, true},  {2, true},   // day 0, used last
      {3, true},  {4, false},  // day 1, the least used: 3 is held
      {5, false}, {6, false},  // day 2
      {7, false}, {8, false},  // day 3: with 3 held, two days were not enough
      {9, true},  {10, true},  // day 4
  };
  for (const auto& c : cases) EXPECT_EQ(cached(c.id), c.stays) << c.id;
  EXPECT_TRUE(_events.empty());

  const int periodBefore = _periodCalls;
  EXPECT_EQ(Ids(Select(day(0), day(1))), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(_periodCalls, periodBefore) << "a day still whole was loaded again";
  EXPECT_EQ(Ids(Select(day(1), day(2))), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(Ids(Select(day(3), day(4))), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(_periodCalls, periodBefore + 2);
}

// An update of a block the cache does not hold, into a loaded day: the day is loaded again.
TEST_F(CacheTest, UncachedBlockUpdatedIntoALoadedDayIsNotMissed) {
  Select(kToday, kToday + kDayMs);
  auto moved = Block(4, kToday + 100);
  Store(moved);
  EXPECT_FALSE(_cache->UpdateBlock(moved));
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs)), (std::vector<uint32_t>{4}));
  EXPECT_EQ(_periodCalls, 2);
}

// A day loaded without the content of some block asks for that content too, in the same call.
TEST_F(CacheTest, ALoadedDayWithoutContentThenLoadsTheContent) {
  Store(Block(1, kToday + 10, PlistBlockType::Block, L""));
  auto selecting = std::async(std::launch::async, [this] { return Select(kToday, kToday + kDayMs); });
  if (selecting.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "the selection never ended: the cache deadlocked\n");
    std::abort();  // the stuck thread cannot be joined
  }
  EXPECT_TRUE(selecting.get().empty());
  EXPECT_EQ(_periodCalls, 1);
  EXPECT_EQ(_idsCalls, 1);
}

TEST_F(CacheTest, UnknownScheduleAndLoadsOfOtherSchedulesAreIgnored) {
  EXPECT_TRUE(_cache->GetBlock(kSchedule + 1, 1, ByIds()).IsEmpty());
  EXPECT_EQ(_idsCalls, 0);
  // An ids load answers by id alone; a block of another schedule must not enter this one.
  Store(Block(7, kToday, PlistBlockType::Block, L"{}", kSchedule + 1));
  EXPECT_TRUE(_cache->GetBlock(kSchedule, 7, ByIds()).IsEmpty());
  EXPECT_EQ(Ids(_cache->SelectScheduleBlocks(kSchedule, {7, 7}, ByIds())), std::vector<uint32_t>{});
}

TEST_F(CacheTest, NegativeTimesLandOnTheirTruncatedDay) {
  Store(Block(1, -1));
  Store(Block(2, -kDayMs + 1));
  Store(Block(3, -kDayMs - 5));
  EXPECT_EQ(Ids(Select(-2 * kDayMs, 1)), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(Ids(Select(-kDayMs, 0)), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(_periodCalls, 1);
}

// Of two stores of one block the later (higher stamp) stays, whichever reaches the cache last.
TEST_F(CacheTest, AnOlderStoreNeverReplacesANewerOne) {
  _cache->InsertBlock(Block(1, kToday + 10));
  auto stored = [](uint64_t stamp) {
    auto b = Block(1, kToday + 10, PlistBlockType::Block, L"v" + std::to_wstring(stamp));
    b.time_stamp = stamp;
    return b;
  };
  EXPECT_TRUE(_cache->UpdateBlock(stored(7)));
  _cache->UpdateBlock(stored(6));  // the earlier store, late
  const auto cached = _cache->GetBlock(kSchedule, 1, {});
  EXPECT_EQ(cached.time_stamp, 7u);
  EXPECT_EQ(cached.block_json, L"v7");
  EXPECT_EQ(_events,
            (std::vector<std::pair<uint32_t, ChangeType>>{{1, ChangeType::Created}, {1, ChangeType::Changed}}));
}

// A load blocked in the database (its loader waits for `release`) on another thread.
class BlockedLoad {
 public:
  explicit BlockedLoad(std::function<BlockList()> snapshot) : _snapshot(std::move(snapshot)) {}
  PeriodLoader Loader() {
    return [this](int64_t, int64_t, ErrInfo*) {
      BlockList rows = _snapshot();  // what the database holds when the query starts
      _entered.set_value();
      _release.get_future().wait();
      return rows;
    };
  }
  void WaitEntered() {
    ASSERT_EQ(_entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the load never started";
  }
  void Release() {
    if (!std::exchange(_released, true)) _release.set_value();
  }
  // Runs fn on another thread while the load waits; a call held up by the load fails the test
  // (and the load is let go, so that nothing hangs).
  bool RunsMeanwhile(const std::function<void()>& fn, const char* what) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    ADD_FAILURE() << what << " waited for the load";
    Release();
    return false;
  }

 private:
  std::function<BlockList()> _snapshot;
  std::promise<void> _entered, _release;
  bool _released = false;
};

// A day loading from the database holds up no other user of the cache, and what changed
// meanwhile is not undone by the older copies the load brings.
TEST_F(CacheTest, ALoadHoldsUpNobodyAndDoesNotUndoChangesMadeWhileItRan) {
  Store(Block(1, kToday + 10));
  Select(kToday, kToday + kDayMs);  // today is cached
  Store(Block(2, 2 * kDayMs + kToday + 10));
  Store(Block(3, 2 * kDayMs + kToday + 20));
  BlockedLoad load([this] {
    BlockList rows;
    for (uint32_t id : {2u, 3u}) rows.push_back(_db[id]);
    return rows;
  });
  BlockFilter later;
  later.schedule_id = kSchedule;
  later.datetime_from = kToday + 2 * kDayMs;
  later.datetime_to = later.datetime_from + kDayMs;
  auto loading = std::async(std::launch::async,
                            [&] { return _cache->SelectScheduleBlocks(later, load.Loader(), ByIds(), nullptr); });
  load.WaitEntered();
  if (!load.RunsMeanwhile(
          [&] { EXPECT_EQ(Ids(_cache->SelectScheduleBlocks(kSchedule, {1}, {})), std::vector<uint32_t>{1}); },
          "a cached selection"))
    return;
  // Meanwhile block 2 is deleted and block 3 stored anew: neither older copy may come back.
  auto newer = _db[3];
  newer.time_stamp = 30;
  newer.block_json = L"new";
  if (!load.RunsMeanwhile(
          [&] {
            _cache->DeleteBlocks(kSchedule, {2});
            _cache->UpdateBlock(newer);
          },
          "a store"))
    return;
  _db.erase(2);
  _db[3] = newer;
  load.Release();
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  loading.get();
  const auto served = Select(later.datetime_from, later.datetime_to);
  ASSERT_EQ(Ids(served), std::vector<uint32_t>{3});
  EXPECT_EQ(served.front().time_stamp, 30u);
  EXPECT_EQ(served.front().block_json, L"new");
}

// Writes whose outcome is unknown: the next selection asks the database, for the day of a
// create and for the block of an update, and a copy read before the write cannot bring the
// older version back.
TEST_F(CacheTest, ADoubtedWriteIsReadAgainAndNoOlderCopyComesBack) {
  Store(Block(1, kToday + 10));
  Select(kToday, kToday + kDayMs);
  Store(Block(2, kToday + 20));  // stored, its answer lost
  ScheduleBlock create = Block(0, kToday + 20);
  _cache->Doubt(create);
  auto updated = Block(1, kToday + 10, PlistBlockType::Block, L"v2");
  updated.time_stamp = 7;
  Store(updated);
  _cache->Doubt(updated);
  const auto day = Select(kToday, kToday + kDayMs);
  EXPECT_EQ(Ids(day), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(day.front().block_json, L"v2");
  EXPECT_TRUE(_events.empty());

  // Block 3 is cached alone; its day's load reads version 1, then an update of unknown outcome
  // stores version 2 before the load hands its rows over.
  const int64_t other = kToday + 2 * kDayMs;
  Store(Block(3, other + 10, PlistBlockType::Block, L"v1"));
  ASSERT_FALSE(_cache->GetBlock(kSchedule, 3, ByIds()).IsEmpty());
  const ScheduleBlock v1 = _db[3];
  BlockedLoad load([v1] { return BlockList{v1}; });
  BlockFilter f;
  f.schedule_id = kSchedule;
  f.datetime_from = other;
  f.datetime_to = other + kDayMs;
  auto loading =
      std::async(std::launch::async, [&] { return _cache->SelectScheduleBlocks(f, load.Loader(), ByIds()); });
  load.WaitEntered();
  auto v2 = Block(3, other + 10, PlistBlockType::Block, L"v2");
  v2.time_stamp = 9;
  Store(v2);
  if (!load.RunsMeanwhile([&] { _cache->Doubt(v2); }, "a doubted write")) return;
  load.Release();
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const BlockList served = loading.get();
  ASSERT_EQ(Ids(served), std::vector<uint32_t>{3});
  EXPECT_EQ(served.front().block_json, L"v2");
  EXPECT_EQ(_cache->GetBlock(kSchedule, 3, {}).block_json, L"v2");
}

// A block moved to another schedule is served by the new one only, with the stamp stored.
TEST_F(CacheTest, AMovedBlockLeavesItsOldSchedule) {
  _cache->SetCheckScheduleHandle([](uint32_t id, ErrInfo*) { return id == kSchedule || id == kSchedule + 1; });
  Store(Block(1, kToday + 10));
  Store(Block(2, kToday + 20, PlistBlockType::Block, L"{}", kSchedule + 1));
  Select(kToday, kToday + kDayMs);
  BlockFilter other;
  other.schedule_id = kSchedule + 1;
  other.datetime_from = kToday;
  other.datetime_to = kToday + kDayMs;
  const auto selectOther = [&] {
    return _cache->SelectScheduleBlocks(
        other,
        [this](int64_t from, int64_t to, ErrInfo*) {
          BlockList out;
          for (const auto& [id, b] : _db)
            if (b.schedule_id == kSchedule + 1 && b.block_date_time >= from && b.block_date_time < to) out.push_back(b);
          return out;
        },
        ByIds(), nullptr);
  };
  ASSERT_EQ(Ids(selectOther()), std::vector<uint32_t>{2});  // both days cached
  auto moved = Block(1, kToday + 30, PlistBlockType::Block, L"moved", kSchedule + 1);
  moved.time_stamp = 50;
  _db[1] = moved;
  EXPECT_TRUE(_cache->UpdateBlock(moved));
  EXPECT_EQ(Ids(Select(kToday, kToday + kDayMs)), std::vector<uint32_t>{});
  EXPECT_EQ(Ids(_cache->SelectScheduleBlocks(kSchedule, {1}, ByIds())), std::vector<uint32_t>{});
  const auto served = selectOther();
  ASSERT_EQ(Ids(served), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(served.back().time_stamp, 50u);
  EXPECT_EQ(_cache->GetBlock(kSchedule + 1, 1, {}).block_json, L"moved");
  _cache->DeleteBlocks(kSchedule + 1, {1});
  EXPECT_EQ(Ids(selectOther()), std::vector<uint32_t>{2});
}

// The cache holds contents as UTF-8 reply texts; every content comes back as it went in,
// whatever form its characters take in the wide text.
TEST_F(CacheTest, ContentComesBackAsItWentIn) {
  const std::wstring contents[] = {
      L"{\"a\":\"q\\\"b\"}",
      std::wstring(L"ctl \x01\t\n nul ") + L'\0' + L" end",
      L"\u00e9\u4e2d single \U0001F600",
      std::wstring(L"pair ") + wchar_t(0xD83D) + wchar_t(0xDE00),
      std::wstring(L"lone ") + wchar_t(0xDC00) + L" and " + wchar_t(0xD800),
  };
  uint32_t id = 0;
  for (const auto& content : contents) {
    ++id;
    auto block = Block(id, kToday + id, PlistBlockType::Block, content);
    block.ddb_owner = L"owner";
    _cache->InsertBlock(block);
    const auto back = _cache->GetBlock(kSchedule, id, {});
    EXPECT_EQ(back.block_json, content) << id;
    EXPECT_EQ(back.ddb_owner, block.ddb_owner);
    EXPECT_EQ(*MakeBlockText(back), *MakeBlockText(block));
  }
}

// "MaxSize" bounds the memory the cached blocks really take: filled four times over with 2 KB
// texts, the process grows by no more than the limit and a tenth. Blocks outside the active
// period leave the cache, those inside it keep an index entry and give their text back; days
// read a moment ago, none of them idle, go whole. The sanitizers' allocator tells the bytes
// held; elsewhere the resident size, which the heap keeps near what is held.
TEST_F(CacheTest, MaxSizeBoundsTheMemoryHeld) {
  constexpr uint64_t kLimit = 32 << 20;
  constexpr uint32_t kPerDay = 64;
  const auto held = [] {
#ifdef VELMAR_RELIABILITY_SANITIZED
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return testing_memory::ResidentKiB();
#endif
  };
  const std::wstring text = L"{\"root\":\"" + std::wstring(2030, L'x') + L"\"}";
  // The day's blocks made as they are asked for: the test's own copy must not count.
  const PeriodLoader makeDay = [&text](int64_t from, int64_t, ErrInfo*) {
    BlockList day;
    const auto first = static_cast<uint32_t>((from - kToday) / kDayMs * kPerDay + 1);
    for (uint32_t i = 0; i < kPerDay; ++i) day.push_back(Block(first + i, from + i, PlistBlockType::Block, text));
    return day;
  };
  struct Case {
    const char* name;
    int64_t time;
    bool reads;
  };
  const Case cases[] = {
      {"stores outside the active period", 0, false},
      {"stores inside the active period", kToday, false},
      {"reads of whole days", kToday, true},  // nothing idle: the idle rule frees nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _config.MaxSize = kLimit;
    _config.MaxTimeHold = c.reads ? CacheConfig().MaxTimeHold : 0;
    Recreate();
    const long before = held();
    long peak = before;
    const uint64_t perBlock = static_cast<uint64_t>(CachedBlockBytes(Block(1, c.time, PlistBlockType::Block, text)));
    const uint64_t blocks = 4 * kLimit / perBlock;
    for (uint32_t id = 1; id <= blocks; id += c.reads ? kPerDay : 1) {
      if (c.reads) {
        BlockFilter f;
        f.schedule_id = kSchedule;
        f.datetime_from = kToday + (id - 1) / kPerDay * kDayMs;
        f.datetime_to = f.datetime_from + kDayMs;
        _cache->SelectBlockTexts(f, makeDay, {});
      } else {
        _cache->InsertBlock(Block(id, c.time + id, PlistBlockType::Block, text));
      }
      _cache->CheckSizeAndClear({});
      if (!c.reads) Advance(1);  // every block but the newest is old at the next pass
      if (c.reads || id % 64 == 0) peak = std::max(peak, held());
    }
    EXPECT_LE(peak - before, static_cast<long>(kLimit / 1024 * 11 / 10)) << "KiB over the start";
    EXPECT_LT(_cache->HeldBytes(), kLimit);
    _cache->ResetCache();
  }
}

}  // namespace
}  // namespace VelmarDbService
