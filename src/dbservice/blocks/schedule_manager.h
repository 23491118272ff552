// schedule_manager.h
//
// The one way to schedule blocks: the database's block queries, the day-indexed block cache
// and the change events joined. Selections are served by the cache, which loads what it lacks
// through the database; creations, edits and deletions go to the database first and reach the
// cache (and through its announcements the subscribers) only when stored. Also here: the edit
// locks of the blocks and the block subscriptions, which decide what the size check may drop.
//
//   ScheduleManager blocks(dbSchedule, eventManager);
//   blocks.Init(cacheConfig);                           // once, before any request
//   auto list = blocks.SelectScheduleBlocks(filter, &err);
//   auto results = blocks.BeginEdit(session, request);   // may wait for another editor
//
// Client worker threads and the brain thread. No lock of its own: the cache orders what reaches
// it by the blocks' stamps and the writes under way (ISchedulesCache::BeginWrite), so creates,
// edits and deletions of different blocks never wait for each other, and no lock is held while
// the database works; the lock table and the event manager lock for themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/err_info.h"
#include "dbengine/db_schedule.h"
#include "dbservice/blocks/block_edit_queue.h"
#include "dbservice/blocks/block_editing.h"
#include "dbservice/blocks/schedules_cache.h"
#include "dbservice/event_manager.h"
#include "dbservice/service_config.h"

namespace VelmarDbService {

// The preload's period around nowS (UTC seconds), in UTC milliseconds.
std::pair<int64_t, int64_t> ActivePeriodMs(int64_t nowS, const CacheConfig& config);

class ScheduleManager {
 public:
  using SessionId = BlockEditQueue::SessionId;
  using BlockMap = std::map<uint32_t, VelmarDbServiceCommon::ScheduleBlock>;

  // clock: for the preload and the cache; empty is the system clock.
  ScheduleManager(std::shared_ptr<DbEngine::DbSchedule> dbSchedule, std::shared_ptr<EventManager> events,
                  std::chrono::steady_clock::duration editTimeout = std::chrono::seconds(60), CacheClock clock = {});

  // Creates the cache and preloads the headers of the active period and of 1970's first day.
  void Init(const CacheConfig& config);
  void DeInit() {}

  // A failed query gives an empty list and *err.
  BlockList SelectScheduleBlocks(const VelmarDbServiceCommon::BlockFilter& filter, ErrInfo* err = nullptr);
  BlockList SelectScheduleBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids, ErrInfo* err = nullptr);
  // The same selections as the blocks' reply texts.
  std::vector<BlockText> SelectBlockTexts(const VelmarDbServiceCommon::BlockFilter& filter, ErrInfo* err = nullptr);
  std::vector<BlockText> SelectBlockTexts(uint32_t scheduleId, const std::vector<uint32_t>& ids,
                                          ErrInfo* err = nullptr);
  // An empty block when no block carries the outside identity.
  VelmarDbServiceCommon::ScheduleBlock GetBlock(const VelmarDbServiceCommon::BlockDdbFilter& filter,
                                                ErrInfo* err = nullptr);
  // Writes whose outcome is unknown (DbEngine::OutcomeUnknown in *err) leave the cache to read
  // the blocks again from the database (ISchedulesCache::Doubt).
  // On success the block carries its new id and stamp.
  bool CreateBlock(VelmarDbServiceCommon::ScheduleBlock& block, ErrInfo* err = nullptr);
  // All or none, in one transaction. `wanted` is asked before each step until the blocks are
  // stored: false (the client has gone) stops the job with nothing stored.
  bool CreateBlocks(const std::vector<VelmarDbServiceCommon::BaseScheduleBlock>& blocks, ErrInfo* err = nullptr,
                    const std::function<bool()>& wanted = {});
  // Only the schedule's blocks among the ids go, in the database and in the cache.
  bool DeleteBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids, ErrInfo* err = nullptr);

  std::map<uint32_t, VelmarDbServiceCommon::BeginEditBlockResult> BeginEdit(
      SessionId session, const std::map<uint32_t, VelmarDbServiceCommon::BeginEditBlockInfo>& request);
  // The same without holding a worker while it waits for a held block (see WorkerParking).
  void BeginEdit(SessionId session, const std::map<uint32_t, VelmarDbServiceCommon::BeginEditBlockInfo>& request,
                 const WorkerParking& parking, std::function<void(BeginEditResults)> done);
  // *err: set when the outcome of a store is unknown.
  std::map<uint32_t, VelmarDbServiceCommon::EndEditBlockResult> EndEdit(SessionId session, BlockMap& blocks,
                                                                        ErrInfo* err = nullptr);
  void CancelEdit(uint32_t blockId) { _locks.Cancel(blockId); }
  // A session that ends or is replaced: its holds pass on, its waits end.
  void ReleaseSession(SessionId session) { _locks.ReleaseSession(session); }
  const BlockEditQueue& EditLocks() const { return _locks; }

  uint64_t Subscribe(const std::shared_ptr<BlockSubscribeInfo>& info);
  void Unsubscribe(uint64_t id, const IEventReceiver* client);
  void UnsubscribeAll(const IEventReceiver* client);

  void ResetCache();
  // Drops or clears what no block subscription holds, when the cache is over its size.
  void CheckCacheSize();
  // The bytes the cached blocks hold, as "MaxSize" counts them.
  uint64_t CacheBytes() const;

 private:
  BlockList _LoadPeriod(const VelmarDbServiceCommon::BlockFilter& filter, int64_t from, int64_t to, ErrInfo* err);
  BlockList _LoadIds(const std::vector<uint32_t>& ids, ErrInfo* err);
  bool _WriteFailed(ErrInfo& failed, ErrInfo* err, const std::function<void()>& doubt);
  // What a selection returns, after the size check: reads fill the cache as writes do.
  template <class Result>
  Result _Loaded(Result&& result) {
    CheckCacheSize();
    return std::forward<Result>(result);
  }

  std::shared_ptr<DbEngine::DbSchedule> _db;
  std::shared_ptr<EventManager> _events;
  std::shared_ptr<ISchedulesCache> _cache;
  BlockEditQueue _locks;
  CacheClock _clock;
};

}  // namespace VelmarDbService
