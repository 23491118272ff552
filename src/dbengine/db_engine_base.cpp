#include "dbengine/db_engine_base.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "base/date_time.h"
#include "base/file_path.h"
#include "base/utfconv.h"
#include "dbengine/internal/db_call.h"
#include "dbengine/internal/session_pool.h"
#include "dbengine/sql_values.h"

namespace DbEngine {

using VelmarDbServiceCommon::DbServerType;
using VelmarDbServiceCommon::RootSettings;
using internal::DbCall;

namespace {

// Read-only data lies beside the executable, whatever the current folder of a daemon is.
std::wstring DefaultQueryFolder(DbServerType type) {
  if (type != DbServerType::Postgresql && type != DbServerType::SqlServer) return L"";
  const std::wstring exe = fs::GetRunningModuleNameW(true, true, 0);
  return fs::GetFileParentPathW(exe) + (type == DbServerType::Postgresql ? L"/sql/pg" : L"/sql/ms");
}

// libpq counts a shorter connect time-out as 2 s.
int64_t ConnectTimeout(const DbSettings& s) { return std::max<int64_t>(2, s.connection_timeout); }

// The server ends every statement within its time-out and answers so: a connection that brings
// nothing for longer than that, plus a grace for the answer, has lost its host.
std::chrono::milliseconds ReplyLimit(const DbSettings& s) {
  return std::chrono::milliseconds(s.statement_timeout_ms > 0 ? s.statement_timeout_ms + kReplyGraceMs : 0);
}

// A silent host must cost each call bounded time, and a lock wait must end. Keep-alives find a
// host that vanished under an idle session; the TCP time-out one that stops acknowledging.
std::string WithTimeouts(const DbSettings& s) {
  std::string text = s.connection_string + " connect_timeout=" + std::to_string(ConnectTimeout(s)) +
                     " keepalives=1 keepalives_idle=5 keepalives_interval=2 keepalives_count=3";
  if (const auto limit = ReplyLimit(s); limit.count() > 0) text += " tcp_user_timeout=" + std::to_string(limit.count());
  return text + " options='-c statement_timeout=" + std::to_string(std::max<int64_t>(0, s.statement_timeout_ms)) + "'";
}

}  // namespace

DbEngineBase::DbEngineBase(const DbSettings& settings, std::shared_ptr<IDebugLog> log, Clock clock)
    : _settings(settings), _sessionSettings(settings), _log(std::move(log)), _clock(std::move(clock)) {
  _sessionSettings.connection_string = WithTimeouts(settings);
  // A call waits for a free session at most as long as a statement may run plus a connect.
  const auto maxWait = std::chrono::milliseconds(std::max<int64_t>(1000, settings.statement_timeout_ms) +
                                                 1000 * ConnectTimeout(settings));
  _pool = std::make_unique<internal::SessionPool>(
      [this] { return std::make_unique<soci::session>(GetConnectionParameters(_sessionSettings)); }, settings.pool_size,
      maxWait, ReplyLimit(settings), _log);
  const std::wstring folder =
      settings.query_folder.empty() ? DefaultQueryFolder(settings.server_type) : settings.query_folder;
  {
    ErrInfo loaded = _requests.LoadRequests(folder.c_str());  // logs itself on failure
  }
  if (_requests.Count() == 0)
    DbgLogRecord(_log, 0, L"DbEngineBase: no query files in \"" + folder + L"\"");
  _lastConnectTime = _Now();
  _running = true;
  _checkThread = std::thread(&DbEngineBase::_CheckConnectionThread, this);
}

DbEngineBase::~DbEngineBase() {
  {
    std::lock_guard<std::mutex> lock(_pauseMutex);
    _running = false;
  }
  _pauseCv.notify_all();
  if (_checkThread.joinable()) _checkThread.join();
}

int64_t DbEngineBase::_Now() const {
  return _clock ? _clock() : DateTime::Now().Utc() / DateTime::kNsPerSecond;
}

bool DbEngineBase::_TryConnect(std::string& error) const {
  GetFactoryByType(_settings.server_type);  // throws for a server type without a client
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStart(_sessionSettings.connection_string.c_str()),
                                                    &PQfinish);
  if (!conn) {
    error = "out of memory";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ConnectTimeout(_settings));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(conn.get()) != CONNECTION_BAD && state != PGRES_POLLING_FAILED) {
    if (state == PGRES_POLLING_OK) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "timeout expired";
      return false;
    }
    if (!_running) return false;
    // Short waits, so that a stop never waits for the attempt.
    pollfd fd{PQsocket(conn.get()), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) > 0) state = PQconnectPoll(conn.get());
  }
  error = PQerrorMessage(conn.get());
  return false;
}

void DbEngineBase::_CheckConnectionThread() {
  while (_running) {
    std::string error;
    try {
      if (_TryConnect(error)) _lastConnectTime = _Now();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      DbgLogRecord(_log, 0, "DbEngineBase::CheckConnectionThread: " + error);
      // Sessions to a database that went away are dead: calls open new ones when it is back.
      _pool->Clear();
    }
    std::unique_lock<std::mutex> lock(_pauseMutex);
    _pauseCv.wait_for(lock, std::chrono::seconds(1), [this] { return !_running; });
  }
}

void DbEngineBase::CancelCalls() { _pool->Shut(); }

bool DbEngineBase::IsConnectionAvailable() const {
  const int64_t last = _lastConnectTime;
  if (last <= 0) return true;
  return _Now() - last <= _settings.connection_timeout;
}

uint32_t DbEngineBase::GetComponentVersion(const std::wstring& name, ErrInfo* err) const {
  DbCall call(*this, "DbEngineBase::GetComponentVersion", err);
  call.Text(name);
  call.SetStatement("select max(veri) as veri from components where name=:p1;");
  int version = 0;
  const bool ok = call.Run(nullptr, [&](soci::session& s) { call.Once(s, soci::into(version)); });
  return ok ? static_cast<uint32_t>(version) : 0;
}

bool DbEngineBase::InsertOrUpdateSettings(const std::shared_ptr<RootSettings>& settings, ErrInfo* err) const {
  DbCall call(*this, "DbEngineBase::InsertOrUpdateSettings", err);
  if (!settings) {
    call.Fail("no settings record");
    return false;
  }
  call.Text(settings->key)
      .Value(settings->binary ? BytesToHex(_settings.server_type, *settings->binary) : L"NULL")
      .Text(settings->text)
      .Value(std::to_wstring(static_cast<uint32_t>(settings->type)));
  long long stamp = 0;
  return call.Run(L"Query_InsertOrUpdateSettings", [&](soci::session& s) {
    if (!call.Once(s, soci::into(stamp))) throw std::runtime_error("the statement returned no row");
    settings->time_stamp = static_cast<uint64_t>(stamp);
  });
}

std::list<std::shared_ptr<RootSettings>> DbEngineBase::SelectSettings(const std::wstring& key, ErrInfo* err) const {
  DbCall call(*this, "DbEngineBase::SelectSettings", err);
  if (!key.empty()) call.Text(key);
  std::list<std::shared_ptr<RootSettings>> out;
  call.Run(key.empty() ? L"Query_SelectSettings" : L"Query_SelectSettingsByKey", [&](soci::session& s) {
    call.Rows(s, [&](const soci::row& row) {
      if (row.size() < 5) return;
      const int type = row.get<int>(4);
      auto rec = VelmarDbServiceCommon::CreateSettingsByType(static_cast<VelmarDbServiceCommon::SettingTypes>(type));
      if (!rec) return;  // a type without a record class
      rec->key = internal::Text(row, 0);
      if (row.get_indicator(1) != soci::i_null) {
        auto bytes = HexToBytes(row.get<std::string>(1));
        if (!bytes.empty()) rec->binary = std::move(bytes);
      }
      // Texts are stored as sent: no apostrophe is folded back.
      if (auto text = internal::OptionalText(row, 2)) rec->text = std::move(text);
      rec->time_stamp = static_cast<uint64_t>(row.get<long long>(3));
      out.push_back(std::move(rec));
    });
  });
  return out;
}

std::shared_ptr<RootSettings> DbEngineBase::SelectSettingsByKey(const std::wstring& key, ErrInfo* err) const {
  auto all = SelectSettings(key, err);
  return all.empty() ? nullptr : all.front();
}

bool DbEngineBase::DeleteSettings(const std::wstring& key, ErrInfo* err) const {
  DbCall call(*this, "DbEngineBase::DeleteSettings", err);
  call.Text(key);
  return call.Run(L"Query_DeleteSettings", [&](soci::session& s) { call.Once(s); });
}

uint64_t DbEngineBase::GetSettingsLastTimeModify(const std::wstring& key, ErrInfo* err) const {
  DbCall call(*this, "DbEngineBase::GetSettingsLastTimeModify", err);
  call.Text(key);
  long long stamp = 0;
  const bool ok = call.Run(L"Query_GetSettingsLastTimeModify", [&](soci::session& s) { call.Once(s, soci::into(stamp)); });
  return ok ? static_cast<uint64_t>(stamp) : 0;
}

}  // namespace DbEngine
