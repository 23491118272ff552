/*
 * Fills a map from id to SQL text out of a folder and builds statements from those texts.
 * LoadRequests writes the map and both forms of _GetSqlRequest only read it, so a load must not
 * run beside a lookup. A lookup reports its failures through ErrInfo, but a placeholder number
 * that std::stoi cannot read leaves as an exception.
 */
#include "dbengine/sql_requests.h"

#include "base/dir_list.h"
#include "base/file_path.h"
#include "base/utfconv.h"
#include "base/whole_file.h"

namespace DbEngine {

namespace {

// The length is tested first because size() - 4 would wrap round for a shorter name. The match is
// case-sensitive, so "a.SQL" is passed over.
bool EndsWithSql(const std::wstring& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, L".sql") == 0;
}

}  // namespace

// The old store is dropped before the folder is read, and a file that fails ends the load with the
// files stored before it still in place.
ErrInfo SqlRequestsManager::LoadRequests(const wchar_t* folder) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  _folder = folder ? folder : L"";
  _requests.clear();
  if (_folder.empty()) return err;
  Dir::List<Dir::AddAllNamesFilter, Dir::MapContainerWrapper> list(_folder, Dir::AddFiles | Dir::AddFolders);
  for (const auto& [path, info] : *list.container) {
    if ((info.attributes & fs::AttribFolder) != 0) continue;
    const std::wstring name = fs::GetLastName(path);
    if (!EndsWithSql(name)) continue;
    std::string bytes;
    std::wstring text;
    bool read = false;
    if (fs::ReadWholeFile(path.c_str(), bytes).Silent().IsOk()) {
      try {
        text = text::UTF8_UTF16(bytes);
        read = true;
      } catch (const std::exception&) {
      }
    }
    if (!read)
      return err.SetErrorDirect(
          L"SqlRequestsManager::LoadRequests ERROR. GetFileContentAsString: Error reading file: " + path);
    // Every line, the last one included, ends with a line feed.
    if (!text.empty() && text.back() != L'\n') text += L'\n';
    // Names that agree up to the first point share one key, and the file visited later replaces
    // the earlier: "Q.sql" and "Q.v2.sql" both become "Q".
    _requests[name.substr(0, name.find(L'.'))] = std::move(text);
  }
  return err;
}

ErrInfo SqlRequestsManager::_GetSqlRequest(std::wstring& out, const wchar_t* id,
                                           const std::vector<std::wstring>& values) const {
  // The pointers borrow the strings' buffers, which outlive the inner call.
  std::vector<const wchar_t*> pointers;
  pointers.reserve(values.size());
  for (const auto& v : values) pointers.push_back(v.c_str());
  return _GetSqlRequest(out, id, pointers);
}

ErrInfo SqlRequestsManager::_GetSqlRequest(std::wstring& out, const wchar_t* id,
                                           const std::vector<const wchar_t*>& values) const {
  ErrInfo err(__func__, __FILE__, __LINE__);
  out.clear();
  if (id == nullptr || *id == 0) return err.SetErrorDirect(L"SQL request not found. id = 0");
  const auto found = _requests.find(id);
  if (found == _requests.end()) return err.SetErrorDirect(std::wstring(L"SQL request not found. id = ") + id);
  const std::wstring& tmpl = found->second;
  if (values.empty()) {
    out = tmpl;
    return err;
  }
  // A null fails even when the template does not use it, and is counted from 1 as placeholders
  // are.
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == nullptr) return err.SetErrorDirect(L"Incorrect parameter: " + std::to_wstring(i + 1));
  size_t pos = 0;
  for (;;) {
    const size_t open = tmpl.find(L"{%", pos);
    if (open == std::wstring::npos) {
      out.append(tmpl, pos);
      return err;
    }
    const size_t close = tmpl.find(L'}', open + 1);
    if (close == std::wstring::npos) {
      out.clear();
      return err.SetErrorDirect(L"Bad parameter declaration at pos = " + std::to_wstring(open));
    }
    const int n = std::stoi(tmpl.substr(open + 2, close - open - 2));  // throws "stoi"
    if (n < 1 || static_cast<size_t>(n) > values.size()) {
      out.clear();
      return err.SetErrorDirect(L"Bad parameter num at pos = " + std::to_wstring(open));
    }
    // pos moves only through the template, so a "{%2}" inside a value is copied and not filled.
    // With "a {%1} b" and the value x, "a " and "x" are added and pos becomes 6.
    out.append(tmpl, pos, open - pos);
    out += values[n - 1];
    pos = close + 1;
  }
}

}  // namespace DbEngine
