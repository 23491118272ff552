/*
 * Gives the answers of a log without streams or files, a plain log that writes lines to stderr,
 * and the hook through which callers find the process log. ProcessDebugLog() runs the installed
 * provider or, without one, hands out the shared stderr log. There a wide record is converted to
 * UTF-8, gets its line end and goes straight to the descriptor on the caller's thread, with no
 * queue or lock. The provider pointer, level and limit are atomics, so they can be changed while
 * other threads log.
 */
#include "base/debug_log.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "base/utfconv.h"

// Defaults for logs without stream switches: a change is ignored, and false comes back as the
// previous state.
bool IDebugLog::IsLogEnabled(const std::wstring&) { return false; }
int IDebugLog::GetLogStreamState(const std::wstring&) { return 0; }
bool IDebugLog::SetLogEnabled(const std::wstring&, bool) { return false; }
bool IDebugLog::StackDumpInDebugEnabled() { return false; }
void IDebugLog::AddLogOpenCallback(std::function<void()>) {}
std::wstring IDebugLog::ProceedToWriteNextLogFile() { return {}; }
std::wstring IDebugLog::GetCurrentLogFilePath() { return {}; }

namespace {

// Code points that UTF-8 cannot carry become '?': a diagnostic line must never throw.
std::string _ToUtf8(const wchar_t* text, size_t length) {
  const std::wstring wide(text, length);
  try {
    // The whole text is tried first; a failure sends it through the slower loop below, which loses
    // just the characters that cannot be converted.
    return text::UTF16_UTF8(wide);
  } catch (const std::range_error&) {
  }
  std::string out;
  for (wchar_t c : wide) {
    try {
      out += text::UTF16_UTF8(std::wstring(1, c));
    } catch (const std::range_error&) {
      out += '?';
    }
  }
  return out;
}

void _WriteAll(const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A signal may interrupt the write before any byte is out, so it is retried. Other errors drop
    // the rest, as there is nowhere left to report them.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write() may take part of the buffer; the loop goes on from the first unwritten byte.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// One write per line, so that lines of concurrent writers do not mix.
void _WriteLine(std::string line) {
  line += '\n';
  _WriteAll(line.data(), line.size());
}

// The log of a process without an environment: plain lines on stderr.
class StderrLog final : public IDebugLog {
 public:
  // The level is kept for callers such as DbgLogRecord, which compare before they write; the
  // record methods here do not consult it.
  int SetLogLevel(int level) override { return _level.exchange(level); }
  int GetLogLevel() const override { return _level.load(); }
  unsigned SetEntriesPerMinLimit(unsigned limit) override { return _limit.exchange(limit); }
  unsigned GetEntriesPerMinLimit() const override { return _limit.load(); }

  void LogRecord(const wchar_t* text) override {
    if (text) LogRecord(text, std::wcslen(text));
  }
  // Trailing NULs are cut, so a length that counts the terminator is harmless: L"ab" with length 3
  // writes "ab". Text that ends up empty writes nothing, not even a line end.
  void LogRecord(const wchar_t* text, size_t length) override {
    while (length > 0 && text[length - 1] == L'\0') --length;
    if (length > 0) _WriteLine(_ToUtf8(text, length));
  }
  void LogRecord(const std::wstring& text) override { LogRecord(text.data(), text.size()); }
  void LogRecord(const char* text) override {
    if (text) LogRecord(text, std::strlen(text));
  }
  void LogRecord(const char* text, size_t length) override {
    while (length > 0 && text[length - 1] == '\0') --length;
    // Narrow text is passed on byte for byte, without a check that it is UTF-8.
    if (length > 0) _WriteLine(std::string(text, length));
  }
  void LogRecord(const std::string& text) override { LogRecord(text.data(), text.size()); }
  void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) override {
    LogRecord(std::wstring(L"ID=") + id + L" SUB_ID=" + subId + L" MSG=" + message);
  }

  void LogBacktrace(const wchar_t* text) override {
    // A null text skips the frames too, while an empty one gives a blank line followed by the
    // frames.
    if (text) LogBacktrace(text, std::wcslen(text));
  }
  void LogBacktrace(const wchar_t* text, size_t length) override {
    _WriteLine(_ToUtf8(text, length));
    _WriteFrames();
  }
  void LogBacktrace(const std::wstring& text) override { LogBacktrace(text.data(), text.size()); }
  void LogBacktrace(const char* text) override {
    if (text) LogBacktrace(text, std::strlen(text));
  }
  void LogBacktrace(const char* text, size_t length) override {
    _WriteLine(std::string(text, length));
    _WriteFrames();
  }
  void LogBacktrace(const std::string& text) override { LogBacktrace(text.data(), text.size()); }

  void LogRecordDirect(const char* text) override {
    if (text) LogRecordDirect(text, std::strlen(text));
  }
  // No allocation: fatal-signal handlers write here.
  void LogRecordDirect(const char* text, size_t length) override {
    _WriteAll(text, length);
    _WriteAll("\n", 1);
  }

  void SetSniffer(IDebugLogSniffer*) override {}

 private:
  static void _WriteFrames() {
    void* frames[256];
    int count = ::backtrace(frames, 256);
    // The pointers and the strings share one malloc block, so the single free below releases both.
    // On failure the record keeps its text and has no frames.
    char** symbols = ::backtrace_symbols(frames, count);
    if (!symbols) return;
    for (int i = 0; i < count; ++i) _WriteLine(symbols[i]);
    std::free(symbols);
  }

  std::atomic<int> _level{2};
  std::atomic<unsigned> _limit{0};
};

// Constant-initialized, so static constructors that log early already find null here and get the
// stderr log.
std::atomic<cmn::ProcessDebugLogProvider> g_provider{nullptr};

}  // namespace

namespace cmn {

std::shared_ptr<IDebugLog> StderrDebugLog() {
  // Never destroyed: error records may log while static objects are torn down.
  static auto* log = new std::shared_ptr<IDebugLog>(std::make_shared<StderrLog>());
  return *log;
}

std::shared_ptr<IDebugLog> ProcessDebugLog() {
  // Read once into a local: a provider removed by another thread between the test and the call
  // cannot lead to a call through null. An empty answer is returned as it is, without falling back
  // to stderr.
  ProcessDebugLogProvider provider = g_provider.load();
  return provider ? provider() : StderrDebugLog();
}

ProcessDebugLogProvider SetProcessDebugLogProvider(ProcessDebugLogProvider provider) {
  return g_provider.exchange(provider);
}

}  // namespace cmn
