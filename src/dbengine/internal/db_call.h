// db_call.h
//
// One database call as every query runs it: the availability test, the statement from the
// query store with server-made values pasted and client texts bound as ":pN", a session
// leased from the engine's pool, and one place that turns any failure into a log line, the
// caller's ErrInfo and the failure value. The caller's ErrInfo (which clients may be shown)
// gets one of a few plain texts, never the engine's own, which names statements, bound values
// and hosts: the detail goes to the log only.
//
//   DbCall call(engine, "DbSchedule::GetBlockId", err);
//   call.Value(std::to_wstring(schedule_id)).Text(ddb_owner);
//   call.Run(L"Query_SelectDdbBlockId", [&](soci::session& s) { call.Once(s, soci::into(id)); });
//
// A call object serves one call on one thread.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/err_info.h"
#include "dbengine/db_engine_base.h"
#include "dbengine/internal/session_pool.h"
#include "dbengine/soci_include.h"
#include "dbengine/sql_values.h"
#include "dbengine/write_outcome.h"

namespace DbEngine::internal {

// What a caller is told: the database is gone (not reachable, no session, or the session's
// connection died), a client text cannot be bound, or the statement failed otherwise. A change
// of stored data whose connection died under it is kOutcomeUnknown instead: it may be stored.
inline constexpr wchar_t kUnavailable[] = L"Database unavailable";
inline constexpr wchar_t kNotUnicode[] = L"Text is not valid Unicode";
inline constexpr wchar_t kHoldsNul[] = L"text value contains U+0000";
inline constexpr wchar_t kQueryFailed[] = L"Database query failed";

class DbCall {
 public:
  DbCall(const DbEngineBase& engine, const char* name, ErrInfo* err)
      : _engine(engine), _name(name), _err(err) {}

  // Value N made by the server (a number, "NULL", a date-time, an id list): pasted.
  DbCall& Value(std::wstring value);
  // Value N from a client: ":pN" in the statement, the text bound to it (absent: NULL).
  DbCall& Text(const std::optional<std::wstring>& value);

  // Runs body(session) after the availability test with the statement of the query id (no
  // id: the statement set by SetStatement); false when anything failed, which is then logged.
  template <class Body>
  bool Run(const wchar_t* queryId, Body&& body) {
    if (!_Start(queryId)) return false;
    SessionPool::Lease session;
    if (!_Lease(session)) return false;
    try {
      body(*session);
      return true;
    } catch (const std::exception& e) {
      _Failed(session, e.what());
    } catch (...) {
      _Failed(session, "Unknown exception");
    }
    return false;
  }
  void SetStatement(std::string sql) { _sql = std::move(sql); }

  // Executes once, the first row into the targets; false when there was no row.
  template <class... Into>
  bool Once(soci::session& session, Into&&... targets) {
    soci::statement st(session);
    (st.exchange(std::forward<Into>(targets)), ...);
    return _Execute(st);
  }
  // Executes once and hands every row to fn, in row order.
  template <class Fn>
  void Rows(soci::session& session, Fn&& fn) {
    soci::row row;
    soci::statement st(session);
    st.exchange(soci::into(row));
    for (bool more = _Execute(st); more; more = st.fetch()) fn(row);
  }

  // Logs "<name>: <text>" (at most 1,000 characters) and sets the caller's ErrInfo to `told`.
  void Fail(const std::string& text, const wchar_t* told = kQueryFailed);
  const std::string& Statement() const { return _sql; }

 private:
  bool _Start(const wchar_t* queryId);
  bool _Lease(SessionPool::Lease& session);
  void _Failed(SessionPool::Lease& session, const std::string& text);
  bool _Execute(soci::statement& st);

  const DbEngineBase& _engine;
  const char* _name;
  ErrInfo* _err;
  std::vector<std::wstring> _values;
  std::deque<std::string> _texts;  // stable addresses for soci's bindings
  std::deque<soci::indicator> _indicators;
  std::vector<std::string> _names;
  std::string _sql;
  bool _changes = false;  // the query inserts, updates or deletes
  std::string _badText;  // set when a client text cannot be bound
  const wchar_t* _badTold = kQueryFailed;
};

// A 32-bit, 64-bit or text column, NULL, 0 or empty giving nothing.
std::optional<uint32_t> OptionalInt(const soci::row& row, size_t column);
std::optional<std::wstring> OptionalText(const soci::row& row, size_t column);
std::wstring Text(const soci::row& row, size_t column);

}  // namespace DbEngine::internal
