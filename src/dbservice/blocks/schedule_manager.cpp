/*
 * Keeps the block database, the block cache, the edit locks and the change events in step. A
 * selection hands the cache loader callbacks that query the database, and its result passes
 * through _Loaded, which runs the size check. Creates and deletes open a write on the cache,
 * change the database, and only then apply the same change to the cache; a failure goes through
 * _WriteFailed, which has the cache doubt the blocks if the outcome is unknown. Edits go through
 * the free BeginEdit and EndEdit functions, which get the lock table, the cache and a database
 * callback. Init must run first, because selections, writes and edits use _cache without a null
 * check.
 */
#include "dbservice/blocks/schedule_manager.h"

#include "dbengine/write_outcome.h"
#include "dbservice/blocks/block_editing.h"
#include "dbservice/blocks/block_json_reader.h"

namespace VelmarDbService {

using VelmarDbServiceCommon::BaseScheduleBlock;
using VelmarDbServiceCommon::BeginEditBlockInfo;
using VelmarDbServiceCommon::BeginEditBlockResult;
using VelmarDbServiceCommon::BlockDdbFilter;
using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::ChangedBlockEvent;
using VelmarDbServiceCommon::ChangeType;
using VelmarDbServiceCommon::EndEditBlockResult;
using VelmarDbServiceCommon::ScheduleBlock;

std::pair<int64_t, int64_t> ActivePeriodMs(int64_t nowS, const CacheConfig& config) {
  constexpr int64_t kDayS = 86400;
  // Whole days are taken off or added in seconds, then scaled: nowS 1700000000 with 7 days back
  // gives 1699395200 s, so the period starts at 1699395200000 ms.
  return {(nowS - static_cast<int64_t>(config.ActivePeriodBack) * kDayS) * 1000,
          (nowS + static_cast<int64_t>(config.ActivePeriodFront) * kDayS) * 1000};
}

ScheduleManager::ScheduleManager(std::shared_ptr<DbEngine::DbSchedule> dbSchedule, std::shared_ptr<EventManager> events,
                                 std::chrono::steady_clock::duration editTimeout, CacheClock clock)
    : _db(std::move(dbSchedule)), _events(std::move(events)), _locks(editTimeout), _clock(std::move(clock)) {}

void ScheduleManager::Init(const CacheConfig& config) {
  auto cache = CreateSchedulesCache(config, _clock);
  // Held weakly so that the cache's callback doesn't keep the event manager alive; once the
  // manager is gone, changes are dropped without an event.
  std::weak_ptr<EventManager> events = _events;
  cache->SubscribeForChanges([events](const ScheduleBlock& block, ChangeType type) {
    auto manager = events.lock();
    if (!manager) return;
    auto event = std::make_shared<ChangedBlockEvent>();
    event->block = block;
    event->change_type = type;
    manager->PostEvent(event);
  });
  // The callback shares ownership of the database object instead of capturing this, so it stays
  // valid for as long as the cache keeps it.
  std::shared_ptr<DbEngine::DbSchedule> db = _db;
  cache->SetCheckScheduleHandle([db](uint32_t id, ErrInfo* err) { return db->IsScheduleExists(id, err); });

  const auto now = _clock ? _clock() : std::chrono::system_clock::now();
  const int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto [from, to] = ActivePeriodMs(nowS, config);
  cache->Init(_db->SelectEmptyBlocks(from, to));
  // Blocks dated on 1970's first day lie outside a present-day active period, so they need a
  // preload of their own.
  cache->Init(_db->SelectEmptyBlocks(0, kDayMs));
  // Published only after both preloads. Until then _cache is null, which ResetCache, CacheBytes
  // and CheckCacheSize tolerate.
  _cache = std::move(cache);
}

BlockList ScheduleManager::_LoadPeriod(const BlockFilter& filter, int64_t from, int64_t to, ErrInfo* err) {
  // A filter without a pattern is passed to the query as pattern 0.
  return _db->SelectBlocks(filter.schedule_id, filter.plist_type, from, to, filter.pattern_id.value_or(0), err);
}

BlockList ScheduleManager::_LoadIds(const std::vector<uint32_t>& ids, ErrInfo* err) {
  return _db->GetBlocksContent(ids, err);
}

BlockList ScheduleManager::SelectScheduleBlocks(const BlockFilter& filter, ErrInfo* err) {
  // The period loader refers to the caller's filter, so it must not be kept beyond this call. The
  // selection is complete before _Loaded starts the size check, so the result is already in hand
  // when blocks are dropped.
  return _Loaded(_cache->SelectScheduleBlocks(
      filter, [this, &filter](int64_t from, int64_t to, ErrInfo* e) { return _LoadPeriod(filter, from, to, e); },
      [this](const std::vector<uint32_t>& ids, ErrInfo* e) { return _LoadIds(ids, e); }, err));
}

BlockList ScheduleManager::SelectScheduleBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids, ErrInfo* err) {
  return _Loaded(_cache->SelectScheduleBlocks(
      scheduleId, ids, [this](const std::vector<uint32_t>& i, ErrInfo* e) { return _LoadIds(i, e); }, err));
}

std::vector<BlockText> ScheduleManager::SelectBlockTexts(const BlockFilter& filter, ErrInfo* err) {
  return _Loaded(_cache->SelectBlockTexts(
      filter, [this, &filter](int64_t from, int64_t to, ErrInfo* e) { return _LoadPeriod(filter, from, to, e); },
      [this](const std::vector<uint32_t>& ids, ErrInfo* e) { return _LoadIds(ids, e); }, err));
}

std::vector<BlockText> ScheduleManager::SelectBlockTexts(uint32_t scheduleId, const std::vector<uint32_t>& ids,
                                                         ErrInfo* err) {
  return _Loaded(_cache->SelectBlockTexts(
      scheduleId, ids, [this](const std::vector<uint32_t>& i, ErrInfo* e) { return _LoadIds(i, e); }, err));
}

ScheduleBlock ScheduleManager::GetBlock(const BlockDdbFilter& filter, ErrInfo* err) {
  const uint32_t id = _db->GetBlockId(filter.schedule_id, filter.ddb_id, filter.ddb_owner, err);
  // Id 0 means the lookup gave no block; the cache isn't asked, and err keeps whatever the lookup
  // put there.
  if (id == 0) return ScheduleBlock();
  return _Loaded(_cache->GetBlock(
      filter.schedule_id, id, [this](const std::vector<uint32_t>& i, ErrInfo* e) { return _LoadIds(i, e); }, err));
}

// The caller hears why a write failed; one of unknown outcome also has the cache read again.
bool ScheduleManager::_WriteFailed(ErrInfo& failed, ErrInfo* err, const std::function<void()>& doubt) {
  // Only an unknown outcome needs this: the row may or may not be stored, so the cached state
  // can't be relied on.
  if (DbEngine::OutcomeUnknown(failed)) doubt();
  // Copied before the local error is silenced below. The constant false lets callers return this
  // call directly.
  if (err) *err = failed;
  failed.Silent();
  return false;
}

bool ScheduleManager::CreateBlock(ScheduleBlock& block, ErrInfo* err) {
  // Must precede the insert, so that fields taken from the JSON, such as the outside id and owner,
  // reach the row as well as the cache.
  FillBlockFromJsonData(block);
  // Lives until the function returns, so it spans the database insert and the cache update or
  // Doubt that follows; the cache uses the writes under way to order what reaches it.
  auto write = _cache->BeginWrite();
  // A separate error, because err may be null while the kind of failure still has to be examined.
  ErrInfo failed(__func__, __FILE__, __LINE__);
  if (!_db->InsertBlock(block, &failed)) return _WriteFailed(failed, err, [&] { _cache->Doubt(block); });
  _cache->InsertBlock(block);
  CheckCacheSize();
  return true;
}

bool ScheduleManager::CreateBlocks(const std::vector<BaseScheduleBlock>& blocks, ErrInfo* err,
                                   const std::function<bool()>& wanted) {
  // An empty wanted means the client is never taken as gone. Otherwise it is asked once per block
  // and once more before the store: three blocks give up to four calls, and a false on the third
  // leaves the last block unprepared and nothing stored.
  const auto gone = [&] {
    if (!wanted || wanted()) return false;
    if (err) err->SetErrorDirect(L"The client has gone").Silent();
    return true;
  };
  std::vector<ScheduleBlock> stored(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (gone()) return false;
    // Copies only the base part; the remaining members keep their initial values until the JSON
    // fill and the insert set them.
    static_cast<BaseScheduleBlock&>(stored[i]) = blocks[i];
    FillBlockFromJsonData(stored[i]);
  }
  // The last point at which a departed client stops the job; from here on the blocks are stored
  // whether or not it is still there.
  if (gone()) return false;
  auto write = _cache->BeginWrite();
  ErrInfo failed(__func__, __FILE__, __LINE__);
  if (!_db->InsertBlocks(stored, &failed))
    return _WriteFailed(failed, err, [&] {
      // The insert is all or nothing, so an unknown outcome puts every block of the request in
      // doubt.
      for (const ScheduleBlock& block : stored) _cache->Doubt(block);
    });
  for (const ScheduleBlock& block : stored) _cache->InsertBlock(block);
  CheckCacheSize();
  return true;
}

bool ScheduleManager::DeleteBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids, ErrInfo* err) {
  auto write = _cache->BeginWrite();
  // Only what the database deleted: an id deleted before its block existed must not keep the
  // block out of the cache.
  std::vector<uint32_t> deleted;
  ErrInfo failed(__func__, __FILE__, __LINE__);
  // On failure the requested ids are doubted, not the deleted list, which can't be relied on to be
  // complete then. Success doesn't mean that anything went: ids of another schedule are left alone
  // and the result is still true.
  if (!_db->DeleteBlocks(scheduleId, ids, &failed, &deleted))
    return _WriteFailed(failed, err, [&] { _cache->Doubt(scheduleId, ids); });
  _cache->DeleteBlocks(scheduleId, deleted);
  return true;
}

std::map<uint32_t, BeginEditBlockResult> ScheduleManager::BeginEdit(
    SessionId session, const std::map<uint32_t, BeginEditBlockInfo>& request) {
  // The namespace is spelled out because the member BeginEdit would otherwise hide the free
  // function.
  return VelmarDbService::BeginEdit(
      _locks, *_cache, [this](const std::vector<uint32_t>& i, ErrInfo* e) { return _LoadIds(i, e); }, session, request);
}

void ScheduleManager::BeginEdit(SessionId session, const std::map<uint32_t, BeginEditBlockInfo>& request,
                                const WorkerParking& parking, std::function<void(BeginEditResults)> done) {
  // The loader captures this, so the manager must outlive any request still parked here.
  VelmarDbService::BeginEdit(
      _locks, *_cache, [this](const std::vector<uint32_t>& i, ErrInfo* e) { return _LoadIds(i, e); }, session, request,
      parking, std::move(done));
}

std::map<uint32_t, EndEditBlockResult> ScheduleManager::EndEdit(SessionId session, BlockMap& blocks, ErrInfo* err) {
  auto results = VelmarDbService::EndEdit(
      _locks, *_cache, [this](const ScheduleBlock& block, ErrInfo* e) { return _db->UpdateBlock(block, e); }, session,
      blocks, err);
  // Runs whatever the results are, since an edited text can be longer than the one it replaces.
  CheckCacheSize();
  return results;
}

uint64_t ScheduleManager::Subscribe(const std::shared_ptr<BlockSubscribeInfo>& info) {
  return _events->Subscribe(info);
}

void ScheduleManager::Unsubscribe(uint64_t id, const IEventReceiver* client) {
  _events->Unsubscribe(id, client);
  // Blocks that only this subscription held may now be dropped. Subscribe needs no such check, as
  // it can't release a block.
  CheckCacheSize();
}

void ScheduleManager::UnsubscribeAll(const IEventReceiver* client) {
  _events->UnsubscribeAll(client);
  CheckCacheSize();
}

void ScheduleManager::ResetCache() {
  if (_cache) _cache->ResetCache();
}

uint64_t ScheduleManager::CacheBytes() const { return _cache ? _cache->HeldBytes() : 0; }

void ScheduleManager::CheckCacheSize() {
  // Unsubscribing can lead here before Init has created the cache.
  if (!_cache) return;
  _cache->CheckSizeAndClear([this](const ScheduleBlock& block) {
    // A block may go when no block subscription takes it.
    return _events->SubscriberExist([&block](const BaseSubscribeInfo& info) {
      // Gives null for other kinds of subscription, such as settings, so the null test must come
      // before IsBlockAvailable is called.
      const auto* blocks = dynamic_cast<const BlockSubscribeInfo*>(&info);
      return blocks == nullptr || !blocks->IsBlockAvailable(block);
    });
  });
}

}  // namespace VelmarDbService
