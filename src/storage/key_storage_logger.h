// key_storage_logger.h
//
// The operation log: an audit trail of the key store. It hears every change and writes one
// line per operation (all changes under one OperationInfo within about a second) to a debug
// log of its own, "operation_log" in its folder:
//   2026/03/14 10:00:05.123 @ user @ operation @ text
//
//   auto logger = Storage::CreateKeyStorageLogger();
//   logger->AddKeyStorage(store, {folder});   // connects once; later calls do nothing
//
// Notifications arrive on the thread that changes the store, which only notes each operation
// once (a line names the operation, not its changes); the logger's own thread formats and writes. Destruction writes every group still waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/calendar_time.h"
#include "base/debug_log.h"
#include "storage/key_storage.h"

namespace Storage {

struct KeyStorageLoggerInfo {
  static const wchar_t DefFilenamePrefix[];  // "operation_log"

  std::wstring folder;
  std::wstring filenamePrefix = DefFilenamePrefix;
  int32_t retentionDays = 365;   // 0: no age limit
  int64_t totalBytesLimit = 0;   // 0: no size limit
};

// Test seams; the defaults are those of the service.
struct KeyStorageLoggerHooks {
  std::chrono::milliseconds groupDelay{1000};  // how long an operation gathers changes
  std::function<std::shared_ptr<IDebugLog>(const IDebugLog::CreateParameters&)> createLog;
};

class KeyStorageLogger {
 public:
  explicit KeyStorageLogger(KeyStorageLoggerHooks hooks = {});
  ~KeyStorageLogger();
  KeyStorageLogger(const KeyStorageLogger&) = delete;
  KeyStorageLogger& operator=(const KeyStorageLogger&) = delete;

  void AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const KeyStorageLoggerInfo& info);
  void ValuesChangedNotification(const std::vector<NotifyStruct>& changes);
  // The same for changes that did not come through the subscription.
  void AddExternalStorageLoggingNotify(const std::vector<NotifyStruct>& changes);
  void SetEvent();
  void NotifyGroupProc();

 private:
  struct NotifyLog {
    DateTime::UnpackedValue localTime;
    std::chrono::steady_clock::time_point arrival;
    std::shared_ptr<OperationInfo> operation;  // of the group's first change
  };

  void _WriteDueGroups(bool all);  // under _mutex

  KeyStorageLoggerHooks _hooks;
  std::shared_ptr<IKeyStorage> _storage;
  uint64_t _subscriptionId = 0;
  std::shared_ptr<IDebugLog> _log;
  std::mutex _mutex;
  std::condition_variable _condition;
  std::map<std::wstring, NotifyLog> _groups;
  std::atomic<bool> _running{false};
  bool _event = false;
  std::thread _thread;
};

std::shared_ptr<KeyStorageLogger> CreateKeyStorageLogger();
std::shared_ptr<KeyStorageLogger> CreateKeyStorageLogger(KeyStorageLoggerHooks hooks);

}  // namespace Storage
