/*
 * Routes process signals to registered handler objects and wraps the thread signal mask. A global
 * registry holds one handler per signal number; the OS calls one common entry function, which
 * finds the registry through the global pointer and calls the handler in the slot. Startup must
 * run before handlers can register, because without a registry the registration calls do nothing.
 * Slots and the global pointer are atomic, as a signal can arrive between any two steps. System
 * call failures in registration and mask changes are logged, not returned.
 */
#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/debug_log.h"
#include "base/intconvs.h"

namespace os {

namespace {

// Placeholder number that stands for no signal: registration and mask changes skip it.
constexpr int kNoSignal = 256;

// Indexed by the Linux signal number as used on x86 and ARM, so the order must not change.
const char* const kSignalNames[32] = {
    "*UNKNOWN*", "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",
    "SIGBUS",    "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV",   "SIGUSR2", "SIGPIPE",
    "SIGALRM",   "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
    "SIGTTIN",   "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
    "SIGWINCH",  "SIGIO",   "SIGPWR",    "SIGSYS"};

std::atomic<EnvironmentHoldProvider> g_holdProvider{nullptr};

bool _InSlotRange(int signal) { return signal > 0 && signal < NSIG; }

std::string _BracketedName(int signal) {
  // A decimal int takes at most 11 characters and the longest name 9; with two brackets and the
  // terminator that is 23.
  char buffer[24];
  return GetSignalName(signal, buffer);
}

void _LogWithBacktrace(const std::wstring& text) {
  std::shared_ptr<IDebugLog> log = cmn::ProcessDebugLog();
  if (log && log->GetLogLevel() >= 0) log->LogBacktrace(text);
}

void _ChangeMask(int how, const int* signals, unsigned count) {
  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (unsigned i = 0; i < count; ++i) {
    if (signals[i] == kNoSignal) continue;
    sigaddset(&set, signals[i]);
    any = true;
  }
  // A list holding nothing but placeholders leaves the mask alone without a system call.
  if (!any) return;
  // Affects the calling thread, and threads it starts later inherit the mask. The error code is
  // the return value, not errno.
  int rc = pthread_sigmask(how, &set, nullptr);
  if (rc != 0) {
    ErrInfo err(__func__, __FILE__, __LINE__);
    err.ApiError(static_cast<unsigned>(rc), "BlockUnblockListOfSignals(): cannot set thread signal mask");
    _LogWithBacktrace(err.GetErrorText());
  }
}

}  // namespace

const int all_quit_signal_list[3] = {SIGINT, SIGQUIT, SIGTERM};
// Leaves out 9 and 19, which cannot be blocked, and 4, 5, 7, 8, 11 and 31, which normally report
// something the running thread itself did.
const int all_blockable_signal_list[23] = {1,  2,  3,  15, 6,  10, 12, 13, 14, 16, 17, 18,
                                           20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

std::atomic<SignalHandlerCollection*> sighancol{nullptr};

void SetEnvironmentHoldProvider(EnvironmentHoldProvider provider) { g_holdProvider.store(provider); }

// ---- handler side ----

SignalHandler::SignalHandler() {
  // Loaded once into a local, so the null test and the call use the same pointer.
  if (EnvironmentHoldProvider provider = g_holdProvider.load()) _environment = provider();
}

SignalHandler::~SignalHandler() = default;

// Null can mean that there is no registry as well as that the slot had no handler before.
SignalHandler* SignalHandler::Register(int signal) {
  SignalHandlerCollection* registry = sighancol.load();
  return registry ? registry->Register(this, signal) : nullptr;
}

void SignalHandler::Register(const int* signals, unsigned count) {
  for (unsigned i = 0; i < count; ++i) Register(signals[i]);
}

void SignalHandler::Unregister(int signal) {
  if (SignalHandlerCollection* registry = sighancol.load()) registry->Unregister(this, signal);
}

void SignalHandler::Unregister() {
  if (SignalHandlerCollection* registry = sighancol.load()) registry->Unregister(this);
}

// A registered handler that keeps this empty body swallows the signal: SIGTERM, for example, no
// longer ends the process.
void SignalHandler::HandleSignal(int) {}

// ---- registry side ----

SignalHandlerCollection::SignalHandlerCollection() {
  for (auto& slot : _handlers) slot.store(nullptr);
}

SignalHandler* SignalHandlerCollection::Register(SignalHandler* handler, int signal) {
  if (signal == kNoSignal) return nullptr;
  if (!_InSlotRange(signal)) {
    // The system refuses such a number; report it the way a refused sigaction is reported.
    if (handler) set_signal_handler(signal, &common_signal_handler_entry);
    return nullptr;
  }
  // The slot is filled before the OS action is set, so the first signal delivered already finds
  // its handler. Replacing one handler by another leaves the OS action as it is; it changes only
  // when the slot goes from empty to used or back.
  SignalHandler* previous = _handlers[signal].exchange(handler);
  if (handler && !previous) {
    set_signal_handler(signal, &common_signal_handler_entry);
  } else if (!handler && previous) {
    set_signal_handler(signal, nullptr);
  }
  return previous;
}

void SignalHandlerCollection::Unregister(SignalHandler* handler) {
  for (int signal = 1; signal < NSIG; ++signal) {
    // A failed exchange overwrites this variable with the slot's content, so it is set again for
    // each signal. Slots that another handler has taken over stay untouched.
    SignalHandler* expected = handler;
    if (_handlers[signal].compare_exchange_strong(expected, nullptr)) {
      set_signal_handler(signal, nullptr);
    }
  }
}

void SignalHandlerCollection::Unregister(SignalHandler* handler, int signal) {
  SignalHandler* expected = handler;
  // Null is ruled out because it would match an empty slot and reset an OS action that was not set
  // here.
  if (_InSlotRange(signal) && handler &&
      _handlers[signal].compare_exchange_strong(expected, nullptr)) {
    set_signal_handler(signal, nullptr);
    return;
  }
  const std::string text =
      "SignalHandlerCollection::Unregister(): signal handler not found for remove; signal = " +
      _BracketedName(signal);
  // Widening character by character works because the text is plain ASCII.
  _LogWithBacktrace(std::wstring(text.begin(), text.end()));
}

void SignalHandlerCollection::common_signal_handler_entry(int signal) {
  // The OS passes nothing but the number, so the registry has to come from the global pointer.
  if (SignalHandlerCollection* registry = sighancol.load()) registry->lookup_and_call_handler(signal);
}

bool SignalHandlerCollection::lookup_and_call_handler(int signal) {
  if (!_InSlotRange(signal)) return false;
  SignalHandler* handler = _handlers[signal].load();
  if (!handler) return false;
  // Runs in signal context, in the middle of whatever the thread was doing, so implementations are
  // limited to async-signal-safe work: no locks and no allocation.
  handler->HandleSignal(signal);
  return true;
}

void SignalHandlerCollection::set_signal_handler(int signal, void (*function)(int)) {
  ErrInfo err = _set_signal_handler_(signal, function);
  if (!err.IsOk()) _LogWithBacktrace(err.GetErrorText());
}

ErrInfo SignalHandlerCollection::_set_signal_handler_(int signal, void (*function)(int)) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = function ? function : SIG_DFL;
  sigfillset(&action.sa_mask);  // no other signal interrupts the handler
  // Without SA_RESTART a blocking call interrupted by the handler can fail with EINTR, and the
  // handler stays installed after it has run.
  action.sa_flags = 0;
  if (sigaction(signal, &action, nullptr) != 0) {
    // Saved before the message is built, since allocating the strings could change errno.
    const unsigned code = static_cast<unsigned>(errno);
    err.ApiError(code, "SignalHandlerCollection::set_signal_handler(): sigaction() error - "
                       "handler not set; signal = " + _BracketedName(signal));
  }
  return err;
}

// ---- process functions ----

namespace impl {

void signals_cpp_startup() {
  auto* registry = new (std::nothrow) SignalHandlerCollection();
  if (!registry) std::abort();
  // A repeated startup replaces the old registry with an empty one, and its registrations are
  // gone.
  delete sighancol.exchange(registry);
}

void signals_cpp_cleanup() { delete sighancol.exchange(nullptr); }

}  // namespace impl

const char* GetSignalName(int signal) {
  if (signal == kNoSignal) return "SIGUNUSED";
  if (signal >= 1 && signal <= 31) return kSignalNames[signal];
  return "*UNKNOWN*";
}

// Writes number and name, as in "15(SIGTERM)", and returns the caller's buffer, which needs up to
// 23 bytes.
char* GetSignalName(int signal, char* buffer) {
  cmn::int2ch(signal, buffer);
  char* end = buffer + std::strlen(buffer);
  *end++ = '(';
  const char* name = GetSignalName(signal);
  const size_t length = std::strlen(name);
  std::memcpy(end, name, length);
  end += length;
  *end++ = ')';
  *end = '\0';
  return buffer;
}

// Goes to the process, so any thread that does not block the signal may receive it.
int SendSignalToSelf(unsigned signal) { return kill(getpid(), static_cast<int>(signal)); }

void BlockSignals(int* signals, unsigned count) { _ChangeMask(SIG_BLOCK, signals, count); }
void UnblockSignals(int* signals, unsigned count) { _ChangeMask(SIG_UNBLOCK, signals, count); }
void BlockSignal(int signal) { _ChangeMask(SIG_BLOCK, &signal, 1); }
void UnblockSignal(int signal) { _ChangeMask(SIG_UNBLOCK, &signal, 1); }
// The counts here and below repeat the array lengths and must change with them.
void BlockAllSignals() { _ChangeMask(SIG_BLOCK, all_blockable_signal_list, 23); }
void UnblockQuitSignals() { _ChangeMask(SIG_UNBLOCK, all_quit_signal_list, 3); }

void WriteLogSignalMask() {
  sigset_t mask;
  // With a null new set the first argument is ignored, and the mask is read without being changed.
  int rc = pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (rc != 0) {
    ErrInfo err(__func__, __FILE__, __LINE__);
    err.ApiError(static_cast<unsigned>(rc), "pthread_sigmask() returned error in WriteLogSignalMask()");
    _LogWithBacktrace(err.GetErrorText());
    return;
  }
  std::string text = "blocked signals: ";
  bool any = false;
  for (int signal = 1; signal <= 31; ++signal) {
    if (sigismember(&mask, signal) != 1) continue;
    if (any) text += ", ";
    text += GetSignalName(signal);
    any = true;
  }
  text += any ? " " : "none.";
  std::shared_ptr<IDebugLog> log = cmn::ProcessDebugLog();
  if (log && log->GetLogLevel() >= 0) log->LogRecord(text);
}

}  // namespace os
