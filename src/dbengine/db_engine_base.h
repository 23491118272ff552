// db_engine_base.h
//
// The service's handle on its PostgreSQL database: the settings, the SQL texts of the query
// files, a thread that checks once a second that a session can be opened, the availability
// answer built on it, the component version and the stored-settings queries.
//
//   DbSettings s{DbServerType::Postgresql, config.GenerateConnectionString(), 2};
//   auto engine = std::make_shared<DbEngineBase>(s, log);
//   if (engine->GetComponentVersion(L"VelmarDbService") != 1) ...
//
// Calls run on the caller's thread, on any number of threads at once, each on a session leased
// from a pool of pool_size open sessions (a failed session is closed and replaced; a failed
// check empties the pool); no call throws. A failed call logs at level 0, returns its failure
// value (false, 0, empty) and, when given, sets the ErrInfo to a plain text: "Database
// unavailable" however the database is gone, else "Text is not valid Unicode", "text value
// contains U+0000" or "Database query failed"; the engine's detail only in the log.
// Client texts are bound as parameters, never pasted into SQL. A call whose connection brings
// nothing for the statement time-out plus kReplyGraceMs (a silent host or path) fails and its
// session is closed; a stop (CancelCalls) never waits on the network.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/debug_log.h"
#include "base/err_info.h"
#include "dbengine/sql_requests.h"
#include "dbmodel/cmn_settings.h"
#include "dbmodel/service_settings.h"

namespace DbEngine {

// What a call on a connection that brings nothing waits beyond the statement time-out before
// its connection is cut.
constexpr int64_t kReplyGraceMs = 1000;

struct DbSettings {
  VelmarDbServiceCommon::DbServerType server_type = VelmarDbServiceCommon::DbServerType::Undefined;
  std::string connection_string;     // libpq key=value form, UTF-8
  int64_t connection_timeout = 2;    // seconds without a good check before "unavailable"
  int64_t statement_timeout_ms = 10000;  // the server cancels longer statements
  std::wstring query_folder;         // empty: <executable's folder>/sql/pg
  size_t pool_size = 20;             // open sessions kept for the calls
};

namespace internal {
class SessionPool;
}

class DbEngineBase {
 public:
  using Clock = std::function<int64_t()>;  // UTC whole seconds since 1970

  // Loads the query files and starts the check thread; an empty clock is the system clock.
  DbEngineBase(const DbSettings& settings, std::shared_ptr<IDebugLog> log, Clock clock = {});
  virtual ~DbEngineBase();  // stops the check thread, cutting its pause short

  DbEngineBase(const DbEngineBase&) = delete;
  DbEngineBase& operator=(const DbEngineBase&) = delete;

  // True until connection_timeout seconds have passed since the last good check.
  bool IsConnectionAvailable() const;
  // Highest version recorded for the component; 0 when unavailable, on error or without rows.
  uint32_t GetComponentVersion(const std::wstring& name, ErrInfo* err = nullptr) const;

  // On success the record's time_stamp is the new stamp.
  bool InsertOrUpdateSettings(const std::shared_ptr<VelmarDbServiceCommon::RootSettings>& settings,
                              ErrInfo* err = nullptr) const;
  // One key, or every key when it is empty; rows of an unknown type are skipped.
  std::list<std::shared_ptr<VelmarDbServiceCommon::RootSettings>> SelectSettings(
      const std::wstring& key, ErrInfo* err = nullptr) const;
  std::list<std::shared_ptr<VelmarDbServiceCommon::RootSettings>> SelectSettings(ErrInfo* err = nullptr) const {
    return SelectSettings(std::wstring(), err);
  }
  std::shared_ptr<VelmarDbServiceCommon::RootSettings> SelectSettingsByKey(const std::wstring& key,
                                                                           ErrInfo* err = nullptr) const;
  bool DeleteSettings(const std::wstring& key, ErrInfo* err = nullptr) const;
  uint64_t GetSettingsLastTimeModify(const std::wstring& key, ErrInfo* err = nullptr) const;

  // For the queries of DbSchedule.
  const DbSettings& Settings() const { return _settings; }
  const SqlRequestsManager& Requests() const { return _requests; }
  const std::shared_ptr<IDebugLog>& Log() const { return _log; }
  // The settings sessions are opened with: the connection string plus the time-outs.
  const DbSettings& SessionSettings() const { return _sessionSettings; }
  // The sessions the calls lease.
  internal::SessionPool& Sessions() const { return *_pool; }
  // At a stop: running statements are cancelled, calls still running a moment later fail, and
  // every later call fails. Returns at once.
  void CancelCalls();

 private:
  void _CheckConnectionThread();
  // One connection attempt of the check, cut short by a stop; false with the reason (none
  // when stopped) unless the server took it.
  bool _TryConnect(std::string& error) const;
  int64_t _Now() const;

  DbSettings _settings;
  DbSettings _sessionSettings;
  std::shared_ptr<IDebugLog> _log;
  SqlRequestsManager _requests;
  Clock _clock;
  std::unique_ptr<internal::SessionPool> _pool;
  std::atomic<bool> _running{false};
  std::atomic<int64_t> _lastConnectTime{0};
  std::mutex _pauseMutex;  // only for cutting the check thread's pause short
  std::condition_variable _pauseCv;
  std::thread _checkThread;
};

}  // namespace DbEngine
