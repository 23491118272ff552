// block_editing.h
//
// The three steps by which an editing workstation changes schedule blocks: begin (take each
// block's edit lock and learn whether the editor's copy is current), end (store each block, put
// what was stored into the cache, which announces it, and release the lock) and cancel. The
// schedule manager calls these with its lock table, its cache and its database access.
//
//   auto results = VelmarDbService::BeginEdit(locks, *cache, contentLoader, session, request);
//   auto stored = VelmarDbService::EndEdit(locks, *cache, updateInDb, session, blocks);
//
// Client worker threads. A begin that meets a held block either parks (its worker goes back to
// the pool and the rest runs on the client's worker once the lock is decided) or, given no way
// to park, blocks its caller up to the deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/err_info.h"
#include "dbmodel/schedule_block.h"
#include "dbservice/blocks/block_edit_queue.h"
#include "dbservice/blocks/schedules_cache.h"
#include "dbservice/worker_parking.h"

namespace VelmarDbService {

// Stores an edited block in the database: its new stamp, 0 when nothing was stored (then *err,
// never null here, says why).
using BlockUpdater = std::function<uint64_t(const VelmarDbServiceCommon::ScheduleBlock&, ErrInfo* err)>;

using BeginEditResults = std::map<uint32_t, VelmarDbServiceCommon::BeginEditBlockResult>;

// Per block id, in ascending order: Fail when the lock was not taken in time or the cache does
// not hold the block (then no lock stays); Success when the editor's stamp is the cached one;
// else SuccessBlockWasChanged with the cached block, its content reloaded when it was cleared.
BeginEditResults BeginEdit(BlockEditQueue& locks, ISchedulesCache& cache, const IdsLoader& contentLoader,
                           BlockEditQueue::SessionId session,
                           const std::map<uint32_t, VelmarDbServiceCommon::BeginEditBlockInfo>& request);

// BeginEdit that parks at a held block instead of blocking; `done` gets the results, on the
// requesting worker or on the worker that resumed it. Without parking it is the blocking form.
void BeginEdit(BlockEditQueue& locks, ISchedulesCache& cache, const IdsLoader& contentLoader,
               BlockEditQueue::SessionId session,
               const std::map<uint32_t, VelmarDbServiceCommon::BeginEditBlockInfo>& request,
               const WorkerParking& parking, std::function<void(BeginEditResults)> done);

// Per block id, in ascending order: fills the block's fields from its text, stores it, and when
// the store succeeded hands the cache the block as stored (announced as Changed); then releases
// the session's own lock of the id. A failed store gives {id, 0, false}; one whose outcome is
// unknown (DbEngine::OutcomeUnknown) also makes the cache read the block again, and sets *err.
std::map<uint32_t, VelmarDbServiceCommon::EndEditBlockResult> EndEdit(
    BlockEditQueue& locks, ISchedulesCache& cache, const BlockUpdater& update, BlockEditQueue::SessionId session,
    std::map<uint32_t, VelmarDbServiceCommon::ScheduleBlock>& blocks, ErrInfo* err = nullptr);

}  // namespace VelmarDbService
