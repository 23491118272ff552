// Construction, record format, queueing and the per-minute cap of CDebugLog.
#include "diag/c_debug_log.h"

#include <execinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <system_error>

#include "base/calendar_time.h"
#include "base/file_path.h"
#include "base/intconvs.h"
#include "base/string_format.h"
#include "base/thread.h"
#include "base/utfconv.h"
#include "diag/internal/signal_safe_text.h"

namespace {

// Turns caller text into log records and hands them on. LogRecord builds a line of prefix, text
// and CR LF in a buffer of the calling thread, then takes the queue mutex to apply the per-minute
// cap and to queue the line for the writer thread, or in direct mode to write it at once. Narrow
// text is widened first and follows the same path. LogRecordDirect bypasses queue, mutex and cap
// and writes straight to the open descriptor. Constructors must fill in the settings before they
// start the writer or open the file.
constexpr size_t kPrefixLength = 37;  // "YYYY/MM/DD HH:MM:SS.mmm @ 0000ABCD @ "
constexpr int kMaxFrames = 256;

// The kernel id of the calling thread, read once per thread.
long _CurrentThreadId() {
  thread_local const long id = os::MyThread::GetCurId();
  return id;
}

// Writes the record prefix into out (room for kPrefixLength + 1 characters) and returns
// the number of characters written.
template <typename Char>
size_t _WritePrefix(Char* out, bool timeLogging, bool threadIdLogging) {
  // With both parts on, the length is 23 for date and time, 3 for the separator, 8 hex digits and
  // 3 more, which is kPrefixLength. Changing the format means changing that constant, which sizes
  // the callers' stack buffers.
  Char* p = out;
  if (timeLogging) {
    DateTime::UnpackedValue now;
    now.SetCurrentLocalTime();
    p = now.FormatDateTime(p, '/', ':', ' ');
    for (const char* s = " @ "; *s; ++s) *p++ = static_cast<Char>(*s);
  }
  if (threadIdLogging) {
    cmn::int2hex(static_cast<unsigned>(_CurrentThreadId()), p);
    p += 8;
    for (const char* s = " @ "; *s; ++s) *p++ = static_cast<Char>(*s);
  }
  return static_cast<size_t>(p - out);
}

// The prefix of a direct record: the same text as _WritePrefix without localtime_r, whose lock
// a faulting thread may hold.
size_t _WritePrefixNoLock(char* out, bool timeLogging, bool threadIdLogging) {
  char* p = out;
  if (timeLogging) {
    cmn::FormatLocalTimeNoLock(p);
    // The date and time text is 23 characters long, and p has to be moved past it by hand here.
    p += 23;
    for (const char* s = " @ "; *s; ++s) *p++ = *s;
  }
  if (threadIdLogging) {
    cmn::int2hex(static_cast<unsigned>(_CurrentThreadId()), p);
    p += 8;
    for (const char* s = " @ "; *s; ++s) *p++ = *s;
  }
  return static_cast<size_t>(p - out);
}

// UTF-8 that the conversion refuses still gives a record: each byte outside ASCII
// becomes U+FFFD, so that a diagnostic line is never lost to its own encoding.
std::wstring _Utf8ToWide(const char* text, size_t length) {
  std::string bytes(text, length);
  try {
    return text::UTF8_UTF16(bytes);
  } catch (const std::range_error&) {
    // The whole text is redone byte by byte, so a valid two-byte letter elsewhere in it also
    // becomes two U+FFFD.
    std::wstring out;
    out.reserve(length);
    for (unsigned char c : bytes) out += c < 0x80 ? static_cast<wchar_t>(c) : L'\xFFFD';
    return out;
  }
}

}  // namespace

std::shared_ptr<IDebugLog> IDebugLog::Create(const wchar_t* name) {
  return std::make_shared<CDebugLog>(name);
}

std::shared_ptr<IDebugLog> IDebugLog::Create(const IDebugLog::CreateParameters& parameters) {
  return std::make_shared<CDebugLog>(parameters);
}

CDebugLog::CDebugLog(const wchar_t* name)
    : CDebugLog(name, fs::GetFileParentPathW(fs::GetRunningModuleNameW(true, false, 0)),
                L"/var/log/") {}

CDebugLog::CDebugLog(const wchar_t* name, const std::wstring& appFolder,
                     const std::wstring& defaultLogFolder) {
  _InitCommon();
  _appFolder = appFolder;
  _defaultLogFolder = defaultLogFolder;
  if (name && *name) _logName = name;
  else _logName = fs::GetRunningModuleNameW(false, true, 0);
  // Reading the settings needs the folders and the name set above. The writer starts last because
  // it uses these members without further setup.
  _ReadLogSettings();
  _StartWritingThread();
}

CDebugLog::CDebugLog(const IDebugLog::CreateParameters& parameters) {
  _InitCommon();
  _appFolder = fs::GetFileParentPathW(fs::GetRunningModuleNameW(true, false, 0));
  _InitFromParameters(parameters);
  // A direct log has no writer thread: the file is opened here, on the constructing thread, and
  // records are later written by whichever thread logs them.
  if (_directMode) {
    if (_writeToDisk) _OpenLog();
  } else {
    _StartWritingThread();
  }
}

void CDebugLog::_InitCommon() {
  // Continuation lines of a multi-line record are indented by the full prefix width, so they line
  // up under the text when both time and thread id are logged.
  NewLine = L"\r\n" + std::wstring(kPrefixLength, L' ');
  // The first minute number that opens a new window: at 125 seconds the current minute is 2, so
  // the count restarts from minute 3, at 180 seconds.
  _nextMinute = static_cast<uint64_t>(_Now()) / 60 + 1;
  // Records name clients' keys and data: the operators' group may read them, others not.
  _fileMode = 0640;
}

void CDebugLog::_InitFromParameters(const IDebugLog::CreateParameters& p) {
  _logFolder = p.logFolder;
  _logName = p.logName.empty() ? fs::GetRunningModuleNameW(false, true, 0) : p.logName;
  _segmentSize = p.segmentSize;
  // A segment size of 0 means one unsegmented file.
  _segmented = p.segmentSize != 0;
  _totalBytesLimit = p.totalBytesLimit;
  _daysToKeep = p.daysToKeep;
  _fileMode = p.fileMode;
  _level = p.level;
  _timeLogging = p.timeLogging;
  _threadIdLogging = p.threadIdLogging;
  _filesFilter = p.filesFilter;
  _entriesPerMinute = p.entriesPerMinute;
  _writeToDisk = p.writeToDisk;
  _stackDumpInDebug = p.stackDumpInDebug;
  _directMode = p.directMode;
  // The caller's choice counts only in direct mode; a queued log has the check on.
  _checkAfterWrite = p.directMode ? p.checkAfterWrite : true;
  if (p.logOpenCallback) _logOpenCallbacks.push_back(p.logOpenCallback);
  _openingText = p.openingText;
  _closingText = p.closingText;
  _CheckAndMakeFolderName();
  fs::EnsureNormalizedFilePath(_logFolder);
  fs::EnsureNoTrailingSlash(_logFolder);
}

void CDebugLog::_StartWritingThread() {
  // Set before the start, so that a destructor that runs first still waits for the writer.
  _writerRunning = true;
  try {
    _writer = std::thread(&CDebugLog::_WritingThreadBody, this);
  } catch (const std::system_error&) {
    // If no thread can be started, the constructor still succeeds, and the flag records that there
    // is no writer to wait for.
    _writerRunning = false;
  }
}

// Reads _wallClock, so once the log is shared the caller must hold the queue mutex.
time_t CDebugLog::_Now() const { return _wallClock ? _wallClock() : ::time(nullptr); }

void CDebugLog::SetWallClock(std::function<time_t()> clock) {
  std::lock_guard<std::mutex> lock(_queueMutex);
  _wallClock = std::move(clock);
  // The window restarts on the new clock. Otherwise a test clock starting near 0 would stay below
  // a _nextMinute taken from real time, and the count would not be reset.
  _recordsThisMinute = 0;
  _nextMinute = static_cast<uint64_t>(_Now()) / 60 + 1;
}

int CDebugLog::SetLogLevel(int level) { return _level.exchange(level); }
int CDebugLog::GetLogLevel() const { return _level.load(); }

unsigned CDebugLog::SetEntriesPerMinLimit(unsigned limit) {
  unsigned previous = _entriesPerMinute.exchange(limit);
  if (limit != 0) {
    std::lock_guard<std::mutex> lock(_queueMutex);
    // Counting restarts with the new limit. If 900 records were already counted and the limit fell
    // to 500, the equality test in LogRecord would be missed and records would be dropped without
    // the suspension notice.
    _recordsThisMinute = 0;
    _nextMinute = static_cast<uint64_t>(_Now()) / 60 + 1;
  }
  return previous;
}

unsigned CDebugLog::GetEntriesPerMinLimit() const { return _entriesPerMinute.load(); }

bool CDebugLog::StackDumpInDebugEnabled() { return _stackDumpInDebug; }

template <typename Char>
void CDebugLog::_FormatRecord(std::basic_string<Char>& out, const Char* text, size_t length) const {
  out.clear();
  // The spare 200 characters cover the prefix and CR LF, at most 39, so the appends below cause no
  // second allocation.
  out.reserve(length > 800 ? length + 200 : 1000);
  Char prefix[kPrefixLength + 1];
  out.append(prefix, _WritePrefix(prefix, _timeLogging, _threadIdLogging));
  if (text) out.append(text, length);
  out += static_cast<Char>('\r');
  out += static_cast<Char>('\n');
}

size_t CDebugLog::_RemoveTrailingNulls(const wchar_t* text, size_t length) {
  size_t removed = 0;
  while (removed < length && text[length - 1 - removed] == L'\0') ++removed;
  return removed;
}

void CDebugLog::LogRecord(const wchar_t* text, size_t length) {
  if (!text || length == 0) return;
  // Callers may count the terminator in the length: "abc" passed with length 4 is logged as 3
  // characters, and text made only of nulls gives no record.
  length -= _RemoveTrailingNulls(text, length);
  if (length == 0) return;
  // Formatted outside the lock into a buffer of this thread's; the queue gets a copy in a
  // string the writer has handed back, so that a record costs no allocation.
  thread_local std::wstring record;
  _FormatRecord(record, text, length);

  std::lock_guard<std::mutex> lock(_queueMutex);
  unsigned limit = _entriesPerMinute.load();
  if (limit != 0) {
    auto minute = static_cast<uint64_t>(_Now()) / 60;
    if (minute >= _nextMinute) {
      _recordsThisMinute = 0;
      _nextMinute = minute + 1;
    }
    // Dropped silently, since the notice was queued when the limit was reached.
    if (_recordsThisMinute >= limit) return;
  }
  if (_directMode) {
    // Written while the queue mutex is held, which keeps the records of different threads from
    // mixing.
    _DoLogRoutine(record);
    return;
  }
  // The writer waits only on an empty queue, so only the first record wakes it.
  bool wake = _queue.empty();
  _QueueCopyLocked(record);
  // With a limit of 3, the third record is queued and the notice right after it; the fourth is
  // dropped until the next minute. The notice itself is not counted.
  if (limit != 0 && ++_recordsThisMinute == limit) {
    std::wstring suspended;
    _FormatRecord(suspended, kSuspendedText, std::wcslen(kSuspendedText));
    _QueueLocked(std::move(suspended));
  }
  if (wake) _wakeUp.notify_one();
}

// The caller holds the queue mutex, so the queue and _queuedCount change together.
void CDebugLog::_QueueLocked(std::wstring&& record) {
  _queue.push_back(std::move(record));
  ++_queuedCount;
}

void CDebugLog::_QueueCopyLocked(const std::wstring& record) {
  std::wstring slot;
  if (!_spare.empty()) {
    slot = std::move(_spare.back());
    _spare.pop_back();
  }
  // Assigning into a recycled string reuses its capacity; with no spare left, the slot starts
  // empty and may allocate.
  slot.assign(record);
  _QueueLocked(std::move(slot));
}

void CDebugLog::LogRecord(const wchar_t* text) {
  if (text) LogRecord(text, std::wcslen(text));
}

void CDebugLog::LogRecord(const std::wstring& text) { LogRecord(text.data(), text.size()); }

void CDebugLog::LogRecord(const char* text) {
  if (text) LogRecord(text, std::strlen(text));
}

void CDebugLog::LogRecord(const char* text, size_t length) {
  if (!text || length == 0) return;
  std::wstring wide = _Utf8ToWide(text, length);
  LogRecord(wide.data(), wide.size());
}

void CDebugLog::LogRecord(const std::string& text) { LogRecord(text.data(), text.size()); }

void CDebugLog::LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) {
  LogRecord(wstring_format(L"ID=%ls SUB_ID=%ls MSG=%ls", id, subId, message));
}

// Makes one record of the text and one for each frame. All are formatted before the lock is taken,
// then added under a single lock, so that no other thread's record falls between them.
void CDebugLog::LogBacktrace(const wchar_t* text, size_t length) {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, count);

  std::vector<std::wstring> records(1);
  _FormatRecord(records[0], text, length);
  // When the symbols can't be allocated the pointer is null, and only the text record is logged.
  for (int i = 0; symbols && i < count; ++i) {
    std::wstring frame = _Utf8ToWide(symbols[i], std::strlen(symbols[i]));
    records.emplace_back();
    _FormatRecord(records.back(), frame.data(), frame.size());
  }
  // The strings share one block with the array, so a single free releases them all, and a null
  // pointer is fine.
  std::free(symbols);

  // Backtraces pass the per-minute cap: they are written when something is badly wrong.
  std::lock_guard<std::mutex> lock(_queueMutex);
  for (auto& record : records) {
    if (_directMode) _DoLogRoutine(record);
    else _QueueLocked(std::move(record));
  }
  _wakeUp.notify_one();
}

void CDebugLog::LogBacktrace(const wchar_t* text) {
  if (text) LogBacktrace(text, std::wcslen(text));
}

void CDebugLog::LogBacktrace(const std::wstring& text) { LogBacktrace(text.data(), text.size()); }

void CDebugLog::LogBacktrace(const char* text) {
  if (text) LogBacktrace(text, std::strlen(text));
}

void CDebugLog::LogBacktrace(const char* text, size_t length) {
  // A null text still gives a backtrace, headed by a record with an empty message.
  std::wstring wide = text ? _Utf8ToWide(text, length) : std::wstring();
  LogBacktrace(wide.data(), wide.size());
}

void CDebugLog::LogBacktrace(const std::string& text) { LogBacktrace(text.data(), text.size()); }

void CDebugLog::LogRecordDirect(const char* text) {
  if (text) LogRecordDirect(text, std::strlen(text));
}

// Called from fatal-signal handlers: no lock and no heap, the prefix is built on the stack.
void CDebugLog::LogRecordDirect(const char* text, size_t length) {
  // Read once, so that the parts of one record all go to the same descriptor even if the log
  // changes files meanwhile.
  int fd = _fd.load();
  if (fd < 0) return;
  char prefix[kPrefixLength + 1];
  size_t prefixLength = _WritePrefixNoLock(prefix, _timeLogging, _threadIdLogging);
  char lineEnd[] = "\r\n";
  iovec parts[3] = {{prefix, prefixLength},
                    {const_cast<char*>(text ? text : ""), text ? length : 0},
                    {lineEnd, 2}};
  iovec* part = parts;
  int left = 3;
  while (left > 0) {
    ssize_t n = ::writev(fd, part, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    _bytesWritten += static_cast<uint64_t>(n);
    auto done = static_cast<size_t>(n);
    // Steps past what a short write has finished. With a 37-byte prefix and 10 bytes of text, a
    // write of 40 leaves done at 3, so the next call starts at the fourth byte of the text with 7
    // left. An empty part has length 0 and is skipped too.
    while (left > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --left;
    }
    if (left > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
}

// The template body is visible only here, so other sources that call it link against these two
// instantiations.
template void CDebugLog::_FormatRecord<wchar_t>(std::wstring&, const wchar_t*, size_t) const;
template void CDebugLog::_FormatRecord<char>(std::string&, const char*, size_t) const;
