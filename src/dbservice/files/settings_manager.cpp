/*
 * Sends each settings call to the database engine or to the file store and, after a successful
 * write or append, posts an event to the sink. File calls first take the key's edit lock from a
 * table whose entries are counted by their users and dropped with the last one. Sync-master leases
 * are kept apart from both stores, in a map under its own mutex, and are swept of expired entries
 * on each request that passes the length checks.
 */
#include "dbservice/files/settings_manager.h"

#include <chrono>
#include <vector>

#include "base/utfconv.h"

namespace VelmarDbService {

using VelmarDbServiceCommon::RootSettings;
using VelmarDbServiceCommon::SettingsEvent;
using VelmarDbServiceCommon::SettingStorageTypes;

// The lock must come from LockForEdit, which has already counted this user in. Waiting happens
// here, after the table's mutex has been let go, so a busy key does not hold up callers of other
// keys.
ReadWriteLockAuto::ReadWriteLockAuto(std::shared_ptr<ReadWriteLock> lock, bool shared)
    : _lock(std::move(lock)), _shared(shared) {
  if (_shared) _lock->lock.lock_shared();
  else _lock->lock.lock();
}

// Unlocks before counting out. The other way round, the last user could drop the table entry while
// still holding the lock, and a newcomer would get a second lock for the same file. _lock keeps
// the object alive until both steps are done, even when the table has let it go.
ReadWriteLockAuto::~ReadWriteLockAuto() {
  if (_shared) _lock->lock.unlock_shared();
  else _lock->lock.unlock();
  _lock->onRelease();
}

namespace {

// Whether the text takes more than `most` bytes in UTF-8; stops counting there.
bool Utf8LengthOver(const std::wstring& text, size_t most) {
  size_t bytes = 0;
  for (wchar_t c : text) {
    const auto u = static_cast<uint32_t>(c);
    // The euro sign (U+20AC) counts 3, so 341 of them and one "k" make 1,024 bytes, which is not
    // over a bound of 1,024; 342 make 1,026, which is.
    bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
    if (bytes > most) return true;
  }
  return false;
}

int64_t SystemMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty clock falls back to SystemMs. A refused folder does not fail the construction, so
// database settings stay usable.
SettingsManager::SettingsManager(std::shared_ptr<DbEngine::DbEngineBase> dbEngine, EventSink postEvent,
                                 std::shared_ptr<IDebugLog> log, const std::wstring& localRootPath, Clock clock)
    : _dbEngine(std::move(dbEngine)),
      _postEvent(std::move(postEvent)),
      _log(std::move(log)),
      _clock(clock ? std::move(clock) : Clock(SystemMs)) {
  if (!_filesHelper.SetFolderPath(localRootPath))
    _log->LogRecord(L"Settings folder \"" + localRootPath +
                    L"\" refused: LocalRootPath must name a folder other than \"/\"; "
                    L"DiskStorage settings are unavailable");
}

// events must not be null: its sink is taken before the body runs, and only then is the pointer
// moved into _events. With the other constructor _events stays null and subscribing gives 0.
SettingsManager::SettingsManager(std::shared_ptr<DbEngine::DbEngineBase> dbEngine, std::shared_ptr<EventManager> events,
                                 std::shared_ptr<IDebugLog> log, const std::wstring& localRootPath, Clock clock)
    : SettingsManager(std::move(dbEngine), events->Sink(), std::move(log), localRootPath, std::move(clock)) {
  _events = std::move(events);
}

uint64_t SettingsManager::Subscribe(const std::shared_ptr<SettingsSubscribeInfo>& info) {
  return _events ? _events->Subscribe(info) : 0;
}

void SettingsManager::Unsubscribe(uint64_t id, const IEventReceiver* client) {
  if (_events) _events->Unsubscribe(id, client);
}

void SettingsManager::UnsubscribeAll(const IEventReceiver* client) {
  if (_events) _events->UnsubscribeAll(client);
}

void SettingsManager::_LogFailure(ErrInfo& err) {
  _log->LogRecord(err.GetErrorText());
  err.Silent();
}

// Runs after the key's lock is released, so a sink may call back for the same key without blocking
// on it. The stamp is read from the item after the store call, so one set during the write is the
// one announced.
void SettingsManager::_Post(const RootSettings& settings, bool withDataNotify) {
  auto event = std::make_shared<SettingsEvent>();
  event->key = settings.key;
  event->time_stamp = settings.time_stamp;
  if (withDataNotify) {
    event->text = settings.text;
    event->binary = settings.binary;
  }
  if (_postEvent) _postEvent(std::move(event));
}

bool SettingsManager::CreateOrUpdate(const std::shared_ptr<RootSettings>& settings, bool withDataNotify) {
  if (settings->storage_type == SettingStorageTypes::DiskStorage) {
    // The lambda limits the lock to the file call: hold is destroyed on return, before the failure
    // is logged or the event posted.
    ErrInfo err = [&] {
      ReadWriteLockAuto hold(LockForEdit(settings->key, false), false);
      return _filesHelper.CreateOrUpdate(settings);
    }();
    if (!err.IsOk()) {
      _LogFailure(err);
      return false;
    }
  } else if (!_dbEngine->InsertOrUpdateSettings(settings)) {
    return false;
  }
  _Post(*settings, withDataNotify);
  return true;
}

bool SettingsManager::Append(const std::shared_ptr<RootSettings>& settings, bool withDataNotify) {
  if (settings->storage_type != SettingStorageTypes::DiskStorage) return false;
  ErrInfo err = [&] {
    ReadWriteLockAuto hold(LockForEdit(settings->key, false), false);
    return _filesHelper.Append(settings);
  }();
  if (!err.IsOk()) {
    _LogFailure(err);
    return false;
  }
  _Post(*settings, withDataNotify);
  return true;
}

bool SettingsManager::DeleteDb(const std::wstring& key, ErrInfo* err) { return _dbEngine->DeleteSettings(key, err); }

bool SettingsManager::DeleteFs(const std::wstring& key) {
  ReadWriteLockAuto hold(LockForEdit(key, false), false);
  ErrInfo err = _filesHelper.Delete(key);
  if (err.IsOk()) return true;
  _LogFailure(err);
  return false;
}

std::shared_ptr<RootSettings> SettingsManager::SelectDb(const std::wstring& key, ErrInfo* err) {
  return _dbEngine->SelectSettingsByKey(key, err);
}

std::shared_ptr<RootSettings> SettingsManager::SelectFs(const std::wstring& key, bool isTextData) {
  // The mode is set by the second true, given to ReadWriteLockAuto; LockForEdit ignores its own
  // flag.
  ReadWriteLockAuto hold(LockForEdit(key, true), true);
  ErrInfo err("SettingsManager::SelectFs", __FILE__, __LINE__);
  auto item = _filesHelper.Select(key, isTextData, err);
  if (!item) _LogFailure(err);
  return item;
}

int64_t SettingsManager::GetSettingsTimeModifyDb(const std::wstring& key, ErrInfo* err) {
  return static_cast<int64_t>(_dbEngine->GetSettingsLastTimeModify(key, err));
}

int64_t SettingsManager::GetSettingsTimeModifyFs(const std::wstring& key) {
  ReadWriteLockAuto hold(LockForEdit(key, false), false);
  return _filesHelper.GetSettingsTimeModify(key);
}

bool SettingsManager::IsSyncMaster(const std::wstring& key, const std::wstring& ownerId, bool force, ErrInfo* err) {
  // Leases live in memory: their texts and their number are bounded.
  const auto refuse = [err](const wchar_t* text) {
    if (err) err->StrError(text);
    return false;
  };
  // Both lengths are checked before the mutex is taken, so an oversized text is never stored.
  if (Utf8LengthOver(key, kMaxLeaseTextBytes)) return refuse(L"Key is longer than 1024 bytes");
  if (Utf8LengthOver(ownerId, kMaxLeaseTextBytes)) return refuse(L"OwnerId is longer than 1024 bytes");
  const int64_t now = _clock();
  std::lock_guard<std::mutex> guard(_syncMastersMutex);
  // Sweeps every key, so the count below covers live leases only. A lease renewed at 1,000,000 is
  // still held at 1,119,999 and goes at 1,120,000.
  std::erase_if(_syncMasters, [now](const auto& entry) { return now - entry.second->lastRefresh >= kLeaseMs; });
  // Read once, since SetMaxSyncMasterLeases may change it between the two comparisons.
  const size_t most = _maxLeases;
  // Only a key without a lease is turned away: with a bound of four and four held, a fifth key is
  // refused even when forced, while the four can still be renewed or taken over.
  if (most != 0 && _syncMasters.size() >= most && _syncMasters.count(key) == 0) {
    return refuse(L"Too many sync-master leases");
  }
  // For a new key this inserts a null pointer. It passes the next check and is filled right after,
  // which the sweep relies on, as it dereferences each entry.
  auto& lease = _syncMasters[key];
  // Held by another owner: false with err left untouched, unlike the refusals above.
  if (lease && !force && lease->ownerId != ownerId) return false;
  if (!lease || force) lease = std::make_shared<ReadWriteLockInfoSync>();
  lease->ownerId = ownerId;
  lease->lastRefresh = now;
  return true;
}

namespace {

// "a\\b", "./a/b" and "a/b" are one file, so they must share one lock.
std::wstring LockName(const std::wstring& key) {
  std::vector<std::string> segments;
  if (!SplitSettingsKey(key, segments)) return key;  // refused by the store anyway
  std::string joined;
  // "./a\b" splits into "a" and "b" and is joined to "a/b".
  for (const auto& s : segments) joined += (joined.empty() ? "" : "/") + s;
  return text::UTF8_UTF16(joined);
}

}  // namespace

// Finding the entry and counting the caller in happen under one mutex, the same one onRelease
// takes, so an entry cannot be dropped between the two. Each call must be matched by exactly one
// onRelease, or the entry stays in the table or goes too early.
std::shared_ptr<ReadWriteLock> SettingsManager::LockForEdit(const std::wstring& key, bool /*shared*/) {
  const std::wstring name = LockName(key);
  std::lock_guard<std::mutex> guard(_editLocksMutex);
  auto& entry = _editLocks[name];
  if (!entry) {
    entry = std::make_shared<ReadWriteLock>();
    // Captures this, so the manager must outlive every lock it gives out. It captures the name and
    // not the entry, which would otherwise own itself and never be freed.
    entry->onRelease = [this, name] {
      std::lock_guard<std::mutex> release(_editLocksMutex);
      const auto it = _editLocks.find(name);
      // With two users the count goes from 2 to 1 and the entry stays. The last one erases it, so
      // whoever calls onRelease must hold its own pointer to the lock while this runs.
      if (it != _editLocks.end() && --it->second->users == 0) _editLocks.erase(it);
    };
  }
  ++entry->users;
  return entry;
}

// Counts keys in use, not users: two readers of one key make 1.
size_t SettingsManager::EditLocksInUse() {
  std::lock_guard<std::mutex> guard(_editLocksMutex);
  return _editLocks.size();
}

}  // namespace VelmarDbService
