// The idle passes of the filer's worker: edit files an operator drops in, and backups.
#include <sys/stat.h>

#include "base/clocks.h"
#include "base/dir_list.h"
#include "base/file_path.h"
#include "base/string_format.h"
#include "base/utfconv.h"
#include "base/whole_file.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_files.h"

namespace Storage {

// Goes on until an index past the last storage gives -1. A result of 1 does not end it, so a file
// that blocks one storage leaves the others their turn.
void KeyStorageFiler::_EditAllKeyStorages() {
  for (unsigned long i = 0; _EditKeyStorage(i) >= 0; ++i) {
  }
}

void KeyStorageFiler::_BackupAllKeyStorages() {
  for (unsigned long i = 0; _BackupKeyStorage(i); ++i) {
  }
}

// A file that cannot be applied stops the pass and stays, holding back the files after it.
int KeyStorageFiler::_EditKeyStorage(unsigned long index) {
  // The shared pointers are copied under the mutex, so files can be read and applied without it
  // even if the storage is removed meanwhile.
  std::shared_ptr<IKeyStorage> worker;
  std::shared_ptr<const std::wstring> editDir;
  bool exists = false;
  {
    std::lock_guard<std::mutex> lock(_storagesMutex);
    if (index >= _storages.size()) return -1;
    worker = _storages[index].workerStorage;
    editDir = _storages[index].editDir;
    exists = _storages[index].editDirExists;
  }
  // The flag comes from the slot, not from the disk, so a folder made later is not noticed here. A
  // result of 0 means that no file stopped the pass, as with an empty folder.
  if (!exists || !worker || !editDir) return 1;
  Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(*editDir, L".*\\.json$", Dir::AddFiles);
  for (const auto& path : *list.container) {
    std::string bytes;
    ErrInfo err("_EditKeyStorage", __FILE__, __LINE__);
    err = fs::ReadWholeFile(path.c_str(), bytes);
    if (!err.IsOk()) return 1;
    JSON::Value json;
    if (!ValueBase::_StringToJsonValue(bytes, json)) return 1;
    std::wstring key;
    // Null for an unregistered type and for the deleted form, which has key and type but no value,
    // so an edit file cannot remove a key.
    std::shared_ptr<const ValueBase> value(ValueBase::CreateNewValueFromJson(json, &key));
    // A key no value file can carry (a control character) is not taken from outside.
    if (!value || !IsWritableName(value->GetTypeId(), key)) return 1;
    auto record = OperationInfo::Create();
    record->operationName = L"StorageEdit";
    record->text = L"Editing storage " + key + L" from file: " + path;
    // A change the brain refused, dropped or gave up on keeps its file for the next pass.
    bool applied = false;
    // A throw counts as a refusal: the file stays and the caller gets 1 instead of the exception.
    try {
      applied = worker->SetAnyTypeValue(key, value, record);
    } catch (const std::exception& e) {
      err.StrError(std::string("Storage edit not applied: ") + e.what());
      return 1;
    }
    if (!applied) {
      err.StrError(L"Storage edit not applied, kept for the next pass: " + path);
      return 1;
    }
    // The file goes only once the value was taken: if the process dies before the deletion, the
    // file is found and applied again.
    _FileOp();
    fs::fsys->DelFile(path.c_str());
  }
  return 0;
}

// Decides under both locks whether a backup is due, books it in the slot, then writes the archive
// with the locks released. True means only that the index exists, not that an archive was made.
bool KeyStorageFiler::_BackupKeyStorage(unsigned long index) {
  std::unique_lock<std::mutex> storagesLock(_storagesMutex, std::defer_lock);
  std::unique_lock<std::mutex> infoLock(_backupInfoMutex, std::defer_lock);
  std::lock(storagesLock, infoLock);
  if (index >= _storages.size()) return false;
  if (!_archiver || !_backupInfo.enabled) return true;
  StorageRef& slot = _storages[index];
  if (!slot.storage) return true;
  const DateTime::UnpackedValue now = _UtcNow();
  const auto tick = _SteadyNow();
  if (!slot.backupPending) {
    // The day is cut into blocks of this many hours. With 6, a backup at 05:00 lies in block 0 and
    // 06:10 in block 1, so the next one is due. With 24 or more the block is always 0 and only a
    // new date counts. Zero is taken as 1, as it could not divide the hour.
    const uint32_t period = _backupInfo.periodHours == 0 ? 1 : _backupInfo.periodHours;
    const bool due = now.GetDateAsInteger() > slot.lastBackupTime.GetDateAsInteger() ||
                     now.hour / period > slot.lastBackupTime.hour / period;
    if (!due) return true;
    slot.backupPending = true;
    slot.backupDueTime = now;
    // Kept from the first pass that finds the backup due, so later passes do not start the minute
    // again.
    slot.backupDueTick = tick;
  }
  // Waits for more than 10 quiet seconds, but never more than a minute after it fell due.
  if (tick - slot.backupDueTick <= std::chrono::seconds(60) &&
      tick - slot.lastChangeTick <= std::chrono::seconds(10))
    return true;
  auto worker = slot.workerStorage;
  auto backupDir = slot.backupDir;
  auto memoryOnly = slot.memoryOnlyTypes;
  slot.backupPending = false;
  // Set before the archive is written, so a further call in the meantime finds nothing due.
  slot.lastBackupTime = now;
  slot.backupDueTime = DateTime::UnpackedValue();
  const uint32_t retention = _backupInfo.retentionDays;
  auto archiver = _archiver;
  infoLock.unlock();
  storagesLock.unlock();
  if (!worker || !backupDir) return true;

  wchar_t stamp[32];
  now.FormatDateTimeCompact(stamp);
  // The name has to start with the eight date digits, as in 20260314-100011.zip:
  // _DeleteFilesBefore reads the age from them.
  const std::wstring archive = *backupDir + stamp + L".zip";
  const uint64_t t0 = HRT_GetMicrosec();
  std::unique_ptr<IArchiveWriter> writer(archiver->CreateWriter());
  if (writer) {
    ErrInfo err = writer->Open(archive);
    struct Item {
      std::wstring typeId, key;
      std::shared_ptr<const ValueBase> value;
    };
    // ForEach only gathers pointers; serializing and packing come after it.
    std::vector<Item> items;
    worker->ForEach([&](const std::wstring& key, std::shared_ptr<const ValueBase> value) {
      if (value && !(memoryOnly && memoryOnly->count(value->GetTypeId())))
        items.push_back({value->GetTypeId(), key, value});
      return true;
    });
    for (const auto& item : items) {
      const std::string text = item.value->Serialize(&item.key);
      ErrInfo added = writer->AddFile(text.data(), text.size(), MakeFileName(item.typeId, item.key));
    }
    ErrInfo closed = writer->Close();
    // The archive holds secrets like the value files do.
    ::chmod(text::UTF16_UTF8(archive).c_str(), kPrivateFileMode);
  }
  const uint64_t t1 = HRT_GetMicrosec();
  if (_debugLog)
    _debugLog->LogRecord(L"Backup to " + archive + L" elapsed: " + std::to_wstring((t1 - t0) / 1000) + L" ms");
  // With 30 days on 14 March 2026 the limit is 12 February: archives of that day stay, those of
  // the 11th go.
  _DeleteFilesBefore(*backupDir, now.GetDateAsInteger() - retention);
  const uint64_t t2 = HRT_GetMicrosec();
  if (_debugLog)
    _debugLog->LogRecord(L"Cleanup in " + *backupDir + L" elapsed: " + std::to_wstring((t2 - t1) / 1000) + L" ms");
  return true;
}

void KeyStorageFiler::_DeleteFilesBefore(const std::wstring& folder, uint32_t day) {
  Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(folder, L".*\\.zip", Dir::AddFiles);
  if (list.container->size() == 1) return;  // the last archive is kept whatever its age
  for (const auto& path : *list.container) {
    const std::wstring name = fs::GetLastName(path);
    // Shorter names are skipped first, or the digit check would read past their end. A name with
    // no leading date, such as notes.zip, is left alone.
    if (name.size() < 8) continue;
    bool digits = true;
    for (size_t i = 0; i < 8; ++i) digits = digits && name[i] >= L'0' && name[i] <= L'9';
    if (!digits) continue;
    DateTime::UnpackedValue date;
    if (!date.SetDateFromCompactString(name.substr(0, 8).c_str())) continue;
    if (date.GetDateAsInteger() < day) fs::fsys->DelFile(path.c_str());
  }
}

}  // namespace Storage
