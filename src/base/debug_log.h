// debug_log.h
//
// The debug log interface: the process's diagnostic text log, one wide record per call.
// The implementation (queue, writer thread, files) lives in diag; base code reaches the
// process log through the hook cmn::ProcessDebugLog(), which diag's process environment
// provides. Without that provider the hook gives a plain log that writes to stderr.
//
//   auto log = cmn::ProcessDebugLog();
//   DbgLogRecord(log, 0, "cannot open the file");   // written when the level is >= 0
//
// Every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Receives a copy of every queued record, prefix and CR LF included.
class IDebugLogSniffer {
 public:
  virtual ~IDebugLogSniffer() = default;
  virtual void OnLogRecord(const std::wstring& record) = 0;
};

class IDebugLog {
 public:
  // Explicit settings of a log made from parameters; the defaults equal those of the
  // settings file.
  struct CreateParameters {
    std::wstring logFolder;           // holds the files themselves; no subfolder is added
    std::wstring logName;             // empty: the executable's file name
    uint64_t segmentSize = 1048576;   // 0: one file without segments
    uint64_t totalBytesLimit = 31457280;
    uint32_t daysToKeep = 30;
    int32_t level = 2;
    bool timeLogging = true;
    bool threadIdLogging = true;
    bool filesFilter = true;
    uint32_t entriesPerMinute = 10000;  // 0: no limit
    bool writeToDisk = true;
    bool stackDumpInDebug = false;
    std::function<void()> logOpenCallback;       // first log-open callback when set
    std::function<std::wstring()> openingText;   // asked after the header of every new file
    std::function<std::wstring()> closingText;   // asked when a file is closed
    bool directMode = false;                     // no writer thread: write on the caller's thread
    bool checkAfterWrite = true;                 // direct mode only: size test after the write
    unsigned fileMode = 0644;                    // of new log files, before the umask
  };

  // One switch of a log stream.
  struct LogStatesData {
    std::wstring id;
    bool on = false;
  };

  // Continuation text between the lines of a multi-line record.
  std::wstring NewLine = L"\r\n";

  virtual ~IDebugLog() = default;

  virtual int SetLogLevel(int level) = 0;  // returns the previous level
  virtual int GetLogLevel() const = 0;
  virtual unsigned SetEntriesPerMinLimit(unsigned limit) = 0;  // returns the previous limit
  virtual unsigned GetEntriesPerMinLimit() const = 0;

  virtual bool IsLogEnabled(const std::wstring& id);
  virtual int GetLogStreamState(const std::wstring& id);  // 0 not set, 1 off, 2 on
  virtual bool SetLogEnabled(const std::wstring& id, bool on);  // returns the previous switch
  virtual bool StackDumpInDebugEnabled();

  virtual void LogRecord(const wchar_t* text) = 0;
  virtual void LogRecord(const wchar_t* text, size_t length) = 0;
  virtual void LogRecord(const std::wstring& text) = 0;
  virtual void LogRecord(const char* text) = 0;  // UTF-8
  virtual void LogRecord(const char* text, size_t length) = 0;  // UTF-8, length in bytes
  virtual void LogRecord(const std::string& text) = 0;  // UTF-8
  // Writes "ID=<id> SUB_ID=<subId> MSG=<message>"; no argument may be null.
  virtual void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) = 0;

  // The text, then one record per frame of the calling thread's stack.
  virtual void LogBacktrace(const wchar_t* text) = 0;
  virtual void LogBacktrace(const wchar_t* text, size_t length) = 0;
  virtual void LogBacktrace(const std::wstring& text) = 0;
  virtual void LogBacktrace(const char* text) = 0;
  virtual void LogBacktrace(const char* text, size_t length) = 0;
  virtual void LogBacktrace(const std::string& text) = 0;

  // Written at once, without queue or lock: for code that cannot rely on the writer
  // thread, such as a fatal-signal handler.
  virtual void LogRecordDirect(const char* text) = 0;
  virtual void LogRecordDirect(const char* text, size_t length) = 0;

  // The sniffer is not owned; it must stay alive until replaced or removed (null).
  virtual void SetSniffer(IDebugLogSniffer* sniffer) = 0;
  virtual void AddLogOpenCallback(std::function<void()> callback);
  virtual std::wstring ProceedToWriteNextLogFile();
  virtual std::wstring GetCurrentLogFilePath();

  // The log configured by its settings file; a null name names it after the executable.
  static std::shared_ptr<IDebugLog> Create(const wchar_t* name);
  // A log configured by the parameters alone; no settings file is read or written.
  static std::shared_ptr<IDebugLog> Create(const CreateParameters& parameters);
};

// Writes the text when the log exists and its level is at least the given one.
template <typename Text>
inline void DbgLogRecord(const std::shared_ptr<IDebugLog>& log, int level, Text text) {
  if (log && log->GetLogLevel() >= level) log->LogRecord(text);
}

namespace cmn {

using ProcessDebugLogProvider = std::shared_ptr<IDebugLog> (*)();

// The process log: the provider's answer when one is installed (it may be empty when
// the process has no log), else a log that writes plain records to stderr.
std::shared_ptr<IDebugLog> ProcessDebugLog();

// Installs (or with null removes) the provider; returns the previous one.
ProcessDebugLogProvider SetProcessDebugLogProvider(ProcessDebugLogProvider provider);

// The stderr log used when no provider is installed.
std::shared_ptr<IDebugLog> StderrDebugLog();

}  // namespace cmn
