// schedules_cache.h
//
// The schedule block cache: blocks in memory per schedule and per UTC day, so that period and
// id selections need the database only for what is missing. The cache knows no database: each
// selection hands it loaders for what it lacks. A day counts as loaded for a block type once a
// period load covered it, even when it held nothing. Real inserts, updates and deletions are
// announced to one change handler; loads are not. CheckSizeAndClear keeps the contents under
// "MaxSize": old blocks inside the active period lose their text, others leave the cache, and
// while that is not enough whole days go, the least recently used first. The size is the memory
// the cache holds: each block's texts as allocated plus its entry and index nodes.
// Contents are held as the blocks' reply texts (UTF-8), so a selection is written to a client
// by joining them.
//
//   auto cache = VelmarDbService::CreateSchedulesCache(cacheConfig);
//   cache->SubscribeForChanges(handler);                     // before any other thread uses it
//   auto blocks = cache->SelectScheduleBlocks(filter, periodLoader, idsLoader, &err);
//   auto write = cache->BeginWrite();  // before the database write
//   if (db.Update(block)) cache->UpdateBlock(block);
//
// Any thread. One mutex guards the cache; it is let go while a loader or the existence check
// asks the database, so one slow load holds up no other user. Copies of stored blocks never
// go back in time: of two versions of a block the cache keeps the higher stamp, and a copy
// older than a store or deletion seen while its load or write ran is dropped. The change
// handler and the size predicate run under the mutex and must not call back into the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/err_info.h"
#include "dbmodel/schedule_block.h"
#include "dbservice/service_config.h"

namespace VelmarDbService {

inline constexpr int64_t kDayMs = 86400000;
// The start of the UTC day of a time: truncated toward zero, so −1 ms belongs to day 0.
int64_t GetDateUtcInMs(int64_t timeMs);
// The start of the next day; saturates at INT64_MAX.
int64_t GetNextDateUtcInMs(int64_t timeMs);
// True when [from, to) touches more UTC days than "MaxSelectDays" allows; an empty period
// touches none.
bool PeriodTooLong(int64_t fromMs, int64_t toMs, uint32_t maxDays);

using BlockList = std::list<VelmarDbServiceCommon::ScheduleBlock>;
// A block as a reply carries it: its JSON object, compact UTF-8, the very bytes the block's
// message writes for it; null when it cannot be written (a character past Unicode). The cache
// holds block contents in this form.
using BlockText = std::shared_ptr<const std::string>;
BlockText MakeBlockText(const VelmarDbServiceCommon::ScheduleBlock& block);
// What the cache counts for a block it holds as this copy: its texts as allocated, the entry
// and the index nodes. "MaxSize" is in these bytes.
int64_t CachedBlockBytes(const VelmarDbServiceCommon::ScheduleBlock& block);
// A failed load sets *err (never null here) and the cache keeps nothing of it.
using PeriodLoader = std::function<BlockList(int64_t fromMs, int64_t toMs, ErrInfo* err)>;
using IdsLoader = std::function<BlockList(const std::vector<uint32_t>& ids, ErrInfo* err)>;
using ChangeHandler =
    std::function<void(const VelmarDbServiceCommon::ScheduleBlock&, VelmarDbServiceCommon::ChangeType)>;
// True when the schedule exists; a failed check sets *err (never null here).
using CheckScheduleHandle = std::function<bool(uint32_t scheduleId, ErrInfo* err)>;
using DropPredicate = std::function<bool(const VelmarDbServiceCommon::ScheduleBlock&)>;  // true: may go
using CacheClock = std::function<std::chrono::system_clock::time_point()>;

class ISchedulesCache {
 public:
  virtual ~ISchedulesCache() = default;
  // Start-up preload (block headers); announces nothing, marks no day loaded.
  virtual void Init(const BlockList& blocks) = 0;
  // Taken before a database write whose outcome the cache is then given; ends when released.
  using WriteGuard = std::shared_ptr<void>;
  virtual WriteGuard BeginWrite() = 0;
  // A block the database has just created; announced as Created. An id already cached keeps
  // one entry; one deleted meanwhile stays out.
  virtual void InsertBlock(const VelmarDbServiceCommon::ScheduleBlock& block) = 0;
  // A block the database has just stored; replaces an older cached copy, wherever it is cached
  // (a block moved to another schedule leaves the old one), and is announced as Changed, also
  // when not cached. A copy older than one already seen changes and announces nothing. True
  // when it was cached.
  virtual bool UpdateBlock(const VelmarDbServiceCommon::ScheduleBlock& block) = 0;
  // One block with its content, loaded when missing or cleared; empty when there is none.
  virtual VelmarDbServiceCommon::ScheduleBlock GetBlock(uint32_t scheduleId, uint32_t blockId, const IdsLoader& loader,
                                                        ErrInfo* err = nullptr) = 0;
  // The schedule's blocks of the filter's type in [from, to), by time. A period longer than
  // "MaxSelectDays" days is refused ("Period too long"); a failed load gives an empty list and *err.
  virtual BlockList SelectScheduleBlocks(const VelmarDbServiceCommon::BlockFilter& filter,
                                         const PeriodLoader& periodLoader, const IdsLoader& idsLoader,
                                         ErrInfo* err = nullptr) = 0;
  // The blocks of the ids, in their order, each with its content, each once (where it was first
  // named); one loader call for what lacks.
  virtual BlockList SelectScheduleBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids, const IdsLoader& loader,
                                         ErrInfo* err = nullptr) = 0;
  // The same selections as the blocks' texts, without a wide copy of any content.
  virtual std::vector<BlockText> SelectBlockTexts(const VelmarDbServiceCommon::BlockFilter& filter,
                                                  const PeriodLoader& periodLoader, const IdsLoader& idsLoader,
                                                  ErrInfo* err = nullptr) = 0;
  virtual std::vector<BlockText> SelectBlockTexts(uint32_t scheduleId, const std::vector<uint32_t>& ids,
                                                  const IdsLoader& loader, ErrInfo* err = nullptr) = 0;
  // A write of the block whose outcome is unknown (its database connection died under it): the
  // cached copy, wherever it is, gives its content back and a copy read before counts no more,
  // and the day the block names is whole no more, so the next read asks the database. A create
  // has no id yet: only its day.
  virtual void Doubt(const VelmarDbServiceCommon::ScheduleBlock& block) = 0;
  // The same for a deletion of unknown outcome: the cached copies of the ids.
  virtual void Doubt(uint32_t scheduleId, const std::vector<uint32_t>& ids) = 0;
  // Blocks the database has just deleted from the schedule, so that no copy of them comes back;
  // announces each removed block as Deleted; ids of other schedules stay.
  virtual void DeleteBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids) = 0;
  // At "MaxSize" or more: the blocks idle for "MaxTimeHold" days go (inside the active period
  // only their texts), then, while still not under it, the least recently used days, whole but
  // for the blocks the predicate keeps; a day that lost blocks is loaded again when next selected.
  virtual void CheckSizeAndClear(const DropPredicate& mayDrop) = 0;
  // The bytes the cached blocks hold, as "MaxSize" counts them.
  virtual uint64_t HeldBytes() = 0;
  virtual void ResetCache() = 0;
  virtual void SubscribeForChanges(ChangeHandler handler) = 0;
  virtual void SetCheckScheduleHandle(CheckScheduleHandle check) = 0;
};

// An empty clock is the system clock.
std::shared_ptr<ISchedulesCache> CreateSchedulesCache(const CacheConfig& config, CacheClock clock = {});

}  // namespace VelmarDbService
