// The write batch of one storage folder: all-or-nothing through the copies and the marker.
#include <cstring>

#include "base/clocks.h"
#include "base/whole_file.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_files.h"

namespace Storage {
namespace {

int64_t _Tick() { return static_cast<int64_t>(hrt::GetClock()); }

std::wstring _CopyFolder(const std::wstring& folder) { return folder + CopyFolderPath + L"/"; }

// True when the step worked; otherwise the error, with the filer's own text added, is logged.
bool _Step(ErrInfo err, const wchar_t* text) {
  if (err.IsOk()) return true;
  err.AddError(text);
  return false;
}

}  // namespace

// The staged files of one batch, by ticket.
struct KeyStorageFiler::StagedPart {
  fs::WholeFileGroup group{kPrivateFileMode};
  std::vector<size_t> valueTickets, copyTickets;  // of the values that have content, in order
  size_t markerOn = 0, markerOff = 0;
};

// Stages every file of the batch first, so that a full disk fails before anything changes;
// then marker set, value files, marker clear, copies, each phase synced once.
bool KeyStorageFiler::_WritePart(const ValuesToWrite& part) {
  // A copy that differs from its value file must not become the truth under the next marker.
  if (!_RepairFolder(part.storageDir).IsOk()) return false;
  StagedPart staged;
  const int64_t writeStart = _Tick();
  if (!_StagePart(part, staged)) return false;
  if (_statisticsEnabled) _writeFileStatistic->AddStep(writeStart, _Tick());
  if (!_SetMarker(staged)) return false;
  const int64_t delStart = _Tick();
  if (!_CommitValues(part, staged)) return _UndoPart(part);
  _WriteCopies(part, staged);
  if (_statisticsEnabled) _delFileStatistic->AddStep(delStart, _Tick());
  return true;
}

// The value files, their copies and both marker texts staged and synced; nothing replaced yet.
bool KeyStorageFiler::_StagePart(const ValuesToWrite& part, StagedPart& staged) {
  const std::wstring marker = _CopyFolder(part.storageDir) + TransactionStateFileName;
  for (const auto& v : part.values) {
    if (v.content.empty()) continue;
    size_t a = 0, b = 0;
    if (!_Step(_Stage(staged.group, v.filePath, v.content.data(), v.content.size(), a), L"Error writing Storage item"))
      return false;
    if (!_Step(_Stage(staged.group, v.copyPath, v.content.data(), v.content.size(), b), L"Error writing Storage item"))
      return false;
    staged.valueTickets.push_back(a);
    staged.copyTickets.push_back(b);
  }
  if (!_Step(_Stage(staged.group, marker, kMarkerSetText, std::strlen(kMarkerSetText), staged.markerOn),
             L"Error writing transaction state file (on)"))
    return false;
  if (!_Step(_Stage(staged.group, marker, kMarkerClearText, std::strlen(kMarkerClearText), staged.markerOff),
             L"Error writing transaction state file (off)"))
    return false;
  _FileOp();
  return _Step(staged.group.SyncStaged(), L"Error writing Storage item");
}

// Copies still equal the value files here, so a marker left set by a failure is harmless.
bool KeyStorageFiler::_SetMarker(StagedPart& staged) {
  _FileOp();
  if (!_Step(staged.group.Rename(staged.markerOn), L"Error writing transaction state file (on)")) return false;
  _FileOp();
  return _Step(staged.group.SyncFolders(), L"Error writing transaction state file (on)");
}

// The value files replaced or deleted, then the marker cleared: the batch is committed.
bool KeyStorageFiler::_CommitValues(const ValuesToWrite& part, StagedPart& staged) {
  size_t next = 0;
  for (const auto& v : part.values) {
    _FileOp();
    ErrInfo step = v.content.empty() ? staged.group.Remove(v.filePath.c_str())
                                     : staged.group.Rename(staged.valueTickets[next++]);
    if (!_Step(step, v.content.empty() ? L"Error deleting Storage item" : L"Error writing Storage item"))
      return false;
  }
  _FileOp();
  if (!_Step(staged.group.SyncFolders(), L"Error writing Storage item")) return false;
  _FileOp();
  if (!_Step(staged.group.Rename(staged.markerOff), L"Error writing transaction state file (off)")) return false;
  _FileOp();
  return _Step(staged.group.SyncFolders(), L"Error writing transaction state file (off)");
}

// Under the set marker the copies are the truth: the batch's value files are restored from them.
bool KeyStorageFiler::_UndoPart(const ValuesToWrite& part) {
  auto& names = _repairs[part.storageDir].restoreFromCopies;
  for (const auto& v : part.values) names.insert(v.filePath.substr(part.storageDir.size()));
  _RepairFolder(part.storageDir);
  return false;
}

// After the commit: a copy that fails now is mended before the next marker is set.
void KeyStorageFiler::_WriteCopies(const ValuesToWrite& part, StagedPart& staged) {
  size_t next = 0;
  bool copiesOk = true;
  for (const auto& v : part.values) {
    _FileOp();
    ErrInfo step = v.content.empty() ? staged.group.Remove(v.copyPath.c_str())
                                     : staged.group.Rename(staged.copyTickets[next++]);
    copiesOk = _Step(step, L"Error writing Storage item") && copiesOk;
  }
  _FileOp();
  copiesOk = _Step(staged.group.SyncFolders(), L"Error writing Storage item") && copiesOk;
  if (copiesOk) return;
  auto& names = _repairs[part.storageDir].staleCopies;
  for (const auto& v : part.values) names.insert(v.filePath.substr(part.storageDir.size()));
}

// Settles what a failed batch or a start-up left in the folder; the names stay recorded while
// that is not possible. The marker is cleared only once no value file differs from its copy.
ErrInfo KeyStorageFiler::_RepairFolder(const std::wstring& folder, bool clearMarker) {
  ErrInfo err("_RepairFolder", __FILE__, __LINE__);
  const auto it = _repairs.find(folder);
  if (it == _repairs.end()) return err;
  FolderRepair& repair = it->second;
  if (!repair.restoreFromCopies.empty() || repair.markerOwed) {
    err = _SyncNames(folder, repair.restoreFromCopies, true);
    if (!err.IsOk()) return err;
    repair.markerOwed = clearMarker && !_WriteMarker(_CopyFolder(folder), kMarkerClearText);
    if (repair.markerOwed) return err.StrError(L"Error restoring transaction state file (off)");
  }
  if (!repair.staleCopies.empty()) {
    err = _SyncNames(folder, repair.staleCopies, false);
    if (!err.IsOk()) return err;
    repair.staleCopies.clear();
  }
  _repairs.erase(it);
  return err;
}

// Makes one side equal the other for the named files (a missing source deletes the target)
// and drops each name that is settled; the first error when some are left. A target is
// replaced by rename, never deleted first: a kill in between must not leave a lone file that
// the next start takes for an orphan.
ErrInfo KeyStorageFiler::_SyncNames(const std::wstring& folder, std::set<std::wstring>& names, bool fromCopies) {
  ErrInfo first("_SyncNames", __FILE__, __LINE__);
  auto fail = [&first](ErrInfo err) {
    if (first.IsOk()) first = err;
    else err.Silent();
  };
  const std::wstring copyFolder = _CopyFolder(folder);
  fs::WholeFileGroup group(kPrivateFileMode);
  std::vector<std::pair<size_t, std::wstring>> staged;
  std::vector<std::wstring> settled;
  for (const auto& name : names) {
    const std::wstring source = (fromCopies ? copyFolder : folder) + name;
    const std::wstring target = (fromCopies ? folder : copyFolder) + name;
    std::string bytes;
    ErrInfo read = fs::ReadWholeFile(source.c_str(), bytes);
    if (!read.IsOk() && os::isPathOrFileNotFound(read.GetErrorCode())) {
      read.Silent();
      _FileOp();
      ErrInfo removed = group.Remove(target.c_str());
      if (removed.IsOk()) settled.push_back(name);
      else fail(removed);
      continue;
    }
    if (!read.IsOk()) {
      fail(read);
      continue;
    }
    size_t ticket = 0;
    ErrInfo stage = _Stage(group, target, bytes.data(), bytes.size(), ticket);
    if (stage.IsOk()) staged.emplace_back(ticket, name);
    else fail(stage);
  }
  _FileOp();
  ErrInfo step = group.SyncStaged();
  if (!step.IsOk()) {
    fail(step);
    return first;
  }
  for (const auto& [ticket, name] : staged) {
    _FileOp();
    ErrInfo renamed = group.Rename(ticket);
    if (renamed.IsOk()) settled.push_back(name);
    else fail(renamed);
  }
  _FileOp();
  step = group.SyncFolders();
  if (!step.IsOk()) {
    fail(step);
    return first;
  }
  for (const auto& name : settled) names.erase(name);
  return first;
}

ErrInfo KeyStorageFiler::_Stage(fs::WholeFileGroup& group, const std::wstring& path, const void* data,
                                unsigned long size, size_t& ticket) const {
  _FileOp();
  if (_hooks.stageError) {
    if (const int code = _hooks.stageError(path, size)) {
      ErrInfo err("_Stage", __FILE__, __LINE__);
      return err.ApiError(static_cast<unsigned>(code), L"write error: file \"" + path + L"\"");
    }
  }
  return group.Stage(path.c_str(), data, size, ticket);
}

bool KeyStorageFiler::_WriteMarker(const std::wstring& copyFolder, const char* text) {
  const std::wstring path = copyFolder + TransactionStateFileName;
  fs::WholeFileGroup group(kPrivateFileMode);
  size_t ticket = 0;
  ErrInfo err = _Stage(group, path, text, std::strlen(text), ticket);
  if (err.IsOk()) {
    _FileOp();
    err = group.SyncStaged();
  }
  if (err.IsOk()) {
    _FileOp();
    err = group.Rename(ticket);
  }
  if (err.IsOk()) {
    _FileOp();
    err = group.SyncFolders();
  }
  return _Step(err, text == kMarkerClearText ? L"Error restoring transaction state file (off)"
                                             : L"Error writing transaction state file (on)");
}

}  // namespace Storage
