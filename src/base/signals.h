// signals.h
//
// The process's signal registry: one handler object per signal number, called through one
// common entry that is installed with the operating system. Also signal names for log
// texts, blocking and unblocking of signals for the calling thread, and a log record of
// the thread's blocked signals. The process environment creates and deletes the registry.
//
//   class StopRelay : public os::SignalHandler {
//     void HandleSignal(int signal) override { stop = true; }
//     ~StopRelay() override { Unregister(); }
//   };
//   relay.Register(os::all_quit_signal_list, 3);
//
// Registration and removal belong on the main thread while the service starts and stops;
// HandleSignal runs in signal context on whichever thread receives the signal.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <memory>

#include "base/err_info.h"

namespace os {

extern const int all_quit_signal_list[3];
extern const int all_blockable_signal_list[23];

class SignalHandler {
 public:
  SignalHandler();
  virtual ~SignalHandler();  // does not unregister: derived classes do that first

  // Returns the handler that this one replaced, if any; signal 256 (no signal) is skipped.
  virtual SignalHandler* Register(int signal);
  virtual void Register(const int* signals, unsigned count);
  virtual void Unregister(int signal);
  virtual void Unregister();  // every signal of this handler
  virtual void HandleSignal(int signal);

 private:
  std::shared_ptr<void> _environment;  // keeps the environment, which owns the registry, alive
};

class SignalHandlerCollection {
 public:
  SignalHandlerCollection();

  // A null handler removes the signal's entry; returns the previous handler.
  SignalHandler* Register(SignalHandler* handler, int signal);
  void Unregister(SignalHandler* handler);
  void Unregister(SignalHandler* handler, int signal);

  static void common_signal_handler_entry(int signal);
  bool lookup_and_call_handler(int signal);
  // Installs the function (null: the default action); a failure is logged.
  static void set_signal_handler(int signal, void (*function)(int));
  static ErrInfo _set_signal_handler_(int signal, void (*function)(int));

 private:
  // Atomic slots rather than a tree: the common entry reads them in signal context while
  // the main thread may be registering.
  std::array<std::atomic<SignalHandler*>, NSIG> _handlers;
};

extern std::atomic<SignalHandlerCollection*> sighancol;

namespace impl {
void signals_cpp_startup();
void signals_cpp_cleanup();
}  // namespace impl

const char* GetSignalName(int signal);
// "<number>(<name>)"; the buffer holds at least 23 bytes.
char* GetSignalName(int signal, char* buffer);
int SendSignalToSelf(unsigned signal);

void BlockSignals(int* signals, unsigned count);
void UnblockSignals(int* signals, unsigned count);
void BlockSignal(int signal);
void UnblockSignal(int signal);
void BlockAllSignals();
void UnblockQuitSignals();
void WriteLogSignalMask();

// The environment installs a provider that hands out a reference keeping it alive;
// without one, handlers hold nothing.
using EnvironmentHoldProvider = std::shared_ptr<void> (*)();
void SetEnvironmentHoldProvider(EnvironmentHoldProvider provider);

}  // namespace os
