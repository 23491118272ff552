// environment.h
//
// The process environment: the one object that hands out the process's debug log, its
// usage-counter manager and its fatal-signal stack-trace logger. It is built on the first
// access and destroyed once Environment::Finalize() has been called and no handle is alive.
//
//   std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
//   DbgLogRecord(log, 0, "cannot start");
//
// Handles may be made and used on any thread; building happens under one process lock.
// Destruction must happen when no other thread uses the environment any more.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/debug_log.h"

class IStackTraceLogger;
namespace cmn {
class IUsageCounterManager;
}

class IEnvironment {
 public:
  virtual ~IEnvironment() = default;
  virtual std::shared_ptr<IDebugLog> DebugLog() = 0;
  virtual std::shared_ptr<IStackTraceLogger> StackTraceLogger() = 0;
  virtual std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() = 0;

  // A new EnvironmentCommon; the caller owns it.
  static IEnvironment* Create();
};

class EnvironmentCommon : public IEnvironment {
 public:
  // Builds the debug log, the usage counters, the signal registry and, last, the
  // stack-trace logger with its fatal-signal handlers.
  EnvironmentCommon();
  ~EnvironmentCommon() override;  // the reverse order; the debug log goes last

  std::shared_ptr<IDebugLog> DebugLog() override { return _debugLog; }
  std::shared_ptr<IStackTraceLogger> StackTraceLogger() override { return _stackTraceLogger; }
  std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() override {
    return _usageCounterManager;
  }

 private:
  void _Release();

  std::shared_ptr<IDebugLog> _debugLog;
  std::shared_ptr<IStackTraceLogger> _stackTraceLogger;
  std::shared_ptr<cmn::IUsageCounterManager> _usageCounterManager;
};

// A counted reference to the process environment; keep it short-lived.
class Environment {
 public:
  Environment();
  Environment(const Environment& other);
  Environment& operator=(const Environment& other);  // does nothing
  ~Environment();  // the last reference destroys the environment

  IEnvironment* operator->() { return Get(); }
  IEnvironment* Get();  // builds the environment when there is none

  // Drops the reference kept since the lock was made: the environment goes with the
  // last handle (at once when none is alive). Called once, at the end of the run.
  static void Finalize();

  // Tests: environments built from now on take their debug log from the factory instead
  // of IDebugLog::Create(nullptr), which reads settings beside the executable and writes
  // under /var/log. An empty factory restores the default.
  static void SetDebugLogFactory(std::function<std::shared_ptr<IDebugLog>()> factory);

  static std::atomic<IEnvironment*> _ShPtEnvironment;
};
