// debug_log_cleanup.h
//
// Removal of old debug-log files: a pass deletes the oldest files of a log while their
// total size is above a limit, then while the date in their names is older than the days
// to keep. The newest file is never deleted. The log runs each pass on a thread of its own
// through os::CThreadPool.
//
//   cmn::LogCleanupSettings s{folder, L"mytool", true, 30 << 20, 30};
//   cmn::RunLogCleanupPass(s, [] { return false; }, [] {});
//
// A pass shares nothing with other threads but the stop test it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cmn {

struct LogCleanupSettings {
  std::wstring folder;         // the log folder, without a trailing slash
  std::wstring name;           // the log name
  bool filesFilter = true;     // only the log's own segment files count
  uint64_t totalBytesLimit = 0;  // 0: no size limit
  uint32_t daysToKeep = 0;       // 0: no age limit
};

// The full-match pattern of the segment files of a log: "<name>-YYYY-MM-DD HH_MM_SS.mmm.log".
// The name is escaped, so that characters such as "(" or "." in it stand for themselves.
std::wstring LogFileNamePattern(const std::wstring& name);

// One pass over the folder. stop() is asked before each deletion, pause() runs after each.
// Returns the paths it deleted (or tried to), oldest first.
std::vector<std::wstring> RunLogCleanupPass(const LogCleanupSettings& settings,
                                            const std::function<bool()>& stop,
                                            const std::function<void()>& pause);

}  // namespace cmn

namespace os {

// Starts each work item on a new detached thread; there is no pool of threads.
class CThreadPool {
 public:
  template <class T>
  struct WorkItem {
    void (T::*method)();
    T* object;
  };

  // True when the thread was created.
  static bool _DoQueueUserWorkItem(void* (*start)(void*), void* argument);

  // Thread entry for a WorkItem<T> allocated with new: runs it and deletes it.
  template <class T>
  static void* ThreadProc(void* item) {
    auto* work = static_cast<WorkItem<T>*>(item);
    (work->object->*work->method)();
    delete work;
    return nullptr;
  }
};

}  // namespace os
