/*
 * Carries store changes to disk on one worker thread. Each added store gets a slot and a
 * subscription whose callback only puts permanent values into a pending table; the worker takes
 * that table whole, sorts it by folder, serializes the values and hands each folder to _WritePart
 * as one all-or-nothing batch. Batches that fail wait in _retryQueue and join the next one.
 * _storagesMutex guards the slots, _queueMutex the pending table and worker flags, _writeMutex the
 * disk work and retries. The first store added starts the worker; removal of the last one lets it
 * drain the queue and joins it.
 */
#include "storage/key_storage_filer.h"

#include <cstring>
#include <sstream>

#include "base/clocks.h"
#include "base/dir_list.h"
#include "base/file_path.h"
#include "base/utfconv.h"
#include "base/whole_file.h"
#include "diag/environment.h"
#include "storage/storage_files.h"

namespace Storage {
namespace {

// The result ends in a slash, so callers append file names directly. Queue items share the
// returned string by pointer and do not copy the text.
std::shared_ptr<const std::wstring> _FolderText(const wchar_t* text) {
  std::wstring folder = text;
  fs::EnsureNormalizedFilePath(folder);
  fs::EnsureTrailingSlash(folder);
  return std::make_shared<const std::wstring>(std::move(folder));
}

// The edit folder counts as existing when its parent lists exactly one folder of its name.
bool _EditFolderExists(const wchar_t* text) {
  std::wstring path = text;
  fs::EnsureNoTrailingSlash(path);
  const std::wstring name = fs::GetLastName(path);
  std::wstring parent = fs::GetFileParentPathW(path);
  // A path without a parent is either directly under the root or relative: "/edit" is looked up in
  // "/", while "edit" is looked up in ".".
  if (parent.empty()) parent = path.rfind(L'/') == 0 ? L"/" : L".";
  try {
    Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(parent, L"^" + name + L"$",
                                                                       Dir::AddFolders);
    return list.container->size() == 1;
  } catch (const std::regex_error&) {  // a name that is no valid pattern
    return false;
  }
}

int64_t _Tick() { return static_cast<int64_t>(hrt::GetClock()); }

}  // namespace

// Grouped by folder, which is one shared string per store: the same pointer needs no comparison
// of the text. Keys before type ids: keys differ, type ids mostly do not.
bool KeyStorageFiler::QueueItemKey::operator<(const QueueItemKey& o) const {
  // Different pointers with equal text fall through to the key comparison, so two slots on the
  // same folder land in one group and one batch.
  if (storageDir != o.storageDir) {
    if (int c = storageDir->compare(*o.storageDir)) return c < 0;
  }
  if (int c = key.compare(o.key)) return c < 0;
  return typeId.compare(o.typeId) < 0;
}

// Follows the ordering above: the pointer test is the quick path, and equal text behind different
// pointers still counts as the same folder.
bool KeyStorageFiler::QueueItemRef::operator==(const QueueItemRef& o) const {
  return (storageDir == o.storageDir || *storageDir == *o.storageDir) && typeId == o.typeId && key == o.key;
}

std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler() { return std::make_shared<KeyStorageFiler>(); }

std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler(KeyStorageFilerHooks hooks) {
  return std::make_shared<KeyStorageFiler>(std::move(hooks));
}

// No thread starts here; that is left to the first AddKeyStorage. A debug log given in the hooks
// takes precedence over the one from the environment.
KeyStorageFiler::KeyStorageFiler(KeyStorageFilerHooks hooks)
    : _hooks(std::move(hooks)),
      _writeQueue(std::make_unique<PendingQueue>()),
      _debugLog(_hooks.debugLog ? _hooks.debugLog : Environment()->DebugLog()),
      _minuteDetector(std::make_unique<MinuteDetector>(1)),
      _writeQueueLenStatistic(std::make_unique<ValStatistic<unsigned long>>(
          L"STATISTICS: KvsFiler: WriteQueueLen   ", 1.0, 0)),
      _writeTotalStatistic(std::make_unique<DurStatistic>(L"STATISTICS: KvsFiler: WriteTotal (mks)")),
      _serializeStatistic(std::make_unique<DurStatistic>(L"STATISTICS: KvsFiler: Serialize (mks) ")),
      _writeFileStatistic(std::make_unique<DurStatistic>(L"STATISTICS: KvsFiler: WriteFile (mks) ")),
      _delFileStatistic(std::make_unique<DurStatistic>(L"STATISTICS: KvsFiler: DelFile (mks)   ")) {
  if (_hooks.utcNow) {
    auto clock = _hooks.utcNow;
    _minuteDetector = std::make_unique<MinuteDetector>(1, [clock] {
      return static_cast<int64_t>(clock().GetTotalSecondsAsInteger());
    });
  }
  _statisticsEnabled = !(_debugLog && _debugLog->GetLogStreamState(L"KvsFilerStatistics") == 1);
  // Turns clock ticks into microseconds: at 1,000,000,000 ticks per second the factor is 0.001, so
  // 5000 ticks are reported as 5.
  const double scale = 1e6 / static_cast<double>(hrt::GetClockFreq());
  for (DurStatistic* s : {_writeTotalStatistic.get(), _serializeStatistic.get(), _writeFileStatistic.get(),
                          _delFileStatistic.get()})
    s->Init(1, scale);
}

// The worker must not outlive the filer: it calls back into it and into the stores.
KeyStorageFiler::~KeyStorageFiler() {
  // The count is read under the lock, but the removals run without it because RemoveKeyStorage
  // takes _storagesMutex itself. Going from the last slot down, the final removal finds the table
  // empty and stops the worker.
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(_storagesMutex);
    count = _storages.size();
  }
  for (size_t i = count; i-- > 0;) RemoveKeyStorage(i);
  if (_workerThread.joinable()) _workerThread.join();
}

std::wstring KeyStorageFiler::_MakeFileName(const std::wstring& typeId, const std::wstring& key) {
  return MakeFileName(typeId, key);
}

std::wstring KeyStorageFiler::_MakeErrFilePath(const std::wstring& path) { return MakeErrFilePath(path); }

DateTime::UnpackedValue KeyStorageFiler::_UtcNow() const {
  if (_hooks.utcNow) return _hooks.utcNow();
  DateTime::UnpackedValue now;
  now.SetCurrentUtcTime();
  return now;
}

std::chrono::steady_clock::time_point KeyStorageFiler::_SteadyNow() const {
  return _hooks.steadyNow ? _hooks.steadyNow() : std::chrono::steady_clock::now();
}

// Announces a disk step to the hook just before a stage, sync, rename or delete, which lets the
// hook count or delay them.
void KeyStorageFiler::_FileOp() const {
  if (_hooks.fileOperation) _hooks.fileOperation();
}

// Returns the slot index that the other calls expect, or -1 when the store or one of the three
// folder names is missing or empty. The folder work is done before the lock is taken, so a slow
// disk does not hold up notifications from other stores.
long KeyStorageFiler::AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* storageDir,
                                    const wchar_t* backupDir, const wchar_t* editDir,
                                    std::shared_ptr<IKeyStorage> workerStorage) {
  if (!storage || !storageDir || !*storageDir || !backupDir || !*backupDir || !editDir || !*editDir)
    return -1;
  auto folder = _FolderText(storageDir);
  // Values hold secrets: the folders are private whatever the umask made of them.
  EnsurePrivateFolder(*folder);
  EnsurePrivateFolder(*folder + CopyFolderPath);
  auto backup = _FolderText(backupDir);
  EnsurePrivateFolder(*backup);
  const bool editExists = _EditFolderExists(editDir);
  auto edit = _FolderText(editDir);

  std::lock_guard<std::mutex> lock(_storagesMutex);
  // The lowest free slot is reused: with slots 0 and 2 taken, the new store becomes 1, and the
  // indices already handed out stay valid.
  size_t index = 0;
  while (index < _storages.size() && _storages[index].storage) ++index;
  if (index == _storages.size()) _storages.emplace_back();
  // True only when the table was empty. If slot 0 was freed while slot 1 is in use, the new store
  // gets index 0 but the size is 2, and the worker that is still running must not be started
  // twice.
  const bool first = index == 0 && _storages.size() == 1;
  StorageRef& slot = _storages[index];
  slot.storage = storage;
  slot.workerStorage = std::move(workerStorage);
  slot.storageDir = folder;
  // The callback keeps the index and looks the slot up under the lock on each call, so it holds no
  // reference into the table.
  slot.subscriptionId = storage->SubscribeAnyValueChanged(
      [this, index](const std::vector<NotifyStruct>& changes) { _ValuesChangedNotification(index, changes); });
  slot.lastChangeTime = DateTime::UnpackedValue();
  slot.lastChangeTick = {};
  slot.backupDir = backup;
  slot.lastBackupTime = _UtcNow();
  slot.backupPending = false;
  slot.backupDueTime = DateTime::UnpackedValue();
  slot.editDir = edit;
  slot.editDirExists = editExists;
  slot.memoryOnlyTypes.reset();
  if (first) {
    if (_workerThread.joinable()) _workerThread.join();  // a worker stopped by the last removal
    _workerThread = std::thread([this] { _WorkerFunc(); });
  }
  return static_cast<long>(index);
}

// An index that is out of range or already free removes nothing. Must not be called from the
// worker thread, which cannot join itself.
void KeyStorageFiler::RemoveKeyStorage(unsigned long index) {
  {
    std::lock_guard<std::mutex> lock(_storagesMutex);
    if (_storages.empty()) return;
    if (index < _storages.size() && _storages[index].storage) {
      _storages[index].storage->UnsubscribeValueChanged(_storages[index].subscriptionId);
      // The slot is emptied in place, not erased: erasing slot 1 of three would turn index 2 into
      // 1 and break both the caller's index and the one captured in the callback. Only free slots
      // at the end are dropped.
      _storages[index] = StorageRef();
    }
    while (!_storages.empty() && !_storages.back().storage) _storages.pop_back();
    if (!_storages.empty()) return;
  }
  {
    // Set under the queue's mutex, so the worker cannot miss it between testing its wait condition
    // and going to sleep. The lock is released before the join because the worker needs it to
    // drain the queue and leave.
    std::lock_guard<std::mutex> lock(_queueMutex);
    _stopRequested = true;
  }
  _queueCondition.notify_all();
  if (_workerThread.joinable()) _workerThread.join();
  std::lock_guard<std::mutex> lock(_queueMutex);
  // Reset only after the join, so that a store added later gets a worker that does not stop at its
  // first empty queue.
  _stopRequested = false;
}

void KeyStorageFiler::SetArchiver(std::shared_ptr<IArchiver> archiver) {
  std::lock_guard<std::mutex> lock(_backupInfoMutex);
  _archiver = std::move(archiver);
}

void KeyStorageFiler::InitBackup(const KeyStorageBackupInfo& info) {
  std::lock_guard<std::mutex> lock(_backupInfoMutex);
  _backupInfo = info;
  if (_backupInfo.periodHours == 0) _backupInfo.periodHours = 1;
}

// Affects later changes only: a value of this type that is already queued is still written. The
// set is replaced, not extended, because notifications read their copy of the pointer after
// releasing the lock.
void KeyStorageFiler::SetItemsMemoryOnlyByType(unsigned long index, const std::wstring& typeId) {
  std::lock_guard<std::mutex> lock(_storagesMutex);
  if (index >= _storages.size() || !_storages[index].storage) return;
  auto& types = _storages[index].memoryOnlyTypes;
  auto updated = types ? std::make_shared<std::set<std::wstring>>(*types)
                       : std::make_shared<std::set<std::wstring>>();
  updated->insert(typeId);
  types = updated;  // copies handed out earlier stay as they were
}

// Runs on the thread that changed the store, so it only records work. The two mutexes are taken
// one after the other, never nested. A key changed three times before the worker wakes is written
// once, with the third value.
void KeyStorageFiler::_ValuesChangedNotification(unsigned long index, const std::vector<NotifyStruct>& changes) {
  std::shared_ptr<const std::wstring> folder;
  std::shared_ptr<std::set<std::wstring>> memoryOnly;
  {
    std::lock_guard<std::mutex> lock(_storagesMutex);
    if (index >= _storages.size() || !_storages[index].storage) return;
    folder = _storages[index].storageDir;
    memoryOnly = _storages[index].memoryOnlyTypes;
    _storages[index].lastChangeTime = _UtcNow();
    _storages[index].lastChangeTick = _SteadyNow();
  }
  bool queued = false, wake = false;
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    // Keys still queued from an earlier change are found without copying them; the table grows
    // by itself when the keys are new.
    const bool fresh = _writeQueue->empty();
    if (fresh) _writeQueue->reserve(changes.size());
    for (const auto& change : changes) {
      // A deletion has a null newValue and passes this test; it is queued as null and later
      // removes the file.
      if (change.newValue && !change.newValue->IsPermanent()) continue;
      if (change.oldValue && !change.oldValue->IsPermanent()) continue;
      if (memoryOnly && memoryOnly->count(change.typeId)) continue;
      queued = true;
      if (!fresh) {
        const auto it = _writeQueue->find(QueueItemRef{folder, change.typeId, change.key});
        if (it != _writeQueue->end()) {
          it->second = change.newValue;
          continue;
        }
      }
      // It must overwrite: a key that appears twice in a batch arriving on an empty queue skips
      // the lookup above, and the later value has to win.
      _writeQueue->insert_or_assign(QueueItemKey{folder, change.typeId, change.key}, change.newValue);
    }
    // The worker sleeps only on an empty queue: a queue that held items has woken it already.
    wake = queued && fresh;
  }
  if (wake) _queueCondition.notify_all();
}

// Holds _queueMutex except during disk work, the idle passes and the hooks, so stores can go on
// queueing meanwhile. A stop request is honoured only once the queue is empty, which means that
// changes queued before it are still taken up.
void KeyStorageFiler::_WorkerFunc() {
  std::unique_lock<std::mutex> lock(_queueMutex);
  _workerRunning = true;
  for (;;) {
    if (_statisticsEnabled && _minuteDetector->CheckMinue()) _LogStatistics();
    if (_writeQueue->empty()) {
      if (_stopRequested) break;
      // The monotonic clock: a wall clock set back must not stall the passes.
      const auto deadline = std::chrono::steady_clock::now() + _hooks.idlePeriod;
      // The wait reports a timeout only if the queue stayed empty for the whole idle period.
      // Backup and edit passes therefore run in quiet times, and each batch starts the period
      // anew.
      const bool timedOut = !_queueCondition.wait_until(lock, deadline, [this] {
        return !_writeQueue->empty() || _stopRequested;
      });
      if (_stopRequested && _writeQueue->empty()) break;
      if (timedOut) {
        lock.unlock();
        _BackupAllKeyStorages();
        _EditAllKeyStorages();
        lock.lock();
      }
      continue;
    }
    if (_hooks.beforeBatch) {
      lock.unlock();
      _hooks.beforeBatch();
      lock.lock();
    }
    _writeQueueLenStatistic->AddVal(_writeQueue->size());
    // Moving the pointer takes the whole table at once, however large. A new table must be in
    // place before the lock is released, since notifications use it without a null check.
    std::unique_ptr<PendingQueue> taken = std::move(_writeQueue);
    _writeQueue = std::make_unique<PendingQueue>();
    // Set under the same lock that emptied the queue. Otherwise WaitSync could see an empty queue
    // and no batch while the values are not yet on disk.
    _batchUnderWay = true;
    lock.unlock();
    // The copy from the hash table into the sorted queue is made outside the lock. _WriteValues
    // relies on this order to find each folder's items next to each other.
    WriteQueue batch(taken->begin(), taken->end());
    taken.reset();
    _WriteValues(batch);
    lock.lock();
    _batchUnderWay = false;
    lock.unlock();
    if (_hooks.afterBatch) _hooks.afterBatch();
    lock.lock();
  }
  lock.unlock();
  _WriteLeftoversAtStop();
  lock.lock();
  _workerRunning = false;
}

// A clean stop tries once more what failed batches left, and logs what it still could not write.
void KeyStorageFiler::_WriteLeftoversAtStop() {
  WriteQueue none;
  // An empty queue is enough, since _WriteValues merges the waiting retries into it. It locks
  // _writeMutex itself, so the lock below can only be taken afterwards.
  _WriteValues(none);
  std::lock_guard<std::mutex> lock(_writeMutex);
  // The names are copied first because _RepairFolder erases a settled folder from _repairs, which
  // would invalidate an iterator over it.
  std::vector<std::wstring> folders;
  for (const auto& [folder, repair] : _repairs) folders.push_back(folder);
  for (const auto& folder : folders) _RepairFolder(folder);
  for (const auto& [item, value] : _retryQueue) {
    ErrInfo err("_WriteLeftoversAtStop", __FILE__, __LINE__);
    err.StrError(L"Error writing Storage item at stop, it stays in memory only: type '" + item.typeId +
                 L"' key '" + item.key + L"' in " + *item.storageDir);
  }
  // These values are now reported as lost; left here, they would turn up in the first batch of a
  // worker started later.
  _retryQueue.clear();
  for (const auto& [folder, repair] : _repairs) {
    ErrInfo err("_WriteLeftoversAtStop", __FILE__, __LINE__);
    err.StrError(L"Storage files left to settle at the next start in " + folder);
  }
}

void KeyStorageFiler::_LogStatistics() {
  if (!_debugLog) return;
  // When none of the five statistics has counted anything, one short record replaces the five-line
  // report.
  const bool any = _writeTotalStatistic->GetStatData(false).steps != 0 || _writeQueueLenStatistic->GetStatData(false).count != 0 ||
                   _serializeStatistic->GetStatData(false).steps != 0 || _writeFileStatistic->GetStatData(false).steps != 0 ||
                   _delFileStatistic->GetStatData(false).steps != 0;
  if (!any) {
    _writeTotalStatistic->Clear();
    _writeQueueLenStatistic->Clear();
    _serializeStatistic->Clear();
    _writeFileStatistic->Clear();
    _delFileStatistic->Clear();
    _debugLog->LogRecord(L"STATISTICS: KvsFiler: No events");
    return;
  }
  const std::wstring& nl = _debugLog->NewLine;
  std::wstring report = _writeTotalStatistic->StatDataToString() + nl;
  report += _writeQueueLenStatistic->GetStatData(true).ToString() + nl;
  report += _serializeStatistic->StatDataToString() + nl;
  report += _writeFileStatistic->StatDataToString() + nl;
  report += _delFileStatistic->StatDataToString();
  _debugLog->LogRecord(report);
}

// Values of failed batches wait for the next batch; a newer change of the same key wins.
void KeyStorageFiler::_RequeueFailed(WriteQueue& failed) {
  for (auto& [key, value] : failed) _retryQueue.emplace(key, value);
}

// Cuts the sorted queue into one batch per folder. A folder that fails puts only its own items
// back for retry, and the others are still written. _writeMutex is held throughout, as _retryQueue
// and the repair records change along the way.
void KeyStorageFiler::_WriteValues(WriteQueue& queue) {
  std::lock_guard<std::mutex> lock(_writeMutex);
  if (queue.empty() && _retryQueue.empty()) return;
  const int64_t start = _Tick();
  // emplace keeps an entry that is already there: if value 1 failed and value 2 has been queued
  // since, 2 is written and 1 is dropped.
  for (auto& [key, value] : _retryQueue) queue.emplace(key, value);
  _retryQueue.clear();
  auto it = queue.begin();
  while (it != queue.end()) {
    const auto folder = it->first.storageDir;
    ValuesToWrite part;
    part.storageDir = *folder;
    WriteQueue members;
    for (; it != queue.end() && *it->first.storageDir == *folder; ++it) {
      const auto& item = it->first;
      if (!IsWritableName(item.typeId, item.key)) {
        ErrInfo err("_WriteValues", __FILE__, __LINE__);
        err.StrError(L"Error writing Storage item: no file can be named after type '" + item.typeId +
                     L"' and key '" + item.key + L"'");
        continue;  // it stays in memory only and never blocks a batch
      }
      const std::wstring name = MakeFileName(item.typeId, item.key);
      ValueToWrite v{*folder + name, *folder + CopyFolderPath + L"/" + name, std::string()};
      // Empty content tells _WritePart to delete the file. A null value is meant to arrive that
      // way, whereas a value that serializes to nothing has to be skipped below, or its file would
      // be deleted.
      if (it->second) {
        const int64_t s = _Tick();
        v.content = it->second->Serialize(&item.key);
        if (_statisticsEnabled) _serializeStatistic->AddStep(s, _Tick());
        // Cuts the text at its first zero character: a 10-byte buffer holding 7 characters and
        // then zeros shrinks to 7, so no padding reaches the file.
        v.content.resize(std::strlen(v.content.c_str()));
        if (v.content.empty()) continue;  // nothing sensible to write; the old file stays
      }
      part.values.push_back(std::move(v));
      // Remembers just the items that made it into the batch, so a retry does not bring back those
      // skipped above.
      members.emplace(it->first, it->second);
    }
    if (!part.values.empty() && !_WritePart(part)) _RequeueFailed(members);
  }
  if (_statisticsEnabled) _writeTotalStatistic->AddStep(start, _Tick());
}

// A caller that syncs means "on disk": a batch still being written, or one that failed and
// waits for the next change, is not.
bool KeyStorageFiler::WaitSync() {
  // Polls until the queue is empty and no batch is under way. A call from the beforeBatch hook
  // would never return, because that hook runs on the very thread that has to empty the queue.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_queueMutex);
      if (_writeQueue->empty() && !_batchUnderWay) break;
      // With items queued and no worker, nothing would ever empty the queue, so the loop gives up
      // here.
      if (!_workerRunning) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(_writeMutex);
  return _retryQueue.empty();
}

// Only queues the values; a caller that needs them on disk calls WaitSync afterwards. False means
// that the index is past the table, while a free slot gives true so that a loop over all slots
// goes on.
bool KeyStorageFiler::_WriteWholeKeyStorage(unsigned long index) {
  std::shared_ptr<const std::wstring> folder;
  std::shared_ptr<IKeyStorage> storage;
  std::shared_ptr<std::set<std::wstring>> memoryOnly;
  {
    std::lock_guard<std::mutex> lock(_storagesMutex);
    if (index >= _storages.size()) return false;
    folder = _storages[index].storageDir;
    storage = _storages[index].storage;
    memoryOnly = _storages[index].memoryOnlyTypes;
  }
  if (!storage) return true;
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    // The visitor runs with _queueMutex held and must not change the store, since the notification
    // would lock the same mutex again. Current values replace queued ones, and a queued deletion
    // of a key no longer in the store stays.
    storage->ForEach([&](const std::wstring& key, std::shared_ptr<const ValueBase> value) {
      if (value && value->IsPermanent() && !(memoryOnly && memoryOnly->count(value->GetTypeId())))
        (*_writeQueue)[QueueItemKey{folder, value->GetTypeId(), key}] = value;
      return true;
    });
  }
  _queueCondition.notify_all();
  return true;
}

bool KeyStorageFiler::WriteKeyStorage(unsigned long index) { return _WriteWholeKeyStorage(index); }

// The slot's store and folder for a clear; a clear counts as a change for the backup's quiet wait.
bool KeyStorageFiler::_TakeForClear(unsigned long index, std::shared_ptr<IKeyStorage>& storage,
                                    std::shared_ptr<const std::wstring>& folder) {
  // Store and folder are copied out so that the caller works without the lock: DeleteAllValues
  // delivers to _ValuesChangedNotification, which takes this mutex too. A free slot still gives
  // true, with a null store.
  std::lock_guard<std::mutex> lock(_storagesMutex);
  if (index >= _storages.size()) return false;
  storage = _storages[index].storage;
  folder = _storages[index].storageDir;
  _storages[index].lastChangeTime = _UtcNow();
  _storages[index].lastChangeTick = _SteadyNow();
  return true;
}

bool KeyStorageFiler::_ClearWholeKeyStorage(unsigned long index) {
  std::shared_ptr<IKeyStorage> storage;
  std::shared_ptr<const std::wstring> folder;
  if (!_TakeForClear(index, storage, folder)) return false;
  // The order matters: the delivered deletions are queued, WaitSync lets the worker carry them
  // out, and the sweep then removes JSON files that no deletion covered. Sweeping first could let
  // a batch still under way write a file back.
  if (storage) storage->DeleteAllValues();
  WaitSync();
  if (folder && !folder->empty()) {
    Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(*folder, L".*\\.json", Dir::AddFiles);
    for (const auto& path : *list.container) {
      _FileOp();
      fs::fsys->DelFile(path.c_str());
    }
  }
  return true;
}

bool KeyStorageFiler::ClearKeyStorage(unsigned long index) { return _ClearWholeKeyStorage(index); }

bool KeyStorageFiler::ClearAllKeyStorages() {
  // The first index past the table ends the loop: with three slots, 0 to 2 give true and 3 gives
  // false. The false result is thus the normal end.
  for (unsigned long i = 0;; ++i)
    if (!ClearKeyStorage(i)) return false;
}

bool KeyStorageFiler::ClearAndReadAllKeyStorages() {
  for (unsigned long i = 0;; ++i)
    if (!ClearAndReadKeyStorage(i)) return false;
}

bool KeyStorageFiler::WriteAllKeyStorages() {
  for (unsigned long i = 0;; ++i)
    if (!WriteKeyStorage(i)) return false;
}

}  // namespace Storage
