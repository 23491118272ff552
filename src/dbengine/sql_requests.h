// sql_requests.h
//
// The SQL text of every database call, loaded at start-up from a folder of query files (one
// statement per "<id>.sql", the id being the file name up to its first point) and filled per
// call: "{%N}" is replaced by the N-th value, verbatim.
//
//   SqlRequestsManager requests;
//   requests.LoadRequests(L"/opt/velmar/sql/pg");
//   std::wstring sql;
//   ErrInfo err = requests._GetSqlRequest(sql, L"Query_SelectSchedules", {L"7"});
//
// Loaded once before any call; afterwards read-only and read from any thread without a lock.
// A placeholder without digits or beyond 32 bits throws std::invalid_argument or
// std::out_of_range ("stoi"), which the calling database operation catches.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/err_info.h"

namespace DbEngine {

class SqlRequestsManager {
 public:
  virtual ~SqlRequestsManager() = default;

  // Replaces the store with the "*.sql" files of the folder; a missing folder loads nothing.
  ErrInfo LoadRequests(const wchar_t* folder);
  ErrInfo _GetSqlRequest(std::wstring& out, const wchar_t* id,
                         const std::vector<const wchar_t*>& values) const;
  ErrInfo _GetSqlRequest(std::wstring& out, const wchar_t* id,
                         const std::vector<std::wstring>& values) const;

  const std::wstring& Folder() const { return _folder; }
  size_t Count() const { return _requests.size(); }

 private:
  std::wstring _folder;
  std::map<std::wstring, std::wstring> _requests;
};

}  // namespace DbEngine
