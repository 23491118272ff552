// Stream switches and the sniffer hook of CDebugLog.
#include "diag/c_debug_log.h"

// Returns false on the first call for an id and true afterwards, because insert reports whether
// the id was new. Both query methods share the set, so a stream is reported once, by whichever
// asks first.
bool CDebugLog::_CheckInitialized(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(_reportedMutex);
  return !_reportedStreams.insert(id).second;
}

bool CDebugLog::IsLogEnabled(const std::wstring& id) {
  auto it = _logStates.find(id);
  bool on = it != _logStates.end() && it->second;
  if (!_CheckInitialized(id)) {
    LogRecord(L"IsLogEnabled() check for log-id = \"" + id + L"\"; logging is " +
              (on ? L"ON" : L"OFF"));
  }
  return on;
}

int CDebugLog::GetLogStreamState(const std::wstring& id) {
  auto it = _logStates.find(id);
  int state = it == _logStates.end() ? 0 : (it->second ? 2 : 1);
  if (!_CheckInitialized(id)) {
    std::wstring text = L"GetLogStreamState() check for log-id = \"" + id + L"\"";
    if (state == 0) text += L"; not found in log_settings; logging is not set";
    else text += std::wstring(L"; found in log_settings; logging is ") + (state == 2 ? L"ON" : L"OFF");
    LogRecord(text);
  }
  return state;
}

// Returns the state before the call; an id that was not listed yields false, even when it is added
// as on.
bool CDebugLog::SetLogEnabled(const std::wstring& id, bool on) {
  auto [it, inserted] = _logStates.try_emplace(id, on);
  if (inserted) return false;
  bool previous = it->second;
  it->second = on;
  return previous;
}

void CDebugLog::SetSniffer(IDebugLogSniffer* sniffer) {
  std::lock_guard<std::mutex> lock(_snifferMutex);
  _sniffer = sniffer;
}

void CDebugLog::_GiveToSniffer(const std::wstring& record) {
  // The lock is held during the callback, so SetSniffer waits for a running delivery to end.
  // OnLogRecord must therefore not call SetSniffer, which would lock the same mutex twice.
  std::lock_guard<std::mutex> lock(_snifferMutex);
  if (_sniffer) _sniffer->OnLogRecord(record);
}

void CDebugLog::AddLogOpenCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(_callbacksMutex);
  _logOpenCallbacks.push_back(std::move(callback));
}
