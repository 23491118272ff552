#include "dbservice/files/settings_file_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/file_path.h"
#include "base/fsapi.h"
#include "base/utfconv.h"
#include "dbservice/files/internal/confined_path.h"
#include "diag/log_escape.h"

namespace VelmarDbService {

using VelmarDbServiceCommon::RootSettings;
using VelmarDbServiceCommon::SettingStorageTypes;
using VelmarDbServiceCommon::SettingTypes;

namespace {

bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool SplitSettingsKey(const std::wstring& key, std::vector<std::string>& segments) {
  segments.clear();
  std::wstring slashed = key;
  for (wchar_t& c : slashed) {
    if (IsControl(c)) return false;  // NUL included
    if (c == L'\\') c = L'/';
  }
  std::string bytes;
  try {
    bytes = text::UTF16_UTF8(slashed);
  } catch (const std::exception&) {
    return false;
  }
  // No path of the system is longer; this also bounds the folder walk.
  if (bytes.empty() || bytes.size() >= PATH_MAX || bytes.front() == '/') return false;
  size_t start = 0;
  while (start <= bytes.size()) {
    const size_t slash = std::min(bytes.find('/', start), bytes.size());
    std::string segment = bytes.substr(start, slash - start);
    if (segment.empty() || segment == "..") return false;
    if (segment != ".") segments.push_back(std::move(segment));
    start = slash + 1;
  }
  return !segments.empty();
}

bool SystemFilesHelper::SetFolderPath(const std::wstring& folder) {
  _folderPath = folder;
  std::wstring normalized = folder;
  fs::EnsureNormalizedFilePath(normalized);
  // "" and "/" would open the whole file system to the clients; a link to "/" is caught on use.
  _usable = normalized.find_first_not_of(L'/') != std::wstring::npos;
  return _usable;
}

namespace {

// The store's refusal of every call when its folder is unusable.
ErrInfo Refused(const std::wstring& key) {
  ErrInfo err("SystemFilesHelper", __FILE__, __LINE__);
  err.ApiError(EACCES, L"open error: file \"" + cmn::LogEscaped(key) + L"\" (no settings folder)");
  return err;
}

}  // namespace

ErrInfo SystemFilesHelper::CreateOrUpdate(const std::shared_ptr<RootSettings>& settings) {
  if (!_usable) return Refused(settings->key);
  ConfinedPath at;
  ErrInfo err = OpenConfinedPath(_folderPath, settings->key, true, at);
  return err.IsOk() ? settings->SaveToFile(at.Path()) : err;
}

ErrInfo SystemFilesHelper::Append(const std::shared_ptr<RootSettings>& settings) {
  if (!_usable) return Refused(settings->key);
  ConfinedPath at;
  ErrInfo err = OpenConfinedPath(_folderPath, settings->key, true, at);
  if (!err.IsOk()) return err;
  // Opening a FIFO to write would wait for a reader: an existing file must be a regular one.
  RegularFile file;
  ErrInfo opened = at.OpenLeaf(settings->key, file);
  if (opened.IsOk()) return settings->AppendToFile(file.Path());
  if (opened.GetErrorCode() != ENOENT) return opened;
  opened.Silent();
  return settings->AppendToFile(at.Path());  // a new file
}

std::shared_ptr<RootSettings> SystemFilesHelper::Select(const std::wstring& key, bool isTextData, ErrInfo& error) {
  if (!_usable) {
    error = Refused(key);
    return nullptr;
  }
  ConfinedPath at;
  error = OpenConfinedPath(_folderPath, key, false, at);
  if (!error.IsOk()) return nullptr;
  RegularFile file;
  error = at.OpenLeaf(key, file);
  if (!error.IsOk()) return nullptr;
  auto item = VelmarDbServiceCommon::CreateSettingsByType(isTextData ? SettingTypes::TextSettings
                                                                     : SettingTypes::BinarySettings);
  error = item->ReadFromFile(file.Path());
  if (!error.IsOk()) return nullptr;
  item->storage_type = SettingStorageTypes::DiskStorage;
  return item;
}

ErrInfo SystemFilesHelper::Delete(const std::wstring& key) {
  ConfinedPath at;
  ErrInfo err("SystemFilesHelper::Delete", __FILE__, __LINE__);
  const bool reached = _usable && OpenConfinedPath(_folderPath, key, false, at).Silent().IsOk();
  if (!reached || !fs::fsys->DelFile(at.Path().c_str())) err.ApiError(0, L"Can`t delete file: " + cmn::LogEscaped(key));
  return err;
}

int64_t SystemFilesHelper::GetSettingsTimeModify(const std::wstring& key) {
  ConfinedPath at;
  RegularFile file;
  if (!_usable || !OpenConfinedPath(_folderPath, key, false, at).Silent().IsOk() ||
      !at.OpenLeaf(key, file).Silent().IsOk())
    return 0;
  // Whole seconds as a 32-bit value, sign-extended.
  return static_cast<int32_t>(file.ModifiedSeconds());
}

}  // namespace VelmarDbService
