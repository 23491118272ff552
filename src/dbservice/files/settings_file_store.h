// settings_file_store.h
//
// The file store of the suite's stored settings: one file per key under the service's settings
// folder ("LocalRootPath"), the key being the file's path relative to that folder (a/b is the
// file b in the sub-folder a). The file holds the payload alone.
//
//   VelmarDbService::SystemFilesHelper files;
//   if (!files.SetFolderPath(config.LocalRootPath)) log "refused";   // every call then fails
//   ErrInfo err = files.CreateOrUpdate(item);
//
// Clients name the keys, so nothing outside the folder is ever reached: a key must be relative,
// without ".." or empty segments, NUL or control characters ("\" counts as "/"), and the
// folders below the settings folder are walked without following any link. Only regular files
// are read or appended to: a FIFO or a device would hold the thread.
// No lock of its own: the settings manager holds the key's edit lock around each call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/err_info.h"
#include "dbmodel/cmn_settings.h"

namespace VelmarDbService {

// The UTF-8 segments of an acceptable key ("." segments dropped), or false.
bool SplitSettingsKey(const std::wstring& key, std::vector<std::string>& segments);

class SystemFilesHelper {
 public:
  // False for an empty folder or the file-system root: the store then refuses every call.
  bool SetFolderPath(const std::wstring& folder);

  ErrInfo CreateOrUpdate(const std::shared_ptr<VelmarDbServiceCommon::RootSettings>& settings);
  ErrInfo Append(const std::shared_ptr<VelmarDbServiceCommon::RootSettings>& settings);
  // A new text or binary item with the file's content and storage type DiskStorage; null on failure.
  std::shared_ptr<VelmarDbServiceCommon::RootSettings> Select(const std::wstring& key, bool isTextData, ErrInfo& error);
  ErrInfo Delete(const std::wstring& key);
  // Last write time in seconds since 1970; 0 when the file cannot be opened.
  int64_t GetSettingsTimeModify(const std::wstring& key);

 private:
  std::wstring _folderPath;
  bool _usable = false;
};

}  // namespace VelmarDbService
