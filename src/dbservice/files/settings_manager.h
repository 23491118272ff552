// settings_manager.h
//
// The stored settings of the suite's other programs: items (a key with a text or binary
// payload) kept in the database (DbStorage) or as files under the settings folder
// (DiskStorage), each successful write or append announced as a settings event; and per-key
// sync-master leases that an owner keeps by renewing them within two minutes.
//
//   SettingsManager settings(engine, eventManager, log, config.LocalRootPath);
//   if (settings.CreateOrUpdate(item, withDataNotify)) ...
//   uint64_t id = settings.Subscribe(info);   // info->client receives every settings event
//   bool master = settings.IsSyncMaster(key, ownerId, force);
//
// Any number of client worker threads at once. Files of one key are touched only under the
// key's edit lock (shared for reads; exclusive for writes, appends, deletions and time
// queries); the database calls take no lock. Leases live in memory only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/debug_log.h"
#include "dbengine/db_engine_base.h"
#include "dbmodel/msg/db_service_event.h"
#include "dbservice/event_manager.h"
#include "dbservice/files/settings_file_store.h"

namespace VelmarDbService {

// The edit lock of one key, shared by every current user of the key.
struct ReadWriteLock {
  std::atomic<int32_t> users{0};
  std::function<void()> onRelease;  // counts one user out; the last one drops the table entry
  std::shared_mutex lock;
};

// Holds a key's lock, taken by LockForEdit, in one mode until destroyed.
class ReadWriteLockAuto {
 public:
  ReadWriteLockAuto(std::shared_ptr<ReadWriteLock> lock, bool shared);
  ~ReadWriteLockAuto();
  ReadWriteLockAuto(const ReadWriteLockAuto&) = delete;
  ReadWriteLockAuto& operator=(const ReadWriteLockAuto&) = delete;

 private:
  std::shared_ptr<ReadWriteLock> _lock;
  bool _shared;
};

struct ReadWriteLockInfoSync {
  std::wstring ownerId;
  int64_t lastRefresh = 0;  // UTC ms of the last grant or renewal
};

class SettingsManager {
 public:
  using EventSink = std::function<void(std::shared_ptr<VelmarDbServiceCommon::SettingsEvent>)>;
  using Clock = std::function<int64_t()>;  // UTC milliseconds since 1970
  static constexpr int64_t kLeaseMs = 120000;
  static constexpr size_t kMaxLeaseTextBytes = 1024;

  // An unusable folder ("" or "/") is logged once; every DiskStorage call then fails.
  SettingsManager(std::shared_ptr<DbEngine::DbEngineBase> dbEngine, EventSink postEvent, std::shared_ptr<IDebugLog> log,
                  const std::wstring& localRootPath, Clock clock = {});
  // Posts to the event manager, whose settings subscriptions these are.
  SettingsManager(std::shared_ptr<DbEngine::DbEngineBase> dbEngine, std::shared_ptr<EventManager> events,
                  std::shared_ptr<IDebugLog> log, const std::wstring& localRootPath, Clock clock = {});

  bool CreateOrUpdate(const std::shared_ptr<VelmarDbServiceCommon::RootSettings>& settings, bool withDataNotify);
  // DiskStorage only: a DbStorage item gives false without touching the database.
  bool Append(const std::shared_ptr<VelmarDbServiceCommon::RootSettings>& settings, bool withDataNotify);
  bool DeleteDb(const std::wstring& key, ErrInfo* err = nullptr);
  bool DeleteFs(const std::wstring& key);
  // Null for a missing key; err, when given, tells a failed query from a missing key.
  std::shared_ptr<VelmarDbServiceCommon::RootSettings> SelectDb(const std::wstring& key, ErrInfo* err = nullptr);
  std::shared_ptr<VelmarDbServiceCommon::RootSettings> SelectFs(const std::wstring& key, bool isTextData);
  int64_t GetSettingsTimeModifyDb(const std::wstring& key, ErrInfo* err = nullptr);
  int64_t GetSettingsTimeModifyFs(const std::wstring& key);

  // True when the caller holds (or, forcing or finding none, takes) the key's lease. False with
  // `err` set for a key or owner id over kMaxLeaseTextBytes of UTF-8, or for a new key while
  // the most leases are held.
  bool IsSyncMaster(const std::wstring& key, const std::wstring& ownerId, bool force, ErrInfo* err = nullptr);
  // Leases held at once, of all owners; 0: no bound.
  void SetMaxSyncMasterLeases(size_t most) { _maxLeases = most; }

  // The key's lock with the caller counted in; hold it through a ReadWriteLockAuto.
  std::shared_ptr<ReadWriteLock> LockForEdit(const std::wstring& key, bool shared);
  size_t EditLocksInUse();

  // Forwards to the event manager; 0 (nothing registered) without one. Only the client's own
  // subscription is removed.
  uint64_t Subscribe(const std::shared_ptr<SettingsSubscribeInfo>& info);
  void Unsubscribe(uint64_t id, const IEventReceiver* client);
  void UnsubscribeAll(const IEventReceiver* client);

 private:
  void _Post(const VelmarDbServiceCommon::RootSettings& settings, bool withDataNotify);
  // The store's failure goes to the log whatever its level, once.
  void _LogFailure(ErrInfo& err);

  std::shared_ptr<DbEngine::DbEngineBase> _dbEngine;
  std::shared_ptr<EventManager> _events;
  EventSink _postEvent;
  std::shared_ptr<IDebugLog> _log;
  std::map<std::wstring, std::shared_ptr<ReadWriteLock>> _editLocks;
  std::mutex _editLocksMutex;
  std::map<std::wstring, std::shared_ptr<ReadWriteLockInfoSync>> _syncMasters;
  std::mutex _syncMastersMutex;
  std::atomic<size_t> _maxLeases{0};
  SystemFilesHelper _filesHelper;
  Clock _clock;
};

}  // namespace VelmarDbService
