/*
 * Passes tagged records on to a shared log and prints log records on standard output as UTF-8.
 * Each string overload ends in its pointer overload, which drops the message once the helper has
 * released its log.
 */
#include "diag/debug_log_helper.h"

#include <iostream>
#include <stdexcept>

#include "base/utfconv.h"

DebugLogHelper::DebugLogHelper(std::shared_ptr<IDebugLog> log, const wchar_t* id,
                               const wchar_t* subId)
    : _log(std::move(log)), _id(id), _subId(subId ? subId : L"") {}

void DebugLogHelper::LogRecord(const wchar_t* message) {
  if (_log) _log->LogRecord(_id.c_str(), _subId.c_str(), message);
}

void DebugLogHelper::LogRecord(const std::wstring& message) { LogRecord(message.c_str()); }

void DebugLogHelper::LogSubId(const wchar_t* subId, const wchar_t* message) {
  // The given subId takes the place of _subId for this record alone.
  if (_log) _log->LogRecord(_id.c_str(), subId, message);
}

void DebugLogHelper::LogSubId(const wchar_t* subId, const std::wstring& message) {
  LogSubId(subId, message.c_str());
}

bool LogToConsoleSniffer::LogToConsole = true;

void LogToConsoleSniffer::OnLogRecord(const std::wstring& record) {
  if (!LogToConsole) return;
  std::string bytes;
  try {
    bytes = text::UTF16_UTF8(record);
  } catch (const std::range_error&) {
    // Characters that cannot be converted skip the print, so the exception does not reach the
    // caller.
    return;  // the file still gets the record; the console copy is best effort
  }
  std::cout << bytes << std::endl;
  std::cout.flush();
}
