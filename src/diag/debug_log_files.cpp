// Log files, the change of file, the writer thread, direct mode and shutdown of CDebugLog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cwchar>
#include <thread>

#include "base/build_info.h"
#include "base/calendar_time.h"
#include "base/intconvs.h"
#include "base/thread.h"
#include "diag/c_debug_log.h"
#include "diag/internal/log_text.h"
#include "diag/internal/signal_safe_text.h"

namespace {

constexpr size_t kParameterLineLimit = 511;
constexpr size_t kPendingLimit = 64 * 1024;  // bytes the writer gathers before one write()
constexpr int kNameTries = 1000;              // file names tried when the first one is taken
constexpr size_t kBatchTarget = 256;          // records per pass that need no gathering pause
constexpr auto kGatherTime = std::chrono::microseconds(200);
constexpr size_t kSpareLimit = 4096;     // record strings kept for reuse
constexpr size_t kSpareCapacity = 2048;  // a longer record's string is not kept

const wchar_t kBuildBanner[] = L"------------------------<<< BUILD VER >>>------------------------";
const wchar_t kParametersBanner[] =
    L"----------------------<<< LOG PARAMETERS >>>---------------------";
const wchar_t kBeginBanner[] = L"------------------------<<< BEGIN LOG >>>------------------------";
const wchar_t kEndLine[] = L"-------------------------<<< END LOG >>>-------------------------";

// The text up to its first NUL.
std::wstring _UpToNul(const std::wstring& text) { return text.substr(0, text.find(L'\0')); }

}  // namespace

CDebugLog::~CDebugLog() {
  _shuttingDown = true;
  { std::lock_guard<std::mutex> lock(_cleanupMutex); }
  _cleanupWake.notify_all();

  if (!_directMode) {
    {
      std::lock_guard<std::mutex> lock(_queueMutex);
      _stopRequest = true;
    }
    _wakeUp.notify_all();
    // The writer writes out the whole queue and closes the file before it ends.
    if (_writer.joinable()) _writer.join();
  } else if (_writeToDisk) {
    std::lock_guard<std::mutex> lock(_queueMutex);
    _CloseLog();
  }
  // Clearing the flag is the last thing a pass does with this log: waiting for it in
  // both modes keeps a pass from outliving the log.
  while (_cleanupRunning.load()) os::MyThread::Sleep(1);
}

void CDebugLog::_WritingThreadBody() {
  if (_writeToDisk) {
    _OpenLog();
    _QueueCleanupPass();
  }
  std::vector<std::wstring> batch;
  std::vector<std::wstring> recycled;
  std::unique_lock<std::mutex> lock(_queueMutex);
  for (;;) {
    while (!_queue.empty()) {
      batch.swap(_queue);
      if (_spare.empty()) _spare.swap(recycled);
      bool stopping = _stopRequest;
      lock.unlock();
      _WriteBatch(batch);
      size_t count = batch.size();
      for (auto& record : batch) {
        if (recycled.size() < kSpareLimit && record.capacity() <= kSpareCapacity) {
          recycled.push_back(std::move(record));
        }
      }
      batch.clear();
      // Taking records one by one makes the writers and this thread fight over the
      // queue: after a small batch, let the next records gather first.
      if (count < kBatchTarget && !stopping) std::this_thread::sleep_for(kGatherTime);
      lock.lock();
      _handledCount += count;
      _drained.notify_all();
    }
    if (_stopRequest) break;
    _wakeUp.wait_for(lock, std::chrono::seconds(1), [this] {
      return !_queue.empty() || _stopRequest || _nextFileRequested.load();
    });
    if (_nextFileRequested && _queue.empty()) {
      lock.unlock();
      _CheckSizeAndReopenLog();
      lock.lock();
    }
  }
  lock.unlock();
  if (_writeToDisk) _CloseLog();
  lock.lock();
  _writerRunning = false;
  _drained.notify_all();
}

void CDebugLog::_WriteBatch(const std::vector<std::wstring>& batch) {
  for (const auto& record : batch) {
    _GiveToSniffer(record);
    if (!_writeToDisk) continue;
    if (_fd.load() >= 0) {
      _pending += cmn::LogTextToUtf8(record);
      _pendingEnds.push_back(_pending.size());
    }
    if (_ChangeOfFileDue()) {
      _FlushPending();
      _CheckSizeAndReopenLog();
    } else if (_pending.size() >= kPendingLimit) {
      _FlushPending();
    }
  }
  _FlushPending();
}

void CDebugLog::_DoLogRoutine(const std::wstring& record) {
  _GiveToSniffer(record);
  if (!_writeToDisk) return;
  if (!_checkAfterWrite) _CheckSizeAndReopenLog();
  _WriteLog(record);
  if (_checkAfterWrite) _CheckSizeAndReopenLog();
}

void CDebugLog::Flush() {
  std::unique_lock<std::mutex> lock(_queueMutex);
  uint64_t target = _queuedCount;
  _wakeUp.notify_one();
  _drained.wait(lock, [&] { return _handledCount >= target || !_writerRunning.load(); });
}

std::wstring CDebugLog::ProceedToWriteNextLogFile() {
  std::lock_guard<std::mutex> lock(_queueMutex);
  std::wstring path = GetCurrentLogFilePath();
  if (!_nextFileRequested.exchange(true)) _wakeUp.notify_one();
  return path;
}

std::wstring CDebugLog::GetCurrentLogFilePath() {
  std::lock_guard<std::mutex> lock(_pathMutex);
  return _currentPath;
}

void CDebugLog::_SetCurrentPath(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(_pathMutex);
  _currentPath = path;
}

bool CDebugLog::_ChangeOfFileDue() const {
  if (_reopening) return false;
  return _nextFileRequested.load() ||
         (_segmented && _bytesWritten.load() + _pending.size() > _segmentSize);
}

void CDebugLog::_CheckSizeAndReopenLog() {
  if (!_ChangeOfFileDue()) return;
  if (!_writeToDisk) {  // no files: a request for the next one has nothing to do
    _nextFileRequested = false;
    return;
  }
  _reopening = true;
  _CloseLog();
  _OpenLog();
  _QueueCleanupPass();
  _nextFileRequested = false;
  _reopening = false;
}

std::wstring CDebugLog::_MakeLogFilePath(const DateTime::UnpackedValue& opened) const {
  std::wstring path = _logFolder;
  if (!path.empty() && path.back() != L'/') path += L'/';
  path += _logName;
  if (!_segmented) return path + L".log";
  wchar_t stamp[24];
  opened.FormatDateTime(stamp, L'-', L'_', L' ');
  return path + L"-" + stamp + L".log";
}

void CDebugLog::_OpenLog() {
  // A segmented file is never opened over an existing one: when the name of this
  // millisecond is taken (two files opened within it), the next millisecond is tried.
  DateTime::UnpackedValue opened;
  opened.SetCurrentLocalTime();
  cmn::RefreshLocalTimeOffset();  // for direct records from a fatal-signal handler
  _lineEndOwed = 0;  // a line torn in the last file stays there
  for (int tries = 1;; ++tries) {
    _SetCurrentPath(_MakeLogFilePath(opened));
    if (_OpenFile()) break;
    if (!_segmented || errno != EEXIST || tries >= kNameTries) return;
    opened.SetTotalMillisecondsFromInteger(opened.GetTotalMillisecondsAsInteger() + 1);
  }
  _FormatAndWriteLog(kBuildBanner);
  _FormatAndWriteLog(build::wversion_string);
  _FormatAndWriteLog(kParametersBanner);
  _FormatAndWriteLogParameter(L"App Folder Path : ", _appFolder);
  _FormatAndWriteLogParameter(L"Log Folder Path : ", _logFolder);
  _FormatAndWriteLogParameter(L"Debug Log Name  : ", _logName);
  _FormatAndWriteLogParInt32u(L"Logger severity level      : ", static_cast<uint32_t>(_level.load()));
  _FormatAndWriteLogParInt32u(L"Max days to keep files     : ", _daysToKeep);
  _FormatAndWriteLogParInt64u(L"Max total bytes in files   : ", _totalBytesLimit);
  _FormatAndWriteLogParInt64u(L"Max bytes per log file     : ", _segmentSize);
  _FormatAndWriteLogParInt32u(L"Max log records per minute : ", _entriesPerMinute.load());
  _FormatAndWriteLog(kBeginBanner);
  if (_openingText) {
    std::wstring opening = _openingText();
    if (!opening.empty()) {
      opening = _UpToNul(opening);
      _FormatAndWriteLog(opening.data(), opening.size());
    }
  }
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(_callbacksMutex);
    callbacks = _logOpenCallbacks;
  }
  for (const auto& callback : callbacks) {
    if (callback) callback();
  }
}

bool CDebugLog::_OpenFile() {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (_segmented) flags |= O_EXCL;
  std::string path = cmn::LogTextToUtf8(GetCurrentLogFilePath());
  int fd = ::open(path.c_str(), flags, _fileMode);
  if (fd < 0) {
    _bytesWritten = 0;
    _fd = -1;
    return false;
  }
  off_t end = ::lseek(fd, 0, SEEK_END);
  _bytesWritten = end > 0 ? static_cast<uint64_t>(end) : 0;
  _fd = fd;
  return true;
}

void CDebugLog::_CloseLog() {
  int fd = _fd.load();
  if (fd < 0) return;
  if (_closingText) {
    std::wstring closing = _UpToNul(_closingText());
    _FormatAndWriteLog(closing.data(), closing.size());
  }
  _FormatAndWriteLog(kEndLine);
  ::fsync(fd);
  _fd = -1;
  ::close(fd);
  _SetCurrentPath(std::wstring());
}

void CDebugLog::_WriteLog(const std::wstring& record) {
  std::string bytes = cmn::LogTextToUtf8(record);
  _DoWriteFile(bytes.data(), bytes.size());
}

void CDebugLog::_FlushPending() {
  if (!_pending.empty()) {
    _WriteRecords(_pending.data(), _pending.size(), _pendingEnds.data(), _pendingEnds.size());
  }
  _pending.clear();
  _pendingEnds.clear();
}

void CDebugLog::_DoWriteFile(const char* data, size_t size) {
  const size_t end = size;
  _WriteRecords(data, size, &end, 1);
}

// Records in a row, ends[i] the end of record i. Goes on after short writes; a failed write
// loses the rest of the record it failed in, and the next record is tried again, so that a full
// disk costs the records that found no room and writing resumes when room returns.
void CDebugLog::_WriteRecords(const char* data, size_t size, const size_t* ends, size_t count) {
  const int fd = _fd.load();
  if (fd < 0) return;
  size_t at = 0;
  size_t record = 0;
  while (at < size) {
    const size_t recordStart = record == 0 ? 0 : ends[record - 1];
    if (at == recordStart && !_EndTornLine(fd)) {
      at = ends[record++];  // no room even for the line end: this record is lost too
      continue;
    }
    at += _WriteSome(fd, data + at, size - at);
    if (at >= size) break;
    while (record < count && ends[record] <= at) ++record;
    if (record >= count) break;
    // A record cut short gets its line end before the next record.
    if (at > (record == 0 ? 0 : ends[record - 1])) _lineEndOwed = 2;
    at = ends[record++];
  }
}

// write() until all is written or a write fails; returns the bytes written.
size_t CDebugLog::_WriteSome(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  _bytesWritten += done;
  return done;
}

// Writes the line end that a record cut short still owes; false when it could not.
bool CDebugLog::_EndTornLine(int fd) {
  if (_lineEndOwed == 0) return true;
  const char* lineEnd = "\r\n";
  _lineEndOwed -= _WriteSome(fd, lineEnd + 2 - _lineEndOwed, _lineEndOwed);
  return _lineEndOwed == 0;
}

void CDebugLog::_FormatAndWriteLog(const wchar_t* text, size_t length) {
  std::wstring record;
  _FormatRecord(record, text, length);
  _WriteLog(record);
}

void CDebugLog::_FormatAndWriteLog(const wchar_t* text) { _FormatAndWriteLog(text, std::wcslen(text)); }

void CDebugLog::_FormatAndWriteLogParameter(const std::wstring& label, const std::wstring& value) {
  std::wstring line = label.substr(0, kParameterLineLimit);
  line += value.substr(0, kParameterLineLimit - line.size());
  _FormatAndWriteLog(line.data(), line.size());
}

void CDebugLog::_FormatAndWriteLogParInt32u(const std::wstring& label, uint32_t value) {
  wchar_t digits[11];
  cmn::uint2ch(static_cast<unsigned int>(value), digits);
  _FormatAndWriteLogParameter(label, digits);
}

void CDebugLog::_FormatAndWriteLogParInt64u(const std::wstring& label, uint64_t value) {
  wchar_t digits[21];
  cmn::uint2ch(static_cast<unsigned long>(value), digits);
  _FormatAndWriteLogParameter(label, digits);
}
