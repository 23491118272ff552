// c_debug_log.h
//
// CDebugLog, the debug log behind IDebugLog: records get a local time stamp and the
// writer's thread id, wait in a queue and are written as UTF-8 by one writer thread per
// log into segmented files in the log folder; old files are removed by a clean-up pass.
// A log made by name reads "<name>.log_settings.json" beside the executable (and writes
// it with the defaults on the first run); a log made from parameters reads no file.
//
//   auto log = IDebugLog::Create(L"mytool");          // settings file, writer thread
//   log->LogRecord(L"started");                        // queued, returns at once
//
// Every public operation may be called from any thread, except that SetLogEnabled must
// not run while other threads query streams (the switches are set up before sharing).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/calendar_time.h"
#include "base/debug_log.h"

class CDebugLog : public IDebugLog {
 public:
  // The log configured by "<name>.log_settings.json" beside the executable; a null or
  // empty name names the log after the executable.
  explicit CDebugLog(const wchar_t* name);
  // The same with the settings file in appFolder and defaultLogFolder in place of
  // "/var/log/": tools and tests that must keep their files elsewhere.
  CDebugLog(const wchar_t* name, const std::wstring& appFolder,
            const std::wstring& defaultLogFolder);
  explicit CDebugLog(const IDebugLog::CreateParameters& parameters);
  ~CDebugLog() override;

  CDebugLog(const CDebugLog&) = delete;
  CDebugLog& operator=(const CDebugLog&) = delete;

  int SetLogLevel(int level) override;
  int GetLogLevel() const override;
  unsigned SetEntriesPerMinLimit(unsigned limit) override;
  unsigned GetEntriesPerMinLimit() const override;

  bool IsLogEnabled(const std::wstring& id) override;
  int GetLogStreamState(const std::wstring& id) override;
  bool SetLogEnabled(const std::wstring& id, bool on) override;
  bool StackDumpInDebugEnabled() override;

  void LogRecord(const wchar_t* text) override;
  void LogRecord(const wchar_t* text, size_t length) override;
  void LogRecord(const std::wstring& text) override;
  void LogRecord(const char* text) override;
  void LogRecord(const char* text, size_t length) override;
  void LogRecord(const std::string& text) override;
  void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) override;

  void LogBacktrace(const wchar_t* text) override;
  void LogBacktrace(const wchar_t* text, size_t length) override;
  void LogBacktrace(const std::wstring& text) override;
  void LogBacktrace(const char* text) override;
  void LogBacktrace(const char* text, size_t length) override;
  void LogBacktrace(const std::string& text) override;

  void LogRecordDirect(const char* text) override;
  void LogRecordDirect(const char* text, size_t length) override;

  void SetSniffer(IDebugLogSniffer* sniffer) override;
  void AddLogOpenCallback(std::function<void()> callback) override;
  std::wstring ProceedToWriteNextLogFile() override;
  std::wstring GetCurrentLogFilePath() override;

  // Returns when every record queued before the call has been written to the file (or
  // given to the sniffer and dropped when no file is open): for a normal stop while
  // other owners still hold the log, whose destructor would otherwise write them out.
  // Not from a sniffer or a log-open callback of the same log, which run on its writer.
  void Flush();

  // The wall clock of the per-minute cap, in seconds since 1970; time() by default.
  // Tests drive the minute window with it.
  void SetWallClock(std::function<time_t()> clock);

  static constexpr const wchar_t* kSuspendedText =
      L"*** Log writing process suspended, too many messages per minute ***";

 private:

  void _InitCommon();
  void _InitFromParameters(const IDebugLog::CreateParameters& parameters);
  void _StartWritingThread();
  time_t _Now() const;
  void _QueueLocked(std::wstring&& record);
  void _QueueCopyLocked(const std::wstring& record);

  // Records.
  template <typename Char>
  void _FormatRecord(std::basic_string<Char>& out, const Char* text, size_t length) const;
  static size_t _RemoveTrailingNulls(const wchar_t* text, size_t length);
  bool _CheckInitialized(const std::wstring& id);

  // Settings file.
  void _ReadLogSettings();
  void _CreateDefaultSettingsFile(const std::wstring& path);
  void _CheckAndMakeFolderName();
  std::wstring _GetDefaultLogFolderLocation() const;

  // Files and the writer thread.
  void _WritingThreadBody();
  void _WriteBatch(const std::vector<std::wstring>& batch);
  void _DoLogRoutine(const std::wstring& record);
  void _GiveToSniffer(const std::wstring& record);
  void _OpenLog();
  bool _OpenFile();
  void _CloseLog();
  bool _ChangeOfFileDue() const;
  void _CheckSizeAndReopenLog();
  void _WriteLog(const std::wstring& record);
  void _FlushPending();
  void _DoWriteFile(const char* data, size_t size);
  void _WriteRecords(const char* data, size_t size, const size_t* ends, size_t count);
  size_t _WriteSome(int fd, const char* data, size_t size);
  bool _EndTornLine(int fd);
  void _FormatAndWriteLog(const wchar_t* text, size_t length);
  void _FormatAndWriteLog(const wchar_t* text);
  void _FormatAndWriteLogParameter(const std::wstring& label, const std::wstring& value);
  void _FormatAndWriteLogParInt32u(const std::wstring& label, uint32_t value);
  void _FormatAndWriteLogParInt64u(const std::wstring& label, uint64_t value);
  std::wstring _MakeLogFilePath(const DateTime::UnpackedValue& opened) const;
  void _SetCurrentPath(const std::wstring& path);

  // Clean-up of old files.
  void _QueueCleanupPass();
  void _StartCleaner();
  void _FileCleanupPass();
  void _CleanupPause();

  std::mutex _snifferMutex;
  IDebugLogSniffer* _sniffer = nullptr;

  std::mutex _queueMutex;
  std::condition_variable _wakeUp;
  std::condition_variable _drained;  // Flush() waits on it
  std::vector<std::wstring> _queue;  // the writer takes it whole
  std::vector<std::wstring> _spare;  // emptied strings the writer hands back for reuse
  uint64_t _queuedCount = 0;   // records appended so far
  uint64_t _handledCount = 0;  // records the writer has finished with
  std::thread _writer;
  std::atomic<bool> _writerRunning{false};
  bool _stopRequest = false;  // guarded by the queue mutex

  mutable std::mutex _pathMutex;  // the path alone, so that it can change under the queue mutex
  std::wstring _currentPath;
  std::atomic<int> _fd{-1};
  std::atomic<uint64_t> _bytesWritten{0};
  std::string _pending;  // UTF-8 records formatted by the writer and not yet written
  std::vector<size_t> _pendingEnds;  // where each record in _pending ends
  size_t _lineEndOwed = 0;  // bytes of CR LF still due after a record cut short (0 to 2)
  std::atomic<bool> _reopening{false};
  std::atomic<bool> _nextFileRequested{false};

  uint64_t _nextMinute = 0;
  uint32_t _recordsThisMinute = 0;
  std::function<time_t()> _wallClock;  // guarded by the queue mutex

  std::atomic<bool> _cleanupRunning{false};
  std::atomic<bool> _shuttingDown{false};
  std::mutex _cleanupMutex;  // lets the destructor cut the pause between deletions short
  std::condition_variable _cleanupWake;

  std::wstring _appFolder;
  std::wstring _logFolder;
  std::wstring _logName;
  std::wstring _defaultLogFolder = L"/var/log/";
  bool _segmented = true;
  uint64_t _segmentSize = 1048576;
  uint64_t _totalBytesLimit = 31457280;
  uint32_t _daysToKeep = 30;
  unsigned _fileMode = 0644;
  std::atomic<int> _level{2};
  bool _timeLogging = true;
  bool _threadIdLogging = true;
  bool _filesFilter = true;
  std::atomic<unsigned> _entriesPerMinute{10000};
  bool _writeToDisk = true;
  bool _stackDumpInDebug = false;
  bool _directMode = false;
  bool _checkAfterWrite = true;

  std::map<std::wstring, bool> _logStates;
  std::set<std::wstring> _reportedStreams;
  std::mutex _reportedMutex;

  std::mutex _callbacksMutex;  // callbacks may be added while the writer opens a file
  std::vector<std::function<void()>> _logOpenCallbacks;
  std::function<std::wstring()> _openingText;
  std::function<std::wstring()> _closingText;
};
