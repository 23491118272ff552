// daemonizer.h
//
// The frame of the service executable: banner, command-line options, foreground run or
// daemon (double fork), process environment and debug log, stop signals relayed to the
// service, the service body, and the records of how the run ended.
//
//   os::DaemonizerCB d("Owner", "Title", body, [&](int) { stop = true; }, [] {});
//   d.SetCheckExitPeriod(0);                  // relay the stop inside the signal handler
//   return d.RunService(argc, argv);          // the process's exit code
//
// RunService and the body run on the main thread. The stop request comes inside the signal
// handler (period 0) or on the relay's own thread (any other period).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/signals.h"

namespace os {

// Relays signals to a handler: with a period of 0 inside the signal handler itself (the
// handler must then be async-signal-safe), otherwise from a thread of its own that looks for
// a received signal once per period. Two signals within one period give one call, with the
// later signal. Registered from construction to destruction.
class SignalHandlerStub : public SignalHandler {
 public:
  SignalHandlerStub(const std::vector<int>& signals, unsigned periodMs,
                    const std::function<void(int)>& handler);
  ~SignalHandlerStub() override;
  SignalHandlerStub(const SignalHandlerStub&) = delete;
  SignalHandlerStub& operator=(const SignalHandlerStub&) = delete;

  void HandleSignal(int signal) override;

 private:
  void _StartThread();
  void _StopThread();
  void _ThreadBody();

  const unsigned _period;
  // Shared with the signal handler: lock-free atomics only.
  std::atomic<int> _pendingSignal{0};
  std::atomic<bool> _threadStarted{false};
  std::atomic<bool> _stopRequested{false};
  std::atomic<bool> _threadRunning{false};
  std::function<void(int)> _handler;
  std::vector<int> _signals;
  // Lets a stop end the thread's sleep at once; never touched in the signal handler.
  std::mutex _sleepMutex;
  std::condition_variable _sleepCondition;
  std::thread _thread;
};

// The double fork: 0 in the processes that are to leave, 1 in the daemon, -1 on failure.
// The daemon runs in a new session, in "/", with 0, 1 and 2 on /dev/null.
int Daemonize();

class Daemonizer {
 public:
  Daemonizer(const char* owner, const char* title, bool daemonByDefault, bool verboseByDefault);
  virtual ~Daemonizer() = default;
  Daemonizer(const Daemonizer&) = delete;
  Daemonizer& operator=(const Daemonizer&) = delete;

  // Runs the service; true for success. daemon: running detached.
  virtual bool ExecuteServiceBody(bool daemon, const std::vector<std::string>& args) = 0;
  // Stores the signal that asked for the stop; may run inside a signal handler.
  virtual void ServiceStopRequest(int signal);
  // Extra usage lines after the daemonizer's own.
  virtual void PrintStdoutHelp() {}

  // Must be called before RunService; 0 calls the stop request inside the signal handler.
  void SetCheckExitPeriod(unsigned ms) { _checkExitPeriod = ms; }
  // The whole run; returns the exit code, 0 or 1.
  int RunService(int argc, const char** argv);

 protected:
  struct Options {
    bool daemon = false;
    bool verbose = false;
    bool help = false;
  };

  // Reads the options; every other argument is appended to the service arguments.
  Options _ParseArguments(int argc, const char** argv);
  void _PrintTitles();
  void _PrintHelpers();
  int _ExecuteService(bool daemon);
  int _ExecuteAsDaemon();
  int _ExecuteInForeground(bool verbose);
  // The run's own records are written without a level test.
  static void _Record(const std::shared_ptr<IDebugLog>& log, const std::string& text);

  int StopSignal() const { return _stopSignal.load(); }
  const std::vector<std::string>& ServiceArguments() const { return _serviceArgs; }

 private:
  std::string _title;
  std::string _owner;
  unsigned _checkExitPeriod = 500;
  // Written inside a signal handler: lock-free.
  std::atomic<int> _stopSignal{0};
  std::vector<std::string> _serviceArgs;
  bool _daemonByDefault;
  bool _verboseByDefault;
};

// A daemonizer whose body, stop request and help lines are function objects. Calling an empty
// one raises std::bad_function_call.
class DaemonizerCB : public Daemonizer {
 public:
  using Body = std::function<bool(bool daemon, const std::vector<std::string>& args)>;
  using StopRequest = std::function<void(int signal)>;
  using Help = std::function<void()>;

  DaemonizerCB(const char* owner, const char* title, Body body, StopRequest stopRequest, Help help);

  bool ExecuteServiceBody(bool daemon, const std::vector<std::string>& args) override;
  void ServiceStopRequest(int signal) override;
  void PrintStdoutHelp() override;

 private:
  Body _body;
  StopRequest _stopRequest;
  Help _help;
};

}  // namespace os
