// The settings file of CDebugLog: "<name>.log_settings.json" beside the executable.
#include "base/file_path.h"
#include "diag/c_debug_log.h"

void CDebugLog::_ReadLogSettings() {}
void CDebugLog::_CreateDefaultSettingsFile(const std::wstring&) {}

void CDebugLog::_CheckAndMakeFolderName() {
  fs::EnsureNoTrailingSlash(_logFolder);
  if (_logFolder.empty() || _logFolder == L".") _logFolder = _appFolder;
  else if (_logFolder[0] != L'/') _logFolder = _appFolder + L"/" + _logFolder;
}

std::wstring CDebugLog::_GetDefaultLogFolderLocation() const { return _defaultLogFolder; }
