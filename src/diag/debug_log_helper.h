// debug_log_helper.h
//
// Small companions of the debug log: DebugLogHelper writes records tagged with an
// identifier and a sub-identifier ("ID=Net SUB_ID=Conn7 MSG=closed"), and
// LogToConsoleSniffer copies every queued record to standard output (the -v option).
//
//   DebugLogHelper net(Environment()->DebugLog(), L"Net", nullptr);
//   net.LogSubId(L"Conn7", L"closed");
//   log->SetSniffer(&consoleSniffer);       // must outlive its use by the log
//
// A DebugLogHelper is used by one thread at a time; the sniffer is called on the log's
// writer thread.
#pragma once

#include <memory>
#include <string>

#include "base/debug_log.h"

class DebugLogHelper {
 public:
  // The identifier must not be null; a null sub-identifier is empty.
  DebugLogHelper(std::shared_ptr<IDebugLog> log, const wchar_t* id, const wchar_t* subId);

  std::shared_ptr<IDebugLog> GetLog() const { return _log; }
  // Later writes do nothing.
  void Release() { _log.reset(); }

  void LogRecord(const wchar_t* message);
  void LogRecord(const std::wstring& message);
  void LogSubId(const wchar_t* subId, const wchar_t* message);
  void LogSubId(const wchar_t* subId, const std::wstring& message);

 private:
  std::shared_ptr<IDebugLog> _log;
  std::wstring _id;
  std::wstring _subId;
};

// Prints each record (it ends in CR LF) and one more newline on standard output.
class LogToConsoleSniffer : public IDebugLogSniffer {
 public:
  void OnLogRecord(const std::wstring& record) override;

  static bool LogToConsole;  // true from the start
};
