/*
 * Wraps an edit in a block's lock: BeginEdit takes the lock and checks the client's copy against
 * the cache, EndEdit stores the new content and gives the lock back. A block that BeginEdit
 * reports as anything but Fail stays locked after the call, until EndEdit or another release. Both
 * answer with one result per requested id, so one block's failure does not stop the rest.
 */
#include "dbservice/block_editing.h"

#include "dbservice/block_json_reader.h"

namespace VelmarDbService {

using VelmarDbServiceCommon::BeginEditBlockInfo;
using VelmarDbServiceCommon::BeginEditBlockResult;
using VelmarDbServiceCommon::BeginEditBlockState;
using VelmarDbServiceCommon::EndEditBlockResult;
using VelmarDbServiceCommon::ScheduleBlock;

namespace {

// Only a block the cache holds can be edited; one whose content was cleared gets it back first.
ScheduleBlock CachedBlock(ISchedulesCache& cache, const IdsLoader& contentLoader, uint32_t scheduleId, uint32_t id) {
  // The first lookup passes an empty loader, so a block the cache does not know ends here without
  // a load.
  ScheduleBlock block = cache.GetBlock(scheduleId, id, {});
  if (block.IsEmpty() || block.ContentExists()) return block;
  ErrInfo err(__func__, __FILE__, __LINE__);
  block = cache.GetBlock(scheduleId, id, contentLoader, &err);
  err.Silent();  // the loader's owner logged it; the editor gets Fail
  return block.ContentExists() ? block : ScheduleBlock();
}

}  // namespace

std::map<uint32_t, BeginEditBlockResult> BeginEdit(BlockEditQueue& locks, ISchedulesCache& cache,
                                                   const IdsLoader& contentLoader, BlockEditQueue::SessionId session,
                                                   const std::map<uint32_t, BeginEditBlockInfo>& request) {
  std::map<uint32_t, BeginEditBlockResult> results;
  // The map yields ids in ascending order, so two requests for blocks 3 and 7 both lock 3 first
  // and do not wait on each other crosswise.
  for (const auto& [id, item] : request) {
    BeginEditBlockResult& result = results[id];
    result.result = BeginEditBlockState::Fail;
    if (!locks.TryLock(id, session)) continue;
    ScheduleBlock block = CachedBlock(cache, contentLoader, item.schedule_id, id);
    if (block.IsEmpty()) {
      locks.Unlock(id, session);
      continue;
    }
    // Equal stamps mean the client's copy is current and no block is sent; otherwise the reply
    // carries the cached one to edit from.
    if (block.time_stamp == item.time_stamp) {
      result.result = BeginEditBlockState::Success;
    } else {
      result.result = BeginEditBlockState::SuccessBlockWasChanged;
      result.block = std::move(block);
    }
  }
  return results;
}

std::map<uint32_t, EndEditBlockResult> EndEdit(BlockEditQueue& locks, ISchedulesCache& cache,
                                               const BlockUpdater& update, BlockEditQueue::SessionId session,
                                               std::map<uint32_t, ScheduleBlock>& blocks) {
  std::map<uint32_t, EndEditBlockResult> results;
  for (auto& [id, block] : blocks) {
    FillBlockFromJsonData(block);
    const uint64_t newStamp = update(block);
    // Stored means the database took it, whatever stamp the client sent along.
    if (newStamp != 0) {
      ScheduleBlock stored = block;
      stored.time_stamp = newStamp;
      cache.UpdateBlock(stored);  // announced before the lock passes on
    }
    // Runs after a failed store too. The next waiter reads the cache once it has the lock, so
    // releasing before UpdateBlock could show it the old content.
    locks.Unlock(id, session);
    results[id] = EndEditBlockResult{id, newStamp, newStamp != 0};
  }
  return results;
}

}  // namespace VelmarDbService
