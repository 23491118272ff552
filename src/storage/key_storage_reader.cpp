// Start-up reading of a storage folder, and the recovery of what a crash left behind.
#include <cerrno>
#include <cstring>

#include "base/dir_list.h"
#include "base/file_path.h"
#include "base/whole_file.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_files.h"

namespace Storage {
namespace {

using FileSet = Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper>;

void _LogRecord(const std::shared_ptr<IDebugLog>& log, const std::wstring& text) {
  if (log) log->LogRecord(text);
}

}  // namespace

bool KeyStorageFiler::ClearAndReadKeyStorage(unsigned long index) { return _ClrRdWholeKeyStorage(index); }

bool KeyStorageFiler::_ClrRdWholeKeyStorage(unsigned long index) {
  std::shared_ptr<IKeyStorage> storage;
  std::shared_ptr<const std::wstring> folder;
  if (!_TakeForClear(index, storage, folder)) return false;
  if (!storage) return true;
  storage->DeleteAllValues();
  if (!folder || folder->empty()) return true;
  return _ReadKeyValuesFromFolderToStorage(*folder, storage);
}

// The writer's temporary files of a batch cut short.
void KeyStorageFiler::_RemoveTemporaries(const std::wstring& folder) {
  FileSet list(folder, L"\\..*\\.tmp", Dir::AddFiles);
  for (const auto& path : *list.container) {
    _FileOp();
    fs::fsys->DelFile(path.c_str());
  }
}

bool KeyStorageFiler::_ReadKeyValuesFromFolderToStorage(const std::wstring& folder,
                                                        std::shared_ptr<IKeyStorage> store) {
  std::lock_guard<std::mutex> lock(_writeMutex);
  const std::wstring copyFolder = folder + CopyFolderPath + L"/";
  EnsurePrivateFolder(folder);
  EnsurePrivateFolder(copyFolder);
  _RemoveTemporaries(folder);
  _RemoveTemporaries(copyFolder);
  const MarkerState marker = ReadMarker(copyFolder + TransactionStateFileName);
  if (marker == MarkerState::Missing) {
    FileSet old(copyFolder, L".*\\.json\\.copy$", Dir::AddFiles);
    for (const auto& path : *old.container) {
      _FileOp();
      fs::fsys->DelFile(path.c_str());
    }
  }
  // A set marker means a batch was cut short: the copies hold the last complete one.
  const bool copiesRule = marker == MarkerState::Set;
  const std::wstring& primary = copiesRule ? copyFolder : folder;
  const std::wstring& secondary = copiesRule ? folder : copyFolder;
  FileSet primaryFiles(primary, L".*\\.json$", Dir::AddFiles);
  FileSet secondaryFiles(secondary, L".*\\.json$", Dir::AddFiles);

  // Names whose secondary side is rewritten from the primary one (or deleted with it), and
  // the other way round.
  std::set<std::wstring> toSecondary, toPrimary;
  bool result = true;
  for (const auto& path : *primaryFiles.container) {
    const std::wstring name = fs::GetLastName(path);
    ReadSide side = ReadSide::Same;
    if (!_ReadKeyValueFromFileToStorage(path, secondary + name, store, side)) result = false;
    if (side == ReadSide::Path) toSecondary.insert(name);
    if (side == ReadSide::Counterpart) toPrimary.insert(name);
  }
  for (const auto& path : *secondaryFiles.container) {
    const std::wstring name = fs::GetLastName(path);
    if (!primaryFiles.container->count(primary + name)) toSecondary.insert(name);
  }

  // The writer settles through the same record: what cannot be mended now is mended before
  // its next marker, and the marker stays set meanwhile.
  FolderRepair found;
  found.restoreFromCopies = copiesRule ? toSecondary : toPrimary;
  found.staleCopies = copiesRule ? toPrimary : toSecondary;
  const bool markerWritten = !found.restoreFromCopies.empty();
  _repairs[folder] = std::move(found);
  // An unreadable value with the marker set stays as it is for the operator.
  const bool clearMarker = !(copiesRule && !result);
  ErrInfo err = _RepairFolder(folder, clearMarker);
  if (!err.IsOk()) {
    _LogPending(_repairs[folder], err);
    return result;
  }
  if (marker != MarkerState::Clear && clearMarker && !markerWritten) _WriteMarker(copyFolder, kMarkerClearText);
  return result;
}

// The records of files start-up could not settle; the writer mends them before its next batch.
void KeyStorageFiler::_LogPending(const FolderRepair& pending, ErrInfo& err) {
  const std::wstring why = L" err:" + err.GetErrorTextShort() + L" (kept for the next batch)";
  for (const auto& name : pending.restoreFromCopies)
    _LogRecord(_debugLog, L"Error restoring Storage file from copy. file:" + name + why);
  for (const auto& name : pending.staleCopies)
    _LogRecord(_debugLog, L"Error restoring Storage file copy. file:" + name + why);
  err.Silent();
}

bool KeyStorageFiler::_ReadKeyValueFromFileToStorage(const std::wstring& path, const std::wstring& counterpart,
                                                     std::shared_ptr<IKeyStorage> store, ReadSide& side) {
  std::string textA, textB;
  const bool okA = _ReadTextFromFromFile(path, textA);
  const bool okB = _ReadTextFromFromFile(counterpart, textB);
  const bool same = textA == textB;
  side = ReadSide::Same;
  if (okA && _ReadKeyValueFromStringToStorage(path, textA, store)) {
    if (!same) side = ReadSide::Path;
    return true;
  }
  if (okB && _ReadKeyValueFromStringToStorage(counterpart, textB, store)) {
    if (!same) side = ReadSide::Counterpart;
    return true;
  }
  _LogRecord(_debugLog, L"Error reading Storage file and file copy. file:" + fs::GetLastName(path));
  return false;
}

bool KeyStorageFiler::_ReadTextFromFromFile(const std::wstring& path, std::string& text) const {
  ErrInfo err("_ReadTextFromFromFile", __FILE__, __LINE__);
  err = fs::ReadStringFromFile(path.c_str(), text);
  if (!err.IsOk()) {
    // An absent copy (a new store) or value file is mended by the caller: no error record.
    if (err.GetErrorCode() == ENOENT) err.Silent();
    return false;
  }
  if (!text.empty()) return true;
  // The empty file stays: without a good counterpart it is the operator's to settle.
  const std::wstring errPath = MakeErrFilePath(path);
  _FileOp();
  ErrInfo write = fs::WriteWholeFile(errPath.c_str(), "", 0, kPrivateFileMode);
  if (!write.IsOk()) {
    _LogRecord(_debugLog, L"Error writing empty storage error file. file:" + fs::GetLastName(errPath) +
                              L" err:" + write.GetErrorTextShort());
    write.Silent();
  }
  err.StrError(L"Cannot parse JSON file '" + path + L"' because its empty, removing it'");
  return false;
}

bool KeyStorageFiler::_ReadKeyValueFromStringToStorage(const std::wstring& path, const std::string& text,
                                                       std::shared_ptr<IKeyStorage> store) {
  ErrInfo err("_ReadKeyValueFromStringToStorage", __FILE__, __LINE__);
  std::wstring key;
  std::shared_ptr<const ValueBase> value(ValueBase::CreateNewValueFromString(text, &key));
  if (value) {
    store->SetAnyTypeValueWithoutNotification(key, std::move(value));
    return true;
  }
  err.StrError(L"Cannot parse JSON file '" + path + L"' because it contains syntax errors'");
  const std::wstring errPath = MakeErrFilePath(path);
  _FileOp();
  ErrInfo write = fs::WriteWholeFile(errPath.c_str(), text.c_str(), std::strlen(text.c_str()), kPrivateFileMode);
  if (!write.IsOk()) {
    _LogRecord(_debugLog, L"Error writing Storage error file. file:" + fs::GetLastName(errPath) + L" err:" +
                              write.GetErrorTextShort());
    write.Silent();
  }
  return false;
}

}  // namespace Storage
