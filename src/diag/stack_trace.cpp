#include "diag/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/signals.h"
#include "diag/environment.h"
#include "diag/internal/signal_safe_text.h"

const int TraceSignals[6] = {SIGILL, SIGTRAP, SIGBUS, SIGSEGV, SIGFPE, SIGABRT};
const int IgnoreSignals[8] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGURG, SIGALRM};

namespace {

constexpr int kMaxFrames = 128;
constexpr size_t kLineBytes = 1024;  // a longer frame line is cut to 1023 bytes
constexpr unsigned kHandlerSeconds = 3;  // a handler that still blocks ends by SIGALRM after this

// The handler must not take the environment's lock: the faulting thread may hold it.
// The pointer is read as it stands; the environment outlives every running thread.
IEnvironment* _EnvironmentNoLock() { return Environment::_ShPtEnvironment.load(); }

std::shared_ptr<IDebugLog> _ProcessLogNoLock() {
  IEnvironment* env = _EnvironmentNoLock();
  return env ? env->DebugLog() : nullptr;
}

// One frame line, "%-3d %*p %s + %zd\n" with width 18, or "%-3d %*p \n" without an object,
// formatted by hand into a fixed buffer. The name is demangled only outside signal handlers:
// the demangler allocates.
void _FormatFrame(cmn::FixedText& line, int number, void* address, bool demangle) {
  const size_t before = line.Size();
  line.AddDecimal(number);
  line.AddSpaces(before + 3 > line.Size() ? before + 3 - line.Size() : 0);
  line.Add(" ");
  char pointer[24];
  cmn::FixedText hex(pointer, sizeof pointer);
  hex.Add("0x");
  hex.AddHex(reinterpret_cast<uintptr_t>(address));
  line.AddSpaces(hex.Size() < 18 ? 18 - hex.Size() : 0);
  line.Add(pointer, hex.Size());
  Dl_info info;
  if (dladdr(address, &info) == 0) {
    line.Add(" \n");
    return;
  }
  // Without a symbol, name the object and count from its load address.
  const char* name = info.dli_sname ? info.dli_sname : (info.dli_fname ? info.dli_fname : "");
  const void* base = info.dli_sname ? info.dli_saddr : info.dli_fbase;
  int status = -1;
  char* demangled =
      demangle && info.dli_sname ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
  line.Add(" ");
  line.Add(status == 0 && demangled ? demangled : name);
  std::free(demangled);
  line.Add(" + ");
  line.AddDecimal(static_cast<const char*>(address) - static_cast<const char*>(base));
  line.Add("\n");
}

// The calling thread's stack below the caller into out; returns the length. Inlined, so that
// the first frame left out is the caller's own.
[[gnu::always_inline]] inline size_t _FormatBacktrace(char* out, size_t capacity, bool demangle) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  if (count < 2 || capacity == 0) return 0;
  size_t used = 0;
  for (int i = 1; i < count; ++i) {
    char line[kLineBytes];
    cmn::FixedText text(line, sizeof line);
    _FormatFrame(text, i, frames[i], demangle);
    cmn::FixedText rest(out + used, capacity - used);
    rest.Add(line, text.Size());
    used += rest.Size();
  }
  if (count == kMaxFrames) {
    cmn::FixedText rest(out + used, capacity - used);
    rest.Add("[truncated]\n");
    used += rest.Size();
  }
  return used;
}

// Room for every frame line and the mark; one report at a time (see on_exit_action).
char g_traceText[kMaxFrames * kLineBytes + 16];
std::atomic_flag g_traceBusy = ATOMIC_FLAG_INIT;

}  // namespace

std::string ProcessDumper_LINUX::Backtrace() {
  std::string out(kMaxFrames * kLineBytes + 16, '\0');
  out.resize(_FormatBacktrace(out.data(), out.size(), true));
  return out;
}

std::shared_ptr<IStackTraceLogger> IStackTraceLogger::Create() {
  return std::make_shared<StackTraceLogger>();
}

// Called from the fatal-signal handler: a static buffer, no demangling, no heap.
void StackTraceLogger::Backtrace() {
  std::shared_ptr<IDebugLog> log = _ProcessLogNoLock();
  if (!log || g_traceBusy.test_and_set()) return;
  const size_t length = _FormatBacktrace(g_traceText, sizeof g_traceText, false);
  log->LogRecordDirect(g_traceText, length);
  g_traceBusy.clear();
}

void StackTraceLogger::InstallAlternateStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // Room for the unwinder and the frame lines; kept for the thread's whole life.
  const size_t size = std::max<size_t>(256 * 1024, SIGSTKSZ);
  stack_t stack{};
  stack.ss_sp = std::malloc(size);
  if (!stack.ss_sp) return;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) std::free(stack.ss_sp);
}

void StackTraceLogger::Init() {
  InstallAlternateStack();
  cmn::RefreshLocalTimeOffset();
  // The first backtrace() loads the unwinder; do it now rather than inside a fault.
  void* frame[1];
  ::backtrace(frame, 1);
  for (int signal : TraceSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = &on_exit_action;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(signal, &action, nullptr);
  }
  for (int signal : IgnoreSignals) ::signal(signal, SIG_IGN);
}

void unsubscribe() {
  for (int signal : TraceSignals) ::signal(signal, SIG_IGN);
}

namespace {

// The last guard: should the report still block (a lock that the fault left held), the
// alarm's default action ends the process within a few seconds, so a supervisor restarts it.
void _ArmHandlerAlarm() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  ::alarm(kHandlerSeconds);
}

}  // namespace

// Only async-signal-safe steps: the heap, stdio and the time-zone lock may be held by the
// faulting thread (a corrupted heap aborts inside malloc with its lock taken).
void on_exit_action(int signal, siginfo_t* info, void*) {
  _ArmHandlerAlarm();
  static std::atomic<bool> reporting{false};
  if (reporting.exchange(true)) {
    // Another fault is being reported (or this report faulted): its end or the alarm ends us.
    for (;;) ::pause();
  }
  char text[256];
  cmn::FixedText line(text, sizeof text);
  line.Add("Have been received terminating SIGNAL:");
  line.Add(os::GetSignalName(signal));
  line.Add(", PID:");
  line.AddDecimal(info->si_pid);
  line.Add(", SELF PID:");
  line.AddDecimal(getpid());
  line.Add(", UID:");
  line.AddUnsigned(static_cast<unsigned>(info->si_uid));
  line.Add(", ERROR:");
  line.AddDecimal(info->si_errno);
  line.Add(", CODE:");
  line.AddDecimal(info->si_code);
  line.Add(", on thread:");
  line.AddHex(static_cast<unsigned long>(syscall(SYS_gettid)));
  if (IEnvironment* env = _EnvironmentNoLock()) {
    if (std::shared_ptr<IDebugLog> log = env->DebugLog()) log->LogRecordDirect(text, line.Size());
    if (std::shared_ptr<IStackTraceLogger> logger = env->StackTraceLogger()) logger->Backtrace();
  }
  unsubscribe();
  std::abort();  // restores the default action of an ignored SIGABRT
}
