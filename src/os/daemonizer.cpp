/*
 * Runs a service body in the foreground or as a detached daemon. RunService prints the titles,
 * parses the options and, unless help is asked for, goes on to _ExecuteAsDaemon or
 * _ExecuteInForeground, which both lead to _ExecuteService. There a SignalHandlerStub passes stop
 * signals to ServiceStopRequest while the body runs, and the signal number stays in _stopSignal
 * for the closing log records. The body's success or failure comes back as 0 or 1.
 */
#include "os/daemonizer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "base/build_info.h"
#include "base/err_info.h"
#include "diag/debug_log_helper.h"
#include "diag/environment.h"

namespace os {

namespace {

const char kBannerLeadIn[] = "*** ";

// A daemon must not leave 0, 1 and 2 free: the next file or socket it opens would take one of
// them, and a stray write to stdout or stderr would go into it.
void _ReopenStandardDescriptorsOnDevNull() {
  // The call may itself return 0, 1 or 2 if one of them was free. An fd of 5 is copied to 0, 1 and
  // 2 and then closed; an fd of 0 is copied to 1 and 2 and stays open, since closing it would free
  // 0 again.
  const int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    return;
  }
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (fd != target) ::dup2(fd, target);
  }
  if (fd > STDERR_FILENO) ::close(fd);
}

// A caller that waits for the end of a pipe it handed down (a shell's command substitution, a
// service manager, a CI runner) would wait for as long as the daemon runs: close all but 0-2.
void _CloseInheritedDescriptors() {
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) == 0) return;
  struct rlimit limit;
  int last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // With a soft limit of 1024 the loop closes 3 to 1023. The cap of 1048576 bounds the loop when
    // the limit is huge; 65536 stays in use when the limit is unknown or infinite.
    last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  for (int fd = STDERR_FILENO + 1; fd < last; ++fd) ::close(fd);
}

int _DaemonStartFailed(int code) {
  std::cout << "Start Daemon failed; Error code = " << code << " (" << SystemErrCodeText(code) << ")"
            << std::endl;
  return -1;
}

}  // namespace

// With a period of 0 the handler is called straight from HandleSignal. Otherwise a thread polls
// for the stored signal, so with a period of 50 the handler may start about 50 ms late.
SignalHandlerStub::SignalHandlerStub(const std::vector<int>& signals, unsigned periodMs,
                                     const std::function<void(int)>& handler)
    : _period(periodMs), _handler(handler), _signals(signals) {
  // The thread first: if it cannot be created, no registration is left behind pointing here.
  if (_period != 0) _StartThread();
  Register(_signals.data(), static_cast<unsigned>(_signals.size()));
}

SignalHandlerStub::~SignalHandlerStub() {
  Unregister();
  _StopThread();
}

void SignalHandlerStub::HandleSignal(int signal) {
  if (_period != 0) {
    _pendingSignal.store(signal);  // a newer signal replaces one not yet handled
  } else {
    _handler(signal);
  }
}

void SignalHandlerStub::_StartThread() {
  if (_threadStarted.load()) return;
  _stopRequested.store(false);
  _thread = std::thread(&SignalHandlerStub::_ThreadBody, this);
  _threadStarted.store(true);
}

void SignalHandlerStub::_StopThread() {
  if (!_threadStarted.load()) return;
  {
    std::lock_guard<std::mutex> lock(_sleepMutex);
    // Set under the mutex: otherwise the thread could test the flag, miss the notification and
    // sleep for a whole period while the join waits.
    _stopRequested.store(true);
  }
  _sleepCondition.notify_all();
  _thread.join();
  _threadStarted.store(false);
  _stopRequested.store(false);
}

void SignalHandlerStub::_ThreadBody() {
  _threadRunning.store(true);
  std::unique_lock<std::mutex> lock(_sleepMutex);
  while (!_stopRequested.load()) {
    // The exchange takes the signal and clears it in one step, so one that arrives while the
    // handler runs is kept for the next turn. Zero means that nothing is pending.
    if (const int signal = _pendingSignal.exchange(0)) {
      // The handler runs unlocked, so _StopThread can set its flag meanwhile; the wait below then
      // sees the flag and returns at once.
      lock.unlock();
      _handler(signal);
      lock.lock();
    }
    _sleepCondition.wait_for(lock, std::chrono::milliseconds(_period),
                             [this] { return _stopRequested.load(); });
  }
  _threadRunning.store(false);
}

// Returns 1 in the daemon, 0 in the two processes that lead to it and -1 on failure, so the code
// after the call can run in three processes. A fork copies just the calling thread: call this
// before starting others.
int Daemonize() {
  // Whatever is buffered would otherwise be written once by every process of the fork.
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return _DaemonStartFailed(errno);
  if (pid > 0) return 0;

  // This call fails for a process group leader, which the child of the first fork is not.
  if (::setsid() < 0) return _DaemonStartFailed(errno);
  pid = ::fork();
  if (pid < 0) return _DaemonStartFailed(errno);
  if (pid > 0) {
    // The middle process reports the PID: it has it from fork, and its stdout is still the
    // caller's.
    std::cout << "Daemon started; PID = " << pid << std::endl;
    return 0;
  }

  ::setsid();
  // "/" only keeps the daemon from holding a mount busy; it runs on without it.
  [[maybe_unused]] const int ignored = ::chdir("/");
  _ReopenStandardDescriptorsOnDevNull();
  // Files opened earlier are closed here, so _ExecuteService asks for the log after this point.
  _CloseInheritedDescriptors();
  return 1;
}

Daemonizer::Daemonizer(const char* owner, const char* title, bool daemonByDefault,
                       bool verboseByDefault)
    : _title(title ? title : ""),
      _owner(owner ? owner : ""),
      _daemonByDefault(daemonByDefault),
      _verboseByDefault(verboseByDefault) {}

void Daemonizer::ServiceStopRequest(int signal) { _stopSignal.store(signal); }

int Daemonizer::RunService(int argc, const char** argv) {
  _PrintTitles();
  const Options options = _ParseArguments(argc, argv);
  if (options.help) {
    _PrintHelpers();
    PrintStdoutHelp();
    return 0;
  }
  if (options.daemon) return _ExecuteAsDaemon();
  return _ExecuteInForeground(options.verbose);
}

// The last of two opposing options wins: "-d one -a two" gives a foreground run with the arguments
// "one" and "two". An unknown option is not rejected but handed to the service as an argument.
Daemonizer::Options Daemonizer::_ParseArguments(int argc, const char** argv) {
  Options options{_daemonByDefault, _verboseByDefault, false};
  for (int i = 1; i < argc && argv; ++i) {
    if (!argv[i]) continue;
    const std::string arg = argv[i];
    if (arg == "-d" || arg == "--daemon") {
      options.daemon = true;
    } else if (arg == "-a" || arg == "--runapp") {
      options.daemon = false;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "-s" || arg == "--silent") {
      options.verbose = false;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else {
      _serviceArgs.push_back(arg);
    }
  }
  return options;
}

void Daemonizer::_PrintTitles() {
  std::cout << kBannerLeadIn << _title << " -- " << _owner << std::endl;
  std::cout << "    " << build::binmod_string << ' ' << build::release_string << " -- build "
            << build::build_timestamp << ' ' << build::target_os << ' ' << build::compiler
            << std::endl;
}

void Daemonizer::_PrintHelpers() {
  std::cout << "Usage: " << build::binmod_string
            << " [ options ]...\nRecognized options:\n"
               "    -h, --help     : print this message and exit\n";
  // Each pair of options is shown by the one that changes the default.
  std::cout << (_daemonByDefault ? "    -a, --runapp   : run as plain process\n"
                                 : "    -d, --daemon   : run as daemon process\n");
  std::cout << (_verboseByDefault ? "    -s, --silent   : suppress debug output to console\n"
                                  : "    -v, --verbose  : copy debug log to console\n");
  std::cout.flush();
}

int Daemonizer::_ExecuteAsDaemon() {
  // The verbose option is not passed on, since the daemon's stdout is /dev/null. The processes
  // that get 0 here return without knowing how the body ends.
  switch (Daemonize()) {
    case 0:
      return 0;
    case 1:
      return _ExecuteService(true);
    default:
      return 1;
  }
}

int Daemonizer::_ExecuteInForeground(bool verbose) {
  // This reference keeps the log alive past Environment::Finalize in _ExecuteService, so that the
  // sniffer can still be detached afterwards.
  const std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
  if (!log) {
    std::cout << "Fatal error -- cannot create debug log" << std::endl;
    return 1;
  }
  LogToConsoleSniffer sniffer;
  if (verbose) log->SetSniffer(&sniffer);
  const int result = _ExecuteService(false);
  // The log, whose writer thread calls the sniffer, may outlive this frame.
  log->SetSniffer(nullptr);
  return result;
}

int Daemonizer::_ExecuteService(bool daemon) {
  std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
  const std::string who = daemon ? "Daemon" : "Application";
  _Record(log, who + " started");
  _Record(log, "Installing signal handlers");
  bool ok = false;
  {
    // The relay has a block of its own, so that it is unregistered and its thread, if any, joined
    // before the log reference is dropped and the environment finalized.
    SignalHandlerStub stopRelay({SIGINT, SIGQUIT, SIGTERM, SIGHUP}, _checkExitPeriod,
                                [this](int signal) { ServiceStopRequest(signal); });
    ok = ExecuteServiceBody(daemon, _serviceArgs);
    if (const int signal = _stopSignal.load(); signal > 0) {
      _Record(log, who + " exited after signal " + GetSignalName(signal));
    }
    _Record(log, who + " ended " + (ok ? "OK" : "with failure"));
  }
  log.reset();
  Environment::Finalize();
  return ok ? 0 : 1;
}

void Daemonizer::_Record(const std::shared_ptr<IDebugLog>& log, const std::string& text) {
  // Without a log a daemon runs on and writes no records; the foreground path has already returned
  // 1 in that case.
  if (log) log->LogRecord(text);
}

// Both defaults are false, so the usage text offers -d and -v. The callbacks are later called
// without a check, so they have to be callable.
DaemonizerCB::DaemonizerCB(const char* owner, const char* title, Body body,
                           StopRequest stopRequest, Help help)
    : Daemonizer(owner, title, false, false),
      _body(std::move(body)),
      _stopRequest(std::move(stopRequest)),
      _help(std::move(help)) {}

bool DaemonizerCB::ExecuteServiceBody(bool daemon, const std::vector<std::string>& args) {
  return _body(daemon, args);
}

void DaemonizerCB::ServiceStopRequest(int signal) {
  // The base comes first: the signal is stored before the callback can make the body return, so
  // _ExecuteService finds it for its record.
  Daemonizer::ServiceStopRequest(signal);
  _stopRequest(signal);
}

void DaemonizerCB::PrintStdoutHelp() { _help(); }

}  // namespace os
