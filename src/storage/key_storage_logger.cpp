#include "storage/key_storage_logger.h"

#include "storage/storage_files.h"

namespace Storage {

const wchar_t KeyStorageLoggerInfo::DefFilenamePrefix[] = L"operation_log";

std::shared_ptr<KeyStorageLogger> CreateKeyStorageLogger() { return std::make_shared<KeyStorageLogger>(); }

std::shared_ptr<KeyStorageLogger> CreateKeyStorageLogger(KeyStorageLoggerHooks hooks) {
  return std::make_shared<KeyStorageLogger>(std::move(hooks));
}

KeyStorageLogger::KeyStorageLogger(KeyStorageLoggerHooks hooks) : _hooks(std::move(hooks)) {}

// Every group is written before the thread ends: a change just before a stop is logged too.
KeyStorageLogger::~KeyStorageLogger() {
  if (_storage) _storage->UnsubscribeValueChanged(_subscriptionId);
  if (_running.exchange(false)) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _event = true;
    }
    _condition.notify_all();
    if (_thread.joinable()) _thread.join();
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _WriteDueGroups(true);
  _log.reset();
  _storage.reset();
}

void KeyStorageLogger::AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const KeyStorageLoggerInfo& info) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_running || !storage) return;
  _storage = std::move(storage);
  IDebugLog::CreateParameters parameters;
  parameters.logFolder = info.folder;
  parameters.logName = info.filenamePrefix;
  parameters.segmentSize = 50 * parameters.segmentSize;
  parameters.totalBytesLimit = static_cast<uint64_t>(info.totalBytesLimit);
  parameters.daysToKeep = static_cast<uint32_t>(info.retentionDays);
  parameters.timeLogging = false;
  parameters.threadIdLogging = false;
  parameters.filesFilter = false;
  parameters.fileMode = kPrivateFileMode;  // changes name values that may be secrets
  _log = _hooks.createLog ? _hooks.createLog(parameters) : IDebugLog::Create(parameters);
  _subscriptionId = _storage->SubscribeAnyValueChanged(
      [this](const std::vector<NotifyStruct>& changes) { ValuesChangedNotification(changes); });
  _running = true;
  _thread = std::thread([this] { NotifyGroupProc(); });
}

void KeyStorageLogger::ValuesChangedNotification(const std::vector<NotifyStruct>& changes) {
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // A batch mostly shares one operation: its group is looked up once.
    const OperationInfo* last = nullptr;
    for (const auto& change : changes) {
      if (!change.operation || change.operation.get() == last) continue;
      last = change.operation.get();
      auto [group, created] = _groups.try_emplace(change.operation->operationGuid);
      if (!created) continue;
      group->second.localTime.SetCurrentLocalTime();
      group->second.arrival = std::chrono::steady_clock::now();
      group->second.operation = change.operation;
      added = true;
    }
  }
  // Only a new group needs the thread: waking it for nothing costs the caller a system call.
  if (added) SetEvent();
}

void KeyStorageLogger::AddExternalStorageLoggingNotify(const std::vector<NotifyStruct>& changes) {
  ValuesChangedNotification(changes);
}

void KeyStorageLogger::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _event = true;
  }
  _condition.notify_all();
}

void KeyStorageLogger::NotifyGroupProc() {
  while (_running) {
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_event) _condition.wait_for(lock, _hooks.groupDelay, [this] { return _event; });
    _event = false;
    _WriteDueGroups(false);
  }
}

// Line times are local wall-clock times; whether a group is due is measured on the monotonic
// clock, so a clock set back holds nothing up.
void KeyStorageLogger::_WriteDueGroups(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = _groups.begin(); it != _groups.end();) {
    if (!all && now - it->second.arrival < _hooks.groupDelay) {
      ++it;
      continue;
    }
    wchar_t stamp[32];
    it->second.localTime.FormatDateTime(stamp, L'/', L':', L' ');
    const auto& op = *it->second.operation;
    if (_log) _log->LogRecord(std::wstring(stamp) + L" @ " + op.userName + L" @ " + op.operationName + L" @ " + op.text);
    it = _groups.erase(it);
  }
}

}  // namespace Storage
