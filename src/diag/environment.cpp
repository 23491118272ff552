#include "diag/environment.h"

#include <mutex>

#include "base/once_init.h"
#include "base/signals.h"
#include "diag/c_debug_log.h"
#include "diag/stack_trace.h"
#include "diag/usage_counters.h"

std::atomic<IEnvironment*> Environment::_ShPtEnvironment{nullptr};

namespace {

SingletonMutexAllocator env_mutex;

// Process-lifetime state that error records may reach while statics are torn down:
// allocated once and never freed.
struct Shared {
  std::mutex mutex;
  std::function<std::shared_ptr<IDebugLog>()> logFactory;
  bool tearingDown = false;
  std::shared_ptr<IDebugLog> teardownLog;  // the dying environment's log
};

Shared& _Shared() {
  static auto* shared = new Shared;
  return *shared;
}

// Set while this thread builds the environment: a record logged meanwhile must not wait
// for the lock this thread holds.
thread_local bool t_building = false;

std::shared_ptr<IDebugLog> _CreateProcessLog() {
  std::function<std::shared_ptr<IDebugLog>()> factory;
  {
    std::lock_guard<std::mutex> lock(_Shared().mutex);
    factory = _Shared().logFactory;
  }
  return factory ? factory() : IDebugLog::Create(static_cast<const wchar_t*>(nullptr));
}

// The process-log hook of base code. While the environment is torn down it answers with
// the dying environment's log instead of building a new environment.
std::shared_ptr<IDebugLog> _ProcessLogProvider() {
  if (t_building) return cmn::StderrDebugLog();
  {
    Shared& shared = _Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.tearingDown) return shared.teardownLog;
  }
  Environment env;
  return env->DebugLog();
}

std::shared_ptr<void> _HoldEnvironment() {
  return std::shared_ptr<void>(new Environment(),
                               [](void* handle) { delete static_cast<Environment*>(handle); });
}

// In the same object file as Environment, so every program that uses it logs through it.
[[maybe_unused]] const bool g_hooksInstalled = [] {
  cmn::SetProcessDebugLogProvider(&_ProcessLogProvider);
  os::SetEnvironmentHoldProvider(&_HoldEnvironment);
  return true;
}();

void _DropReference() {
  if (!env_mutex.ReleaseMutex()) return;
  IEnvironment* env = Environment::_ShPtEnvironment.exchange(nullptr);
  if (!env) return;
  Shared& shared = _Shared();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.tearingDown = true;
    shared.teardownLog = env->DebugLog();
  }
  delete env;
  std::shared_ptr<IDebugLog> last;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    last.swap(shared.teardownLog);
  }
  last.reset();  // the log's own destructor may still log: it finds no log, not a new one
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.tearingDown = false;
}

}  // namespace

IEnvironment* IEnvironment::Create() { return new EnvironmentCommon(); }

EnvironmentCommon::EnvironmentCommon() {
  _debugLog = _CreateProcessLog();
  _usageCounterManager = cmn::CreateUsageCounterManager();
  cmn::PublishUsageCounterManager(_usageCounterManager);
  os::impl::signals_cpp_startup();
  try {
    std::shared_ptr<IStackTraceLogger> logger = IStackTraceLogger::Create();
    logger->Init();
    _stackTraceLogger = logger;
  } catch (...) {
    os::impl::signals_cpp_cleanup();
    cmn::WithdrawUsageCounterManager(_usageCounterManager.get());
    throw;
  }
}

EnvironmentCommon::~EnvironmentCommon() {
  _stackTraceLogger.reset();
  os::impl::signals_cpp_cleanup();
  cmn::WithdrawUsageCounterManager(_usageCounterManager.get());
  _usageCounterManager.reset();
  _debugLog.reset();
}

Environment::Environment() { env_mutex.EnsureAllocatedMutex(true); }

Environment::Environment(const Environment&) { env_mutex.EnsureAllocatedMutex(true); }

Environment& Environment::operator=(const Environment&) { return *this; }

Environment::~Environment() { _DropReference(); }

IEnvironment* Environment::Get() {
  env_mutex.EnsureAllocatedMutex(true);
  struct Reference {
    ~Reference() { env_mutex.ReleaseMutex(); }  // this handle still holds one
  } reference;
  std::lock_guard<std::mutex> lock(*env_mutex.GetMutex());
  IEnvironment* env = _ShPtEnvironment.load();
  if (!env) {
    t_building = true;
    struct Building {
      ~Building() { t_building = false; }
    } building;
    env = IEnvironment::Create();
    _ShPtEnvironment.store(env);
  }
  return env;
}

void Environment::Finalize() {
  // Others may still hold the log and keep it alive past exit: what they queued must reach
  // the file now.
  if (IEnvironment* env = _ShPtEnvironment.load()) {
    if (auto log = std::dynamic_pointer_cast<CDebugLog>(env->DebugLog())) log->Flush();
  }
  if (env_mutex.GetRefCount() > 0) _DropReference();
}

void Environment::SetDebugLogFactory(std::function<std::shared_ptr<IDebugLog>()> factory) {
  std::lock_guard<std::mutex> lock(_Shared().mutex);
  _Shared().logFactory = std::move(factory);
}
