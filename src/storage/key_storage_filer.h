// key_storage_filer.h
//
// Keeps key stores on disk: every change of a permanent value is queued and a worker thread
// writes the queue in batches, each all-or-nothing through the copy folder and the transaction
// marker. At start-up ClearAndReadKeyStorage fills the store and settles what a crash left.
// When the worker has been idle for a second it runs the backup pass (through an installed
// archiver) and the edit pass (files an operator drops into the edit folder).
//
//   auto filer = Storage::CreateKeyStorageFiler();
//   long index = filer->AddKeyStorage(store, L"/srv/storage", L"/srv/storage/backup",
//                                     L"/srv/storage-edit", proxy);
//   if (!filer->ClearAndReadKeyStorage(index)) ...;   // broken files: do not start
//   ...
//   filer->RemoveKeyStorage(index);                      // writes what is queued, then stops
//
// The store's changes arrive on the thread that makes them (the brain thread); the worker
// reaches the store only through the worker store (a proxy onto that thread) given with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/calendar_time.h"
#include "base/debug_log.h"
#include "base/err_info.h"
#include "diag/statistics.h"
#include "storage/key_storage.h"

namespace fs {
class WholeFileGroup;
}

namespace Storage {

// One archive being written.
class IArchiveWriter {
 public:
  virtual ~IArchiveWriter() = default;
  virtual ErrInfo Open(const std::wstring& path) = 0;
  virtual ErrInfo AddFile(const void* data, unsigned long size, const std::wstring& name) = 0;
  virtual ErrInfo Close() = 0;
};

class IArchiver {
 public:
  virtual ~IArchiver() = default;
  virtual IArchiveWriter* CreateWriter() = 0;  // owned by the caller
};

struct KeyStorageBackupInfo {
  bool enabled = true;
  uint32_t periodHours = 1;  // at least 1
  uint32_t retentionDays = 30;
};

class IKeyStorageFiler {
 public:
  virtual ~IKeyStorageFiler() = default;
  // The storage's index, or -1 for an empty storage or folder text.
  virtual long AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* storageDir,
                             const wchar_t* backupDir, const wchar_t* editDir,
                             std::shared_ptr<IKeyStorage> workerStorage) = 0;
  virtual void RemoveKeyStorage(unsigned long index) = 0;
  virtual void SetArchiver(std::shared_ptr<IArchiver> archiver) = 0;
  virtual void InitBackup(const KeyStorageBackupInfo& info) = 0;
  virtual void SetItemsMemoryOnlyByType(unsigned long index, const std::wstring& typeId) = 0;
  virtual bool ClearAllKeyStorages() = 0;
  virtual bool ClearKeyStorage(unsigned long index) = 0;
  virtual bool ClearAndReadAllKeyStorages() = 0;
  // False when some value could be read neither from its file nor from its copy.
  virtual bool ClearAndReadKeyStorage(unsigned long index) = 0;
  virtual bool WriteAllKeyStorages() = 0;
  virtual bool WriteKeyStorage(unsigned long index) = 0;
  // Waits until the worker has written everything queued, the batch under way included; true
  // when all of it reached the disk (false while a failed batch waits to be written again).
  virtual bool WaitSync() = 0;
};

// Test seams of the filer; the defaults are those of the service.
struct KeyStorageFilerHooks {
  std::chrono::milliseconds idlePeriod{1000};  // quiet time before the backup and edit passes
  std::function<DateTime::UnpackedValue()> utcNow;  // wall clock of backups and change times
  std::function<std::chrono::steady_clock::time_point()> steadyNow;  // quiet periods of backups
  std::function<void()> beforeBatch;  // the worker is about to take a non-empty queue
  std::function<void()> afterBatch;   // a batch has been written (or given up)
  std::function<void()> fileOperation;  // before each file operation in a storage folder
  // Before a file is staged: a non-zero errno fails it as a full disk would (ENOSPC).
  std::function<int(const std::wstring& path, unsigned long size)> stageError;
  std::shared_ptr<IDebugLog> debugLog;   // null: the process environment's log
};

std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler();
std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler(KeyStorageFilerHooks hooks);

class KeyStorageFiler : public IKeyStorageFiler {
 public:
  struct StorageRef {
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<IKeyStorage> workerStorage;
    std::shared_ptr<const std::wstring> storageDir;
    uint64_t subscriptionId = 0;
    DateTime::UnpackedValue lastChangeTime;
    std::chrono::steady_clock::time_point lastChangeTick;
    std::shared_ptr<const std::wstring> backupDir;
    DateTime::UnpackedValue lastBackupTime;
    bool backupPending = false;
    DateTime::UnpackedValue backupDueTime;
    std::chrono::steady_clock::time_point backupDueTick;
    std::shared_ptr<const std::wstring> editDir;
    bool editDirExists = false;
    std::shared_ptr<std::set<std::wstring>> memoryOnlyTypes;
  };
  // A queued item looked up by its parts: a change of a key already queued copies nothing.
  struct QueueItemRef {
    const std::shared_ptr<const std::wstring>& storageDir;
    const std::wstring& typeId;
    const std::wstring& key;
    bool operator==(const QueueItemRef& o) const;
  };
  struct QueueItemKey {
    std::shared_ptr<const std::wstring> storageDir;
    std::wstring typeId;
    std::wstring key;
    bool operator<(const QueueItemKey& o) const;
    bool operator==(const QueueItemKey& o) const { return Ref() == o.Ref(); }
    QueueItemRef Ref() const { return {storageDir, typeId, key}; }
  };
  // The key alone: one key rarely has two type ids queued at once.
  struct QueueItemHash {
    using is_transparent = void;
    template <class Item>
    size_t operator()(const Item& item) const { return std::hash<std::wstring>{}(item.key); }
  };
  struct QueueItemEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return RefOf(a) == RefOf(b); }
    static QueueItemRef RefOf(const QueueItemKey& item) { return item.Ref(); }
    static const QueueItemRef& RefOf(const QueueItemRef& item) { return item; }
  };
  // A batch as it is written: grouped by folder.
  using WriteQueue = std::map<QueueItemKey, std::shared_ptr<const ValueBase>>;
  // Filled by the storages' threads per change: hashed, so a batch of thousands of changes costs
  // them no ordering; the worker sorts it.
  using PendingQueue =
      std::unordered_map<QueueItemKey, std::shared_ptr<const ValueBase>, QueueItemHash, QueueItemEqual>;
  struct ValueToWrite {
    std::wstring filePath;
    std::wstring copyPath;
    std::string content;  // empty: delete both files
  };
  struct ValuesToWrite {
    std::wstring storageDir;
    std::vector<ValueToWrite> values;
  };

  explicit KeyStorageFiler(KeyStorageFilerHooks hooks = {});
  ~KeyStorageFiler() override;  // removes every storage, so the worker is joined

  long AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* storageDir,
                     const wchar_t* backupDir, const wchar_t* editDir,
                     std::shared_ptr<IKeyStorage> workerStorage) override;
  void RemoveKeyStorage(unsigned long index) override;
  void SetArchiver(std::shared_ptr<IArchiver> archiver) override;
  void InitBackup(const KeyStorageBackupInfo& info) override;
  void SetItemsMemoryOnlyByType(unsigned long index, const std::wstring& typeId) override;
  bool ClearAllKeyStorages() override;
  bool ClearKeyStorage(unsigned long index) override;
  bool ClearAndReadAllKeyStorages() override;
  bool ClearAndReadKeyStorage(unsigned long index) override;
  bool WriteAllKeyStorages() override;
  bool WriteKeyStorage(unsigned long index) override;
  bool WaitSync() override;

  static std::wstring _MakeFileName(const std::wstring& typeId, const std::wstring& key);
  static std::wstring _MakeErrFilePath(const std::wstring& path);

  // The idle passes; public for tests that drive them without waiting.
  int _EditKeyStorage(unsigned long index);  // -1 out of range, 0 all applied, 1 stopped or idle
  void _EditAllKeyStorages();
  bool _BackupKeyStorage(unsigned long index);  // false only out of range
  void _BackupAllKeyStorages();
  void _DeleteFilesBefore(const std::wstring& folder, uint32_t day);

 private:
  // What a failed batch left to mend in one storage folder before the next marker is set.
  struct FolderRepair {
    std::set<std::wstring> restoreFromCopies;  // names: marker stuck set, copies are the truth
    std::set<std::wstring> staleCopies;        // names: marker clear, copies lag the value files
    bool markerOwed = false;  // restored, but the clear marker could not be written
  };

  // Which side a value was read from, when the two sides differ: the other one is rewritten.
  enum class ReadSide { Same, Path, Counterpart };

  void _ValuesChangedNotification(unsigned long index, const std::vector<NotifyStruct>& changes);
  void _WorkerFunc();
  void _WriteValues(WriteQueue& queue);
  struct StagedPart;
  bool _WritePart(const ValuesToWrite& part);
  bool _StagePart(const ValuesToWrite& part, StagedPart& staged);
  bool _SetMarker(StagedPart& staged);
  bool _CommitValues(const ValuesToWrite& part, StagedPart& staged);
  bool _UndoPart(const ValuesToWrite& part);
  void _WriteCopies(const ValuesToWrite& part, StagedPart& staged);
  ErrInfo _RepairFolder(const std::wstring& folder, bool clearMarker = true);
  ErrInfo _SyncNames(const std::wstring& folder, std::set<std::wstring>& names, bool fromCopies);
  ErrInfo _Stage(fs::WholeFileGroup& group, const std::wstring& path, const void* data, unsigned long size,
                 size_t& ticket) const;
  void _RequeueFailed(WriteQueue& failed);
  void _WriteLeftoversAtStop();
  bool _WriteWholeKeyStorage(unsigned long index);
  bool _ClearWholeKeyStorage(unsigned long index);
  bool _TakeForClear(unsigned long index, std::shared_ptr<IKeyStorage>& storage,
                     std::shared_ptr<const std::wstring>& folder);
  bool _ClrRdWholeKeyStorage(unsigned long index);
  void _LogStatistics();
  DateTime::UnpackedValue _UtcNow() const;
  std::chrono::steady_clock::time_point _SteadyNow() const;
  void _FileOp() const;

  // Reading and recovery.
  bool _ReadKeyValuesFromFolderToStorage(const std::wstring& folder, std::shared_ptr<IKeyStorage> store);
  bool _ReadKeyValueFromFileToStorage(const std::wstring& path, const std::wstring& counterpart,
                                      std::shared_ptr<IKeyStorage> store, ReadSide& side);
  bool _ReadTextFromFromFile(const std::wstring& path, std::string& text) const;
  bool _ReadKeyValueFromStringToStorage(const std::wstring& path, const std::string& text,
                                        std::shared_ptr<IKeyStorage> store);
  void _RemoveTemporaries(const std::wstring& folder);
  void _LogPending(const FolderRepair& pending, ErrInfo& err);
  bool _WriteMarker(const std::wstring& copyFolder, const char* text);

  KeyStorageFilerHooks _hooks;
  std::vector<StorageRef> _storages;
  std::mutex _storagesMutex;
  std::thread _workerThread;
  std::mutex _queueMutex;
  std::condition_variable _queueCondition;
  std::unique_ptr<PendingQueue> _writeQueue;
  // One batch or one start-up read at a time: both settle folders through _repairs.
  std::mutex _writeMutex;
  WriteQueue _retryQueue;  // values of failed batches, written with the next batch
  std::map<std::wstring, FolderRepair> _repairs;  // by storage folder
  bool _workerRunning = true;
  bool _batchUnderWay = false;  // taken from the queue, not yet on disk
  bool _stopRequested = false;
  std::shared_ptr<IArchiver> _archiver;
  KeyStorageBackupInfo _backupInfo;
  std::mutex _backupInfoMutex;
  std::shared_ptr<IDebugLog> _debugLog;
  bool _statisticsEnabled = true;
  std::unique_ptr<MinuteDetector> _minuteDetector;
  std::unique_ptr<ValStatistic<unsigned long>> _writeQueueLenStatistic;
  std::unique_ptr<DurStatistic> _writeTotalStatistic;
  std::unique_ptr<DurStatistic> _serializeStatistic;
  std::unique_ptr<DurStatistic> _writeFileStatistic;
  std::unique_ptr<DurStatistic> _delFileStatistic;
};

}  // namespace Storage
