// log_test_util.h
//
// Test helpers for the debug log: a sniffer that keeps what it receives, parameters for a
// log in a temporary folder, and readers of the files such a log leaves.
//
//   testing_fs::TempFolder tmp;
//   auto log = std::make_shared<CDebugLog>(testing_log::FolderParameters(tmp, L"t"));
//   auto files = testing_log::LogFiles(tmp.Root());      // sorted paths
//
// CollectingSniffer may be fed from the writer thread while a test reads it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/testing/temp_folder.h"

namespace testing_log {

class CollectingSniffer : public IDebugLogSniffer {
 public:
  void OnLogRecord(const std::wstring& record) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.push_back(record);
  }
  std::vector<std::wstring> Records() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::wstring> _records;
};

// A log whose files go straight into the temporary folder; no clean-up limits.
inline IDebugLog::CreateParameters FolderParameters(const testing_fs::TempFolder& tmp,
                                                    const std::wstring& name) {
  IDebugLog::CreateParameters p;
  p.logFolder = std::wstring(tmp.Root().begin(), tmp.Root().end());
  p.logName = name;
  p.totalBytesLimit = 0;
  p.daysToKeep = 0;
  return p;
}

// Sorted paths of the regular files in a folder.
inline std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a file, each without its CR LF.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = ReadFile(path);
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));  // a torn last line
  return lines;
}

// The text of a record after its 37-character prefix.
inline std::string TextOf(const std::string& line) { return line.size() > 37 ? line.substr(37) : ""; }
inline std::wstring TextOf(const std::wstring& record) {
  std::wstring text = record.size() > 37 ? record.substr(37) : L"";
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0) text.resize(text.size() - 2);
  return text;
}

}  // namespace testing_log
