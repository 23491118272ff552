#include "dbengine/internal/db_call.h"

#include <string_view>

#include "base/utfconv.h"
#include "dbengine/sql_values.h"

namespace DbEngine::internal {

namespace {

constexpr size_t kMaxLoggedChars = 1000;  // soci appends the bound values to its messages

std::wstring Clip(const std::string& text) {
  std::wstring wide;
  try {
    wide = text::UTF8_UTF16(text);
  } catch (const std::exception&) {
    wide.assign(text.begin(), text.end());
  }
  if (wide.size() > kMaxLoggedChars) wide.resize(kMaxLoggedChars);
  return wide;
}

// The query ids name what a statement does: Query_Insert..., Query_Update..., Query_Delete...
bool ChangesData(const wchar_t* queryId) {
  const std::wstring_view id(queryId);
  for (std::wstring_view verb : {L"Query_Insert", L"Query_Update", L"Query_Delete"})
    if (id.starts_with(verb)) return true;
  return false;
}

}  // namespace

DbCall& DbCall::Value(std::wstring value) {
  _values.push_back(std::move(value));
  return *this;
}

DbCall& DbCall::Text(const std::optional<std::wstring>& value) {
  const std::string name = std::string("p").append(std::to_string(_values.size() + 1));
  _values.push_back(L":" + text::UTF8_UTF16(name));
  _names.push_back(name);
  std::string utf8;
  // libpq takes C strings: a U+0000 would silently cut the stored text.
  if (value && value->find(L'\0') != std::wstring::npos) {
    _badText = "text value contains U+0000";
    _badTold = kHoldsNul;
  } else if (value) {
    try {
      utf8 = text::UTF16_UTF8(*value);
    } catch (const std::exception& e) {
      _badText = std::string("text value is not valid Unicode: ") + e.what();
      _badTold = kNotUnicode;
    }
  }
  _texts.push_back(std::move(utf8));
  _indicators.push_back(value ? soci::i_ok : soci::i_null);
  return *this;
}

void DbCall::Fail(const std::string& text, const wchar_t* told) {
  DbgLogRecord(_engine.Log(), 0, text::UTF8_UTF16(_name) + L": " + Clip(text));
  if (_err) _err->SetErrorDirect(told).Silent();  // logged here already
}

bool DbCall::_Start(const wchar_t* queryId) {
  if (!_engine.IsConnectionAvailable()) {
    if (_err) _err->SetErrorDirect(kUnavailable).Silent();
    return false;
  }
  if (!_badText.empty()) {
    Fail(_badText, _badTold);
    return false;
  }
  if (queryId == nullptr) return true;
  _changes = ChangesData(queryId);
  try {
    std::wstring sql;
    ErrInfo err = _engine.Requests()._GetSqlRequest(sql, queryId, _values);
    if (!err.IsOk()) {
      err.Silent();
      Fail(text::UTF16_UTF8(err.GetErrorStr()));
      return false;
    }
    _sql = text::UTF16_UTF8(sql);
  } catch (const std::exception& e) {
    Fail(e.what());
    return false;
  }
  return true;
}

bool DbCall::_Lease(SessionPool::Lease& session) {
  try {
    session = _engine.Sessions().Acquire();
    return true;
  } catch (const std::exception& e) {
    // No session to be had (none opens, none came free, the service stops): gone, for the caller.
    Fail(e.what(), kUnavailable);
  }
  return false;
}

void DbCall::_Failed(SessionPool::Lease& session, const std::string& text) {
  const bool connected = SessionIsConnected(*session);
  if (!connected || !SessionIsClean(*session)) {
    session.Discard();
    // A lost connection usually means a database restart: the idle sessions are as dead.
    if (!connected) _engine.Sessions().Clear();
  }
  // Sent, and then no answer: a change may have been committed all the same.
  Fail(text, connected ? kQueryFailed : _changes ? kOutcomeUnknown : kUnavailable);
}

bool DbCall::_Execute(soci::statement& st) {
  for (size_t i = 0; i < _texts.size(); ++i) st.exchange(soci::use(_texts[i], _indicators[i], _names[i]));
  st.alloc();
  // One round trip: soci's prepared form would add a Parse/Describe before every run.
  st.prepare(_sql, soci::details::st_one_time_query);
  st.define_and_bind();
  return st.execute(true);
}

std::optional<uint32_t> OptionalInt(const soci::row& row, size_t column) {
  if (row.get_indicator(column) == soci::i_null) return std::nullopt;
  const int value = row.get<int>(column);
  if (value == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<std::wstring> OptionalText(const soci::row& row, size_t column) {
  if (row.get_indicator(column) == soci::i_null) return std::nullopt;
  std::wstring value = Text(row, column);
  if (value.empty()) return std::nullopt;
  return value;
}

std::wstring Text(const soci::row& row, size_t column) {
  return text::UTF8_UTF16(row.get<std::string>(column));
}

}  // namespace DbEngine::internal
