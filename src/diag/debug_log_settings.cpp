// The settings file of CDebugLog: "<name>.log_settings.json" beside the executable.
#include <memory>
#include <stdexcept>

#include "base/file_path.h"
#include "base/fsapi.h"
#include "base/json_value.h"
#include "diag/c_debug_log.h"

namespace {

// Used for LogStates elements that name no stream, and as the sample entry of a new settings file
// when no stream is set.
const wchar_t kDefaultStream[] = L"TestLogStreamId";

// A missing key, or a value the conversion refuses, leaves the field as it is.
template <typename Json, typename Field>
void _ReadKey(const JSON::Value& root, const wchar_t* key, Field& field) {
  try {
    // Json selects the conversion of the JSON value, and the outer cast then fits the result to
    // the member's own type.
    if (const JSON::Value* value = root.Find(key)) field = static_cast<Field>(static_cast<Json>(*value));
  } catch (const JSON::Exception&) {
  }
}

void _ReadString(const JSON::Value& root, const wchar_t* key, std::wstring& field) {
  try {
    if (const JSON::Value* value = root.Find(key)) field = static_cast<const std::wstring&>(*value);
  } catch (const JSON::Exception&) {
  }
}

// The whole file as text; empty when it cannot be opened, sized or read in full.
bool _ReadWholeFile(const std::wstring& path, std::string& text) {
  std::unique_ptr<fs::IFile> file(fs::fsys->OpenFile(path.c_str(), fs::OpenRead, 0));
  // False means only that the file did not open. A failed size or read returns true with empty
  // text, so the caller does not replace an existing file with the defaults.
  if (!file) return false;
  unsigned long size = 0;
  // The bound keeps the cast to unsigned below from cutting off a size where unsigned long has 64
  // bits.
  if (file->GetSize(size) && size <= 0xFFFFFFFFul) {
    text.resize(size);
    unsigned got = 0;
    if (!file->Read(text.data(), static_cast<unsigned>(size), got) || got != size) text.clear();
  }
  file->Close();
  return true;
}

// One stream per element: an object with exactly one member names the stream, which is on
// for true or a non-zero integer; any other element stands for the default stream, off.
void _ReadLogStates(const JSON::Value& root, std::map<std::wstring, bool>& states) {
  // For example [{"Net": 1}, {"Db": false}, "x"] turns Net on and Db and the default stream off.
  // Streams not listed keep their present switch, and for a repeated id the last element wins.
  const JSON::Value* array = nullptr;
  try {
    array = root.Find(L"LogStates");
  } catch (const JSON::Exception&) {
  }
  if (!array || array->Type() != JSON::Array) return;
  for (size_t i = 0; i < array->ArraySize(); ++i) {
    const JSON::Value& element = (*array)[i];
    if (element.Type() != JSON::Object || element.ObjectSize() != 1) {
      states[kDefaultStream] = false;
      continue;
    }
    element.EnumSubObjects([&](const std::wstring& id, const JSON::Value& value) {
      if (id.empty()) return;
      // The type is tested before each cast, so a string such as "true" counts as off.
      bool on = (value.Type() == JSON::Literal && static_cast<bool>(value)) ||
                (value.Type() == JSON::Integer && static_cast<long>(value) != 0);
      states[id] = on;
    });
  }
}

}  // namespace

// Settles the log name first, because both the settings path and the log folder are built from it.
// A missing file is created with defaults and then read like any other, so both cases take the
// same path. If that fails too, the other members keep the values they had.
void CDebugLog::_ReadLogSettings() {
  if (_logName.empty()) _logName = fs::GetRunningModuleNameW(false, true, 0);
  std::wstring path = _appFolder + L"/" + _logName + L".log_settings.json";
  fs::EnsureNormalizedFilePath(path);

  std::string text;
  if (!_ReadWholeFile(path, text)) {
    _CreateDefaultSettingsFile(path);
    if (!_ReadWholeFile(path, text)) return;
  }
  if (text.empty()) return;

  JSON::Value root;
  try {
    // Text that does not parse counts as settings without keys: the fields read below keep their
    // values, but the log folder is still rebuilt from the default location. Empty text has
    // returned earlier and leaves the folder alone.
    if (!JSON::Value::Parse(text, root)) root.Clear();
  } catch (const std::range_error&) {
    root.Clear();
  }

  std::wstring folder = _GetDefaultLogFolderLocation();
  _ReadString(root, L"LogFolderPath", folder);
  // With LogFolderPath "logs", name "app" and application folder "/opt/x" this gives
  // "logs/app.logs", which the next call turns into "/opt/x/logs/app.logs". The folder must be
  // absolute before it is created, or it would depend on the working directory.
  _logFolder = fs::EnsureTrailingSlash(folder) + _logName + L".logs";
  _CheckAndMakeFolderName();
  fs::fsys->CreateDir(_logFolder.c_str());  // one level; an existing folder is fine
  fs::EnsureNormalizedFilePath(_logFolder);
  fs::EnsureNoTrailingSlash(_logFolder);

  _ReadKey<unsigned long>(root, L"LogSegmentSize", _segmentSize);
  // Derived after the read so that a size from the file counts; 0 means a single file that keeps
  // growing.
  _segmented = _segmentSize != 0;
  _ReadKey<unsigned long>(root, L"TotalBytesLimit", _totalBytesLimit);
  _ReadKey<unsigned int>(root, L"MaxDaysKeepAlive", _daysToKeep);
  // Goes through a local that starts with the present level, so a missing or refused value stores
  // the same level back.
  int level = _level;
  _ReadKey<int>(root, L"LoggingLevel", level);
  _level = level;
  _ReadKey<bool>(root, L"TimeLogging", _timeLogging);
  _ReadKey<bool>(root, L"ThreadIdLogging", _threadIdLogging);
  _ReadKey<bool>(root, L"UseFilesFilter", _filesFilter);
  unsigned entries = _entriesPerMinute;
  _ReadKey<unsigned int>(root, L"EntriesPerMinute", entries);
  _entriesPerMinute = entries;
  _ReadKey<bool>(root, L"WriteToDisk", _writeToDisk);
  _ReadKey<bool>(root, L"StackDumpInDebug", _stackDumpInDebug);
  _ReadLogStates(root, _logStates);
}

// Apart from the folder and the streams, the values are fixed here and not taken from the members.
// The caller reads the file back at once, so they replace the members' present values.
// StackDumpInDebug is not written and therefore keeps its value.
void CDebugLog::_CreateDefaultSettingsFile(const std::wstring& path) {
  JSON::Value root;
  root[L"LogFolderPath"] = _GetDefaultLogFolderLocation();
  root[L"LogSegmentSize"] = 1048576ul;
  // Equals 30 segments of 1048576 bytes.
  root[L"TotalBytesLimit"] = 31457280ul;
  root[L"MaxDaysKeepAlive"] = 30u;
  root[L"LoggingLevel"] = 2;
  root[L"TimeLogging"] = true;
  root[L"ThreadIdLogging"] = true;
  root[L"UseFilesFilter"] = true;
  root[L"EntriesPerMinute"] = 10000u;
  root[L"WriteToDisk"] = true;
  JSON::Value& states = root[L"LogStates"];
  states.SetTypeArray();
  unsigned index = 0;
  // Each stream gets an object of its own, since _ReadLogStates takes a name only from objects
  // with exactly one member.
  for (const auto& [id, on] : _logStates) states[index++][id] = on;
  if (_logStates.empty()) states[0u][kDefaultStream] = false;

  std::string text = root.GetUtf8String();
  std::unique_ptr<fs::IFile> file(
      fs::fsys->OpenFile(path.c_str(), fs::OpenWrite | fs::OpenTruncate, 0));
  // Nothing is reported here; the caller notices when its second read finds no file.
  if (!file) return;
  unsigned written = 0;
  file->Write(text.data(), static_cast<unsigned>(text.size()), written);
  file->Flush();
  file->Close();
}

// Makes _logFolder absolute against the application folder: "" and "." become that folder itself,
// "logs" goes beneath it, and a path starting with "/" stays as it is.
void CDebugLog::_CheckAndMakeFolderName() {
  fs::EnsureNoTrailingSlash(_logFolder);
  if (_logFolder.empty() || _logFolder == L".") _logFolder = _appFolder;
  else if (_logFolder[0] != L'/') _logFolder = _appFolder + L"/" + _logFolder;
}

std::wstring CDebugLog::_GetDefaultLogFolderLocation() const { return _defaultLogFolder; }
