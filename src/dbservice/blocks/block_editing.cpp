#include "dbservice/blocks/block_editing.h"

#include <memory>
#include <utility>

#include "dbengine/write_outcome.h"
#include "dbservice/blocks/block_json_reader.h"

namespace VelmarDbService {

using VelmarDbServiceCommon::BeginEditBlockInfo;
using VelmarDbServiceCommon::BeginEditBlockResult;
using VelmarDbServiceCommon::BeginEditBlockState;
using VelmarDbServiceCommon::EndEditBlockResult;
using VelmarDbServiceCommon::ScheduleBlock;

namespace {

// Only a block the cache holds can be edited; one whose content was cleared gets it back first.
ScheduleBlock CachedBlock(ISchedulesCache& cache, const IdsLoader& contentLoader, uint32_t scheduleId, uint32_t id) {
  ScheduleBlock block = cache.GetBlock(scheduleId, id, {});
  if (block.IsEmpty() || block.ContentExists()) return block;
  ErrInfo err(__func__, __FILE__, __LINE__);
  block = cache.GetBlock(scheduleId, id, contentLoader, &err);
  err.Silent();  // the loader's owner logged it; the editor gets Fail
  return block.ContentExists() ? block : ScheduleBlock();
}

// The result of one id once its lock is decided; a block the cache cannot give back frees the lock.
BeginEditBlockResult Decide(BlockEditQueue& locks, ISchedulesCache& cache, const IdsLoader& contentLoader,
                            BlockEditQueue::SessionId session, uint32_t id, const BeginEditBlockInfo& item,
                            bool locked) {
  BeginEditBlockResult result;
  result.result = BeginEditBlockState::Fail;
  if (!locked) return result;
  ScheduleBlock block = CachedBlock(cache, contentLoader, item.schedule_id, id);
  if (block.IsEmpty()) {
    locks.Unlock(id, session);
    return result;
  }
  if (block.time_stamp == item.time_stamp) {
    result.result = BeginEditBlockState::Success;
  } else {
    result.result = BeginEditBlockState::SuccessBlockWasChanged;
    result.block = std::move(block);
  }
  return result;
}

// A begin that parks keeps its place here between the workers that run it.
struct PendingBegin {
  BlockEditQueue& locks;
  ISchedulesCache& cache;
  IdsLoader contentLoader;
  BlockEditQueue::SessionId session;
  std::map<uint32_t, BeginEditBlockInfo> request;
  std::map<uint32_t, BeginEditBlockInfo>::const_iterator next;
  BeginEditResults results;
  WorkerParking parking;
  std::function<void(BeginEditResults)> done;

  void Decided(bool locked) {
    results[next->first] = Decide(locks, cache, contentLoader, session, next->first, next->second, locked);
    ++next;
  }
};

// Takes the locks in id order; at a held one it parks, and the answer resumes it on the
// client's worker.
void Proceed(const std::shared_ptr<PendingBegin>& p) {
  while (p->next != p->request.end()) {
    const bool locked = p->locks.LockOrQueue(p->next->first, p->session, [p](bool granted) {
      p->parking.resume([p, granted] {
        p->Decided(granted);
        Proceed(p);
      });
    });
    if (!locked) {
      p->parking.park();
      return;
    }
    p->Decided(true);
  }
  p->done(std::move(p->results));
}

}  // namespace

BeginEditResults BeginEdit(BlockEditQueue& locks, ISchedulesCache& cache, const IdsLoader& contentLoader,
                           BlockEditQueue::SessionId session, const std::map<uint32_t, BeginEditBlockInfo>& request) {
  BeginEditResults results;
  for (const auto& [id, item] : request)
    results[id] = Decide(locks, cache, contentLoader, session, id, item, locks.TryLock(id, session));
  return results;
}

void BeginEdit(BlockEditQueue& locks, ISchedulesCache& cache, const IdsLoader& contentLoader,
               BlockEditQueue::SessionId session, const std::map<uint32_t, BeginEditBlockInfo>& request,
               const WorkerParking& parking, std::function<void(BeginEditResults)> done) {
  if (!parking) return done(BeginEdit(locks, cache, contentLoader, session, request));
  auto p = std::make_shared<PendingBegin>(
      PendingBegin{locks, cache, contentLoader, session, request, {}, {}, parking, std::move(done)});
  p->next = p->request.begin();
  Proceed(p);
}

std::map<uint32_t, EndEditBlockResult> EndEdit(BlockEditQueue& locks, ISchedulesCache& cache,
                                               const BlockUpdater& update, BlockEditQueue::SessionId session,
                                               std::map<uint32_t, ScheduleBlock>& blocks, ErrInfo* err) {
  std::map<uint32_t, EndEditBlockResult> results;
  for (auto& [id, block] : blocks) {
    FillBlockFromJsonData(block);
    auto write = cache.BeginWrite();  // a store of another session meanwhile is not undone
    ErrInfo failed(__func__, __FILE__, __LINE__);
    const uint64_t newStamp = update(block, &failed);
    // Stored means the database took it, whatever stamp the client sent along.
    if (newStamp != 0) {
      ScheduleBlock stored = block;
      stored.time_stamp = newStamp;
      cache.UpdateBlock(stored);  // announced before the lock passes on
    } else if (DbEngine::OutcomeUnknown(failed)) {
      cache.Doubt(block);  // before the lock passes on: the next editor begins from the truth
      if (err) *err = failed;
    }
    failed.Silent();
    locks.Unlock(id, session);
    results[id] = EndEditBlockResult{id, newStamp, newStamp != 0};
  }
  return results;
}

}  // namespace VelmarDbService
