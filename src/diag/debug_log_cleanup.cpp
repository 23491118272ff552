// Clean-up of old log files and the thread launcher that runs the passes.
#include "diag/debug_log_cleanup.h"

#include <pthread.h>
#include <sched.h>

#include <map>

#include "base/calendar_time.h"
#include "base/dir_list.h"
#include "base/fsapi.h"
#include "diag/c_debug_log.h"

namespace cmn {
namespace {

constexpr size_t kDatedNameTail = 27;  // "YYYY-MM-DD HH_MM_SS.mmm.log"
constexpr size_t kDateLength = 10;

// Full path to size, oldest name first: the names of one log differ only in their
// fixed-width time stamps.
using FileSizes = std::map<std::wstring, uint64_t, Dir::wstring_lessy>;

template <class Filter>
FileSizes _ListFiles(const LogCleanupSettings& settings, const std::wstring& pattern) {
  Dir::List<Filter, Dir::MapContainerWrapper> list(settings.folder, pattern, Dir::AddFiles);
  FileSizes files;
  for (const auto& [path, description] : *list.container) files.emplace(path, description.size);
  return files;
}

// The day number of the opening date in a segment file name; false when the path does
// not end in a dated name.
bool _DayOfFile(const std::wstring& path, uint32_t& day) {
  if (path.size() < kDatedNameTail) return false;
  std::wstring date = path.substr(path.size() - kDatedNameTail, kDateLength);
  DateTime::UnpackedValue value;
  if (!value.SetDateFromString(date.c_str(), L'-')) return false;
  day = value.GetDateAsInteger();
  return true;
}

void _Delete(FileSizes& files, std::vector<std::wstring>& deleted) {
  auto first = files.begin();
  fs::fsys->DelFile(first->first.c_str());  // a file that stays is listed again next pass
  deleted.push_back(first->first);
  files.erase(first);
}

}  // namespace

std::wstring LogFileNamePattern(const std::wstring& name) {
  static const std::wstring kSpecial = L"\\^$.|?*+()[]{}";
  std::wstring pattern = L"^";
  for (wchar_t c : name) {
    if (kSpecial.find(c) != std::wstring::npos) pattern += L'\\';
    pattern += c;
  }
  return pattern + L"(-[0-9]+)+ ([0-9]{2}_)+[0-9]{2}\\.[0-9]{3}\\.log$";
}

std::vector<std::wstring> RunLogCleanupPass(const LogCleanupSettings& settings,
                                            const std::function<bool()>& stop,
                                            const std::function<void()>& pause) {
  std::vector<std::wstring> deleted;
  std::wstring pattern = LogFileNamePattern(settings.name);
  FileSizes files = settings.filesFilter
                        ? _ListFiles<Dir::AddByRegexFilter>(settings, pattern)
                        : _ListFiles<Dir::AddAllNamesFilter>(settings, pattern);
  uint64_t total = 0;
  for (const auto& file : files) total += file.second;

  if (settings.totalBytesLimit != 0) {
    while (!stop() && files.size() > 1 && total > settings.totalBytesLimit) {
      total -= files.begin()->second;
      _Delete(files, deleted);
      pause();
    }
  }
  if (settings.daysToKeep != 0) {
    DateTime::UnpackedValue today;
    today.SetCurrentLocalTime();
    uint32_t todayNumber = today.GetDateAsInteger();
    if (settings.daysToKeep > todayNumber) return deleted;
    uint32_t limit = todayNumber - settings.daysToKeep;
    uint32_t day = 0;
    while (!stop() && files.size() > 1 && _DayOfFile(files.begin()->first, day) && day < limit) {
      _Delete(files, deleted);
      pause();
    }
  }
  return deleted;
}

}  // namespace cmn

namespace os {

bool CThreadPool::_DoQueueUserWorkItem(void* (*start)(void*), void* argument) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, start, argument) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace os

// The log's side: queueing a pass and running it.

void CDebugLog::_QueueCleanupPass() {
  if (!_writeToDisk || _cleanupRunning.exchange(true)) return;
  auto* item = new os::CThreadPool::WorkItem<CDebugLog>{&CDebugLog::_FileCleanupPass, this};
  if (!os::CThreadPool::_DoQueueUserWorkItem(os::CThreadPool::ThreadProc<CDebugLog>, item)) {
    delete item;
    _cleanupRunning = false;
  }
}

void CDebugLog::_StartCleaner() { _QueueCleanupPass(); }

void CDebugLog::_CleanupPause() {
  std::unique_lock<std::mutex> lock(_cleanupMutex);
  _cleanupWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return _shuttingDown.load(); });
}

void CDebugLog::_FileCleanupPass() {
  if (!_shuttingDown) {
    cmn::LogCleanupSettings settings{_logFolder, _logName, _filesFilter, _totalBytesLimit,
                                     _daysToKeep};
    cmn::RunLogCleanupPass(
        settings, [this] { return _shuttingDown.load(); }, [this] { _CleanupPause(); });
  }
  // The last access to the log: the destructor waits for it.
  _cleanupRunning = false;
}
