/*
 * Keeps schedule blocks in memory, per schedule, found by block id or by UTC day, and fetches what
 * is lacking through loaders the caller passes in. A selection looks up its schedule, loads the
 * missing ids or days, merges them without overwriting what is cached, then copies blocks out.
 * Inserts, updates and deletes change the cached entries and then announce the change. One
 * non-recursive mutex guards the data and stays held while the loaders, schedule check, drop test
 * and change handler run, so none of these may call back into the cache. A separate clearing pass
 * drops long unused content once the size limit is reached.
 */
#include "dbservice/schedules_cache.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace VelmarDbService {

using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::ChangeType;
using VelmarDbServiceCommon::PlistBlockType;
using VelmarDbServiceCommon::ScheduleBlock;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// end to stop at.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kMax : kMin;
}

// The times whose day is `day`, as [first, end): day 0 spans both sides of 1970 (truncation).
int64_t DayFirstMs(int64_t day) { return day > 0 ? day : SatAdd(day, 1 - kDayMs); }
// For day -kDayMs the pair gives [-2 * kDayMs + 1, -kDayMs + 1), for day 0 it gives [1 - kDayMs,
// kDayMs), and for day kDayMs it gives [kDayMs, 2 * kDayMs): the ranges meet without gap or
// overlap.
int64_t DayEndMs(int64_t day) { return day < 0 ? day + 1 : SatAdd(day, kDayMs); }

// Changes to _size go through this measure, so what a block added is exactly what its removal
// takes off again.
int64_t Measure(const ScheduleBlock& block) { return 2 * static_cast<int64_t>(block.block_json.size()); }

// The mask keeps the shift below 32, as shifting a 32-bit value further is undefined.
uint32_t TypeBit(PlistBlockType type) { return 1u << (static_cast<uint32_t>(type) & 31); }

// One entry is shared by the id index and its day's list, so content filled in through either is
// seen by both.
struct BlockCache {
  ScheduleBlock block;
  int64_t lastAccess = 0;  // UTC seconds
};
using BlockPtr = std::shared_ptr<BlockCache>;

// A set bit means that a block of that type missing from the list does not exist, so a selection
// need not load the day again. Blocks put in singly do not set it.
struct DayCache {
  std::list<BlockPtr> blocks;  // by block_date_time, stable
  uint32_t loadedTypes = 0;    // one bit per plist type a period load covered whole
};

// An entry is in _blocksById and in the list of the day its own block_date_time falls on, and
// _size is the sum of the entries' measures. There is no lock here: callers hold the cache's
// mutex.
struct ScheduleCache {
  std::map<uint32_t, BlockPtr> _blocksById;
  std::map<int64_t, DayCache> _blocksByDay;
  int64_t _size = 0;

  void SortDay(int64_t day) {
    _blocksByDay[day].blocks.sort([](const BlockPtr& a, const BlockPtr& b) {
      return a->block.block_date_time < b->block.block_date_time;
    });
  }

  // The day is found from the date the entry holds now, so this must run before that date is
  // overwritten. The day itself stays, with its loaded bits, even when its list becomes empty.
  void TakeOutOfDay(const BlockPtr& entry) {
    auto day = _blocksByDay.find(GetDateUtcInMs(entry->block.block_date_time));
    if (day == _blocksByDay.end()) return;
    auto& list = day->second.blocks;
    if (auto it = std::find(list.begin(), list.end(), entry); it != list.end()) list.erase(it);
  }

  // A block not cached yet joins its day; a cached one only takes content it lacks (a load
  // never duplicates an id nor overwrites what this service stored). Returns the entry.
  BlockPtr Add(const ScheduleBlock& block, int64_t now) {
    if (auto it = _blocksById.find(block.block_id); it != _blocksById.end()) {
      BlockPtr entry = it->second;
      // Only the content is taken over. The entry keeps its cached date and so its place, even
      // when the loaded block carries another date.
      if (!entry->block.ContentExists() && block.ContentExists()) {
        entry->block.block_json = block.block_json;
        _size += Measure(block);
      }
      entry->lastAccess = now;
      return entry;
    }
    // The new entry goes to the end of its day unsorted. The caller must call SortDay afterwards,
    // which lets a load of many blocks sort each day once.
    auto entry = std::make_shared<BlockCache>(BlockCache{block, now});
    _blocksByDay[GetDateUtcInMs(block.block_date_time)].blocks.push_back(entry);
    _blocksById.emplace(block.block_id, entry);
    _size += Measure(block);
    return entry;
  }

  // The block must have the entry's id, because the id index is not rekeyed. The move between days
  // and the size difference both need the old block, so they come before the assignment. The day
  // is sorted even when it stays the same, since the time within it may have changed.
  void Replace(const BlockPtr& entry, const ScheduleBlock& block, int64_t now) {
    const int64_t newDay = GetDateUtcInMs(block.block_date_time);
    if (GetDateUtcInMs(entry->block.block_date_time) != newDay) {
      TakeOutOfDay(entry);
      _blocksByDay[newDay].blocks.push_back(entry);
    }
    _size += Measure(block) - Measure(entry->block);
    entry->block = block;
    entry->lastAccess = now;
    SortDay(newDay);
  }

  // Pass a pointer of your own, not a reference to the one inside the index: the erase destroys
  // that one, and the entry is still read afterwards for its size.
  void Remove(const BlockPtr& entry) {
    TakeOutOfDay(entry);
    _blocksById.erase(entry->block.block_id);
    _size -= Measure(entry->block);
  }
};

class SchedulesCache : public ISchedulesCache {
 public:
  SchedulesCache(const CacheConfig& config, CacheClock clock) : _config(config), _clock(std::move(clock)) {
    if (!_clock) _clock = [] { return std::chrono::system_clock::now(); };
  }

  // No loaded bits are set here, so a period selection with a loader still loads these days once;
  // Add then keeps the blocks already present.
  void Init(const BlockList& blocks) override {
    std::lock_guard lock(_mutex);
    const int64_t now = _NowS();
    for (const auto& block : blocks) _Schedule(block.schedule_id).Add(block, now);
    for (auto& [id, schedule] : _schedules)
      for (auto& [day, list] : schedule->_blocksByDay) schedule->SortDay(day);
  }

  void InsertBlock(const ScheduleBlock& block) override {
    std::lock_guard lock(_mutex);
    // The schedule is created here without asking the check handle.
    ScheduleCache& schedule = _Schedule(block.schedule_id);
    const int64_t now = _NowS();
    if (auto it = schedule._blocksById.find(block.block_id); it != schedule._blocksById.end()) {
      // A load raced the insert in: the entry stays one, the creation is still announced.
      schedule.Replace(it->second, block, now);
    } else {
      schedule.Add(block, now);
      schedule.SortDay(GetDateUtcInMs(block.block_date_time));
    }
    _Announce(block, ChangeType::Created);
  }

  // False means only that the block was not cached: it is not added, but the change is still
  // announced. A day not cached at all needs no correction, as a later selection has to load it
  // anyway.
  bool UpdateBlock(const ScheduleBlock& block) override {
    std::lock_guard lock(_mutex);
    bool cached = false;
    if (ScheduleCache* schedule = _Lookup(block.schedule_id)) {
      if (auto it = schedule->_blocksById.find(block.block_id); it != schedule->_blocksById.end()) {
        schedule->Replace(it->second, block, _NowS());
        cached = true;
      } else if (auto day = schedule->_blocksByDay.find(GetDateUtcInMs(block.block_date_time));
                 day != schedule->_blocksByDay.end()) {
        // The block now belongs to a day the cache holds without it: that day is whole no more.
        day->second.loadedTypes &= ~TypeBit(block.plist_type);
      }
    }
    _Announce(block, ChangeType::Changed);
    return cached;
  }

  // An empty block stands for both not found and failed; only err tells them apart. The mutex is
  // left to the selection, since locking it here too would lock it twice.
  ScheduleBlock GetBlock(uint32_t scheduleId, uint32_t blockId, const IdsLoader& loader, ErrInfo* err) override {
    std::list<ScheduleBlock> found = SelectScheduleBlocks(scheduleId, {blockId}, loader, err);
    return found.empty() ? ScheduleBlock() : found.front();
  }

  BlockList SelectScheduleBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids, const IdsLoader& loader,
                                 ErrInfo* err) override {
    std::lock_guard lock(_mutex);
    ScheduleCache* schedule = _Lookup(scheduleId, err);
    if (!schedule) return {};
    const int64_t now = _NowS();
    // Ids are asked for once, but the result follows the request. With 9 cached and 7 not, {7, 7,
    // 9} asks the loader for {7} and returns 7, 7, 9 if it is found.
    std::vector<uint32_t> lacking;
    for (uint32_t id : ids) {
      auto it = schedule->_blocksById.find(id);
      if ((it == schedule->_blocksById.end() || !it->second->block.ContentExists()) &&
          std::find(lacking.begin(), lacking.end(), id) == lacking.end())
        lacking.push_back(id);
    }
    if (!lacking.empty() && loader) {
      ErrInfo loadErr(__func__, __FILE__, __LINE__);
      BlockList loaded = loader(lacking, &loadErr);
      // A failed load fails the whole selection, including the ids that were cached.
      if (!loadErr.IsOk()) return _Failed(loadErr, err);
      for (const auto& block : loaded)
        if (block.schedule_id == scheduleId && !block.IsEmpty()) {
          // Add may return an entry cached under another date than the loaded block's, so the day
          // to sort is taken from the entry.
          BlockPtr entry = schedule->Add(block, now);
          schedule->SortDay(GetDateUtcInMs(entry->block.block_date_time));
        }
    }
    BlockList result;
    for (uint32_t id : ids) {
      auto it = schedule->_blocksById.find(id);
      if (it == schedule->_blocksById.end()) continue;
      it->second->lastAccess = now;
      // Without a loader there is nothing to reload from: the index entry is all there is.
      if (it->second->block.ContentExists() || !loader) result.push_back(it->second->block);
    }
    return result;
  }

  BlockList SelectScheduleBlocks(const BlockFilter& filter, const PeriodLoader& periodLoader,
                                 const IdsLoader& idsLoader, ErrInfo* err) override {
    const int64_t from = filter.datetime_from, to = filter.datetime_to;
    if (from >= to) return {};
    // The period is half-open, so its last day is that of to - 1: from 0 to kDayMs is one day,
    // where using `to` itself would count two. The subtraction cannot overflow because `to` is
    // above `from`.
    const int64_t firstDay = GetDateUtcInMs(from), lastDay = GetDateUtcInMs(to - 1);
    // Unsigned: the distance between two days can exceed INT64_MAX.
    const uint64_t dayCount = (static_cast<uint64_t>(lastDay) - static_cast<uint64_t>(firstDay)) / kDayMs + 1;
    // Refused before the lock and before the walk over the days. The count is at least 1 here, so
    // a MaxSelectDays of 0 refuses any non-empty period.
    if (dayCount > _config.MaxSelectDays) {
      ErrInfo tooLong(__func__, __FILE__, __LINE__);
      tooLong.StrError(L"Period too long").Silent();
      if (err) *err = tooLong;
      return {};
    }
    std::lock_guard lock(_mutex);
    ScheduleCache* schedule = _Lookup(filter.schedule_id, err);
    if (!schedule) return {};
    const int64_t now = _NowS();
    if (periodLoader) {
      ErrInfo loadErr(__func__, __FILE__, __LINE__);
      _LoadUnloadedSpan(*schedule, filter, firstDay, dayCount, periodLoader, now, loadErr);
      if (!loadErr.IsOk()) return _Failed(loadErr, err);
    }
    BlockList result;
    std::vector<uint32_t> missing;
    for (auto day = schedule->_blocksByDay.lower_bound(firstDay);
         day != schedule->_blocksByDay.end() && day->first <= lastDay; ++day) {
      for (const BlockPtr& entry : day->second.blocks) {
        // Done before the filter, so entries of other types or outside the period but on a visited
        // day also count as used.
        entry->lastAccess = now;
        const ScheduleBlock& block = entry->block;
        if (block.plist_type != filter.plist_type || block.block_date_time < from || block.block_date_time >= to) continue;
        if (block.ContentExists())
          result.push_back(block);
        else
          missing.push_back(block.block_id);
      }
    }
    // Entries whose content was cleared are fetched by id. Without an ids loader they are left out
    // of the result.
    if (!missing.empty() && idsLoader) {
      ErrInfo loadErr(__func__, __FILE__, __LINE__);
      BlockList loaded = idsLoader(missing, &loadErr);
      if (!loadErr.IsOk()) return _Failed(loadErr, err);
      // Erasing from the pending set accepts each requested id once, so a repeated or unrequested
      // block from the loader adds nothing to the result.
      std::set<uint32_t> pending(missing.begin(), missing.end());
      for (const auto& block : loaded) {
        auto it = schedule->_blocksById.find(block.block_id);
        if (block.schedule_id != filter.schedule_id || it == schedule->_blocksById.end() || !pending.erase(block.block_id))
          continue;
        schedule->Add(block, now);
        // The cached entry is returned, not the loaded block: its date is the one that passed the
        // period filter.
        if (it->second->block.ContentExists()) result.push_back(it->second->block);
      }
    }
    // Blocks fetched by id were appended after the cached ones, so the whole list is put in time
    // order again.
    result.sort([](const ScheduleBlock& a, const ScheduleBlock& b) { return a.block_date_time < b.block_date_time; });
    return result;
  }

  void DeleteBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids) override {
    std::lock_guard lock(_mutex);
    ScheduleCache* schedule = _Lookup(scheduleId);
    if (!schedule) return;
    for (uint32_t id : ids) {
      auto it = schedule->_blocksById.find(id);
      if (it == schedule->_blocksById.end()) continue;
      // This copy keeps the entry alive after Remove has erased it from both indexes, as the
      // announcement still reads its block.
      BlockPtr entry = it->second;
      schedule->Remove(entry);
      _Announce(entry->block, ChangeType::Deleted);
    }
  }

  void CheckSizeAndClear(const DropPredicate& mayDrop) override;

  void ResetCache() override {
    std::lock_guard lock(_mutex);
    _schedules.clear();
  }

  // Both setters write without the mutex, so they belong to the setup, before other threads use
  // the cache.
  void SubscribeForChanges(ChangeHandler handler) override { _changeHandler = std::move(handler); }
  void SetCheckScheduleHandle(CheckScheduleHandle check) override { _checkScheduleHandle = std::move(check); }

 private:
  int64_t _NowS() const {
    return std::chrono::duration_cast<std::chrono::seconds>(_clock().time_since_epoch()).count();
  }

  ScheduleCache& _Schedule(uint32_t scheduleId) {
    auto& slot = _schedules[scheduleId];
    if (!slot) slot = std::make_shared<ScheduleCache>();
    return *slot;
  }

  // A schedule the cache does not hold yet is set up when the check finds it; a failed check
  // is an error for the selections (err), not an empty schedule.
  ScheduleCache* _Lookup(uint32_t scheduleId, ErrInfo* err = nullptr) {
    if (auto it = _schedules.find(scheduleId); it != _schedules.end()) return it->second.get();
    // Without a check handle an unknown schedule gives null and no error, so selections answer it
    // as empty.
    if (!_checkScheduleHandle) return nullptr;
    ErrInfo checkErr(__func__, __FILE__, __LINE__);
    if (_checkScheduleHandle(scheduleId, &checkErr)) return &_Schedule(scheduleId);
    if (!checkErr.IsOk()) _Failed(checkErr, err);
    return nullptr;
  }

  // Called with the mutex held, so handlers see changes in the order the cache took them.
  void _Announce(const ScheduleBlock& block, ChangeType type) {
    if (_changeHandler) _changeHandler(block, type);
  }

  static BlockList _Failed(ErrInfo& loadErr, ErrInfo* err) {
    loadErr.Silent();  // the loader's owner logged it
    if (err) *err = loadErr;
    return {};
  }

  // One load over the days from the first to the last not yet loaded for the type; every day
  // of that span is then loaded, also one that held nothing.
  void _LoadUnloadedSpan(ScheduleCache& schedule, const BlockFilter& filter, int64_t firstDay, uint64_t dayCount,
                         const PeriodLoader& loader, int64_t now, ErrInfo& loadErr) {
    // With four days of which the second and fourth are loaded, the span runs from the first to
    // the third. The second is loaded again, and Add keeps its cached blocks.
    const uint32_t bit = TypeBit(filter.plist_type);
    bool any = false;
    int64_t spanFirst = 0, spanLast = 0;
    for (uint64_t i = 0; i < dayCount; ++i) {
      const int64_t day = firstDay + static_cast<int64_t>(i) * kDayMs;  // never past the last day
      auto it = schedule._blocksByDay.find(day);
      if (it != schedule._blocksByDay.end() && (it->second.loadedTypes & bit)) continue;
      if (!any) spanFirst = day;
      spanLast = day;
      any = true;
    }
    if (!any) return;
    // Whole days are asked for, not the filter's period, because the bit set below claims the
    // whole day. A failed load returns before any bit is set, so the next selection tries again.
    BlockList loaded = loader(DayFirstMs(spanFirst), DayEndMs(spanLast), &loadErr);
    if (!loadErr.IsOk()) return;
    std::set<int64_t> touched;
    for (const auto& block : loaded) {
      if (block.schedule_id != filter.schedule_id || block.IsEmpty()) continue;
      BlockPtr entry = schedule.Add(block, now);
      touched.insert(GetDateUtcInMs(entry->block.block_date_time));
    }
    for (int64_t d : touched) schedule.SortDay(d);
    // The loop ends by equality before stepping on, so d never passes the last day, where the
    // addition could overflow.
    for (int64_t d = spanFirst;; d += kDayMs) {
      schedule._blocksByDay[d].loadedTypes |= bit;
      if (d == spanLast) break;
    }
  }

  std::mutex _mutex;
  std::map<uint32_t, std::shared_ptr<ScheduleCache>> _schedules;
  const CacheConfig _config;
  CacheClock _clock;
  ChangeHandler _changeHandler;
  CheckScheduleHandle _checkScheduleHandle;
};

void SchedulesCache::CheckSizeAndClear(const DropPredicate& mayDrop) {
  uint64_t total = 0;
  {
    std::lock_guard lock(_mutex);
    for (const auto& [id, schedule] : _schedules) total += static_cast<uint64_t>(schedule->_size);
  }
  // The limit only starts a pass. Once started, the pass visits every schedule and does not stop
  // when the size falls below MaxSize.
  if (total < _config.MaxSize) return;
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(_clock().time_since_epoch()).count();
  const int64_t periodStart = SatAdd(nowMs, -static_cast<int64_t>(_config.ActivePeriodBack) * kDayMs);
  const int64_t periodEnd = SatAdd(nowMs, static_cast<int64_t>(_config.ActivePeriodFront) * kDayMs);
  // Days to seconds, the unit of lastAccess: 2 days are 172800, so an entry unused for exactly
  // that long stays and one second more makes it a candidate.
  const int64_t hold = static_cast<int64_t>(_config.MaxTimeHold) * 86400;

  std::lock_guard lock(_mutex);
  for (auto& [id, schedule] : _schedules) {
    const int64_t now = _NowS();
    for (auto& [day, dayCache] : schedule->_blocksByDay) {
      for (auto it = dayCache.blocks.begin(); it != dayCache.blocks.end();) {
        // The iterator moves on before Remove can erase this entry from the same list, and the
        // copied pointer keeps the block readable.
        BlockPtr entry = *it++;
        if (now - entry->lastAccess <= hold) continue;
        entry->lastAccess = now;  // kept or not, not looked at again for a hold time
        if (mayDrop && !mayDrop(entry->block)) continue;
        const int64_t time = entry->block.block_date_time;
        // Near the present only the content goes. The entry stays, so the day's loaded bits remain
        // true and the text can be fetched by id. The size is reduced first, since clearing the
        // text would make its measure 0.
        if (time >= periodStart && time <= periodEnd) {
          schedule->_size -= Measure(entry->block);
          entry->block.block_json.clear();
        } else {
          schedule->Remove(entry);
          dayCache.loadedTypes = 0;  // the day is no longer whole: the next selection loads it
        }
      }
    }
    // Empty days go only after the walk, as erasing from the map inside it would invalidate the
    // loop. Their loaded bits go too, so a day known to hold nothing is loaded again when next
    // selected.
    std::erase_if(schedule->_blocksByDay, [](const auto& day) { return day.second.blocks.empty(); });
  }
}

}  // namespace

// Integer division truncates toward zero, so -1 and 1 both give day 0, while -kDayMs gives
// -kDayMs.
int64_t GetDateUtcInMs(int64_t timeMs) { return timeMs / kDayMs * kDayMs; }

int64_t GetNextDateUtcInMs(int64_t timeMs) { return SatAdd(GetDateUtcInMs(timeMs), kDayMs); }

std::shared_ptr<ISchedulesCache> CreateSchedulesCache(const CacheConfig& config, CacheClock clock) {
  return std::make_shared<SchedulesCache>(config, std::move(clock));
}

}  // namespace VelmarDbService
