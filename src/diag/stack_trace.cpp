#include "diag/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/signals.h"
#include "diag/environment.h"

const int TraceSignals[6] = {SIGILL, SIGTRAP, SIGBUS, SIGSEGV, SIGFPE, SIGABRT};
const int IgnoreSignals[8] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGURG, SIGALRM};

namespace {

constexpr int kMaxFrames = 128;

// The handler must not take the environment's lock: the faulting thread may hold it.
// The pointer is read as it stands; the environment outlives every running thread.
IEnvironment* _EnvironmentNoLock() { return Environment::_ShPtEnvironment.load(); }

std::shared_ptr<IDebugLog> _ProcessLogNoLock() {
  IEnvironment* env = _EnvironmentNoLock();
  return env ? env->DebugLog() : nullptr;
}

void _FormatFrame(char (&line)[1024], int number, void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0) {
    std::snprintf(line, sizeof line, "%-3d %*p \n", number, 18, address);
    return;
  }
  // Without a symbol, name the object and count from its load address.
  const char* name = info.dli_sname ? info.dli_sname : (info.dli_fname ? info.dli_fname : "");
  const void* base = info.dli_sname ? info.dli_saddr : info.dli_fbase;
  int status = -1;
  char* demangled = info.dli_sname ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
  const ptrdiff_t offset = static_cast<const char*>(address) - static_cast<const char*>(base);
  std::snprintf(line, sizeof line, "%-3d %*p %s + %zd\n", number, 18, address,
                status == 0 && demangled ? demangled : name, offset);
  std::free(demangled);
}

}  // namespace

std::string ProcessDumper_LINUX::Backtrace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::string out;
  if (count < 2) return out;
  for (int i = 1; i < count; ++i) {
    char line[1024];
    _FormatFrame(line, i, frames[i]);
    out += line;
  }
  if (count == kMaxFrames) out += "[truncated]\n";
  return out;
}

std::shared_ptr<IStackTraceLogger> IStackTraceLogger::Create() {
  return std::make_shared<StackTraceLogger>();
}

void StackTraceLogger::Backtrace() {
  std::shared_ptr<IDebugLog> log = _ProcessLogNoLock();
  if (!log) return;
  const std::string text = _dumper.Backtrace();
  log->LogRecordDirect(text.data(), text.size());
}

void StackTraceLogger::InstallAlternateStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // Room for the unwinder and the demangler; kept for the thread's whole life.
  const size_t size = std::max<size_t>(256 * 1024, SIGSTKSZ);
  stack_t stack{};
  stack.ss_sp = std::malloc(size);
  if (!stack.ss_sp) return;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) std::free(stack.ss_sp);
}

void StackTraceLogger::Init() {
  InstallAlternateStack();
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

void on_exit_action(int signal, siginfo_t* info, void*) {
  char text[256];
  const int length = std::snprintf(
      text, sizeof text,
      "Have been received terminating SIGNAL:%s, PID:%d, SELF PID:%d, UID:%u, ERROR:%d, CODE:%d, "
      "on thread:%lx",
      os::GetSignalName(signal), static_cast<int>(info->si_pid), static_cast<int>(getpid()),
      static_cast<unsigned>(info->si_uid), info->si_errno, info->si_code,
      static_cast<long>(syscall(SYS_gettid)));
  if (IEnvironment* env = _EnvironmentNoLock()) {
    if (std::shared_ptr<IDebugLog> log = env->DebugLog()) {
      log->LogRecordDirect(text, static_cast<size_t>(std::min<int>(length, sizeof text - 1)));
    }
    if (std::shared_ptr<IStackTraceLogger> logger = env->StackTraceLogger()) logger->Backtrace();
  }
  unsubscribe();
  std::abort();  // restores the default action of an ignored SIGABRT
}
