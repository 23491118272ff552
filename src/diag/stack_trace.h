// stack_trace.h
//
// The fatal-signal stack trace: on a program fault (SIGILL, SIGTRAP, SIGBUS, SIGSEGV,
// SIGFPE, SIGABRT) the process writes a record describing the signal and a record with the
// faulting thread's call stack straight into the debug log, then ends with abort(). The
// same set-up ignores signals that would otherwise end the process (SIGPIPE and friends).
//
//   auto logger = IStackTraceLogger::Create();
//   logger->Init();                        // done once by the process environment
//
// The handler runs on an alternate signal stack, so a thread that overflows its own stack
// is reported too; each thread that wants that calls InstallAlternateStack() once.
#pragma once

#include <csignal>
#include <memory>
#include <string>

class IProcessDumper {
 public:
  virtual std::string Backtrace() = 0;  // the calling thread's stack, one line per frame
  virtual ~IProcessDumper() = default;
};

class ProcessDumper_LINUX : public IProcessDumper {
 public:
  std::string Backtrace() override;
};

class IStackTraceLogger {
 public:
  virtual ~IStackTraceLogger() = default;
  virtual void Backtrace() = 0;  // the calling thread's stack as one direct log record
  virtual void Init() = 0;
  static std::shared_ptr<IStackTraceLogger> Create();
};

class StackTraceLogger : public IStackTraceLogger {
 public:
  void Backtrace() override;
  // Installs the fatal-signal handlers (with an alternate stack for this thread) and
  // ignores the signals of IgnoreSignals.
  void Init() override;
  // Gives the calling thread an alternate signal stack unless it has one.
  static void InstallAlternateStack();

 private:
  ProcessDumper_LINUX _dumper;
};

extern const int TraceSignals[6];
extern const int IgnoreSignals[8];

// The handler of the traced signals: logs, then ends the process with abort().
void on_exit_action(int signal, siginfo_t* info, void* context);
// Sets every traced signal to be ignored.
void unsubscribe();
