// recording_debug_log.h
//
// Test helper: a debug log that keeps its records in memory, and a guard that makes
// it the process log for the guard's lifetime.
//
//   testing_log::ScopedProcessLog log;
//   ... code under test logs ...
//   EXPECT_EQ(log->Records().size(), 1u);
//
// Records may be written from any thread; narrow texts are UTF-8 (bad bytes kept one by one).
#pragma once

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/utfconv.h"

namespace testing_log {

class RecordingDebugLog : public IDebugLog {
 public:
  int SetLogLevel(int level) override { return _level.exchange(level); }
  int GetLogLevel() const override { return _level.load(); }
  unsigned SetEntriesPerMinLimit(unsigned limit) override { return _limit.exchange(limit); }
  unsigned GetEntriesPerMinLimit() const override { return _limit.load(); }

  // Stream switches, as a log settings file would set them; none is set at first.
  bool SetLogEnabled(const std::wstring& id, bool on) override {
    std::lock_guard<std::mutex> lock(_mutex);
    int& state = _streams[id];
    const bool was = state == 2;
    state = on ? 2 : 1;
    return was;
  }
  int GetLogStreamState(const std::wstring& id) override {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _streams.find(id);
    return it == _streams.end() ? 0 : it->second;
  }
  bool IsLogEnabled(const std::wstring& id) override { return GetLogStreamState(id) == 2; }
  void ClearStreams() {
    std::lock_guard<std::mutex> lock(_mutex);
    _streams.clear();
  }

  void LogRecord(const wchar_t* text) override { LogRecord(text, std::wcslen(text)); }
  void LogRecord(const wchar_t* text, size_t length) override { _Add(std::wstring(text, length)); }
  void LogRecord(const std::wstring& text) override { _Add(text); }
  void LogRecord(const char* text) override { LogRecord(text, std::strlen(text)); }
  void LogRecord(const char* text, size_t length) override { _Add(_Widen(text, length)); }
  void LogRecord(const std::string& text) override { LogRecord(text.data(), text.size()); }
  void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) override {
    _Add(std::wstring(L"ID=") + id + L" SUB_ID=" + subId + L" MSG=" + message);
  }

  // A backtrace is kept as its text followed by the marker record "<backtrace>".
  void LogBacktrace(const wchar_t* text) override { LogBacktrace(std::wstring(text)); }
  void LogBacktrace(const wchar_t* text, size_t length) override {
    LogBacktrace(std::wstring(text, length));
  }
  void LogBacktrace(const std::wstring& text) override {
    _Add(text);
    _Add(L"<backtrace>");
  }
  void LogBacktrace(const char* text) override { LogBacktrace(_Widen(text, std::strlen(text))); }
  void LogBacktrace(const char* text, size_t length) override {
    LogBacktrace(_Widen(text, length));
  }
  void LogBacktrace(const std::string& text) override { LogBacktrace(_Widen(text.data(), text.size())); }

  void LogRecordDirect(const char* text) override { LogRecordDirect(text, std::strlen(text)); }
  void LogRecordDirect(const char* text, size_t length) override { _Add(_Widen(text, length)); }

  void SetSniffer(IDebugLogSniffer*) override {}

  std::vector<std::wstring> Records() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.clear();
  }

 private:
  static std::wstring _Widen(const char* text, size_t length) {
    try {
      return text::UTF8_UTF16(std::string(text, length));
    } catch (const std::range_error&) {
    }
    std::wstring out;
    for (size_t i = 0; i < length; ++i) out += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return out;
  }
  void _Add(std::wstring record) {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.push_back(std::move(record));
  }

  std::atomic<int> _level{2};
  std::atomic<unsigned> _limit{0};
  mutable std::mutex _mutex;
  std::vector<std::wstring> _records;
  std::map<std::wstring, int> _streams;
};

// Holds the log that the installed provider hands out.
inline std::mutex g_scopedMutex;
inline std::shared_ptr<IDebugLog> g_scopedLog;

inline std::shared_ptr<IDebugLog> ScopedProvider() {
  std::lock_guard<std::mutex> lock(g_scopedMutex);
  return g_scopedLog;
}

// Makes a fresh RecordingDebugLog the process log; restores the previous provider at the end.
class ScopedProcessLog {
 public:
  ScopedProcessLog() : _log(std::make_shared<RecordingDebugLog>()) {
    {
      std::lock_guard<std::mutex> lock(g_scopedMutex);
      g_scopedLog = _log;
    }
    _previous = cmn::SetProcessDebugLogProvider(&ScopedProvider);
  }
  ~ScopedProcessLog() {
    cmn::SetProcessDebugLogProvider(_previous);
    std::lock_guard<std::mutex> lock(g_scopedMutex);
    g_scopedLog.reset();
  }
  ScopedProcessLog(const ScopedProcessLog&) = delete;
  ScopedProcessLog& operator=(const ScopedProcessLog&) = delete;

  RecordingDebugLog* operator->() const { return _log.get(); }
  const std::shared_ptr<RecordingDebugLog>& log() const { return _log; }

 private:
  std::shared_ptr<RecordingDebugLog> _log;
  cmn::ProcessDebugLogProvider _previous = nullptr;
};

}  // namespace testing_log
